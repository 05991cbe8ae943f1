#include "tags/ui/SNTag.h"

#include "base/text/Base64.h"
#include "platform/text/UnicodeCase.h"

#include <climits>
#include <cstdint>
#include <unordered_map>

using czplatform::LowercaseUTF8;

namespace {

XStr W(std::string_view utf8)
{
    return XStr(utf8.data(), utf8.size());
}

std::string U8(const XStr& text)
{
    return std::string(text.UTF8());
}

std::string Bytes(const XMem& mem)
{
    return NSDataFromXMem(mem);
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with)
{
    size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), with);
        at += with.size();
    }
}

} // namespace

// ---------------------------------------------------------------------------
// SNTag

SNTag::SNTag(const NTag* tag)
{
    if (tag)
        mTag.CopyFrom(*tag);
}

SNTag::SNTag(const void* raw, size_t size)
{
    mTag.FromRaw(raw, int64_t(size));
}

SNTagRef SNTag::tagWithTag(const SNTagRef& other)
{
    return std::make_shared<SNTag>(other ? other->tag() : nullptr);
}

SNTagRef SNTag::wrapNTag(const NTag* tag)
{
    return std::make_shared<SNTag>(tag);
}

SNTagRef SNTag::withRawData(std::string_view raw)
{
    return std::make_shared<SNTag>(raw.data(), raw.size());
}

bool SNTag::elemIsAlbumArt(std::string_view name)
{
    return StartsWith(LowercaseUTF8(name), "_albumart_");
}

std::string SNTag::strDifferent()
{
    return "<different>";
}

SNTagRef SNTag::combineTags(const std::vector<SNTagRef>& tags)
{
    return combineTags(tags, strDifferent());
}

SNTagRef SNTag::combineTags(const std::vector<SNTagRef>& tags, const std::string& marker)
{
    if (tags.empty())
        return nullptr;
    if (tags.size() == 1)
        return tags[0];
    auto result = std::make_shared<SNTag>(tags[0] ? tags[0]->tag() : nullptr);
    NTag& r = result->mTag;
    const XStr mark = W(marker);
    auto markDifferent = [&](STInternalTag* e) {
        e->Data = XMem();
        e->Value = mark;
    };
    std::unordered_map<std::string, int64_t> byName;
    for (int64_t i = 0; i < r.Count(); ++i)
        byName[LowercaseUTF8(U8(r.GetAt(i)->Name))] = i;  // a repeated name maps to its last element

    for (size_t t = 1; t < tags.size(); ++t) {
        std::vector<bool> seen(size_t(r.Count()), false);
        const NTag* other = tags[t] ? tags[t]->tag() : nullptr;
        for (int64_t i = 0; other && i < other->Count(); ++i) {
            const STInternalTag* e = other->GetAt(i);
            const std::string key = LowercaseUTF8(U8(e->Name));
            auto found = byName.find(key);
            int64_t index;
            if (found != byName.end()) {
                index = found->second;
                STInternalTag* mine = r.GetAt(index);
                if (!XStrEqualExact(mine->Value.p, e->Value.p) || mine->Data != e->Data)
                    markDifferent(mine);
            } else {
                r.Add(e->Name.p, mark.p);
                index = r.Count() - 1;
                byName[key] = index;
                seen.push_back(false);
            }
            seen[size_t(index)] = true;
        }
        for (int64_t i = 0; i < r.Count(); ++i)
            if (!seen[size_t(i)])
                markDifferent(r.GetAt(i));
    }
    return result;
}

bool SNTag::isFieldMultiVal(std::string_view name)
{
    const std::string n = LowercaseUTF8(name);
    return n.find("lyrics") == std::string::npos && n.find("comment") == std::string::npos && n != "title" &&
           n != "album";
}

std::string SNTag::multiValToDisplay(std::string_view text)
{
    std::string s(text);
    ReplaceAll(s, "\r\n", "; ");
    ReplaceAll(s, "\r", "; ");
    ReplaceAll(s, "\n", "; ");
    return s;
}

std::string SNTag::multiValFromDisplay(std::string_view text)
{
    std::string s(text);
    ReplaceAll(s, "; ", "\r");
    ReplaceAll(s, ";", "\r");
    return s;
}

std::optional<std::string> SNTag::unknownValFor(std::string_view name)
{
    const std::string n = LowercaseUTF8(name);
    if (n == "artist")
        return "unknown artist";
    if (n == "title")
        return "unknown title";
    if (n == "album")
        return "unknown album";
    return std::nullopt;
}

SNTagRef SNTag::copy() const
{
    return std::make_shared<SNTag>(&mTag);
}

std::string SNTag::debug() const
{
    return U8(mTag.Dump());
}

std::string SNTag::toRawData() const
{
    XMem raw;
    mTag.ToRaw(raw);
    return Bytes(raw);
}

std::string SNTag::tagNameAt(int64_t index) const
{
    return index >= 0 && index < mTag.Count() ? U8(mTag.GetAt(index)->Name) : std::string();
}

std::string SNTag::tagValueAt(int64_t index) const
{
    return index >= 0 && index < mTag.Count() ? U8(mTag.GetAt(index)->Value) : std::string();
}

std::string SNTag::tagDataAt(int64_t index) const
{
    return index >= 0 && index < mTag.Count() ? Bytes(mTag.GetAt(index)->Data) : std::string();
}

bool SNTag::isTagBinary(int64_t index) const
{
    return index >= 0 && index < mTag.Count() && mTag.GetAt(index)->Name.p[0] == L'_';
}

std::optional<std::string> SNTag::getTagString(std::string_view name, std::optional<std::string> defaultValue) const
{
    const int64_t i = mTag.IndexOf(W(name).p);
    if (i < 0)
        return defaultValue;
    return U8(mTag.GetAt(i)->Value);
}

std::optional<std::vector<std::string>> SNTag::getTagStrings(std::string_view name) const
{
    const std::optional<std::string> value = getTagString(name);
    if (!value)
        return std::nullopt;
    std::vector<std::string> parts;
    size_t from = 0, cr;
    while ((cr = value->find('\r', from)) != std::string::npos) {
        parts.push_back(value->substr(from, cr - from));
        from = cr + 1;
    }
    parts.push_back(value->substr(from));
    return parts;
}

SNTagRef SNTag::tagCombinedWith(const SNTagRef& other) const
{
    auto result = std::make_shared<SNTag>(&mTag);
    if (other)
        result->mTag.Merge(other->mTag, false);
    return result;
}

SNTagRef SNTag::subsetTextOnly() const
{
    auto result = std::make_shared<SNTag>(&mTag);
    result->mTag.RemoveInternalEntries(0);
    return result;
}

SNTagRef SNTag::subsetAlbumArtOnly() const
{
    auto result = std::make_shared<SNTag>();
    for (int64_t i = 0; i < mTag.Count(); ++i)
        if (TagNameStartsWith(mTag.GetAt(i)->Name.p, kTagArtPrefix))
            result->mTag.Append(*mTag.GetAt(i));
    return result;
}

std::set<std::string> SNTag::elemNameSet() const
{
    std::set<std::string> names;
    for (int64_t i = 0; i < mTag.Count(); ++i)
        names.insert(LowercaseUTF8(U8(mTag.GetAt(i)->Name)));
    return names;
}

// ---------------------------------------------------------------------------
// SNMutableTag

SNMutableTagRef SNMutableTag::mutableTagWithTag(const SNTagRef& other)
{
    return std::make_shared<SNMutableTag>(other ? other->tag() : nullptr);
}

SNMutableTagRef SNMutableTag::wrapNTag(const NTag* tag)
{
    return std::make_shared<SNMutableTag>(tag);
}

SNMutableTagRef SNMutableTag::withRawData(std::string_view raw)
{
    return std::make_shared<SNMutableTag>(raw.data(), raw.size());
}

SNTagRef SNMutableTag::copy() const
{
    return std::make_shared<SNMutableTag>(&mTag);
}

void SNMutableTag::addTag(std::string_view name, std::string_view value)
{
    mTag.Add(W(name).p, W(value).p);
}

void SNMutableTag::addTagBytes(std::string_view name, const void* bytes, size_t size)
{
    mTag.AddBytes(W(name).p, bytes, int64_t(size));
}

void SNMutableTag::addTagData(std::string_view name, std::string_view data)
{
    addTagBytes(name, data.data(), data.size());
}

void SNMutableTag::fromRawData(std::string_view raw)
{
    fromRawData(raw.data(), raw.size());
}

void SNMutableTag::fromRawData(const void* raw, size_t size)
{
    mTag.FromRaw(raw, int64_t(size));
}

void SNMutableTag::setTagValue(std::string_view value, std::string_view name)
{
    mTag.Set(W(name).p, W(value).p);
}

void SNMutableTag::setTagValueAt(std::string_view value, int64_t index)
{
    if (index < 0 || index >= mTag.Count())
        return;
    STInternalTag* e = mTag.GetAt(index);
    e->Data = XMem();
    e->Value = W(value);
}

void SNMutableTag::setTagDataAt(std::string_view data, int64_t index)
{
    setTagBytesAt(data.data(), data.size(), index);
}

void SNMutableTag::setTagBytesAt(const void* bytes, size_t size, int64_t index)
{
    if (index < 0 || index >= mTag.Count())
        return;
    STInternalTag* e = mTag.GetAt(index);
    e->Value = L"";
    e->Data = XMem();
    if (size)
        e->Data.Set(bytes, size);
}

void SNMutableTag::mergeFromTag(const SNTagRef& other)
{
    if (other)
        mTag.Merge(*other->tag(), false);
}

void SNMutableTag::overwriteFromTag(const SNTagRef& other)
{
    if (other)
        mTag.Merge(*other->tag(), true);
}

void SNMutableTag::removeAllTags()
{
    mTag.Clear();
}

void SNMutableTag::removeTagByName(std::string_view name)
{
    mTag.RemoveAll(W(name).p);
}

// ---------------------------------------------------------------------------
// SNElemValueList

SNElemValueList::SNElemValueList(std::string_view options)
{
    mList.ParseCommandLine(W(options).p, 1);
}

SNElemValueListRef SNElemValueList::withString(std::string_view options)
{
    return std::make_shared<SNElemValueList>(options);
}

SNElemValueListRef SNElemValueList::withCLIVal(std::string_view commandLine)
{
    auto list = std::make_shared<SNElemValueList>();
    list->addCLIVal(commandLine);
    return list;
}

SNElemValueRef SNElemValueList::valueAtIndex(int64_t index) const
{
    XStr name, value;
    if (!mList.GetAt(index, name, value))
        return nullptr;
    return std::make_shared<SNElemValue>(U8(name), U8(value));
}

std::optional<std::string> SNElemValueList::findValue(std::string_view name,
                                                      std::optional<std::string> defaultValue) const
{
    const int64_t i = mList.IndexOf(W(name).p, true);
    if (i < 0)
        return defaultValue;
    return U8(mList.Value[i]);
}

bool SNElemValueList::containsElem(std::string_view name) const
{
    return mList.Contains(W(name).p, true);
}

void SNElemValueList::addElem(std::string_view name, std::string_view value)
{
    mList.Add(W(name).p, W(value).p);
}

void SNElemValueList::addElemInt(std::string_view name, int value)
{
    mList.Add(W(name).p, XStr(value).p);
}

void SNElemValueList::addElemDouble(std::string_view name, double value, int precision)
{
    mList.Add(W(name).p, XStr::FromDouble(value, precision, false).p);
}

void SNElemValueList::addElemBin(std::string_view name, std::string_view bytes)
{
    mList.Add(W(name).p, Base64EncodeText(bytes.data(), bytes.size()).p);
}

void SNElemValueList::addElemMS(std::string_view name, int milliseconds)
{
    addElemDouble(name, milliseconds / 1000.0, 3);
}

void SNElemValueList::clearElem(std::string_view name)
{
    const int64_t i = mList.IndexOf(W(name).p, true);
    if (i >= 0)
        mList.RemoveAt(i);
}

std::string SNElemValueList::mergeToString() const
{
    return U8(mList.ToString());
}

std::string SNElemValueList::mergeToString_alternate() const
{
    std::string out;
    for (int64_t i = 0; i < mList.Count(); ++i) {
        XStr name, value;
        mList.GetAt(i, name, value);
        if (i)
            out += ' ';
        out += '-';
        out += U8(name);
        out += ' ';
        const std::string v = U8(value);
        if (v.find(' ') != std::string::npos)
            out += '"' + v + '"';
        else
            out += v;
    }
    return out;
}

int64_t SNElemValueList::findIntValue(std::string_view name, int64_t defaultValue) const
{
    const std::optional<std::string> v = findValue(name);
    return v ? XStr(*v).ToInt64() : defaultValue;
}

double SNElemValueList::findDoubleValue(std::string_view name, double defaultValue) const
{
    const std::optional<std::string> v = findValue(name);
    return v ? XStr(*v).ToDouble() : defaultValue;
}

int32_t SNElemValueList::findMSValue(std::string_view name) const
{
    // Truncated; a value beyond the 32-bit range is held at its end.
    const double ms = findDoubleValue(name) * 1000.0;
    return ms >= 2147483647.0 ? INT32_MAX : ms <= -2147483648.0 ? INT32_MIN : int32_t(ms);
}

std::optional<SNNumber> SNElemValueList::findNumber(std::string_view name, std::optional<SNNumber> defaultValue) const
{
    const std::optional<std::string> v = findValue(name);
    if (!v)
        return defaultValue;
    const XStr text(*v);
    if (v->find('.') != std::string::npos)
        return SNNumber(text.ToDouble());
    return SNNumber(text.ToInt64());
}

std::optional<std::string> SNElemValueList::findBinValue(std::string_view name) const
{
    const std::optional<std::string> v = findValue(name);
    if (!v)
        return std::nullopt;
    XMem bytes;
    Base64DecodeToXMem(v->c_str(), bytes);
    return Bytes(bytes);
}

bool SNElemValueList::isSubsetOf(const SNElemValueList* other) const
{
    if (!other)
        return false;
    for (int64_t i = 0; i < mList.Count(); ++i) {
        const int64_t j = other->mList.IndexOf(mList.Element[i].p, true);
        if (j < 0 || !XStrEqualExact(mList.Value[i].p, other->mList.Value[j].p))
            return false;
    }
    return true;
}

void SNElemValueList::addElemsFromString(std::string_view options)
{
    addElems(SNElemValueList(options));
}

void SNElemValueList::addElems(const SNElemValueList& other)
{
    for (int64_t i = 0; i < other.mList.Count(); ++i)
        mList.Add(other.mList.Element[i].p, other.mList.Value[i].p);
}

void SNElemValueList::addCLIVal(std::string_view commandLine)
{
    std::string v(commandLine);
    ReplaceAll(v, "\"", "{qt}");
    addElem("cli_cmd", v);
}

std::optional<std::string> SNElemValueList::getCLIVal() const
{
    std::optional<std::string> v = findValue("cli_cmd");
    if (v)
        ReplaceAll(*v, "{qt}", "\"");
    return v;
}
