/*
 * Converts tag values, spaces, run-together names and home-relative paths, and scrambles byte
 * buffers and files with a repeating key. The text helpers stand alone and keep no state; two of
 * them change their argument in place, the others return a new string. The scrambler holds a key
 * that must be set before use, because with an empty key the bytes pass through unchanged. Its
 * file methods read the whole file into memory and hand it to the same XOR step, which serves both
 * directions.
 */
#include "base/text/XTextTools.h"

#include <cstdint>
#include <string>

#include "base/files/XFile.h"
#include "base/files/XPath.h"

namespace {

bool IsFreeTextField(const wchar_t* field) {
    static const wchar_t* const kFields[] = {L"contact", L"copyright", L"title", L"comment",
                                             L"description", L"lyrics", L"album"};
    // A null name counts as a multi-value field, so the caller then converts between CR and "; ".
    if (!field)
        return false;
    for (const wchar_t* f : kFields)
        if (XStrEqualNoCase(field, f))
            return true;
    return false;
}

bool IsLower(wchar_t c) { return c >= L'a' && c <= L'z'; }
bool IsUpper(wchar_t c) { return c >= L'A' && c <= L'Z'; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

void ConvertTagValueText(const wchar_t* fieldName, XStr& value, int direction, bool escapeLineBreaks) {
    if (!IsFreeTextField(fieldName)) {
        // Multi-value fields: the values are joined by CR in the tag.
        if (direction == 0)
            value.Replace(L"; ", L"\r");
        else
            value.Replace(L"\r", L"; ");
    } else if (direction == 0) {
        value.Replace(L"{CR}", L"\r");
        value.Replace(L"{LF}", L"\n");
    } else if (escapeLineBreaks) {
        value.Replace(L"\r", L"{CR}");
        value.Replace(L"\n", L"{LF}");
    }
}

void NormalizeSpaces(XStr& text) {
    for (int i = 0; i < text.Length(); ++i) {
        const wchar_t c = text.p[i];
        // One unit is swapped for one, so runs of spaces inside the text keep their length. This
        // has to precede the trims, which would otherwise miss a no-break space at either end.
        if (c == 0x00A0 || (c >= 0x2002 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000)
            text.p[i] = L' ';
    }
    text.TrimRight();
    text.TrimLeft();
}

XStr SeparateWords(const XStr& text) {
    std::wstring s(text.p, static_cast<size_t>(text.Length()));
    // i is the 0-based index of the unit examined (position 2 onwards).
    for (size_t i = 1; i < s.size();) {
        const wchar_t c = s[i];
        const wchar_t before = s[i - 1];
        const wchar_t after = i + 1 < s.size() ? s[i + 1] : 0;
        // Splits before a capital that follows or precedes a lower-case letter, and where digits
        // and other characters meet. In "HTMLParser" the 'P' at index 4 follows 'L' but precedes
        // 'a', so the space goes there, while 'T', 'M' and 'L' have capitals on both sides. Only
        // ASCII letters count as upper or lower case.
        const bool split = (IsUpper(c) && (IsLower(before) || IsLower(after))) ||
                           (IsDigit(before) && !IsDigit(c)) || (IsDigit(c) && !IsDigit(before));
        if (split) {
            s.insert(i, 1, L' ');
            // The space now sits at i and the examined character at i + 1, so the next one to look
            // at is at i + 2. Advancing by one would test the same character again.
            i += 2;
        } else {
            ++i;
        }
    }
    XStr out;
    // The count passed includes the terminator that c_str() supplies.
    out.Assign(s.c_str(), static_cast<int>(s.size()) + 1);
    return out;
}

void XXorScrambler::SetKey(const char* ansiKey) {
    mKey = XStr::FromAnsi(ansiKey ? ansiKey : "");
}

void XXorScrambler::Apply(void* bytes, size_t n) const {
    const size_t keyLength = static_cast<size_t>(mKey.Length());
    // An empty key has to leave here, since the modulo below would divide by zero.
    if (!bytes || keyLength == 0)
        return;
    auto* b = static_cast<unsigned char*>(bytes);
    // The key restarts at its first character on each call, so data handed over in pieces gives
    // the same result as one call only if the pieces before the last are multiples of the key
    // length. The low byte of each key character is used.
    for (size_t i = 0; i < n; ++i)
        b[i] ^= static_cast<unsigned char>(mKey.p[i % keyLength] & 0xFF);
}

XStr HomeRelativePath(const XStr& path) {
    XStr out = path;
    AbbreviateHomeFolder(out);
    // A bare "~" fails the length test and stays as it is.
    if (out.Length() >= 2 && out.p[0] == L'~' && out.p[1] == L'/')
        out.Assign(out.p + 2);
    return out;
}

XStr PathFromHomeRelative(const XStr& path) {
    XStr out;
    if (path.IsEmpty() || (path.p[0] != L'/' && path.p[0] != L'~'))
        out.Format(L"~/%s", path.p);
    else
        out = path;
    ExpandHomeFolder(out);
    return out;
}

bool XXorScrambler::ScrambleFile(const wchar_t* path) const {
    XFile file;
    if (!path || !file.OpenUpdate(path))
        return false;
    const int64_t size = file.GetSize();
    if (size <= 0)
        return false;
    XMem data;
    uint64_t got = 0;
    const uint64_t n = static_cast<uint64_t>(size);
    // Nothing is written back unless the whole file was read.
    if (!data.SetSize(n) || !file.ReadFull(0, data.ptr, n, &got) || got != n)
        return false;
    Apply(data.ptr, n);
    return file.WriteFull(0, data.ptr, n);
}

bool XXorScrambler::LoadFile(const wchar_t* path, XMem& out, bool addTwoZeros) const {
    XFile file;
    if (!path || !file.OpenRead(path))
        return false;
    const int64_t size = file.GetSize();
    // Unlike ScrambleFile, an empty file is not refused here.
    if (size < 0)
        return false;
    const uint64_t n = static_cast<uint64_t>(size);
    if (!out.SetSize(n + (addTwoZeros ? 2 : 0), false, true))
        return false;
    uint64_t got = 0;
    const bool ok = file.ReadFull(0, out.ptr, n, &got) && got == n;
    // dataLength leaves out the two extra zero bytes, and Apply below stops at n as well, so they
    // stay zero. After a failed read it is 0, though the buffer keeps its size.
    out.dataLength = ok ? n : 0;
    if (ok)
        Apply(out.ptr, n);
    return ok;
}
