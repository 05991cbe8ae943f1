/*
 * Wraps the system's file calls and adds the path, wildcard, URL and date tools that go with them.
 * Paths are handled as UTF-8, and the wide overloads convert and forward, or share a template
 * where only slashes and dots matter. Failed system calls leave their reason in errno, which
 * throwFileError turns into the matching exception; the yes/no queries catch just the "not found"
 * one. Dates pass through seconds since 1970 in UTC on their way between file times and calendar
 * fields.
 */
#include "kz/core/KZFileSystem.h"

#include "base/files/XFileJournal.h"
#include "kz/core/KZCommandLine.h"
#include "kz/core/KZExceptions.h"
#include "kz/core/KZFileTime.h"
#include "kz/core/KZString.h"
#include "kz/core/KZUnicode.h"
#include "kz/net/XNetText.h"
#include "platform/ProcessEnv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace KZ {

namespace {

std::string utf8Of(const std::wstring& w) { return WideToUtf8String(w.c_str(), w.size()); }

// The result keeps its trailing slash: "/a/b" and "/a/b/" both give "/a/", and a bare "name" gives
// an empty string. "/" returns itself, which createFolders uses to recognise the root.
template <typename Str>
Str parentFolderOf(const Str& path)
{
    std::size_t n = path.size();
    while (n > 0 && path[n - 1] == '/')
        --n;
    if (n == 0)
        return path.empty() ? Str() : Str(1, '/');
    while (n > 0 && path[n - 1] != '/')
        --n;
    return path.substr(0, n);
}

// Returns the position of the last dot, or the length when there is none, so substr() at the
// result is valid either way. "x.tar.gz" gives 5, while the dot in "a.b/c" belongs to a folder and
// the result is 5, the length.
template <typename Str>
std::size_t extensionPosOf(const Str& path)
{
    const std::size_t dot = path.rfind('.');
    if (dot == Str::npos)
        return path.size();
    const std::size_t slash = path.rfind('/');
    if (slash != Str::npos && slash > dot)
        return path.size();
    return dot;
}

// One character of UTF-8 text for wildcard matching: the code point, or a
// byte of an invalid sequence taken on its own (kept apart from every code
// point), so that broken names still match byte for byte.
std::uint64_t nextUnit(const char* s, std::uint64_t& pos, std::uint64_t len)
{
    const std::uint64_t before = pos;
    const std::uint32_t cp = utf8Next(reinterpret_cast<const std::uint8_t*>(s), pos, len);
    // A position that did not move marks a failed decode. The byte is then consumed by hand, so
    // each call advances and the matching loop comes to an end.
    if (pos != before)
        return cp;
    // The offset lies above the 32-bit range: a stray byte 0xE9 becomes 0x1000000E9 and cannot
    // equal the code point U+00E9.
    return 0x100000000ull + static_cast<unsigned char>(s[pos++]);
}

// Folds A to Z only, so other letters, such as accented ones, are compared with their case.
std::uint64_t foldAscii(std::uint64_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
dateTime fromTm(const struct tm& t)
{
    dateTime d;
    d.year = static_cast<std::uint32_t>(t.tm_year + 1900);
    d.month = static_cast<std::uint32_t>(t.tm_mon + 1);
    d.day = static_cast<std::uint32_t>(t.tm_mday);
    d.hour = static_cast<std::uint32_t>(t.tm_hour);
    d.minute = static_cast<std::uint32_t>(t.tm_min);
    d.second = static_cast<std::uint32_t>(t.tm_sec);
    return d;
}

const char* const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

fileInfo fileInfoFromStat(const struct stat& st)
{
    fileInfo info;
    // S_ISDIR rather than testing the directory bit alone: sockets and block
    // devices share that bit and are not folders.
    info.isDirectory = S_ISDIR(st.st_mode);
    info.isSpecial = false;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.accessed = secondsToFileTime(static_cast<std::uint64_t>(st.st_atime));
    info.modified = secondsToFileTime(static_cast<std::uint64_t>(st.st_mtime));
    // struct stat has no creation time, so the modification time stands in for it.
    info.created = info.modified;
    return info;
}

// Reads errno, so it has to be called straight after the failed system call, before another call
// can change the value.
void throwFileError()
{
    switch (errno) {
    case ENOENT: throw file_not_found(text::fileNotFound);
    case EEXIST: throw file_already_exists(text::fileAlreadyExists);
    case ENOTEMPTY: throw directory_not_empty(text::directoryNotEmpty);
    default: throw file_access_error(text::fileAccessError);
    }
}

// ---- queries -------------------------------------------------------------------

bool getFileInfo(const std::string& path, fileInfo& info)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // stat follows symbolic links, so a link whose target is gone also counts as not found. In
        // that case info is left untouched.
        if (errno == ENOENT)
            return false;
        throwFileError();
    }
    info = fileInfoFromStat(st);
    return true;
}

bool getFileInfo(const std::wstring& path, fileInfo& info) { return getFileInfo(utf8Of(path), info); }

fileInfo fileInfoOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throwFileError();
    return fileInfoFromStat(st);
}

fileInfo fileInfoOf(const std::wstring& path) { return fileInfoOf(utf8Of(path)); }

// False means "not found" and nothing else. Other failures, such as a parent folder that may not
// be searched, leave as exceptions.
bool exists(const std::string& path)
{
    try {
        fileInfoOf(path);
        return true;
    } catch (const file_not_found&) {
        return false;
    }
}

bool exists(const std::wstring& path) { return exists(utf8Of(path)); }

bool isFile(const std::string& path)
{
    try {
        // Whatever is not a folder counts as a file here, devices and sockets included.
        return !fileInfoOf(path).isDirectory;
    } catch (const file_not_found&) {
        return false;
    }
}

bool isFile(const std::wstring& path) { return isFile(utf8Of(path)); }

bool isDirectory(const std::string& path)
{
    try {
        return fileInfoOf(path).isDirectory;
    } catch (const file_not_found&) {
        return false;
    }
}

bool isDirectory(const std::wstring& path) { return isDirectory(utf8Of(path)); }

// ---- changes -------------------------------------------------------------------

void createFolder(const std::string& path, bool failIfExists)
{
    // The new folder is accessible to its owner only.
    if (::mkdir(path.c_str(), 0700) == 0)
        return;
    // isDirectory below makes a system call that may change errno, so the value is kept and put
    // back before throwing.
    const int err = errno;
    if (failIfExists || err != EEXIST)
        throwFileError();
    // EEXIST also comes when a plain file has that name, and this is accepted only for a folder.
    if (!isDirectory(path)) {
        errno = err;
        throwFileError();
    }
}

void createFolder(const std::wstring& path, bool failIfExists)
{
    createFolder(utf8Of(path), failIfExists);
}

// Tries the full path first and walks up until a folder exists or can be made, then creates the
// remembered ones on the way back. For "/a/b/c" with only "/a" present, "/a/b/c" fails and is
// remembered, "/a/b/" succeeds, and "/a/b/c" is created in the second loop. An empty path throws.
void createFolders(const std::string& path)
{
    std::string s = path;
    std::vector<std::string> pending; // innermost first
    bool anchored = false;
    while (!s.empty()) {
        try {
            createFolder(s, false);
            anchored = true;
            break;
        } catch (const file_access_error&) {
            pending.push_back(s);
            std::string parent = parentFolder(s);
            if (parent == s)
                break; // the root itself cannot be created
            s = std::move(parent);
        }
    }
    if (!anchored)
        throw std::runtime_error("Folder creation failure");
    // From the outermost missing folder inward; a failure here is the answer.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it)
        createFolder(*it, false);
}

void createFolders(const std::wstring& path) { createFolders(utf8Of(path)); }

void removeFile(const std::string& path)
{
    // unlink does not remove folders; removeFolder is for those, and it takes only empty ones.
    if (::unlink(path.c_str()) != 0)
        throwFileError();
}

void removeFile(const std::wstring& path) { removeFile(utf8Of(path)); }

void removeFolder(const std::string& path)
{
    if (::rmdir(path.c_str()) != 0)
        throwFileError();
}

void removeFolder(const std::wstring& path) { removeFolder(utf8Of(path)); }

void renameFile(const std::string& from, const std::string& to, unsigned flags)
{
    WaitForEditEndOfPath(from);
    if (!(flags & renameOverwrite)) {
        // This check also covers the fallback below, where the move itself cannot refuse an
        // existing target.
        if (exists(to))
            throw file_already_exists(text::fileAlreadyExists);
        // Refuse in the same step as the move, so a target that appears in
        // between is not replaced either.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return;
        // EINVAL comes from file systems without support for the flag and ENOSYS from kernels
        // without the call. Both go on to the plain rename, while other errors are final.
        if (errno != EINVAL && errno != ENOSYS)
            throwFileError();
    }
    // A rename cannot cross file systems; that error ends as a general file access error.
    if (::rename(from.c_str(), to.c_str()) != 0)
        throwFileError();
}

void renameFile(const std::wstring& from, const std::wstring& to, unsigned flags)
{
    renameFile(utf8Of(from), utf8Of(to), flags);
}

// ---- path and name tools -----------------------------------------------------------

std::string parentFolder(const std::string& path) { return parentFolderOf(path); }

std::wstring parentFolder(const std::wstring& path) { return parentFolderOf(path); }

void ensureTrailingSlash(std::string& path)
{
    // An empty path stays empty, because adding a slash would turn it into the root.
    if (!path.empty() && path.back() != '/')
        path += '/';
}

std::size_t extensionPos(const std::string& path) { return extensionPosOf(path); }

std::size_t extensionPos(const std::wstring& path) { return extensionPosOf(path); }

// Puts a number before the extension until the name is free: "song.flac" becomes "song-1.flac",
// then "song-2.flac". Nothing is created, so the name is not reserved for the caller.
void makeUniqueName(std::string& path)
{
    if (!exists(path))
        return;
    const std::size_t dot = extensionPos(path);
    const std::string base = path.substr(0, dot);
    const std::string ext = path.substr(dot);
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = base + "-" + toDecimal(n) + ext;
        if (!exists(candidate)) {
            path = std::move(candidate);
            return;
        }
    }
}

bool isValidFileName(const std::string& name)
{
    // These are the same four characters that sanitizeFileName replaces, so its result passes this
    // test.
    return name.find_first_of("/*?:") == std::string::npos;
}

std::string sanitizeFileName(const std::string& name)
{
    std::string out = name;
    // Working byte by byte cannot split a UTF-8 character, since the bytes of multi-byte
    // characters are all 0x80 or above.
    for (char& c : out)
        if (c == '/' || c == '*' || c == '?' || c == ':')
            c = '_';
    return out;
}

std::wstring utf8ToWide(const char* data, std::size_t len)
{
    const auto* s = reinterpret_cast<const std::uint8_t*>(data);
    std::size_t count = 0;
    // The first pass counts characters and stops at the first zero result, a NUL character
    // included. The second pass decodes from the same start with the same length and so fills
    // exactly that many places.
    for (std::uint64_t pos = 0; pos < len && utf8Next(s, pos, len) != 0;)
        ++count;
    std::wstring out(count, L'\0');
    std::uint64_t pos = 0;
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<wchar_t>(utf8Next(s, pos, len));
    return out;
}

// ---- special folders ---------------------------------------------------------------

std::string homeFolder()
{
    std::string home = czplatform::HomeFolder();
    // An empty home would make the folders below relative names such as "Desktop", so it is an
    // error here.
    if (home.empty())
        throw file_access_error(text::fileAccessError);
    return home;
}

std::string desktopFolder()
{
    std::string s = homeFolder();
    ensureTrailingSlash(s);
    return s + "Desktop";
}

std::string documentsFolder()
{
    std::string s = homeFolder();
    ensureTrailingSlash(s);
    return s + "Documents";
}

std::string tempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as not set.
    return (tmp && *tmp) ? std::string(tmp) : std::string("/tmp");
}

std::string tempFilePath()
{
    std::string s = tempFolder();
    ensureTrailingSlash(s);
    // Only the name is made here; the caller creates the file.
    return s + randomHex();
}

tempFile::~tempFile()
{
    // An exception leaving a destructor would end the program. Failure is also ordinary here, for
    // instance when the file was never created or has been moved away.
    try {
        removeFile(m_path);
    } catch (...) {
    }
}

// ---- wildcards ---------------------------------------------------------------------

bool wildcardMatch(const char* text, const char* pattern)
{
    return wildcardMatch(text, pattern, pattern + std::strlen(pattern));
}

// Matches greedily and returns to the last '*' on a mismatch; earlier ones need no retry. For
// "aab" and "*ab", the first 'a' matches but the second is not 'b', so the '*' takes one character
// and "ab" matches from there. The pattern ends at patternEnd and needs no terminator, which lets
// wildcardMatchList pass pieces of its list.
bool wildcardMatch(const char* text, const char* patternBegin, const char* patternEnd)
{
    const std::uint64_t tLen = std::strlen(text);
    const std::uint64_t pLen = static_cast<std::uint64_t>(patternEnd - patternBegin);
    std::uint64_t t = 0, p = 0;
    // Where to resume after the last '*': just after it in the pattern, and
    // one character further in the text than the last attempt.
    bool haveStar = false;
    std::uint64_t starP = 0, starT = 0;
    while (t < tLen) {
        if (p < pLen && patternBegin[p] == '*') {
            haveStar = true;
            starP = ++p;
            starT = t;
            continue;
        }
        if (p < pLen) {
            std::uint64_t pNext = p, tNext = t;
            const std::uint64_t pc = nextUnit(patternBegin, pNext, pLen);
            const std::uint64_t tc = nextUnit(text, tNext, tLen);
            // Because whole characters are compared, '?' stands for one character however many
            // bytes it has.
            if (pc == '?' || foldAscii(pc) == foldAscii(tc)) {
                p = pNext;
                t = tNext;
                continue;
            }
        }
        if (!haveStar)
            return false;
        nextUnit(text, starT, tLen); // let the '*' take one more character
        t = starT;
        p = starP;
    }
    // Stars left over at the end match nothing, so "ab" still fits "ab**".
    while (p < pLen && patternBegin[p] == '*')
        ++p;
    return p == pLen;
}

// Tries the patterns between semicolons in turn, as in "*.mp3;*.flac". Spaces are part of a
// pattern, and an empty piece matches only an empty text.
bool wildcardMatchList(const char* text, const char* patterns)
{
    const char* begin = patterns;
    for (;;) {
        const char* end = std::strchr(begin, ';');
        if (!end)
            end = begin + std::strlen(begin);
        if (wildcardMatch(text, begin, end))
            return true;
        if (*end == 0)
            return false;
        begin = end + 1;
    }
}

// ---- URL prefixes --------------------------------------------------------------------

bool hasScheme(const char* scheme, const char* url)
{
    const std::size_t n = std::strlen(scheme);
    for (std::size_t i = 0; i < n; ++i) {
        // The test for the terminator stops the loop inside a URL shorter than the scheme.
        if (url[i] == 0 || foldAscii(static_cast<unsigned char>(url[i])) !=
                               foldAscii(static_cast<unsigned char>(scheme[i])))
            return false;
    }
    return std::strncmp(url + n, "://", 3) == 0;
}

const char* afterScheme(const char* url)
{
    const char* p = std::strstr(url, "://");
    // The result points into the caller's text and is valid only as long as that is.
    return p ? p + 3 : nullptr;
}

// ---- time ----------------------------------------------------------------------------

std::time_t nowSeconds() { return std::time(nullptr); }

std::uint64_t nowFileTime() { return secondsToFileTime(static_cast<std::uint64_t>(nowSeconds())); }

dateTime secondsToDateTime(std::time_t seconds)
{
    struct tm t {};
    if (!gmtime_r(&seconds, &t))
        throwInvalidInput(); // a year the calendar cannot hold
    return fromTm(t);
}

// The constant is 5,000,000 ticks of 100 ns, half a second, less than the distance from 1601 to
// 1970. That half second turns the rounding down below into rounding to the nearest second.
dateTime fileTimeToDateTime(std::uint64_t fileTime)
{
    // To the nearest second, rounding down before 1970 too (the ticks before
    // the epoch are negative seconds, not a wrapped-around huge number).
    const std::int64_t ticks = static_cast<std::int64_t>(fileTime - 116444735995000000ull);
    const std::int64_t perSecond = static_cast<std::int64_t>(fileTimeTicksPerSecond);
    std::int64_t seconds = ticks / perSecond;
    // Division in C++ cuts toward zero: -1 tick gives 0 seconds with a negative remainder, and the
    // correction makes it -1.
    if (ticks % perSecond < 0)
        --seconds;
    return secondsToDateTime(static_cast<std::time_t>(seconds));
}

dateTime nowDateTime() { return secondsToDateTime(nowSeconds()); }

std::time_t dateTimeToSeconds(const dateTime& d)
{
    struct tm t {};
    // The cast comes before the subtraction, so a year before 1900 becomes negative and does not
    // wrap around.
    t.tm_year = static_cast<int>(d.year) - 1900;
    t.tm_mon = static_cast<int>(d.month) - 1;
    t.tm_mday = static_cast<int>(d.day);
    t.tm_hour = static_cast<int>(d.hour);
    t.tm_min = static_cast<int>(d.minute);
    t.tm_sec = static_cast<int>(d.second);
    t.tm_isdst = 0;
    // timegm reads the fields as UTC and carries excess over, so January 32 counts as February 1.
    return timegm(&t);
}

std::uint64_t dateTimeToFileTime(const dateTime& d)
{
    // Unsigned arithmetic keeps dates before 1970 right as well.
    return secondsToFileTime(static_cast<std::uint64_t>(dateTimeToSeconds(d)));
}

std::string monthName(std::uint32_t month)
{
    // A month outside 1 to 12 gives an empty text, whereas parseMonth throws for a name it does
    // not know.
    return (month >= 1 && month <= 12) ? monthNames[month - 1] : "";
}

std::uint32_t parseMonth(const std::string& text)
{
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        std::uint64_t value = 0;
        for (char c : text) {
            value = value * 10 + decimalDigitValue(c);
            // Checking after each digit keeps the 64-bit value far from its own limit, however
            // long the text is.
            if (value > UINT32_MAX)
                throwOverflow();
        }
        return static_cast<std::uint32_t>(value);
    }
    // Names need exactly three letters in either case: "jan" gives 1, and "January" is refused.
    for (std::uint32_t m = 0; m < 12; ++m)
        if (text.size() == 3 && toLowerAscii(text.c_str()) == toLowerAscii(monthNames[m]))
            return m + 1;
    throwInvalidInput();
}

// Shows the time for dates in the current year and the year otherwise, as in "Mar 5 14:37" and
// "Mar 5  2019". The extra space makes both endings five characters wide. Without now, the year is
// shown.
std::string listingDate(const dateTime& d, const dateTime* now)
{
    std::string s = monthName(d.month) + " " + toDecimal(d.day) + " ";
    if (now && now->year == d.year)
        s += toDecimal(d.hour, 2) + ":" + toDecimal(d.minute, 2);
    else
        s += " " + toDecimal(d.year, 4);
    return s;
}

} // namespace KZ
