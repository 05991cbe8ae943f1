/*
 * Turns the options that decoder and encoder modules offer into rows for a list, and writes the
 * chosen value indexes back to the settings. dataInit rebuilds mData in up to three passes
 * (tagging, decoding, encoding): each module is started, asked through AskOptions, and its rows
 * are appended by addModule. apply then walks the same rows, so dataInit has to run before it.
 * Reading and writing both go through storedAt, which keeps them on the same key and value name.
 */
#include "ui/codecs/SNCCodecOptions.h"

#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "base/settings/XRegistryTransaction.h"
#include "decode/host/SnDecoder.h"

namespace {

const STNStdReport kSilent{0, 0, 0};

std::string Utf8(const wchar_t* text) {
    return text ? std::string(XStr(text).UTF8()) : std::string();
}

// The module's display name ("mp3 Decoder"); empty when it gives none.
std::string DecoderDescription(clSnDecoder& host) {
    STDecoderQuery q{};
    q.Index = 0;
    if (!host.Get(L"Decoder Description", &q) || !q.Text1)
        return std::string();
    return Utf8(q.Text1);
}

struct OptionAnswer {
    std::string label, key;
    std::vector<std::string> values;
};

// Every option number is asked (gaps are allowed); the values of one option
// end at the first answer that leaves a slot empty.
template <class Ask>
std::vector<OptionAnswer> AskOptions(Ask ask) {
    // An option without a complete first answer adds nothing, yet the following numbers are still
    // asked. If option 0 fills values 0 and 1 and option 1 fills none, the result holds one entry
    // with two values when option 2 is tried.
    std::vector<OptionAnswer> options;
    for (uint32_t index = 0; index < SNCCodecOptions::kMaxOptions; ++index) {
        OptionAnswer option;
        for (uint32_t value = 0; value < SNCCodecOptions::kMaxValues; ++value) {
            // Made anew for each question: an empty slot is what ends the list, so texts left from
            // the previous answer could make it run on.
            STDecoderQuery q{};
            q.Index = index;
            q.Number = value;
            ask(&q);
            if (!q.Text1 || !q.Text2 || !q.Text3)
                break;
            if (value == 0) {
                option.label = Utf8(q.Text1);
                option.key = Utf8(q.Text2);
            }
            option.values.push_back(Utf8(q.Text3));
        }
        if (!option.values.empty())
            options.push_back(std::move(option));
    }
    return options;
}

std::vector<std::wstring> SortedNames(void (*list)(XStrList&)) {
    XStrList names;
    list(names);
    names.Sort(true);
    std::vector<std::wstring> out;
    for (int64_t i = 0; i < names.Count(); ++i)
        out.emplace_back(names[i].p);
    return out;
}

}  // namespace

// For "A\B\C" the path is "A\B\" and the name "C", so the key is the family key followed by
// "\A\B". A name with no "\" goes directly under the family key. In both cases the key ends in "\"
// before pop_back, which therefore removes nothing else.
SNCCodecOptions::StoredAt SNCCodecOptions::storedAt(const std::string& internalName) {
    // Split at the last "\": the path up to and including it, the value's
    // name after it.
    const std::wstring setting = XStr(internalName.c_str(), true).p;
    const size_t cut = setting.rfind(L'\\');
    const std::wstring path = cut == std::wstring::npos ? std::wstring() : setting.substr(0, cut + 1);
    const std::wstring name = cut == std::wstring::npos ? setting : setting.substr(cut + 1);
    XStr family;
    SettingsFamilyKey(family, nullptr);
    std::wstring key = std::wstring(family.p) + L"\\" + path;
    // One trailing "\" goes: the reader ignores empty trailing parts, so
    // reading and writing address the same key.
    key.pop_back();
    return StoredAt{key, name};
}

uint32_t SNCCodecOptions::storedIndex(const std::string& internalName) {
    const StoredAt at = storedAt(internalName);
    return XRegistry::GetDWORD(at.name.c_str(), SettingsRootHKCU(), at.key.c_str());
}

void SNCCodecOptions::dataInit() {
    mData.clear();
    bool taggingHeader = false, decodingHeader = false;

    // One pass: the options of each module under the pass's header, each
    // module's behind a separator and its label.
    auto addModule = [this](const std::vector<OptionAnswer>& options, const std::string& label, bool& headerAdded,
                            const char* header, bool separatorBeforeHeader) {
        // A module without options leaves no trace, neither header nor label. In the first pass, a
        // first module with two options gives header, separator, label, combo, combo; a second
        // module continues with separator, label and its combos.
        bool labelAdded = false;
        for (const OptionAnswer& option : options) {
            if (!headerAdded) {
                if (separatorBeforeHeader)
                    mData.push_back(SNCCodecOptionRow{});
                mData.push_back(SNCCodecOptionRow{SNCCodecOptionRow::Kind::Header, header, {}, {}, 0});
                headerAdded = true;
            }
            if (!labelAdded) {
                mData.push_back(SNCCodecOptionRow{});
                mData.push_back(SNCCodecOptionRow{SNCCodecOptionRow::Kind::Label, label, {}, {}, 0});
                labelAdded = true;
            }
            SNCCodecOptionRow combo{SNCCodecOptionRow::Kind::Combo, option.label, option.key, option.values, 0};
            // An option without a key keeps index 0 and is passed over by apply.
            if (!option.key.empty())
                combo.selectedIdx = storedIndex(option.key);
            mData.push_back(std::move(combo));
        }
    };

    auto decoderPass = [&](const wchar_t* query, bool tagging, bool& headerAdded, const char* header,
                           bool separatorBeforeHeader) {
        for (const std::wstring& name : SortedNames(ListDecoderNames)) {
            clSnDecoder host;
            // A module that cannot be selected or started is left out and the pass goes on.
            if (!host.SelectModule(name.c_str(), L".NOTUSING") || !host.NewInstance(&kSilent))
                continue;
            std::string label = DecoderDescription(host);
            if (tagging) {
                // "mp3 Decoder" becomes "mp3 ID Tagging"; a label without " Decoder" just gets the
                // ending.
                const size_t cut = label.find(" Decoder");
                if (cut != std::string::npos)
                    label.erase(cut);
                label += " ID Tagging";
            }
            const auto options = AskOptions([&](STDecoderQuery* q) { host.Get(query, q); });
            addModule(options, label, headerAdded, header, separatorBeforeHeader);
        }
    };

    if (showTaggingOptions)
        decoderPass(L"ID Tag Options", true, taggingHeader, "ID Tagging", false);
    // taggingHeader is true by now if the tagging pass added rows, and then a separator goes
    // before this header. The order of the passes therefore matters.
    if (showDecodingOptions)
        decoderPass(L"Options", false, decodingHeader, "Decoder Options", taggingHeader);
    if (showEncoders) {
        bool encodingHeader = false;
        for (const std::wstring& name : SortedNames(ListEncoderNames)) {
            clSnEncoder host;
            if (!host.SelectModule(name.c_str()) || !host.NewInstance(&kSilent))
                continue;
            const std::string label = std::string(GetFileTitle(XStr(name.c_str())).UTF8()) + " Encoder";
            const auto options = AskOptions([&](STDecoderQuery* q) { host.Get(L"Options", q); });
            addModule(options, label, encodingHeader, "Encoder Options", taggingHeader || decodingHeader);
        }
    }
}

// Writes every combo that has a key, changed or not, through the caller's transaction; headers,
// labels and separators are passed over.
void SNCCodecOptions::apply(XRegistryTransaction& transaction) const {
    for (const SNCCodecOptionRow& row : mData) {
        if (row.kind != SNCCodecOptionRow::Kind::Combo || row.internalName.empty())
            continue;
        const StoredAt at = storedAt(row.internalName);
        // A key of the value's name under the same key would stand where
        // the value goes: it is removed first.
        transaction.DeleteKey(SettingsRootHKCU(), at.key.c_str(), at.name.c_str());
        transaction.SetDWORD(row.selectedIdx, at.name.c_str(), SettingsRootHKCU(), at.key.c_str());
    }
}
