// Text helpers for network requests: URL split, form and URL encoding, and
// wide text to UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text/XStr.h"

void SplitHttpURL(const wchar_t* url, XStr& host, uint32_t& port, XStr& path, XStr* scheme);
XStr UrlEncodeAlnum(const wchar_t* text);
void EscapeFormValue(XStr& text, bool escapeAmpersand);
// UTF-8 of the first `count` code points (stopping early at a NUL); code
// points without a UTF-8 form (surrogates, values above U+10FFFF) add nothing.
std::string WideToUtf8String(const wchar_t* text, size_t count);

