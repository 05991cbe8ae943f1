#pragma once
// MD5 message digest (RFC 1321).

#include <cstddef>
#include <cstdint>

struct Md5Context
{
    uint32_t state[4];   // A, B, C, D
    uint32_t count[2];   // message length in bits, low word first
    unsigned char buffer[64];
};

void Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const void* bytes, size_t length);
// Writes the 16-byte digest and wipes the context; call Md5Init before reuse.
void Md5Final(unsigned char digest[16], Md5Context* ctx);
// One 64-byte block through the four rounds.
void Md5Transform(uint32_t state[4], const unsigned char block[64]);
