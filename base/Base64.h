#pragma once
// Base64 (RFC 4648 alphabet, '=' padding) for binary values carried as text.
//
// Flags of the encoders:
//   bit 0 (Base64NoPadding)    no '=' padding
//   bit 1 (Base64NoLineBreaks) one line instead of 76-character lines with CR LF

#include <cstddef>
#include <cstdint>

enum : int {
    Base64NoPadding = 1,
    Base64NoLineBreaks = 2,
};

// 0..63 for a character of the alphabet, -1 for anything else.
int Base64CharValue(int c);

// Output size a caller provides for n input bytes (an upper bound; the
// encoder reports the exact length). Add one byte when a NUL is wanted.
size_t Base64EncodedSize(size_t n, int flags);

// Encodes n bytes into out. *outLen holds the room at out; on success it
// receives the number of characters written (the NUL is not counted).
// Fails without writing when an argument is null, when *outLen is below
// Base64EncodedSize(n, flags), or when the text and its NUL would not fit.
bool Base64Encode(const void* bytes, size_t n, char* out, size_t* outLen, int flags,
                  bool nulTerminate);

// Decodes up to textLen characters (stopping early at a NUL that starts a
// group); characters outside the alphabet ('=', CR, LF, spaces...) are
// skipped. *outLen holds the room at out (out may be null to measure) and
// receives the total decoded count. True when everything was written.
bool Base64Decode(const char* text, int64_t textLen, void* out, size_t* outLen);
