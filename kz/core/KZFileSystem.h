// File-system functions of the KZ namespace: a thin layer over the POSIX
// calls with one errno-to-exception rule, folder creation, names, special
// folders, wildcards and calendar dates. Paths are UTF-8; the wide forms take
// UTF-32 text and run the narrow form on its UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace KZ {

struct fileInfo {
    bool isDirectory = false;
    bool isSpecial = false;     // always false on this platform
    std::uint64_t size = 0;     // bytes
    std::uint64_t accessed = 0; // FILETIME units
    std::uint64_t modified = 0; // FILETIME units
    std::uint64_t created = 0;  // no creation time is kept: the modification time
};

// A calendar date and time; the conversions below read and write it as UTC.
struct dateTime {
    std::uint32_t year = 0; // four digits
    std::uint32_t month = 0; // 1..12
    std::uint32_t day = 0;   // 1..31
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;
    bool operator==(const dateTime&) const = default;
};

// Throws the exception for the current errno: ENOENT file_not_found, EEXIST
// file_already_exists, ENOTEMPTY directory_not_empty, anything else
// file_access_error (the base of the other three).
[[noreturn]] void throwFileError();

// The record of what stat(2) or fstat(2) found.
fileInfo fileInfoFromStat(const struct stat& st);

// ---- queries (false / not found only for a missing path) -----------------------
bool getFileInfo(const std::string& path, fileInfo& info);
bool getFileInfo(const std::wstring& path, fileInfo& info);
fileInfo fileInfoOf(const std::string& path);
fileInfo fileInfoOf(const std::wstring& path);
bool exists(const std::string& path);
bool exists(const std::wstring& path);
bool isFile(const std::string& path);
bool isFile(const std::wstring& path);
bool isDirectory(const std::string& path);
bool isDirectory(const std::wstring& path);

// ---- changes -------------------------------------------------------------------
// Creates a folder readable only by its owner. An existing folder is fine
// unless failIfExists; an existing file is not.
void createFolder(const std::string& path, bool failIfExists);
void createFolder(const std::wstring& path, bool failIfExists);
// Creates the folder and every missing parent, outermost first.
void createFolders(const std::string& path);
void createFolders(const std::wstring& path);
void removeFile(const std::string& path);
void removeFile(const std::wstring& path);
void removeFolder(const std::string& path);
void removeFolder(const std::wstring& path);
// Flag bit 0: replace an existing target; without it an existing target
// gives file_already_exists and nothing is moved.
inline constexpr unsigned renameOverwrite = 1;
void renameFile(const std::string& from, const std::string& to, unsigned flags);
void renameFile(const std::wstring& from, const std::wstring& to, unsigned flags);

// ---- path and name tools -----------------------------------------------------------
// '/a/b/' -> '/a/', '/a' -> '/', 'a' -> '', '//' -> '/'.
std::string parentFolder(const std::string& path);
std::wstring parentFolder(const std::wstring& path);
void ensureTrailingSlash(std::string& path);
// Position of the extension's '.', or the length when the last component has none.
std::size_t extensionPos(const std::string& path);
std::size_t extensionPos(const std::wstring& path);
// 'song.mp3' -> 'song-1.mp3', 'song-2.mp3', ... until the name is free.
void makeUniqueName(std::string& path);
bool isValidFileName(const std::string& name);
std::string sanitizeFileName(const std::string& name);
std::wstring utf8ToWide(const char* data, std::size_t len);

// ---- special folders ---------------------------------------------------------------
// $HOME, or the account's home folder when it is not set.
std::string homeFolder();
std::string desktopFolder();
std::string documentsFolder();
// $TMPDIR, or "/tmp" when it is not set.
std::string tempFolder();
// A fresh path in the temporary folder named by 128 random hexadecimal digits.
std::string tempFilePath();

// Holds a temporary path and removes the file when it goes (a file never
// created is fine).
class tempFile {
public:
    tempFile() : m_path(tempFilePath()) {}
    ~tempFile();
    tempFile(const tempFile&) = delete;
    tempFile& operator=(const tempFile&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// ---- wildcards ---------------------------------------------------------------------
// '*' any run (also empty), '?' one character, ASCII letters without regard
// to case; the whole text must match.
bool wildcardMatch(const char* text, const char* pattern);
bool wildcardMatch(const char* text, const char* patternBegin, const char* patternEnd);
// Patterns separated by ';'; true when any one matches.
bool wildcardMatchList(const char* text, const char* patterns);

// ---- URL prefixes --------------------------------------------------------------------
bool hasScheme(const char* scheme, const char* url);
const char* afterScheme(const char* url);

// ---- time ----------------------------------------------------------------------------
std::time_t nowSeconds();
std::uint64_t nowFileTime();
dateTime secondsToDateTime(std::time_t seconds);
dateTime fileTimeToDateTime(std::uint64_t fileTime);
dateTime nowDateTime();
// The record read as UTC, so that a round trip through secondsToDateTime
// keeps the value whatever the local time zone.
std::time_t dateTimeToSeconds(const dateTime& d);
std::uint64_t dateTimeToFileTime(const dateTime& d);
// "Jan" .. "Dec" for 1..12, empty otherwise.
std::string monthName(std::uint32_t month);
// A month number, or a three-letter month name in any case.
std::uint32_t parseMonth(const std::string& text);
// 'Mar 7 09:05' in the year of now, else 'Mar 7  2021'.
std::string listingDate(const dateTime& d, const dateTime* now);

} // namespace KZ
