/*
 * Exercises the file, name, wildcard, folder and date helpers against the real file system. The
 * fixture gives a test its own temporary folder and deletes it afterwards, while the tests of pure
 * name and date functions do without it. Environment variables are changed through a scope object
 * that restores them, so one test does not affect the next. Expected failures are checked by
 * exception class, since callers tell a missing file from other errors that way.
 */
#include "kz/core/KZFileSystem.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZFileTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sets or unsets an environment variable for the life of the object.
class envScope {
public:
    // A null value unsets the variable. Only the pointer to the name is kept, so the name must
    // outlive the object; string literals do.
    envScope(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        // The C library takes over a changed TZ only when told to, so both ends of the scope call
        // this.
        tzset();
    }
    ~envScope()
    {
        // An empty m_old means the variable did not exist, which differs from one that was set to
        // an empty string.
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
        tzset();
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class KZFileSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // modifiable string. The slash added to dir lets tests append plain names.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kzfs-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        dir = tmpl + "/";
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Replaces the content of an existing file. A failed ASSERT leaves only this helper, and the
    // calling test carries on.
    void touch(const std::string& path, const char* content = "x")
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(std::strlen(content)), ::write(fd, content, std::strlen(content)));
        ::close(fd);
    }

    std::string dir;
};

TEST_F(KZFileSystem, ErrnoRule)
{
    struct {
        int err;
        const char* text;
    } cases[] = {{ENOENT, "file not found"},
                 {EEXIST, "file already exists"},
                 {ENOTEMPTY, "directory not empty"},
                 {EACCES, "file access error"},
                 {ENOTDIR, "file access error"}};
    for (const auto& c : cases) {
        // Set right before the call, because throwFileError takes its choice from errno and
        // library calls in between could change it.
        errno = c.err;
        try {
            KZ::throwFileError();
        } catch (const KZ::file_access_error& e) { // the base of all four
            EXPECT_STREQ(c.text, e.what());
        }
    }
    // The loop catches through the common base and compares texts; these lines check that the
    // precise class is thrown as well.
    errno = ENOENT;
    EXPECT_THROW(KZ::throwFileError(), KZ::file_not_found);
    errno = EEXIST;
    EXPECT_THROW(KZ::throwFileError(), KZ::file_already_exists);
    errno = ENOTEMPTY;
    EXPECT_THROW(KZ::throwFileError(), KZ::directory_not_empty);
}

TEST_F(KZFileSystem, QueriesAndInfo)
{
    const std::string file = dir + "a.txt";
    touch(file, "hello");
    // Access time first, modification time second. Two different values reveal a mix-up of the
    // fields.
    struct timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));

    KZ::fileInfo info;
    ASSERT_TRUE(KZ::getFileInfo(file, info));
    EXPECT_FALSE(info.isDirectory);
    EXPECT_EQ(5u, info.size);
    EXPECT_EQ(KZ::secondsToFileTime(1600000000), info.accessed);
    EXPECT_EQ(KZ::secondsToFileTime(1700000000), info.modified);
    EXPECT_EQ(info.modified, info.created);
    // The same missing file gives false from getFileInfo and an exception from fileInfoOf.
    EXPECT_FALSE(KZ::getFileInfo(dir + "missing", info));
    EXPECT_THROW(KZ::fileInfoOf(dir + "missing"), KZ::file_not_found);
    // A component that is a file is not "missing": that failure passes on.
    EXPECT_THROW(KZ::exists(file + "/x"), KZ::file_access_error);

    EXPECT_TRUE(KZ::exists(file));
    EXPECT_TRUE(KZ::isFile(file));
    EXPECT_FALSE(KZ::isDirectory(file));
    EXPECT_TRUE(KZ::isDirectory(dir));
    EXPECT_FALSE(KZ::isFile(dir));
    EXPECT_FALSE(KZ::exists(dir + "missing"));
    EXPECT_FALSE(KZ::isDirectory(dir + "missing"));

    // A socket shares the directory bit of the mode but is no folder.
    const std::string sockPath = dir + "s";
    // In octal the file type of a socket is 0140000 and that of a directory 0040000. Testing the
    // single bit would match both, so the whole type field has to be compared.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
    // A socket address holds only a short path. With a long TMPDIR, or where bind is refused, the
    // check is skipped instead of failing the test.
    if (sockPath.size() < sizeof addr.sun_path &&
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        EXPECT_FALSE(KZ::isDirectory(sockPath));
        EXPECT_TRUE(KZ::isFile(sockPath));
    }
    ::close(s);

    // Wide forms run on the UTF-8 of the path.
    touch(dir + "\xC3\xA9t\xC3\xA9.mp3");
    const std::wstring wide = KZ::utf8ToWide(dir.c_str(), dir.size()) + L"\u00e9t\u00e9.mp3";
    EXPECT_TRUE(KZ::exists(wide));
    EXPECT_TRUE(KZ::isFile(wide));
    EXPECT_EQ(1u, KZ::fileInfoOf(wide).size);
}

TEST_F(KZFileSystem, CreateFolderRules)
{
    const std::string sub = dir + "sub";
    KZ::createFolder(sub, true);
    struct stat st {};
    ASSERT_EQ(0, ::stat(sub.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u) << std::oct << st.st_mode; // owner only
    // The second argument decides about an existing folder: true makes it an error, false accepts
    // it. A plain file of that name is an error even with false.
    EXPECT_THROW(KZ::createFolder(sub, true), KZ::file_already_exists);
    EXPECT_NO_THROW(KZ::createFolder(sub, false));
    touch(dir + "file");
    EXPECT_THROW(KZ::createFolder(dir + "file", false), KZ::file_already_exists);
    EXPECT_THROW(KZ::createFolder(dir + "no/such", false), KZ::file_not_found);
}

TEST_F(KZFileSystem, CreateFoldersBuildsTheChain)
{
    const std::string deep = dir + "x/y/z";
    KZ::createFolders(deep);
    EXPECT_TRUE(KZ::isDirectory(dir + "x"));
    EXPECT_TRUE(KZ::isDirectory(dir + "x/y"));
    EXPECT_TRUE(KZ::isDirectory(deep));
    KZ::createFolders(deep); // again: nothing to do
    KZ::createFolders(dir + "x/y/q/"); // trailing slash
    EXPECT_TRUE(KZ::isDirectory(dir + "x/y/q"));
    KZ::createFolders(std::wstring(KZ::utf8ToWide(dir.c_str(), dir.size()) + L"w/\u00e9"));
    EXPECT_TRUE(KZ::isDirectory(dir + "w/\xC3\xA9"));

    // Blocked by a file in the way: the error of the blocked step comes out,
    // not the failure of the whole chain.
    touch(dir + "f");
    try {
        // f is a file, so f/a cannot be made. The specific file error must reach the caller, and f
        // must still be a file afterwards.
        KZ::createFolders(dir + "f/a/b");
        ADD_FAILURE() << "no exception";
    } catch (const KZ::file_access_error&) {
    }
    EXPECT_TRUE(KZ::isFile(dir + "f"));

    // Relative paths anchor at the working folder.
    char* cwdBuf = get_current_dir_name();
    // Remembered because the working folder belongs to the whole process; it is restored at the
    // end of the test.
    const std::string cwd = cwdBuf;
    std::free(cwdBuf);
    ASSERT_EQ(0, chdir(dir.c_str()));
    KZ::createFolders("r1/r2");
    EXPECT_TRUE(KZ::isDirectory(dir + "r1/r2"));

    // No folder of a relative path can be created (nothing can be made in
    // /proc, not even by root): the chain fails as a whole.
    ASSERT_EQ(0, chdir("/proc"));
    // The order of the handlers matters: file_access_error is itself a runtime_error, so it is
    // caught first and reported, and only the general failure reaches the second handler.
    try {
        KZ::createFolders("no-such-folder/x");
        ADD_FAILURE() << "no exception";
    } catch (const KZ::file_access_error&) {
        ADD_FAILURE() << "a single step's error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Folder creation failure", e.what());
    }
    // Later tests would otherwise run inside /proc, and this also leaves the temporary folder
    // before it is deleted.
    ASSERT_EQ(0, chdir(cwd.c_str()));
}

TEST_F(KZFileSystem, RemoveAndRename)
{
    KZ::createFolder(dir + "d", true);
    touch(dir + "d/in");
    EXPECT_THROW(KZ::removeFolder(dir + "d"), KZ::directory_not_empty);
    EXPECT_THROW(KZ::removeFile(dir + "missing"), KZ::file_not_found);
    KZ::removeFile(dir + "d/in");
    KZ::removeFolder(dir + "d");
    EXPECT_FALSE(KZ::exists(dir + "d"));

    touch(dir + "a", "A");
    touch(dir + "b", "B");
    // With flags 0 an existing target is refused and the source stays in place; renameOverwrite
    // replaces the target.
    EXPECT_THROW(KZ::renameFile(dir + "a", dir + "b", 0), KZ::file_already_exists);
    EXPECT_EQ(1u, KZ::fileInfoOf(dir + "a").size); // untouched
    KZ::renameFile(dir + "a", dir + "b", KZ::renameOverwrite);
    EXPECT_FALSE(KZ::exists(dir + "a"));
    KZ::renameFile(dir + "b", dir + "c", 0);
    EXPECT_TRUE(KZ::isFile(dir + "c"));
    EXPECT_THROW(KZ::renameFile(dir + "gone", dir + "c2", 0), KZ::file_not_found);
}

TEST_F(KZFileSystem, UniqueNames)
{
    std::string p = dir + "song.mp3";
    KZ::makeUniqueName(p);
    EXPECT_EQ(dir + "song.mp3", p); // free: unchanged
    // Occupies the name just handed out, so the next call must move on: song.mp3, then song-1.mp3,
    // then song-2.mp3. The number goes before the extension.
    touch(p);
    KZ::makeUniqueName(p);
    EXPECT_EQ(dir + "song-1.mp3", p);
    touch(p);
    // Starts again from the plain name, so the search has to step over both taken names.
    p = dir + "song.mp3";
    KZ::makeUniqueName(p);
    EXPECT_EQ(dir + "song-2.mp3", p);

    KZ::createFolder(dir + "b.c", true);
    touch(dir + "b.c/file");
    p = dir + "b.c/file";
    KZ::makeUniqueName(p);
    EXPECT_EQ(dir + "b.c/file-1", p); // the '.' lies before the last '/'
}

TEST(KZFileSystemNames, PathAndNameTools)
{
    // The result keeps its final slash, and a slash at the end of the input does not count as a
    // separator: /a/b/ gives /a/. A name without a slash has an empty parent.
    struct {
        const char* in;
        const char* parent;
    } parents[] = {{"/a/b/", "/a/"}, {"/a", "/"}, {"a", ""}, {"//", "/"}, {"", ""}, {"a/b", "a/"}};
    for (const auto& c : parents)
        EXPECT_EQ(c.parent, KZ::parentFolder(std::string(c.in))) << c.in;
    EXPECT_EQ(L"/\u00e9/", KZ::parentFolder(std::wstring(L"/\u00e9/x")));

    std::string s;
    // An empty path stays empty, since a slash would turn it into the root folder. The second call
    // on a/ below must add nothing.
    KZ::ensureTrailingSlash(s);
    EXPECT_EQ("", s);
    s = "a";
    KZ::ensureTrailingSlash(s);
    KZ::ensureTrailingSlash(s);
    EXPECT_EQ("a/", s);

    // Gives the index of the dot, or the length when there is no extension: /a/b.c/file has 11
    // characters and its dot belongs to a folder. A leading dot counts, so /x/.y gives 3.
    EXPECT_EQ(4u, KZ::extensionPos(std::string("song.mp3")));
    EXPECT_EQ(11u, KZ::extensionPos(std::string("/a/b.c/file")));
    EXPECT_EQ(5u, KZ::extensionPos(std::string("noext")));
    EXPECT_EQ(3u, KZ::extensionPos(std::wstring(L"/x/.y")));

    EXPECT_TRUE(KZ::isValidFileName("a b.mp3"));
    for (const char* bad : {"a/b", "a*", "?", "c:"})
        EXPECT_FALSE(KZ::isValidFileName(bad)) << bad;
    // Replaces character by character without merging, so the pair ?: becomes two underscores.
    EXPECT_EQ("a_b_c__d", KZ::sanitizeFileName("a/b*c?:d"));

    // The length is in bytes: 1 + 2 + 3 = 6 bytes become three wide characters.
    EXPECT_EQ(L"a\u00e9\u20ac", KZ::utf8ToWide("a\xC3\xA9\xE2\x82\xAC", 6));
    EXPECT_EQ(L"ab", KZ::utf8ToWide("ab\0cd", 5)); // stops at a NUL
    EXPECT_EQ(L"a", KZ::utf8ToWide("a\xC3(", 3));  // and at an invalid sequence
    // Three bytes of a four-byte text: the last character lacks its final byte and is left out.
    EXPECT_EQ(L"a", KZ::utf8ToWide("a\xE2\x82\xAC", 3)); // cut sequence
}

TEST(KZFileSystemNames, Wildcards)
{
    // Case is ignored, and ? stands for one character, whether that is a two-byte sequence or a
    // stray byte. For abcbd and a*b? the star must give up the first b and stretch over bc, so
    // that b? meets bd. The long row of a's makes a matcher that tries all splits of the stars
    // take very long.
    struct {
        const char* text;
        const char* pattern;
        bool expected;
    } cases[] = {
        {"Track01.FLAC", "*.flac", true}, {"ab", "a?c", false},  {"abc", "a?c", true},
        {"", "*", true},                  {"", "", true},        {"a", "", false},
        {"abc", "a*b*c*", true},          {"abcbd", "a*b?", true}, {"abcbdx", "a*b?", false},
        {"\xC3\xA9.mp3", "?.mp3", true},  {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*c", false},
        {"x\xFFy", "x?y", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, KZ::wildcardMatch(c.text, c.pattern)) << c.text << " / " << c.pattern;
    const char* range = "*.mp3;*.flac";
    // The end pointer stops the pattern after *.mp3, so the part behind the semicolon must not be
    // read.
    EXPECT_TRUE(KZ::wildcardMatch("x.mp3", range, range + 5));
    EXPECT_FALSE(KZ::wildcardMatch("x.flac", range, range + 5));
    EXPECT_TRUE(KZ::wildcardMatchList("x.mp3", "*.flac;*.mp3"));
    EXPECT_FALSE(KZ::wildcardMatchList("x.ogg", "*.flac;*.mp3"));
    // The list ends in a semicolon, which leaves an empty last pattern. It matches the empty text
    // and nothing else.
    EXPECT_TRUE(KZ::wildcardMatchList("", "*.flac;"));
    EXPECT_FALSE(KZ::wildcardMatchList("x", "*.flac;"));
}

TEST(KZFileSystemNames, SchemePrefixes)
{
    EXPECT_TRUE(KZ::hasScheme("http", "HTTP://x"));
    // The scheme must be followed directly by its separator; here an s stands where the colon is
    // expected.
    EXPECT_FALSE(KZ::hasScheme("http", "https://x"));
    EXPECT_FALSE(KZ::hasScheme("https", "http"));
    const char* url = "ftp://host/a://b";
    EXPECT_EQ(url + 6, KZ::afterScheme(url));
    EXPECT_EQ(nullptr, KZ::afterScheme("host/path"));
}

TEST(KZFileSystemFolders, HomeAndTemp)
{
    {
        // The value ends in a slash, so the folders derived from it show that no second slash is
        // inserted.
        envScope home("HOME", "/home/someone/");
        EXPECT_EQ("/home/someone/", KZ::homeFolder());
        EXPECT_EQ("/home/someone/Desktop", KZ::desktopFolder());
        EXPECT_EQ("/home/someone/Documents", KZ::documentsFolder());
    }
    {
        envScope home("HOME", nullptr); // falls back to the account's folder
        EXPECT_FALSE(KZ::homeFolder().empty());
    }
    {
        envScope tmp("TMPDIR", nullptr);
        EXPECT_EQ("/tmp", KZ::tempFolder());
    }
    {
        // An empty variable is treated like a missing one; otherwise temporary paths would start
        // at the root.
        envScope tmp("TMPDIR", "");
        EXPECT_EQ("/tmp", KZ::tempFolder());
    }
    char tmpl[] = "/tmp/kztemp-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    {
        envScope tmp("TMPDIR", tmpl);
        const std::string p = KZ::tempFilePath();
        // Folder, one slash and a name of 128 characters.
        ASSERT_EQ(std::string(tmpl).size() + 1 + 128, p.size());
        EXPECT_EQ(std::string(tmpl) + "/", p.substr(0, std::string(tmpl).size() + 1));
        EXPECT_NE(p, KZ::tempFilePath());
        std::string kept;
        {
            // The test itself creates the file at the path offered. The path is copied to kept
            // because t is gone when the removal is checked.
            KZ::tempFile t;
            kept = t.path();
            const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
            EXPECT_TRUE(KZ::exists(kept));
        }
        EXPECT_FALSE(KZ::exists(kept)); // removed with its holder
        { KZ::tempFile never; } // never created: no complaint
    }
    ::rmdir(tmpl);
}

TEST(KZFileSystemDates, Conversions)
{
    const KZ::dateTime epoch{1970, 1, 1, 0, 0, 0};
    EXPECT_EQ(epoch, KZ::fileTimeToDateTime(116444736000000000ull));
    // File times count units of 100 ns, so a second has 10000000 of them: 4999999 is just under
    // half and rounds down, 5000000 rounds up.
    EXPECT_EQ(epoch, KZ::fileTimeToDateTime(116444736000000000ull + 4999999)); // nearest second
    EXPECT_EQ((KZ::dateTime{1970, 1, 1, 0, 0, 1}), KZ::fileTimeToDateTime(116444736000000000ull + 5000000));
    // Before 1970: to the nearest second as well.
    EXPECT_EQ((KZ::dateTime{1969, 12, 31, 23, 59, 59}), KZ::fileTimeToDateTime(116444736000000000ull - 10000000));
    // 1.6 seconds before 1970 is nearest to 2 seconds before, hence :58. Cutting off the fraction
    // towards zero would give :59.
    EXPECT_EQ((KZ::dateTime{1969, 12, 31, 23, 59, 58}), KZ::fileTimeToDateTime(116444736000000000ull - 16000000));
    // 315619200 seconds are 3653 days: ten years with the leap days of 1960, 1964 and 1968.
    EXPECT_EQ((KZ::dateTime{1960, 1, 1, 0, 0, 0}), KZ::fileTimeToDateTime(116444736000000000ull - 315619200ull * 10000000));
    // Equal unless the second changed in between: then once more.
    KZ::dateTime a = KZ::fileTimeToDateTime(KZ::nowFileTime()), b = KZ::nowDateTime();
    if (!(a == b)) {
        a = KZ::fileTimeToDateTime(KZ::nowFileTime());
        b = KZ::nowDateTime();
    }
    EXPECT_EQ(a, b);
    EXPECT_THROW(KZ::secondsToDateTime(INT64_MAX), KZ::invalid_input); // a year no calendar holds

    const KZ::dateTime leap{2024, 2, 29, 23, 59, 58};
    EXPECT_EQ(1709251198, KZ::dateTimeToSeconds(leap));
    EXPECT_EQ(KZ::secondsToFileTime(1709251198), KZ::dateTimeToFileTime(leap));
    EXPECT_EQ(116444736000000000ull - 10000000ull, KZ::dateTimeToFileTime({1969, 12, 31, 23, 59, 59}));
}

TEST(KZFileSystemDates, RoundTripsInEveryZone)
{
    // Calendar records are UTC: the local zone, with or without daylight
    // saving, never shifts them.
    const std::time_t summer = 1625140800; // 2021-07-01 12:00:00 UTC
    const std::time_t winter = 1609459200; // 2021-01-01 00:00:00 UTC
    // The rules are spelled out in the strings, so no zone database is needed. They cover zones
    // west and east of UTC, and the two instants fall inside and outside daylight saving.
    for (const char* zone : {"UTC", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        envScope tz("TZ", zone);
        EXPECT_EQ((KZ::dateTime{2021, 7, 1, 12, 0, 0}), KZ::secondsToDateTime(summer)) << zone;
        EXPECT_EQ(summer, KZ::dateTimeToSeconds(KZ::secondsToDateTime(summer))) << zone;
        EXPECT_EQ(winter, KZ::dateTimeToSeconds(KZ::secondsToDateTime(winter))) << zone;
        const std::uint64_t ft = KZ::secondsToFileTime(summer);
        EXPECT_EQ(ft, KZ::dateTimeToFileTime(KZ::fileTimeToDateTime(ft))) << zone;
    }
}

TEST(KZFileSystemDates, MonthsAndListingDates)
{
    EXPECT_EQ("Jan", KZ::monthName(1));
    EXPECT_EQ("Dec", KZ::monthName(12));
    EXPECT_EQ("", KZ::monthName(0));
    EXPECT_EQ("", KZ::monthName(13));
    // Accepts a three-letter name in either case or a number. A full month name or trailing
    // characters are refused.
    EXPECT_EQ(2u, KZ::parseMonth("feb"));
    EXPECT_EQ(2u, KZ::parseMonth("FEB"));
    EXPECT_EQ(11u, KZ::parseMonth("11"));
    EXPECT_EQ(99u, KZ::parseMonth("99")); // numbers are not range checked
    EXPECT_THROW(KZ::parseMonth("Foo"), KZ::invalid_input);
    EXPECT_THROW(KZ::parseMonth("February"), KZ::invalid_input);
    EXPECT_THROW(KZ::parseMonth(""), KZ::invalid_input);
    EXPECT_THROW(KZ::parseMonth("1x"), KZ::invalid_input);
    // 4294967296 is 2^32, one more than 32 unsigned bits hold.
    EXPECT_THROW(KZ::parseMonth("4294967296"), KZ::overflow);

    const KZ::dateTime d{2021, 3, 7, 9, 5, 0};
    const KZ::dateTime sameYear{2021, 12, 1, 0, 0, 0}, later{2024, 1, 1, 0, 0, 0};
    // In the year of the reference date the time is shown, otherwise the year. The second space
    // before the year gives both forms the same width, 11 characters here. Without a reference the
    // year is shown.
    EXPECT_EQ("Mar 7 09:05", KZ::listingDate(d, &sameYear));
    EXPECT_EQ("Mar 7  2021", KZ::listingDate(d, &later));
    EXPECT_EQ("Mar 7  2021", KZ::listingDate(d, nullptr));
}

} // namespace
