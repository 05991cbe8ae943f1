/*
 * Rewrites short texts and files in memory and hands the result back in an XStr, an XMem or the
 * file itself. The text functions copy the XStr into a std::wstring, edit that and assign it back
 * with the terminator counted in the length. The scrambler holds one key, set through SetKey
 * before use; its two file methods read a whole regular file, then pass the buffer through the
 * same XOR step. The two home-folder functions are counterparts, one shortening a path and the
 * other rebuilding it.
 */
#include "base/XTextTools.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/XPath.h"

namespace {

// Scans left to right and resumes after each match, so inserted text is never searched again. The
// search text must not be empty: pos would stop advancing and the loop would not end.
std::wstring ReplaceAll(const std::wstring& text, const std::wstring& what, const std::wstring& with) {
    std::wstring out;
    size_t pos = 0;
    for (;;) {
        const size_t hit = text.find(what, pos);
        if (hit == std::wstring::npos)
            break;
        out.append(text, pos, hit - pos);
        out += with;
        pos = hit + what.size();
    }
    out.append(text, pos, std::wstring::npos);
    return out;
}

bool IsFreeTextField(const wchar_t* field) {
    static const wchar_t* const kFields[] = {L"contact", L"copyright", L"title", L"comment",
                                             L"description", L"lyrics", L"album"};
    if (!field)
        return false;
    for (const wchar_t* f : kFields)
        if (XStrEqualNoCase(field, f))
            return true;
    return false;
}

// Reads exactly n bytes from offset 0; false on a short read or failure.
bool ReadWhole(int fd, uint8_t* buffer, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, buffer + done, n - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before n bytes arrived, which counts as failure just like an
        // error.
        if (r <= 0)
            return false;
        done += static_cast<uint64_t>(r);
    }
    return true;
}

bool WriteWhole(int fd, const uint8_t* buffer, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        const ssize_t w = pwrite(fd, buffer + done, n - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<uint64_t>(w);
    }
    return true;
}

bool IsLower(wchar_t c) { return c >= L'a' && c <= L'z'; }
bool IsUpper(wchar_t c) { return c >= L'A' && c <= L'Z'; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

// Direction 0 turns the edited form into the tag form, any other value the reverse: "Rock; Pop"
// becomes "Rock\rPop" and back. A null field name counts as multi-value. Free text swaps {CR} and
// {LF} markers for real line breaks instead, and in the reverse direction only if escapeLineBreaks
// is set; otherwise the value stays untouched.
void ConvertTagValueText(const wchar_t* fieldName, XStr& value, int direction, bool escapeLineBreaks) {
    std::wstring text(value.p, static_cast<size_t>(value.Length()));
    if (!IsFreeTextField(fieldName)) {
        // Multi-value fields: the values are joined by CR in the tag.
        text = direction == 0 ? ReplaceAll(text, L"; ", L"\r") : ReplaceAll(text, L"\r", L"; ");
    } else if (direction == 0) {
        text = ReplaceAll(ReplaceAll(text, L"{CR}", L"\r"), L"{LF}", L"\n");
    } else if (escapeLineBreaks) {
        text = ReplaceAll(ReplaceAll(text, L"\r", L"{CR}"), L"\n", L"{LF}");
    } else {
        return;
    }
    value.Assign(text.c_str(), static_cast<int>(text.size()) + 1);
}

// Maps the listed Unicode spaces to plain ones first, so that the trim, which looks only for L' ',
// catches them too. Runs of spaces inside the text are kept.
void NormalizeSpaces(XStr& text) {
    std::wstring s(text.p, static_cast<size_t>(text.Length()));
    for (wchar_t& c : s)
        if (c == 0x00A0 || (c >= 0x2002 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000)
            c = L' ';
    const size_t first = s.find_first_not_of(L' ');
    if (first == std::wstring::npos) {
        s.clear();
    } else {
        // The tail goes first, because erasing the front would shift the positions.
        s.erase(s.find_last_not_of(L' ') + 1);
        s.erase(0, first);
    }
    text.Assign(s.c_str(), static_cast<int>(s.size()) + 1);
}

// Puts a space before a capital that has a lowercase neighbour, and wherever digits meet
// non-digits. "XMLFile" gives "XML File": F splits because i follows it, while M and L have only
// capitals around them. "MP3Player" gives "MP 3 Player".
XStr SeparateWords(const XStr& text) {
    std::wstring s(text.p, static_cast<size_t>(text.Length()));
    // i is the 0-based index of the unit examined (position 2 onwards).
    for (size_t i = 1; i < s.size();) {
        const wchar_t c = s[i];
        const wchar_t before = s[i - 1];
        const wchar_t after = i + 1 < s.size() ? s[i + 1] : 0;
        const bool split = (IsUpper(c) && (IsLower(before) || IsLower(after))) ||
                           (IsDigit(before) && !IsDigit(c)) || (IsDigit(c) && !IsDigit(before));
        if (split) {
            s.insert(i, 1, L' ');
            // Steps over both the new space and the unit just examined, which would otherwise be
            // split again.
            i += 2;
        } else {
            ++i;
        }
    }
    XStr out;
    out.Assign(s.c_str(), static_cast<int>(s.size()) + 1);
    return out;
}

void XXorScrambler::SetKey(const char* ansiKey) {
    mKey = XStr::FromAnsi(ansiKey ? ansiKey : "");
}

// XOR undoes itself, so a second pass with the same key restores the bytes. The key restarts at
// its first unit on each call, so data must be passed whole: with a three-unit key, byte 4 uses
// unit 1.
void XXorScrambler::Apply(void* bytes, size_t n) const {
    const size_t keyLength = static_cast<size_t>(mKey.Length());
    if (!bytes || keyLength == 0)
        return;
    auto* b = static_cast<unsigned char*>(bytes);
    for (size_t i = 0; i < n; ++i)
        b[i] ^= static_cast<unsigned char>(mKey.p[i % keyLength] & 0xFF);
}

XStr HomeRelativePath(const XStr& path) {
    XStr out = path;
    AbbreviateHomeFolder(out);
    if (out.Length() >= 2 && out.p[0] == L'~' && out.p[1] == L'/')
        out.Assign(out.p + 2);
    return out;
}

// A path starting with neither / nor ~ is taken as relative to the home folder, so "Music/a"
// becomes "~/Music/a" before expansion.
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
    if (!path)
        return false;
    const int fd = open(PathUtf8(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // An empty file is reported as a failure here, whereas LoadFile has no such check.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (ok) {
        XMem data;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        ok = data.SetSize(size) && ReadWhole(fd, data.ptr, size);
        // Nothing is written back unless the whole file was read.
        if (ok) {
            Apply(data.ptr, size);
            ok = WriteWhole(fd, data.ptr, size);
        }
    }
    close(fd);
    return ok;
}

bool XXorScrambler::LoadFile(const wchar_t* path, XMem& out, bool addTwoZeros) const {
    if (!path)
        return false;
    const int fd = open(PathUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const uint64_t extra = addTwoZeros ? 2 : 0;
        ok = out.SetSize(size + extra, false, true);
        if (ok) {
            ok = ReadWhole(fd, out.ptr, size);
            // The length covers the file's bytes only, not the two extra ones, and is zero after a
            // failed read.
            out.dataLength = ok ? size : 0;
            if (ok)
                Apply(out.ptr, size);
        }
    }
    close(fd);
    return ok;
}
