/*
 * Turns bytes into Base64 text and back, with lookup tables filled at compile time. The raw
 * encoder and decoder work on memory the caller provides; the text wrappers size that memory, call
 * them and hand the result over as XStr or XMem. Encoding takes whole groups of three bytes, then
 * the one or two left over. Decoding runs a quick loop over unbroken groups of four characters and
 * falls back to a slower one that skips line breaks, padding and other foreign characters.
 */
#include "base/text/Base64.h"

#include "base/text/XMem.h"
#include "base/text/XStr.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr size_t kGroupsPerLine = 19; // 76 characters

// Value of every byte, 0xFF for bytes outside the alphabet.
struct DecodeTable
{
    unsigned char v[256];
    constexpr DecodeTable() : v()
    {
        for (int i = 0; i < 256; ++i)
            v[i] = 0xFF;
        // Stops at 64 so that the NUL ending kAlphabet gets no value: byte 0 stays 0xFF and breaks
        // the decoder's quick loop like any other foreign byte.
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr DecodeTable kDecode;

// The values of each position of a group already shifted into place; a
// character outside the alphabet sets kBadBit.
constexpr uint32_t kBadBit = 0x80000000u;
// A group is the OR of four entries, one per position, shifted by 18, 12, 6 and 0 bits. Values
// fill bits 0 to 23 only, so kBadBit survives the OR and one test covers all four characters.
struct ShiftTables
{
    uint32_t v[4][256];
    constexpr ShiftTables() : v()
    {
        for (int pos = 0; pos < 4; ++pos)
            for (int c = 0; c < 256; ++c) {
                unsigned char d = kDecode.v[c];
                v[pos][c] = (d == 0xFF) ? kBadBit : uint32_t(d) << (6 * (3 - pos));
            }
    }
};
constexpr ShiftTables kShift;

// Two output characters for every 12-bit value, so a group costs two loads.
struct PairTable
{
    char v[4096][2];
    constexpr PairTable() : v()
    {
        for (int i = 0; i < 4096; ++i) {
            v[i][0] = kAlphabet[i >> 6];
            v[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr PairTable kPairs;

// Reads three bytes and writes four characters. 4D 61 6E form 0x4D616E; the upper half 0x4D6 gives
// "TW" (19 and 22), the lower half 0x16E gives "Fu" (5 and 46).
inline char* EncodeGroup(const unsigned char* in, char* out)
{
    uint32_t w = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
    std::memcpy(out, kPairs.v[w >> 12], 2);
    std::memcpy(out + 2, kPairs.v[w & 0xFFF], 2);
    return out + 4;
}

// Number of characters the encoder writes for n bytes.
size_t ExactEncodedLength(size_t n, int flags)
{
    size_t full = n / 3;
    size_t rest = n % 3;
    size_t chars = full * 4;
    if (rest != 0)
        chars += (flags & Base64NoPadding) ? rest + 1 : 4;
    // CR LF stands between lines, not after the last, hence groups - 1: 57 bytes make 19 groups
    // and no break, 58 make 20 groups and one, 82 characters with padding.
    if (!(flags & Base64NoLineBreaks)) {
        size_t groups = full + (rest != 0 ? 1 : 0);
        if (groups > 0)
            chars += 2 * ((groups - 1) / kGroupsPerLine);
    }
    return chars;
}

} // namespace

int Base64CharValue(int c)
{
    if (c < 0 || c > 255)
        return -1;
    unsigned char v = kDecode.v[c];
    return v == 0xFF ? -1 : v;
}

size_t Base64EncodedSize(size_t n, int flags)
{
    // An estimate that may exceed what is written and leaves out the NUL. With flags 0, 58 bytes
    // give c = 77 + 1 = 78, rounded up to 80, plus 2 * 1 + 2 for breaks: 84.
    size_t c = (4 * n) / 3;
    if (!(flags & Base64NoPadding))
        c += n % 3;
    size_t result = (c + 3) / 4 * 4;
    if (!(flags & Base64NoLineBreaks))
        result += 2 * (c / 76) + 2;
    return result;
}

bool Base64Encode(const void* bytes, size_t n, char* out, size_t* outLen, int flags,
                  bool nulTerminate)
{
    if (bytes == nullptr || out == nullptr || outLen == nullptr)
        return false;
    size_t exact = ExactEncodedLength(n, flags);
    // The terminator must fit inside the room the caller gave, not after it.
    if (*outLen < Base64EncodedSize(n, flags) || *outLen < exact + (nulTerminate ? 1 : 0))
        return false;

    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    char* o = out;
    size_t full = n / 3;
    const bool breaks = !(flags & Base64NoLineBreaks);

    size_t groupsDone = 0;
    while (groupsDone < full) {
        size_t line = full - groupsDone;
        if (line > kGroupsPerLine)
            line = kGroupsPerLine;
        if (breaks && groupsDone != 0) {
            *o++ = '\r';
            *o++ = '\n';
        }
        for (size_t g = 0; g < line; ++g) {
            o = EncodeGroup(in, o);
            in += 3;
        }
        groupsDone += line;
    }

    size_t rest = n % 3;
    if (rest != 0) {
        // Full groups that end exactly at a line's end write no break behind them, so the
        // remainder has to start the new line itself, as with 58 bytes.
        if (breaks && groupsDone != 0 && groupsDone % kGroupsPerLine == 0) {
            *o++ = '\r';
            *o++ = '\n';
        }
        uint32_t w = uint32_t(in[0]) << 16;
        // in[1] exists only when two bytes are left. A single byte 4D gives w = 0x4D0000 and "TQ",
        // then "==".
        if (rest == 2)
            w |= uint32_t(in[1]) << 8;
        *o++ = kAlphabet[(w >> 18) & 63];
        *o++ = kAlphabet[(w >> 12) & 63];
        if (rest == 2)
            *o++ = kAlphabet[(w >> 6) & 63];
        if (!(flags & Base64NoPadding)) {
            *o++ = '=';
            if (rest == 1)
                *o++ = '=';
        }
    }
    if (nulTerminate)
        *o = 0;
    *outLen = static_cast<size_t>(o - out);
    return true;
}

// With a null out the result is false even though the count is good, so a measuring caller goes by
// *outLen. When the room runs out, counting goes on without writing, and *outLen may end up above
// the room.
bool Base64Decode(const char* text, int64_t textLen, void* out, size_t* outLen)
{
    if (text == nullptr || outLen == nullptr)
        return false;
    if (textLen < 1) {
        *outLen = 0;
        return out != nullptr;
    }

    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = in + textLen;
    unsigned char* o = static_cast<unsigned char*>(out);
    const size_t room = (out != nullptr) ? *outLen : 0;
    size_t total = 0;
    bool writing = out != nullptr;

    while (in < end) {
        // Fast path: runs of four alphabet characters that fit the output.
        if (writing) {
            size_t groups = static_cast<size_t>(end - in) / 4;
            // Limiting the groups by input and by room beforehand spares the loop a check per
            // group. A last group of one or two bytes is left to the general path.
            size_t fit = (room - total) / 3;
            if (fit < groups)
                groups = fit;
            unsigned char* op = o + total;
            while (groups != 0) {
                uint32_t w = kShift.v[0][in[0]] | kShift.v[1][in[1]] | kShift.v[2][in[2]] |
                             kShift.v[3][in[3]];
                if (w & kBadBit)
                    break;
                op[0] = static_cast<unsigned char>(w >> 16);
                op[1] = static_cast<unsigned char>(w >> 8);
                op[2] = static_cast<unsigned char>(w);
                op += 3;
                in += 4;
                --groups;
            }
            total = static_cast<size_t>(op - o);
            if (in >= end)
                break;
        }

        // General path: collect up to four values, skipping anything else.
        // A NUL ends the text wherever it stands, so a caller's generous
        // length never makes us read past the string.
        uint32_t w = 0;
        int got = 0;
        bool stop = false;
        while (in < end && got < 4) {
            unsigned char ch = *in;
            if (ch == 0) {
                stop = true;
                break;
            }
            ++in;
            unsigned v = kDecode.v[ch];
            // Alphabet values end at 63, so only the 0xFF of foreign bytes has this bit.
            if (v & 0x80)
                continue;
            w = (w << 6) | v;
            ++got;
        }
        // Two, three or four values yield one, two or three bytes; a lone value has only 6 bits
        // and is dropped. For "TQ==" w is 0x4D0, and the shift by 12 makes it 0x4D0000, so the
        // byte is 4D.
        if (got >= 2) {
            w <<= 6 * (4 - got);
            size_t bytesOut = static_cast<size_t>(got - 1);
            // The order matters: once writing is false, total may exceed room and the subtraction
            // would wrap.
            if (writing && room - total >= bytesOut) {
                o[total] = static_cast<unsigned char>(w >> 16);
                if (bytesOut > 1)
                    o[total + 1] = static_cast<unsigned char>(w >> 8);
                if (bytesOut > 2)
                    o[total + 2] = static_cast<unsigned char>(w);
            } else {
                writing = false;
            }
            total += bytesOut;
        }
        if (stop || got < 4)
            break;
    }

    *outLen = total;
    return writing;
}

// ---------------------------------------------------------------------------
// Text wrappers

XStr Base64EncodeText(const void* bytes, size_t n, int flags)
{
    size_t room = Base64EncodedSize(n, flags) + 1;
    std::string out(room, '\0');
    size_t len = room;
    if (!Base64Encode(bytes, n, out.data(), &len, flags, true))
        return XStr();
    return XStr::FromASCIIBytes(out.data(), len);
}

bool Base64DecodeToXMem(const char* text, XMem& buf, bool addZeros)
{
    if (text == nullptr)
        return false;
    size_t textLen = std::strlen(text);
    // Four characters yield at most three bytes, so the text's own length is enough room; the
    // extra 3 keep the request above zero for an empty text.
    if (!buf.SetSize(textLen + 3, false, true))
        return false;
    size_t len = static_cast<size_t>(buf.size);
    if (!Base64Decode(text, static_cast<int64_t>(textLen), buf.ptr, &len)) {
        // An empty text decodes to nothing; everything else fits by design.
        if (textLen != 0)
            return false;
        len = 0;
    }
    if (addZeros) {
        if (!buf.SetSize(len + 8, true))
            return false;
        std::memset(buf.ptr + len, 0, 8);
    } else {
        buf.SetSize(len, true);
    }
    buf.dataLength = len;
    return true;
}

XStr Base64EncodeWide(const XStr& text, int flags)
{
    size_t units = 0;
    const unsigned short* u = text.UCS2(&units);
    // The spare byte keeps data() from being null for an empty text, which Base64Encode would
    // reject. "A" becomes 41 00 and then "QQA=".
    std::vector<unsigned char> bytes(units * 2 + 1);
    for (size_t i = 0; i < units; ++i) {
        bytes[2 * i] = static_cast<unsigned char>(u[i]);
        bytes[2 * i + 1] = static_cast<unsigned char>(u[i] >> 8);
    }
    return Base64EncodeText(bytes.data(), units * 2, flags);
}

XStr Base64EncodeNarrow(const char* text, int flags)
{
    if (text == nullptr)
        return XStr();
    return Base64EncodeText(text, std::strlen(text), flags);
}

XStr Base64DecodeText(const char* text, int mode)
{
    XMem buf;
    if (!Base64DecodeToXMem(text, buf, true))
        return XStr();
    const char* bytes = reinterpret_cast<const char*>(buf.ptr);
    if (mode == 0) {
        // The bytes are little-endian 16-bit units; read them without
        // assuming alignment or byte order.
        size_t count = static_cast<size_t>(buf.dataLength / 2);
        // The division drops an odd last byte; the extra unit stays 0 and ends the text.
        std::vector<unsigned short> units(count + 1, 0);
        for (size_t i = 0; i < count; ++i)
            units[i] = static_cast<unsigned short>(buf.ptr[2 * i] | (buf.ptr[2 * i + 1] << 8));
        return XStr(units.data());
    }
    if (mode == 2)
        return XStr(bytes, true);
    return XStr(bytes, false);
}

// '-' is not in kAlphabet, so the way back is unambiguous. The loop leaves out the last character
// NumChars counts, the terminator.
void Base64ToSafe(XStr& text)
{
    for (int i = 0; i + 1 < text.NumChars; ++i)
        if (text.p[i] == L'/')
            text.p[i] = L'-';
}

void Base64FromSafe(XStr& text)
{
    for (int i = 0; i + 1 < text.NumChars; ++i)
        if (text.p[i] == L'-')
            text.p[i] = L'/';
}

void Base64FromSafe(char* text)
{
    if (text == nullptr)
        return;
    for (; *text; ++text)
        if (*text == '-')
            *text = '/';
}

XStr Base64EncodeWideSafe(const XStr& text, int flags)
{
    XStr s = Base64EncodeWide(text, flags);
    Base64ToSafe(s);
    return s;
}

XStr Base64EncodeNarrowSafe(const char* text, int flags)
{
    XStr s = Base64EncodeNarrow(text, flags);
    Base64ToSafe(s);
    return s;
}

XStr Base64DecodeSafeText(const XStr& text, int mode)
{
    // The swap back must come before decoding, because the decoder would skip '-' as foreign and
    // lose six bits. The copy keeps the caller's text unchanged.
    std::string copy = text.Ansi();
    Base64FromSafe(copy.data());
    return Base64DecodeText(copy.c_str(), mode);
}
