/*
 * Turns bytes into Base64 text and back, and wraps the incremental MD5 core as an output stream.
 * Both decoders run through decodeInto, which has malformed text rejected and the exact size
 * worked out before it allocates and decodes. The hasher keeps its running state in one context:
 * writes feed it, the digest forms finish it through digestInto, and restart begins a new hash.
 */
#include "kz/streams/KZCodecs.h"

#include "base/text/Base64.h"
#include "base/text/Md5.h"
#include "kz/core/KZExceptions.h"
#include "kz/core/KZString.h"

#include <cstring>

namespace KZ {

// ---- Base64 ---------------------------------------------------------------------

void base64Encode(std::string& out, const std::uint8_t* data, std::size_t length)
{
    const int flags = Base64NoLineBreaks;
    std::size_t room = Base64EncodedSize(length, flags);
    const std::size_t start = out.size();
    out.resize(start + room);
    // With length 0 data may be null, so the encoder gets the address of a real byte instead.
    static const std::uint8_t none = 0;
    if (!Base64Encode(length ? data : &none, length, out.data() + start, &room, flags, false))
        throwBugCheck();
    out.resize(start + room);
}

std::string base64Encode(const std::uint8_t* data, std::size_t length)
{
    std::string out;
    base64Encode(out, data, length);
    return out;
}

std::size_t base64DecodedSize(const char* text)
{
    const std::size_t len = std::strlen(text);
    if (len % 4 != 0)
        throwInvalidInput();
    // Each group of four stands for three bytes, less one per fill character: "Zg==" gives 3 - 2 =
    // 1. The alphabet is not looked at here.
    std::size_t size = len / 4 * 3;
    if (len >= 4 && text[len - 1] == '=')
        size -= text[len - 2] == '=' ? 2 : 1;
    return size;
}

namespace {

// Checks the strict form and returns the exact decoded size. The last group
// must carry at least two characters: one character holds fewer than eight
// bits and so no byte at all.
std::size_t checkedDecodedSize(const char* text)
{
    const std::size_t size = base64DecodedSize(text);
    const std::size_t len = std::strlen(text);
    // Written as i + 4 < len because len - 4 would wrap around for an empty text.
    for (std::size_t i = 0; i + 4 < len; ++i)
        if (Base64CharValue(static_cast<unsigned char>(text[i])) < 0)
            throwInvalidInput();
    if (len == 0)
        return 0;
    std::size_t taken = 0;
    bool fill = false;
    for (std::size_t i = len - 4; i < len; ++i) {
        if (text[i] == '=')
            fill = true;
        else if (fill || Base64CharValue(static_cast<unsigned char>(text[i])) < 0)
            throwInvalidInput();
        else
            ++taken;
    }
    if (taken < 2)
        throwInvalidInput();
    return size;
}

template <typename Container>
Container decodeInto(const char* text)
{
    Container out(checkedDecodedSize(text), 0);
    if (out.empty())
        return out;
    // The text has passed the checks, so a failure or another size now is an internal error, not
    // bad input.
    std::size_t room = out.size();
    if (!Base64Decode(text, static_cast<std::int64_t>(std::strlen(text)), out.data(), &room) ||
        room != out.size())
        throwBugCheck();
    return out;
}

} // namespace

std::vector<std::uint8_t> base64Decode(const char* text)
{
    return decodeInto<std::vector<std::uint8_t>>(text);
}

std::string base64DecodeToString(const char* text) { return decodeInto<std::string>(text); }

// ---- MD5 ------------------------------------------------------------------------

hasherMD5::hasherMD5() : m_context(std::make_unique<Md5Context>())
{
    Md5Init(m_context.get());
}

// Wipes the state before the pointer frees it; sizeof needs the complete type, which the header
// only declares.
hasherMD5::~hasherMD5() { zeroMemory(m_context.get(), sizeof(Md5Context)); }

void hasherMD5::write(const void* data, std::uint64_t length)
{
    Md5Update(m_context.get(), data, static_cast<std::size_t>(length));
}

void hasherMD5::digestInto(std::uint8_t out[16]) { Md5Final(out, m_context.get()); }

std::vector<std::uint8_t> hasherMD5::digest()
{
    std::vector<std::uint8_t> out(16);
    digestInto(out.data());
    return out;
}

std::string hasherMD5::hexDigest()
{
    std::uint8_t d[16];
    digestInto(d);
    return bytesToHex(d, 16, "");
}

std::uint64_t hasherMD5::digest64()
{
    std::uint8_t d[16];
    digestInto(d);
    // Starting at byte 7 puts byte 0 lowest: for "abc" the digest bytes 0 and 8 are 0x90 and 0xD6,
    // so v ends in 0x46.
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<std::uint8_t>(d[i] ^ d[i + 8]);
    return v;
}

void hasherMD5::restart() { Md5Init(m_context.get()); }

} // namespace KZ
