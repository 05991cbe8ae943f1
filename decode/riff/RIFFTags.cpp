#include "decode/riff/RIFFTags.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "decode/format/ChunkBytes.h"
#include "decode/format/InfoFields.h"
#include "tags/id3v2/Id3Text.h"
#include "tags/model/CDToc.h"

namespace {

constexpr const wchar_t* kListPrefix = L"WAVELIST-";

struct BextField {
    const wchar_t* name;
    uint32_t offset;
    uint32_t width;
};

const BextField kBextText[] = {
    {L"Description", 0, 256}, {L"Originator", 256, 32}, {L"OrigReference", 288, 32},
    {L"OrigDate", 320, 10},   {L"OrigTime", 330, 8},
};
constexpr const wchar_t* kBextTimeReference = L"TimeReference";
constexpr const wchar_t* kBextCodingHistory = L"CodingHistory";
constexpr uint32_t kBextTimeOffset = 338;

uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Windows-1252 text of up to n bytes, ended by the first 0 byte.
XStr AnsiField(const uint8_t* p, size_t n)
{
    const void* nul = std::memchr(p, 0, n);
    if (nul)
        n = size_t(static_cast<const uint8_t*>(nul) - p);
    return XStr::FromAnsiBytes(reinterpret_cast<const char*>(p), n);
}

bool HasHighBytes(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (uint8_t(p[i]) >= 0x80)
            return true;
    return false;
}

// The text of a LIST-INFO sub-chunk, ended by the first 0 byte: UTF-8 where
// the bytes are UTF-8 with characters beyond ASCII (what ffmpeg and
// libsndfile write), Windows-1252 otherwise (what older writers do; such
// text is hardly ever valid UTF-8 as well).
XStr InfoText(const uint8_t* p, size_t n)
{
    const void* nul = std::memchr(p, 0, n);
    if (nul)
        n = size_t(static_cast<const uint8_t*>(nul) - p);
    const char* text = reinterpret_cast<const char*>(p);
    if (HasHighBytes(text, n) && id3parser::isValidUtf8(text, n))
        return XStr::FromUTF8Bytes(text, n);
    return XStr::FromAnsiBytes(text, n);
}

// The bytes InfoText reads back as the value: Windows-1252 where it holds
// every character and the bytes would not read as UTF-8, else UTF-8 (never
// "_" for what Windows-1252 lacks).
std::string InfoBytes(const XStr& value)
{
    std::string bytes = value.Ansi();
    if (XStrEqualExact(XStr::FromAnsiBytes(bytes.data(), bytes.size()).p, value.p) &&
        !(HasHighBytes(bytes.data(), bytes.size()) && id3parser::isValidUtf8(bytes.data(), bytes.size())))
        return bytes;
    return value.UTF8();
}

// A text sub-chunk of a LIST body as stored: its code, its bytes up to the
// first 0 byte, and what they read as.
struct StoredText {
    uint32_t code;
    std::string bytes;
    XStr value;
};

// The text sub-chunks of a LIST body, up to any damage (what comes before it
// still counts); none for a body that is not an INFO list.
std::vector<StoredText> StoredTexts(const void* body, uint32_t size)
{
    std::vector<StoredText> out;
    if (!body || size < 4 || size > kRIFFInfoMaxBody)
        return out;
    const uint8_t* p = static_cast<const uint8_t*>(body);
    if (!FourCCMatches(GetLE32(p), "INFO", true))
        return out;
    for (uint64_t at = 4; at + 8 <= size;) {
        const uint32_t code = GetLE32(p + at);
        const uint32_t sz = GetLE32(p + at + 4);
        at += 8;
        if (sz > size - at)
            break;
        const uint8_t* text = p + at;
        const void* nul = std::memchr(text, 0, sz);
        const size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - text) : sz;
        if (n)
            out.push_back({code, std::string(reinterpret_cast<const char*>(text), n), InfoText(text, n)});
        at += uint64_t(sz) + (sz & 1);
    }
    return out;
}

XStr Trimmed(XStr s)
{
    s.TrimLeft();
    s.TrimRight();
    return s;
}

// The element name a sub-chunk code reads as; empty for an unknown code.
XStr NameForCode(uint32_t code, bool albumInISRC)
{
    if (const wchar_t* name = AlbumSettingFieldOf(code, albumInISRC))
        return XStr(name);
    if (code == MakeFourCC("ITRK") || code == MakeFourCC("itrk") || code == MakeFourCC("TRCK"))
        return XStr(L"Track");
    if (code == MakeFourCC("ITOC"))
        return XStr(kTagCDToc);
    const wchar_t* name = InfoFieldName(code);
    return name ? XStr(name) : XStr();
}

// The sub-chunk code an element is written with; 0 for none.
uint32_t CodeForName(const wchar_t* name, bool albumInISRC, uint32_t trackCode)
{
    if (const uint32_t code = AlbumSettingCodeOf(name, albumInISRC))
        return code;
    if (XStrEqualNoCase(name, L"Track"))
        return MakeFourCC(trackCode == 0 ? "ITRK" : trackCode == 1 ? "TRCK" : "itrk");
    if (XStrEqualNoCase(name, kTagCDToc))
        return MakeFourCC("ITOC");
    if (const uint32_t code = InfoFieldCode(name))
        return code;
    const size_t prefix = wcslen(kListPrefix);
    if (XStrEqual(name, kListPrefix, int(prefix), true) && wcslen(name) == prefix + 4) {
        // The code characters were read as Windows-1252, so they go back the
        // same way (0x92 is U+2019, whose low 8 bits are another byte).
        const std::string bytes = XStr(name + prefix).Ansi();
        if (bytes.size() != 4)
            return 0;
        return MakeFourCC(bytes.c_str());
    }
    return 0;
}

} // namespace

bool RIFFInfoToTags(const void* body, uint32_t size, NTag& tags, const STNStdReport* report, bool albumInISRC)
{
    ReportTraceScope trace(report, "InitFrom");
    tags.Clear();
    if (!body || size < 4 || size > kRIFFInfoMaxBody)
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(body);
    if (!FourCCMatches(GetLE32(p), "INFO", true))
        return false;
    LogLine(L"Found Correct INFO ID, decoding LIST chunk:", report);
    uint64_t remaining = size - 4;
    p += 4;
    if (remaining < 8)
        return remaining < 2;
    for (;;) {
        remaining -= 8;
        const uint32_t code = GetLE32(p);
        const uint32_t sz = GetLE32(p + 4);
        p += 8;
        if (sz > remaining) {
            LogInformation(L"Error LIST sub chunk is corrupted", report, "InitFrom");
            return remaining < 2;
        }
        // An empty sub-chunk (or one holding no text) is passed over; the
        // sub-chunks after it are still read.
        const XStr value = InfoText(p, sz);
        const uint64_t step = uint64_t(sz) + (sz & 1);
        remaining = remaining > step ? remaining - step : 0;
        const XStr name = NameForCode(code, albumInISRC);
        if (value.IsEmpty()) {
            // nothing to keep
        } else if (XStrEqualExact(name.p, kTagCDToc)) {
            // A write makes the chunk anew from the elements: a text that
            // gives no table is kept as text, and written back as it was.
            AddCDTocElement(tags, value);
        } else if (!name.IsEmpty()) {
            tags.Add(name.p, value.p);
        } else if (const XStr codeText = FourCCToXStr(code); codeText.Length() == 4) {
            // (A code with a 0 byte has no name it could be written back by.)
            XStr unknown(kListPrefix);
            unknown.Append(codeText.p);
            tags.Add(unknown.p, value.p);
        }
        if (remaining < 8)
            return remaining < 2;
        p += step;
    }
}

bool TagsToLIST(XMem& out, const NTag& tags, const STNStdReport* report, bool albumInISRC, uint32_t trackCode,
                const void* previous, uint32_t previousSize)
{
    ReportTraceScope trace(report, "TagsToLIST");
    out.dataLength = 0;
    out.size = 0;
    // A value is written in the bytes the chunk being replaced holds it in
    // under the same code: an item the edit does not change stays as it
    // was, though its writer chose UTF-8 where we would choose
    // Windows-1252.
    const std::vector<StoredText> stored = StoredTexts(previous, previousSize);
    std::string body;
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const STInternalTag* e = tags.GetAt(i);
        const uint32_t code = CodeForName(e->Name.p, albumInISRC, trackCode);
        if (!code)
            continue;
        // The table of contents as the text it was read from (or, where
        // its bytes changed, their text); bytes too few for a header hold
        // none.
        if (code == MakeFourCC("ITOC") && e->Data.size > 0 && e->Data.size < 4)
            continue;
        const XStr value = code == MakeFourCC("ITOC") ? CDTocTextToWrite(*e, false) : e->Value;
        if (value.IsEmpty())
            continue;
        const auto kept = std::find_if(stored.begin(), stored.end(), [&](const StoredText& t) {
            return t.code == code && XStrEqualExact(t.value.p, value.p);
        });
        std::string text = kept != stored.end() ? kept->bytes : InfoBytes(value);
        if (text.empty())
            continue;
        text.push_back('\0');
        if (text.size() & 1)
            text.push_back('\0');
        uint8_t head[8];
        PutLE32(head, code);
        PutLE32(head + 4, uint32_t(text.size()));
        body.append(reinterpret_cast<const char*>(head), 8);
        body += text;
    }
    if (body.empty())
        return true;
    body.insert(0, "INFO");
    if (body.size() > kRIFFInfoMaxBody) {
        LogError(L"Error the LIST chunk would be too large.", report, "TagsToLIST");
        return false;
    }
    if (!out.Set(body.data(), body.size())) {
        LogError(L"Error Allocating Memory.", report, "TagsToLIST");
        return false;
    }
    return true;
}

bool BEXTToTags(const void* body, uint32_t size, NTag& tags, const STNStdReport* report)
{
    ReportTraceScope trace(report, "InitFrom");
    tags.Clear();
    if (!body || size < kBEXTFixedSize)
        return false;
    LogLine(L"Decoding BEXT chunk", report);
    const uint8_t* p = static_cast<const uint8_t*>(body);
    for (const BextField& f : kBextText) {
        XStr v = Trimmed(AnsiField(p + f.offset, f.width));
        if (!v.IsEmpty())
            tags.Add(f.name, v.p);
    }
    const uint64_t time = uint64_t(GetLE32(p + kBextTimeOffset)) | uint64_t(GetLE32(p + kBextTimeOffset + 4)) << 32;
    tags.Add(kBextTimeReference, XStr::FromUInt64(time).p);
    XStr history = Trimmed(AnsiField(p + kBEXTFixedSize, size - kBEXTFixedSize));
    if (!history.IsEmpty())
        tags.Add(kBextCodingHistory, history.p);
    return true;
}

bool TagsToBEXT(XMem& out, const NTag& tags, const STNStdReport* report)
{
    ReportTraceScope trace(report, "TagsToBEXT");
    LogLine(L"Encoding BEXT chunk", report);
    std::string body(kBEXTFixedSize, '\0');
    bool matched = false;
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const STInternalTag* e = tags.GetAt(i);
        bool known = false;
        for (const BextField& f : kBextText) {
            if (XStrEqualNoCase(e->Name.p, f.name)) {
                std::string text = e->Value.Ansi();
                std::memset(&body[f.offset], 0, f.width);
                std::memcpy(&body[f.offset], text.data(), text.size() < f.width ? text.size() : f.width);
                known = true;
            }
        }
        if (XStrEqualNoCase(e->Name.p, kBextTimeReference)) {
            const uint64_t t = uint64_t(e->Value.ToInt64());
            PutLE32(reinterpret_cast<uint8_t*>(&body[kBextTimeOffset]), uint32_t(t));
            PutLE32(reinterpret_cast<uint8_t*>(&body[kBextTimeOffset + 4]), uint32_t(t >> 32));
            known = true;
        } else if (XStrEqualNoCase(e->Name.p, kBextCodingHistory)) {
            std::string text = e->Value.Ansi();
            const size_t grown = (body.size() + text.size() + 1 + 3) & ~size_t(3);
            body.resize(grown, '\0');
            std::memcpy(&body[kBEXTFixedSize], text.data(), text.size());
            body[kBEXTFixedSize + text.size()] = '\0';
            known = true;
        }
        matched = matched || known;
    }
    if (!matched) {
        out.dataLength = 0;
        out.size = 0;
        return false;
    }
    return out.Set(body.data(), body.size());
}

bool RemoveTagsFromList(NTag& tags, const STNStdReport*)
{
    for (const BextField& f : kBextText)
        tags.RemoveAll(f.name);
    tags.RemoveAll(kBextTimeReference);
    tags.RemoveAll(kBextCodingHistory);
    return true;
}
