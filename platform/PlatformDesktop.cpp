/*
 * Launches a file's default application as a child process and turns paths into type names. An
 * existing path gets a MIME type from its name, not its content, and that type is then looked up
 * for a description. Both steps walk the same ordered list of MIME database folders, reading the
 * files afresh on each call, and fall back to the tables compiled in here. The two tables are
 * joined by the MIME string, so a type added to the first needs a row in the second to be
 * described without a database.
 */
#include "platform/PlatformDesktop.h"

#include "platform/AsciiText.h"

#include "platform/PlatformFiles.h"
#include "platform/ProcessEnv.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace czplatform {

namespace {

// Extensions are stored in lower case and without the dot: GetMimeType lowers the name's ending
// and then compares exactly, so a row such as "MP3" would not be found.
struct BuiltInType {
    const char* extension;
    const char* mimeType;
};

// The audio, playlist and picture files the program works with.
const BuiltInType kBuiltInTypes[] = {
    {"mp3", "audio/mpeg"},        {"m4a", "audio/mp4"},           {"m4b", "audio/mp4"},
    {"mp4", "audio/mp4"},         {"aac", "audio/aac"},           {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},         {"oga", "audio/ogg"},           {"opus", "audio/x-opus+ogg"},
    {"wav", "audio/x-wav"},       {"bwf", "audio/x-wav"},         {"w64", "audio/x-w64"},
    {"aif", "audio/x-aiff"},      {"aiff", "audio/x-aiff"},       {"aifc", "audio/x-aifc"},
    {"caf", "audio/x-caf"},       {"mpc", "audio/x-musepack"},    {"wv", "audio/x-wavpack"},
    {"ape", "audio/x-ape"},       {"dsf", "audio/x-dsf"},         {"dff", "audio/x-dff"},
    {"m3u", "audio/x-mpegurl"},   {"m3u8", "audio/x-mpegurl"},    {"pls", "audio/x-scpls"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},         {"png", "image/png"},
    {"gif", "image/gif"},         {"bmp", "image/bmp"},           {"tif", "image/tiff"},
    {"tiff", "image/tiff"},       {"webp", "image/webp"},
};

struct BuiltInDescription {
    const char* mimeType;
    const char* description;
};

// Looked up by the exact MIME string, so each spelling must equal what GetMimeType returns,
// including its "inode/directory" for folders.
const BuiltInDescription kBuiltInDescriptions[] = {
    {"inode/directory", "folder"},
    {"audio/mpeg", "MP3 audio"},
    {"audio/mp4", "MPEG-4 audio"},
    {"audio/aac", "AAC audio"},
    {"audio/flac", "FLAC audio"},
    {"audio/ogg", "Ogg audio"},
    {"audio/x-opus+ogg", "Opus audio"},
    {"audio/x-wav", "WAV audio"},
    {"audio/x-w64", "Wave64 audio"},
    {"audio/x-aiff", "AIFF audio"},
    {"audio/x-aifc", "AIFC audio"},
    {"audio/x-caf", "CAF audio"},
    {"audio/x-musepack", "Musepack audio"},
    {"audio/x-wavpack", "WavPack audio"},
    {"audio/x-ape", "Monkey's audio"},
    {"audio/x-dsf", "DSF audio"},
    {"audio/x-dff", "DSDIFF audio"},
    {"audio/x-mpegurl", "MP3 audio (streamed)"},
    {"audio/x-scpls", "MP3 ShoutCast playlist"},
    {"image/jpeg", "JPEG image"},
    {"image/png", "PNG image"},
    {"image/gif", "GIF image"},
    {"image/bmp", "Windows BMP image"},
    {"image/tiff", "TIFF image"},
    {"image/webp", "WebP image"},
};

// Folders of the shared MIME database, most important first:
// $XDG_DATA_HOME/mime, then each of $XDG_DATA_DIRS/mime.
std::vector<std::string> MimeFolders() {
    std::vector<std::string> dirs;
    const char* dataHome = getenv("XDG_DATA_HOME");
    const std::string home = HomeFolder();
    // A relative XDG_DATA_HOME is treated like an unset one and gives way to the home folder.
    if (dataHome && dataHome[0] == '/')
        dirs.push_back(std::string(dataHome) + "/mime");
    else if (!home.empty() && home[0] == '/')
        dirs.push_back(home + "/.local/share/mime");
    const char* dataDirs = getenv("XDG_DATA_DIRS");
    // Unset and empty both select the default pair of system folders.
    std::string list = dataDirs && *dataDirs ? dataDirs : "/usr/local/share/:/usr/share/";
    std::istringstream ss(list);
    std::string d;
    while (std::getline(ss, d, ':')) {
        // An empty entry (from "::") or a relative one would make the lookup depend on the current
        // folder.
        if (d.empty() || d[0] != '/')
            continue;
        // "/usr/share" and "/usr/share/" both end up as "/usr/share/mime".
        if (d.back() != '/')
            d += '/';
        dirs.push_back(d + "mime");
    }
    return dirs;
}

// Best match of the globs2 file in one database folder: highest weight,
// then the longest pattern. False when nothing matched.
bool MatchGlobs(const std::string& globsText, const std::string& name, std::string* type) {
    // Starting below zero lets a glob of weight 0 still win, and doubles as the "nothing matched"
    // mark for the return value.
    int bestWeight = -1;
    size_t bestLength = 0;
    std::istringstream lines(globsText);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // weight:type:pattern[:flags[:...]]
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        // For "50:audio/mpeg:*.mp3", a is 2, b is 13 and c is npos, so the pattern runs to the end
        // of the line and the flags are empty.
        const size_t c = line.find(':', b + 1);
        const std::string pattern = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
        const std::string flags = c == std::string::npos ? std::string() : line.substr(c + 1);
        const std::string mime = line.substr(a + 1, b - a - 1);
        if (pattern.empty() || mime.empty() || pattern == "__NOGLOBS__")
            continue;
        const bool caseSensitive = flags.compare(0, 2, "cs") == 0;
        const int weight = atoi(line.substr(0, a).c_str());
        // Without the "cs" flag case is folded, so "SONG.MP3" matches "*.mp3".
        const bool match = fnmatch(pattern.c_str(), name.c_str(), caseSensitive ? 0 : FNM_CASEFOLD) == 0;
        if (!match)
            continue;
        // With equal weights "*.tar.gz" (8 characters) beats "*.gz" (4) for "a.tar.gz". On a full
        // tie the earlier line stays.
        if (weight > bestWeight || (weight == bestWeight && pattern.size() > bestLength)) {
            bestWeight = weight;
            bestLength = pattern.size();
            *type = mime;
        }
    }
    return bestWeight >= 0;
}

// Replaces the five predefined XML entities in one pass from left to right. Output is not scanned
// again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string DecodeXmlText(const std::string& s) {
    static const struct {
        const char* entity;
        char ch;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool replaced = false;
        if (s[i] == '&') {
            for (const auto& e : kEntities) {
                const size_t n = strlen(e.entity);
                if (s.compare(i, n, e.entity) == 0) {
                    out += e.ch;
                    i += n;
                    replaced = true;
                    break;
                }
            }
        }
        // A bare '&' or an entity outside the table, such as a numeric reference, is copied
        // through unchanged.
        if (!replaced)
            out += s[i++];
    }
    return out;
}

// Decides whether a type may be used to build a database file name. Both sides of the single slash
// must be non-empty, and ".." is refused so that a type like "../x" cannot lead out of the MIME
// folder.
bool IsSafeMimeType(const std::string& type) {
    // "major/minor" only: the type becomes part of a file path.
    const size_t slash = type.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == type.size() ||
        type.find('/', slash + 1) != std::string::npos || type.find("..") != std::string::npos)
        return false;
    // The cast matters because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    for (char c : type)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '+' || c == '.' || c == '_'))
            return false;
    return true;
}

}  // namespace

bool OpenWithDefaultApp(const std::string& path) {
    struct stat st;
    // stat follows links, so a link whose target is gone counts as a missing file.
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return false;
    // A name starting with '-' must not be read as an option of the opener.
    const std::string arg = path[0] == '-' ? "./" + path : path;
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of setting errno. Passing environ gives
    // the opener this process's environment.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return false;
    // The opener normally hands the file to the application and ends at
    // once; one that keeps running is taken as having started it.
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // The child has been reaped at this point. Death by a signal counts as failure, just like
        // a non-zero exit code.
        if (r == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // A result of 0 means the opener is still running; that and an interrupted call go on to
        // the sleep below.
        if (r < 0 && errno != EINTR)
            return false;
        // 10 ms per round over 300 rounds makes the longest wait about 3 seconds, during which the
        // caller is blocked.
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // A child that ends without being waited for stays a zombie while this process lives, so its
    // pid is handed on before returning.
    ReapInBackground(pid);
    return true;
}

std::string GetMimeType(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return {};
    if (S_ISDIR(st.st_mode))
        return "inode/directory";
    std::string name = path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    name = name.substr(name.find_last_of('/') + 1);
    // The first folder with a match decides, even if a later one holds a heavier glob. A missing
    // globs2 file reads as empty text and matches nothing.
    for (const std::string& dir : MimeFolders()) {
        std::string type;
        if (MatchGlobs(ReadSmallFile(dir + "/globs2"), name, &type))
            return type;
    }
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    // Just the part after the last dot counts: "mix.live.MP3" gives "mp3".
    const std::string ext = LowerAscii(name.substr(dot + 1));
    for (const BuiltInType& t : kBuiltInTypes)
        if (ext == t.extension)
            return t.mimeType;
    return {};
}

std::string GetMimeTypeDescription(const std::string& mimeType) {
    if (mimeType.empty())
        return {};
    // The check guards the file lookup alone; a type that fails it is still compared with the
    // built-in table.
    if (IsSafeMimeType(mimeType)) {
        for (const std::string& dir : MimeFolders()) {
            // "audio/mpeg" leads to a file such as "/usr/share/mime/audio/mpeg.xml". A missing
            // file reads as empty, so the search moves on to the next folder.
            const std::string xml = ReadSmallFile(dir + "/" + mimeType + ".xml");
            // The untranslated comment is the one without an xml:lang attribute.
            const size_t start = xml.find("<comment>");
            if (start == std::string::npos)
                continue;
            const size_t end = xml.find("</comment>", start);
            if (end == std::string::npos)
                continue;
            // 9 is the length of "<comment>". With start 100 and end 118 the text begins at 109
            // and has 118 - 100 - 9 = 9 characters, as "MP3 audio" does.
            const std::string text = DecodeXmlText(xml.substr(start + 9, end - start - 9));
            if (!text.empty())
                return text;
        }
    }
    for (const BuiltInDescription& d : kBuiltInDescriptions)
        if (mimeType == d.mimeType)
            return d.description;
    return {};
}

// A missing path or unknown type passes through as an empty string, which GetMimeTypeDescription
// answers with an empty string.
std::string GetFileTypeDescription(const std::string& path) {
    return GetMimeTypeDescription(GetMimeType(path));
}

}  // namespace czplatform
