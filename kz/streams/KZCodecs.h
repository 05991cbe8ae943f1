// Base64 for byte strings and the MD5 hasher stream of the KZ namespace. Both
// run on the base library's byte-level Base64 and MD5 cores; what this layer
// adds is the strict decoding rules and the stream interface.
#pragma once

#include "kz/core/KZStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Md5Context;

namespace KZ {

// ---- Base64 (RFC 4648 section 4 alphabet, '=' fill, never a line break) ----
std::string base64Encode(const std::uint8_t* data, std::size_t length);
void base64Encode(std::string& out, const std::uint8_t* data, std::size_t length);
// invalid_input when the length is not a multiple of 4.
std::size_t base64DecodedSize(const char* text);
// Strict: no white space, no other alphabet, '=' only as the fill at the
// end; anything else throws invalid_input.
std::vector<std::uint8_t> base64Decode(const char* text);
std::string base64DecodeToString(const char* text);

// ---- MD5 ------------------------------------------------------------------------
// An output stream that digests everything written into it. Taking a digest
// finishes the hash and wipes the state: restart before the next use.
class hasherMD5 final : public streamOut {
public:
    hasherMD5();
    ~hasherMD5();
    hasherMD5(const hasherMD5&) = delete;
    hasherMD5& operator=(const hasherMD5&) = delete;

    void write(const void* data, std::uint64_t length) override;

    std::vector<std::uint8_t> digest();
    void digestInto(std::uint8_t out[16]);
    // 32 lower-case hexadecimal digits.
    std::string hexDigest();
    // Byte i (least significant first) is digest byte i XOR digest byte i + 8.
    std::uint64_t digest64();
    void restart();

private:
    std::unique_ptr<Md5Context> m_context;
};

} // namespace KZ
