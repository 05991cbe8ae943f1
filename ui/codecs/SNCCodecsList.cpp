/*
 * Opens the installed encoder and decoder modules one after another, asks them about themselves
 * and lays the answers out as numbered rows. prepareData fills the two item lists first and
 * derives the header rows, both ranges and the row total from their sizes, so these agree only
 * once it has run to its end. CodecLogoName stands apart: it needs no module and no list.
 */
#include "ui/codecs/SNCCodecsList.h"


#include "base/files/XPath.h"
#include "decode/host/SnDecoder.h"

namespace {

const STNStdReport kSilent{0, 0, 0};

std::string Utf8(const wchar_t* text) {
    return text ? std::string(XStr(text).UTF8()) : std::string();
}

}  // namespace

void SNCCodecsList::prepareData(const std::string& appVersion) {
    m_lstDecoder.clear();
    m_lstEncoder.clear();
    m_headerRows.clear();

    XStrList encoderNames;
    ListEncoderNames(encoderNames);
    encoderNames.Sort(true);
    for (int64_t i = 0; i < encoderNames.Count(); ++i) {
        // A fresh host per module. One that cannot be selected or instantiated is skipped, so the
        // list can be shorter than the list of names.
        clSnEncoder host;
        if (!host.SelectModule(encoderNames[i].p) || !host.NewInstance(&kSilent))
            continue;
        STEncoderItem item;
        item.title = GetFileTitle(encoderNames[i]).UTF8();
        // Zeroed first, so Text1 stays null unless Get fills it. An extension of ".iGnore", in any
        // case, leaves the item's extension empty.
        STDecoderQuery q{};
        if (host.Get(L"Extension", &q) && q.Text1 && !XStrEqualNoCase(q.Text1, L".iGnore"))
            item.extension = Utf8(q.Text1);
        item.version = appVersion;
        m_lstEncoder.push_back(std::move(item));
    }

    // The decoders in the module table's order.
    for (int row = 0; row < DecoderModuleCount(); ++row) {
        const STDecoderModule* module = DecoderModuleRow(row);
        if (!module || !module->Name)
            continue;
        clSnDecoder host;
        if (!host.SelectModule(module->Name, L".NOTUSING") || !host.NewInstance(&kSilent))
            continue;
        STDecoderItem item;
        std::string name = Utf8(module->Name);
        // "a/b/flac" becomes "flac"; a name without a slash is kept whole.
        const size_t slash = name.rfind('/');
        item.name = slash == std::string::npos ? name : name.substr(slash + 1);
        STDecoderQuery d{};
        if (host.Get(L"Decoder Description", &d) && d.Text1)
            item.description = Utf8(d.Text1);
        item.version = appVersion;
        XStrList extensions;
        // The module numbers its extensions from 0, and the first answer lacking either text ends
        // them. Get's result is not tested: the zeroed query makes an unanswered index stop the
        // loop. The bound of 1000 ends it for a module that answers every index.
        for (uint32_t i = 0; i < 1000; ++i) {
            STDecoderQuery q{};
            q.Index = i;
            host.Get(L"Decodes", &q);
            if (!q.Text1 || !q.Text2)
                break;
            if (!XStr(q.Text1).Find(L".IGNORE"))
                extensions.Add(q.Text1);
        }
        extensions.Sort(true);
        for (int64_t i = 0; i < extensions.Count(); ++i)
            item.extensions += (i ? ", " : "") + std::string(extensions[i].UTF8());
        m_lstDecoder.push_back(std::move(item));
    }

    // Rows are numbered through both lists, a header taking one row. With 2 encoders and 3
    // decoders: header at 0, encoders at 1 and 2, header at 3, decoders from 4 to 6, total 7. An
    // empty list gets no header, and its reset range contains no row.
    size_t next = 0;
    m_rangeEncoders = SNCRowRange{};
    m_rangeDecoders = SNCRowRange{};
    if (!m_lstEncoder.empty()) {
        m_headerRows[next++] = "Installed Encoders";
        m_rangeEncoders = SNCRowRange{next, m_lstEncoder.size()};
        next += m_lstEncoder.size();
    }
    if (!m_lstDecoder.empty()) {
        m_headerRows[next++] = "Installed Decoders";
        m_rangeDecoders = SNCRowRange{next, m_lstDecoder.size()};
        next += m_lstDecoder.size();
    }
    m_totalItems = next;
}

std::optional<std::string> SNCCodecsList::headerTitle(size_t row) const {
    const auto it = m_headerRows.find(row);
    if (it == m_headerRows.end())
        return std::nullopt;
    return it->second;
}

std::string CodecLogoName(const std::string& codec) {
    static const struct {
        const char* name;
        const char* logo;
    } kAliases[] = {
        {"mp3 (Lame)", "MP3"},
        {"mp3", "MP3"},
        {"MP3-mpeg123", "MP3"},
        {"m4a", "M4A"},
        {"m4a FDK (AAC)", "M4A"},
        {"m4a [AAC Lossy]", "M4A"},
        {"mp4", "M4A"},
        {"m4b", "M4A"},
        {"m4a [Apple Lossless]", "Apple"},
        {"Apple AAC", "Apple"},
        {"Apple Lossless", "Apple"},
        {"AIFF", "Apple"},
        {"AIFC", "Apple"},
        {"Ogg", "Xiph"},
        {"Vorbis", "Xiph"},
        {"Ogg Vorbis", "Xiph"},
        {"Wave64", "Wave"},
        {"Monkey's Audio", "Monkey"},
        {"Monkeys Audio", "Monkey"},
        {"DSD-sacd", "DSD"},
        {"dsf", "DSD"},
        {"dff", "DSD"},
        {"Wavpack", "WavPack"},
    };
    // Whole names are compared with regard to case: "mp3" gives "MP3", while "Mp3" is not in the
    // table and comes back unchanged.
    for (const auto& alias : kAliases)
        if (codec == alias.name)
            return alias.logo;
    return codec;
}
