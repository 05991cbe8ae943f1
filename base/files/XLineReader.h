// One text line from a byte source, shared by the file handle and the memory
// file. A source offers Next() (a byte, or -1 at the end) and Back(n), which
// gives the last n bytes back.
#pragma once

#include "base/text/XStr.h"

#include <string>

// 16-bit mode reads little-endian units; 8-bit mode decodes UTF-8 or
// Windows-1252. A line ends at LF, CR or CR LF; zero bytes are dropped. True
// when a line break ended the line, or at the end with at least one character.
// dropUtf8Bom: in UTF-8 mode a line starting with EF BB BF loses those bytes.
template <typename Source>
bool ReadTextLine(Source& src, XStr& out, bool utf16, bool utf8, bool dropUtf8Bom)
{
    out.Assign(L"", 0);
    if (utf16) {
        std::wstring line;
        auto unit = [&](int& u) {
            int a = src.Next();
            if (a < 0)
                return false;
            int b = src.Next();
            if (b < 0) {
                src.Back(1);
                return false;
            }
            u = a | (b << 8);
            return true;
        };
        for (;;) {
            int u;
            if (!unit(u))
                break;
            if (u == 0xFEFF && line.empty())
                continue;
            if (u == L'\n') {
                out.Assign(line.c_str(), 0);
                return true;
            }
            if (u == L'\r') {
                int next;
                if (unit(next)) {
                    if (next != L'\n')
                        src.Back(2);
                } else if (line.empty()) {
                    return false;
                }
                out.Assign(line.c_str(), 0);
                return true;
            }
            if (u == 0)
                continue;
            line.push_back(wchar_t(u));
        }
        out.Assign(line.c_str(), 0);
        return !line.empty();
    }

    std::string bytes;
    bytes.reserve(256);
    auto finish = [&]() {
        out = utf8 ? XStr(bytes.c_str(), true) : XStr(bytes.c_str(), false);
    };
    for (;;) {
        int c = src.Next();
        if (c < 0)
            break;
        if (dropUtf8Bom && utf8 && bytes.empty() && c == 0xEF) {
            int b1 = src.Next();
            int b2 = b1 < 0 ? -1 : src.Next();
            if (b1 == 0xBB && b2 == 0xBF)
                continue;
            src.Back(unsigned((b1 >= 0) + (b2 >= 0)));
        }
        if (c == 0)
            continue;
        if (c == '\n') {
            finish();
            return true;
        }
        if (c == '\r') {
            int next = src.Next();
            if (next >= 0) {
                if (next != '\n')
                    src.Back(1);
            } else if (bytes.empty()) {
                return false;
            }
            finish();
            return true;
        }
        bytes.push_back(char(c));
    }
    finish();
    return !bytes.empty();
}
