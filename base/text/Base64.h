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

// ---- text wrappers ----
class XStr;
struct XMem;

// The encoded text; empty when encoding failed.
XStr Base64EncodeText(const void* bytes, size_t n, int flags = 0);
// Decodes a NUL-terminated text into buf: dataLength and size become the
// decoded count; with addZeros size is 8 more, those bytes zero, so the
// result reads as a terminated string of any unit size.
bool Base64DecodeToXMem(const char* text, XMem& buf, bool addZeros = false);
// The encoding of the text's 16-bit units (low byte first, no terminator).
XStr Base64EncodeWide(const XStr& text, int flags = 0);
// The encoding of a NUL-terminated byte text (without the NUL).
XStr Base64EncodeNarrow(const char* text, int flags = 0);
// Decodes and reads the bytes as text: mode 0 16-bit units, mode 2 UTF-8,
// any other mode Windows-1252. Empty when decoding fails.
XStr Base64DecodeText(const char* text, int mode);

// In place: '/' becomes '-' (ToSafe) and back (FromSafe). '+' stays.
void Base64ToSafe(XStr& text);
void Base64FromSafe(XStr& text);
void Base64FromSafe(char* text);
XStr Base64EncodeWideSafe(const XStr& text, int flags = 0);
XStr Base64EncodeNarrowSafe(const char* text, int flags = 0);
XStr Base64DecodeSafeText(const XStr& text, int mode);
