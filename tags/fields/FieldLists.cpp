/*
 * Supplies the genre and tag field names a tag editor offers, drawn from built-in tables, two
 * editable text files in the profile and one registry setting. The file-backed lists share one
 * loader, which creates a missing file from its table and then reads the file back, so the file
 * and not the table decides the result. Wide-string lists are built first and turned into vectors
 * of UTF-8 strings at the end for the SNGlobalOptions and SNFixedFields callers. The sorted genres
 * are also kept for the life of the process, while the other loads read their file on every call.
 */
#include "tags/fields/FieldLists.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "base/files/XFile.h"
#include "base/files/XFileRewrite.h"
#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"

// Rows follow the ID3v1 genre numbers, counted from zero: Blues is 0, Rock 17, Folk 80. A row
// holds 20 bytes including the terminating NUL, so a name can have at most 19 characters.
const char kBuiltInGenres[kBuiltInGenreCount][20] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop",
    "Jazz", "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap",
    "Reggae", "Rock", "Techno", "Industrial", "Alternative", "Ska", "Death Metal", "Pranks",
    "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance",
    "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise",
    "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
    "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
    "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle",
    "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi",
    "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock",
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival",
    "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech",
    "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove",
    "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad",
    "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "Acapella", "Euro-House", "Dance Hall",
};

namespace {

const wchar_t* const kStandardMetaFields[] = {
    L"Artist", L"Album", L"Title", L"Year", L"Genre", L"Disc", L"Track", L"Album Artist", L"Composer",
    L"Comment", L"Band", L"Rating", L"Tempo", L"Conductor", L"Orchestra", L"Soloists", L"Instrument",
    L"Period", L"Chorus", L"Label", L"ISRC", L"UPC", L"Compilation", L"Mood", L"Style", L"Copyright",
    L"Title Sort", L"Artist Sort", L"Album Artist Sort", L"Album Sort", L"SoloistsSort", L"ComposerSort",
    L"ConductorSort", L"Lyrics",
};

const char* const kDefaultTagEditFields[] = {
    "Artist", "Title", "Album", "Track", "Year", "Genre", "Disc", "Album Artist", "Composer",
};

// Case differs between entries without effect, because IsKnownTextField compares them ignoring
// case.
const wchar_t* const kSingleValuedFields[] = {
    L"album", L"album sort", L"subtitle", L"set subtitle", L"encoded by", L"label", L"encoder settings",
    L"tempo", L"source", L"initial key", L"contact", L"copyright", L"title", L"comment", L"title sort",
    L"length", L"year", L"original release year", L"release date", L"recording dates", L"description",
    L"CUESHEET", L"EACLOG",
};

// The names as the lines of a list file: 8-bit bytes, each line ended by CR LF.
template <class Names>
std::string ListFileText(const Names& names)
{
    // The loop variable is a const char*, so this serves both the genre table, whose 20-byte rows
    // decay to pointers, and the plain pointer array of tag fields.
    std::string text;
    for (const char* name : names) {
        text += name;
        text += "\r\n";
    }
    return text;
}

// Creates a missing list file with its built-in text, then appends every
// non-empty line of it to out.
void LoadListFile(const XStr& path, const std::string& builtInText, XStrList& out)
{
    out.Clear();
    // An existing file is left untouched, so user edits survive, and a changed built-in table
    // reaches only profiles that don't have the file yet. An existing but empty file gives an
    // empty list.
    if (!FileExists(path)) {
        CreateFolderPath(GetFolderPath(path));
        // Written beside and renamed into place, so a reader in another
        // process never sees half a list.
        WriteFileAtomically(path.p, builtInText.data(), builtInText.size());
    }
    // The list is read back even right after creation. If the file could not be written or opened,
    // out stays empty; there is no fallback to builtInText.
    XFile file;
    if (!file.OpenRead(path.p))
        return;
    XStr line;
    while (file.ReadLine(line, false, false)) {
        if (!line.IsEmpty())
            out.Add(line);
    }
}

} // namespace

void BuiltInGenres(XStrList& out)
{
    // Keeps table order, unlike LoadGenresFile, which sorts.
    out.Clear();
    for (const char* name : kBuiltInGenres)
        out.Add(XStr(name, false));
}

XStr GenresFilePath()
{
    XStr path;
    ProfileFilePath(path, L"genres.txt");
    return path;
}

XStr DefaultTagEditFilePath()
{
    XStr path;
    ProfileFilePath(path, L"DefaultTagEdit.txt");
    return path;
}

void LoadGenresFile(XStrList& out)
{
    LoadListFile(GenresFilePath(), ListFileText(kBuiltInGenres), out);
    out.Sort(true);
}

const XStrList& KeptGenres()
{
    // Initialised once, on the first call, with other threads waiting until it is done. Later
    // edits to genres.txt are not seen here until the process restarts; call LoadGenresFile for
    // the current contents.
    static const XStrList genres = [] {
        XStrList list;
        LoadGenresFile(list);
        return list;
    }();
    return genres;
}

void LoadDefaultTagEditFile(XStrList& out)
{
    LoadListFile(DefaultTagEditFilePath(), ListFileText(kDefaultTagEditFields), out);
}

void LoadTagEditFields(XStrList& out)
{
    // The file's fields come first, as this call clears out; the custom ones are appended after
    // them.
    LoadDefaultTagEditFile(out);
    XStr custom;
    XRegistry::GetString(custom, L"Tag-CustomTags");
    XStrList pieces;
    pieces.Split(custom.p, L";");
    for (int64_t i = 0; i < pieces.Count(); ++i) {
        const XStr& name = pieces[i];
        // The search covers names added earlier in this loop too, so with Mood not in the file,
        // "Mood;;Mood" adds Mood just once.
        if (!name.IsEmpty() && !out.Find(name.p, true))
            out.Add(name);
    }
}

bool IsKnownTextField(const wchar_t* name)
{
    if (!name)
        return false;
    for (const wchar_t* known : kSingleValuedFields)
        if (XStrEqualNoCase(name, known))
            return true;
    // Names outside the table still count when the search for "lyrics" gives a position above
    // zero.
    return XStr(name).Find(L"lyrics", 1, true) > 0;
}

void XStrListAddToNSMutableArray(const XStrList& list, std::vector<std::string>& array)
{
    // Appends after whatever array already holds, reserving room for both up front.
    array.reserve(array.size() + static_cast<size_t>(list.Count()));
    for (int64_t i = 0; i < list.Count(); ++i)
        array.emplace_back(list[i].UTF8());
}

std::vector<std::string> XStrListToNSArray(const XStrList& list)
{
    std::vector<std::string> array;
    XStrListAddToNSMutableArray(list, array);
    return array;
}

// ---------------------------------------------------------------------------

bool SNGlobalOptions::allowInterentAccess()
{
    // The stored value is a prohibition, so the test is inverted: 0 allows access, anything else
    // denies it.
    return XRegistry::GetDWORD(L"NoInternetForSN") == 0;
}

std::vector<std::string> SNGlobalOptions::standardMetaFields()
{
    XStrList fields;
    for (const wchar_t* name : kStandardMetaFields)
        fields.Add(name);
    // Sorting here means the order of the table has no effect on the result.
    fields.SortNatural();
    return XStrListToNSArray(fields);
}

std::vector<std::string> SNGlobalOptions::hardcodedGenres()
{
    XStrList genres;
    BuiltInGenres(genres);
    return XStrListToNSArray(genres);
}

std::string SNGlobalOptions::pathInProfile(const std::string& name)
{
    XStr path;
    GetProfileFolder(path);
    // The temporary XStr lives until the end of this statement, so its p stays usable throughout
    // the call.
    AppendPath(path, XStr(name).p);
    return PathUtf8(path);
}

std::vector<std::string> SNGlobalOptions::standardGenresImpl()
{
    XStrList genres;
    // Rereads the file on every call, unlike standardGenres, which converts the kept list once and
    // returns a reference to it.
    LoadGenresFile(genres);
    return XStrListToNSArray(genres);
}

const std::vector<std::string>& SNGlobalOptions::standardGenres()
{
    static const std::vector<std::string> genres = XStrListToNSArray(KeptGenres());
    return genres;
}

int SNGlobalOptions::numCPUs()
{
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count can't be determined; 1 keeps the result
    // usable as a thread count.
    return n ? static_cast<int>(n) : 1;
}

int SNGlobalOptions::numThreads()
{
    return numCPUs();
}

std::vector<std::string> SNFixedFields::fields()
{
    XStrList list;
    LoadTagEditFields(list);
    return XStrListToNSArray(list);
}

std::vector<std::string> SNFixedFields::infoFields()
{
    return {};
}

std::vector<std::string> SNFixedFields::readOnlyFields()
{
    return {};
}

std::string SNFixedFields::makeUserFriendly(const std::string& name)
{
    // Shown and stored names are the same, so importUserFriendly must stay the exact inverse if
    // this ever changes the text.
    return name;
}

std::string SNFixedFields::importUserFriendly(const std::string& name)
{
    return name;
}
