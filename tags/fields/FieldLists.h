// Field names and genres shared by the tag editor and the tag writers: the
// built-in genre list, the standard and default tag-edit fields, the
// single-valued text fields, and the two user-editable list files of the
// profile folder ("genres.txt", "DefaultTagEdit.txt").
#pragma once

#include <string>
#include <vector>

#include "base/text/XList.h"
#include "base/text/XStr.h"

// The ID3v1 genre list with its Winamp extensions, 8-bit names in index order.
inline constexpr int kBuiltInGenreCount = 126;
extern const char kBuiltInGenres[kBuiltInGenreCount][20];

// The built-in genres in index order.
void BuiltInGenres(XStrList& out);

XStr GenresFilePath();
XStr DefaultTagEditFilePath();

// The non-empty lines of "genres.txt" (created with the built-in genres when
// missing), sorted with ASCII letters folded. Empty when unreadable.
void LoadGenresFile(XStrList& out);
// LoadGenresFile's list as the first call in the process read it: later
// edits of the file show at the next start.
const XStrList& KeptGenres();
// The non-empty lines of "DefaultTagEdit.txt" (created with the default
// fields when missing), in file order.
void LoadDefaultTagEditFile(XStrList& out);
// The default tag-edit fields followed by the names of the setting
// "Tag-CustomTags" (";"-separated) not yet listed.
void LoadTagEditFields(XStrList& out);

// True for single-valued text fields: their values are written as one text
// even when they hold CR; other fields are split into several values.
bool IsKnownTextField(const wchar_t* name);

// The list as UTF-8 strings for the user interface.
std::vector<std::string> XStrListToNSArray(const XStrList& list);
void XStrListAddToNSMutableArray(const XStrList& list, std::vector<std::string>& array);

// Process-wide options and lists for the user interface.
class SNGlobalOptions {
public:
    SNGlobalOptions() = delete;
    // False when "NoInternetForSN" is set.
    static bool allowInterentAccess();
    static std::vector<std::string> standardMetaFields();
    static std::vector<std::string> hardcodedGenres();
    static std::string pathInProfile(const std::string& name);
    static std::vector<std::string> standardGenresImpl();
    // Read once per process.
    static const std::vector<std::string>& standardGenres();
    static int numCPUs();
    static int numThreads();
};

// The tag editor's field provider.
class SNFixedFields {
public:
    SNFixedFields() = delete;
    static std::vector<std::string> fields();
    static std::vector<std::string> infoFields();
    static std::vector<std::string> readOnlyFields();
    static std::string makeUserFriendly(const std::string& name);
    static std::string importUserFriendly(const std::string& name);
};
