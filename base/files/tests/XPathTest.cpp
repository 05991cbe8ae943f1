/*
 * Checks the path helpers and the folder search. The first tests work on text alone: splitting,
 * joining, home folder forms and wildcards. The later ones build small trees in temporary folders,
 * call a helper, then look at the disk as well as the result, because a refused or partly failed
 * operation must also leave the right files behind. Links, FIFOs, sockets and names that are not
 * UTF-8 recur throughout, since a tree walk can follow, block on or lose them.
 */
#include "base/files/XFindFile.h"
#include "base/files/XPath.h"
#include "base/tests/FsTestDir.h"
#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <pwd.h>
#include <random>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

using fstest::ReadBytes;
using fstest::TempDir;
using fstest::U8;
using fstest::WriteBytes;

TEST(PathParts, TakingApart)
{
    // A name without a dot has the extension ".", not an empty one. A path without a slash is
    // returned whole as its own folder.
    struct Case {
        const wchar_t* path;
        const wchar_t* ext;
        const wchar_t* name;
        const wchar_t* noExt;
        const wchar_t* folder;
        const wchar_t* title;
    } cases[] = {
        {L"/a.b/c", L".", L"c", L"/a", L"/a.b/", L"c"},
        {L"c.tar.gz", L".gz", L"c.tar.gz", L"c.tar", L"c.tar.gz", L"c.tar"},
        {L".profile", L".profile", L".profile", L"", L".profile", L""},
        {L"/m/Song.Mp3", L".Mp3", L"Song.Mp3", L"/m/Song", L"/m/", L"Song"},
        {L"", L".", L"", L"", L"", L""},
        {L"/dir/", L".", L"", L"/dir/", L"/dir/", L""},
    };
    for (const Case& c : cases) {
        XStr p(c.path);
        EXPECT_STREQ(GetFileExtension(p).p, c.ext) << c.path;
        EXPECT_STREQ(GetFileName(p).p, c.name) << c.path;
        EXPECT_STREQ(RemoveExtension(p).p, c.noExt) << c.path;
        EXPECT_STREQ(GetFolderPath(p).p, c.folder) << c.path;
        EXPECT_STREQ(GetFileTitle(p).p, c.title) << c.path;
    }
    EXPECT_STREQ(GetFileExtensionUpper(XStr(L"/x/a.mp3")).p, L".MP3");
    EXPECT_TRUE(IsHiddenFile(XStr(L"/x/.hidden")));
    EXPECT_FALSE(IsHiddenFile(XStr(L"/.x/visible")));
    // Positions count from 1, so 0 can mean "no slash". The optional second argument is a limit
    // the result must stay below: with 5, the slash at 5 is passed over and the one at 3 is found.
    EXPECT_EQ(FindLastSlash(XStr(L"/a/b/c")), 5);
    EXPECT_EQ(FindLastSlash(XStr(L"/a/b/c"), 5), 3);
    EXPECT_EQ(FindLastSlash(XStr(L"abc")), 0);
    // The start can lie past the end of the text: 4 for the two characters of "//", but 3, the
    // plain length, for "/ab".
    EXPECT_EQ(PathScanStart(XStr(L"")), 2);
    EXPECT_EQ(PathScanStart(XStr(L"//")), 4);
    EXPECT_EQ(PathScanStart(XStr(L"/ab")), 3);
}

TEST(PathParts, SplitLastPathComponent)
{
    // Trailing slashes do not count as a component. With cut set, the component is also taken off
    // the path; without it, the path is left untouched.
    struct Case {
        const wchar_t* path;
        bool cut;
        const wchar_t* component;
        const wchar_t* rest;
    } cases[] = {
        {L"/a/b/", true, L"b", L"/a/"},
        {L"/a/b/", false, L"b", L"/a/b/"},
        {L"/a/b", false, L"b", L"/a/b"},
        {L"/ab", true, L"ab", L"/"},
        {L"/a", true, L"", L"/a"},
        {L"//a", true, L"", L"//a"},
        {L"a", true, L"", L"a"},
        {L"", true, L"", L""},
        {L"///", true, L"", L"///"},
        {L"/a/", true, L"a", L"/"},
        {L"ab/", true, L"", L"ab"},
        {L"ab/", false, L"", L"ab/"},
    };
    for (const Case& c : cases) {
        // "junk" makes sure the component is cleared when there is nothing to split off, as with
        // "/a".
        XStr comp(L"junk"), path(c.path);
        SplitLastPathComponent(comp, path, c.cut);
        EXPECT_STREQ(comp.p, c.component) << c.path << " cut=" << c.cut;
        EXPECT_STREQ(path.p, c.rest) << c.path << " cut=" << c.cut;
    }
}

TEST(PathParts, PuttingTogether)
{
    // However many slashes meet at the joint, one remains. An empty base or an empty name still
    // gets its slash.
    struct Case {
        const wchar_t* base;
        const wchar_t* name;
        const wchar_t* result;
    } appends[] = {
        {L"/x/", L"//y", L"/x/y"},
        {L"", L"y", L"/y"},
        {L"/x", L"y", L"/x/y"},
        {L"/x", L"", L"/x/"},
    };
    for (const Case& c : appends) {
        XStr s(c.base);
        AppendPath(s, c.name);
        EXPECT_STREQ(s.p, c.result) << c.base << " + " << c.name;
    }
    XStr s(L"");
    AddTrailingSlash(s);
    EXPECT_STREQ(s.p, L"/");
    AddTrailingSlash(s);
    EXPECT_STREQ(s.p, L"/");
    // The root is no exception here: removing its slash leaves an empty string.
    RemoveTrailingSlashes(s);
    EXPECT_STREQ(s.p, L"");
    s = L"/a///";
    RemoveTrailingSlashes(s);
    EXPECT_STREQ(s.p, L"/a");

    EXPECT_STREQ(MakePath(XStr(L"/f"), nullptr).p, L"/f");
    EXPECT_STREQ(MakePath(XStr(L"/f"), L"n").p, L"/f/n");
    EXPECT_STREQ(MakeFilePath(XStr(L"/f/"), L"/n").p, L"/f/n");
    XStr c(L"/f/a");
    // ConcatPath joins without adding a slash and changes its first argument as well as returning
    // it; the copying form below leaves its arguments alone.
    EXPECT_STREQ(ConcatPath(c, L".tmp").p, L"/f/a.tmp");
    EXPECT_STREQ(c.p, L"/f/a.tmp");
    EXPECT_STREQ(ConcatPathCopy(L"/x", XStr(L"y")).p, L"/xy");
    XStr r(L"/a/b");
    ReplaceSlashes(r, L':');
    EXPECT_STREQ(r.p, L":a:b");
    XStr q(L"a b");
    QuotePath(q);
    EXPECT_STREQ(q.p, L"\"a b\"");
    // Leading dots go from each component, however many there are, while the dot inside "c.d"
    // stays.
    XStr dots(L"..a/.b/c.d/...e");
    RemoveLeadingDotsOfComponents(dots);
    EXPECT_STREQ(dots.p, L"a/b/c.d/e");

    XStr key(L"Software\\Velmora");
    AppendPathBackslash(key, L"\\\\Ref");
    EXPECT_STREQ(key.p, L"Software\\Velmora\\Ref");
    EXPECT_STREQ(GetNameAfterBackslash(key).p, L"Ref");
    EXPECT_STREQ(GetPathUpToBackslash(key).p, L"Software\\Velmora\\");
    // Counted from 1 like FindLastSlash: 8 letters, a separator, 7 letters, and the separator at
    // 17.
    EXPECT_EQ(FindLastBackslash(key), 17);
    AddTrailingBackslash(key);
    EXPECT_STREQ(key.p, L"Software\\Velmora\\Ref\\");
    RemoveTrailingBackslashes(key);
    EXPECT_STREQ(key.p, L"Software\\Velmora\\Ref");
}

TEST(PathParts, HomeFolderForms)
{
    setenv("HOME", "/home/u", 1);
    struct Case {
        const wchar_t* in;
        bool expanded;
        const wchar_t* out;
    } expands[] = {
        {L"~", true, L"/home/u"},
        {L"~/Music", true, L"/home/u/Music"},
        {L"~user/x", false, L"~user/x"},
        {L"/abs", false, L"/abs"},
    };
    for (const Case& c : expands) {
        XStr s(c.in);
        EXPECT_EQ(ExpandHomeFolder(s), c.expanded) << c.in;
        EXPECT_STREQ(s.p, c.out);
    }
    // Reuses the struct the other way round: here "expanded" tells whether the path was
    // abbreviated. "/home/user2" starts with the same text as "/home/u" but is a different
    // component.
    struct Case abbrevs[] = {
        {L"/home/u", true, L"~"},
        {L"/home/u/Music", true, L"~/Music"},
        {L"/home/user2", false, L"/home/user2"},
    };
    for (const Case& c : abbrevs) {
        XStr s(c.in);
        EXPECT_EQ(AbbreviateHomeFolder(s), c.expanded) << c.in;
        EXPECT_STREQ(s.p, c.out);
    }
    EXPECT_STREQ(PathRelativeToHome(XStr(L"/home/u/Music")).p, L"Music");
    // The home folder itself gives "~", as an empty relative path would say nothing.
    EXPECT_STREQ(PathRelativeToHome(XStr(L"/home/u")).p, L"~");
    EXPECT_STREQ(PathRelativeToHome(XStr(L"/etc")).p, L"/etc");

    // Without HOME (or with an empty one) the account's home folder stands
    // in: "~" never becomes a relative path or the root.
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_TRUE(pw && pw->pw_dir && pw->pw_dir[0] == '/');
    // Copied at once, because getpwuid may reuse its storage when it is called again.
    const std::string account = pw->pw_dir;
    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
        cztest::EnvScope scope("HOME", home);
        XStr s(L"~/x");
        EXPECT_TRUE(ExpandHomeFolder(s));
        EXPECT_EQ(PathUtf8(s), account + "/x");
        // The way back has to use the same fallback, or the account's folder would not be
        // recognised.
        EXPECT_TRUE(AbbreviateHomeFolder(s));
        EXPECT_STREQ(s.p, L"~/x");
    }
    // HOME stays unset for tests that run later in the same process; one that needs it must set
    // it.
    unsetenv("HOME");
}

TEST(PathParts, WildcardsAndNames)
{
    // "a*b?" on "abcbd" needs a second try: after the first b, "?" takes c and "bd" is left over,
    // so "*" has to stretch to the second b.
    struct Case {
        const wchar_t* name;
        const wchar_t* pattern;
        bool match;
    } cases[] = {
        {L"Song.MP3", L"*.mp3", true},
        {L"a", L"?*", true},
        {L"", L"?", false},
        {L"", L"*", true},
        {L"abc", L"a*c", true},
        {L"abcbd", L"a*b?", true},
        {L"abc", L"a*d", false},
        {L"x.rewrite.tmp", L"*.rewrite.tmp", true},
        {L"\u00e9", L"\u00c9", false},  // only ASCII letters fold
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardMatch(c.name, c.pattern), c.match) << c.pattern;
    EXPECT_TRUE(HasWildcards(L"/m/*.flac"));
    EXPECT_FALSE(HasWildcards(L"/m/a.flac"));
    // Letter case and a trailing slash are ignored here, but the leading "@" is part of the name.
    // The auto-add check below does respect case.
    EXPECT_TRUE(IsNasSystemFolder(XStr(L"/share/@eadir")));
    EXPECT_TRUE(IsNasSystemFolder(XStr(L"/share/$RECYCLE.BIN/")));
    EXPECT_FALSE(IsNasSystemFolder(XStr(L"/share/eaDir")));
    EXPECT_TRUE(IsITunesAutoAddPath(XStr(L"/m/Automatically Add to iTunes.localized/a.mp3")));
    EXPECT_FALSE(IsITunesAutoAddPath(XStr(L"/m/automatically add to itunes.localized/a.mp3")));
}

TEST(PathErrors, Texts)
{
    // The text is built from errno as it stands at the call, so it is set directly before.
    errno = ENOENT;
    EXPECT_STREQ(FileOpenErrorText(L"/x").p,
                 L"Error opening file '/x', check no other program has it open. No such file or directory (errno:2)");
    // Without a path errno plays no part and the message is fixed.
    EXPECT_STREQ(FileOpenErrorText(nullptr).p, L"No file specified!");
    EXPECT_STREQ(FileOpenErrorText(L"").p, L"No file specified!");
    EXPECT_STREQ(ErrnoText(EACCES).p, L"Permission denied (errno:13)");
}

TEST(PathQueries, ExistsSizeTimes)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "f", "hello"));
    // Both flags start as true so that a function that forgets to write them fails the next
    // checks.
    bool folder = true, err = true;
    EXPECT_TRUE(FileExists(d.W("f"), &folder));
    EXPECT_FALSE(folder);
    EXPECT_TRUE(FileExists(d.W(), &folder));
    EXPECT_TRUE(folder);
    EXPECT_FALSE(FileExists(d.W("missing")));
    EXPECT_FALSE(FileExists(XStr(L"")));
    EXPECT_EQ(FileSizeOf(d.W("f"), &err), 5u);
    EXPECT_FALSE(err);
    // An empty file and a failure both give 0; the error flag tells them apart.
    EXPECT_EQ(FileSizeOf(d.W("missing"), &err), 0u);
    EXPECT_TRUE(err);
    EXPECT_FALSE(IsFolder(d.W("f"), &err));
    EXPECT_FALSE(err);
    EXPECT_TRUE(IsFolder(d.W()));
    // A name holding wildcard characters is still a single path here.
    ASSERT_TRUE(WriteBytes(d / "a*b", "x"));
    EXPECT_TRUE(FileExists(d.W("a*b")));

    timespec at{1000000000, 250000000}, mt{1200000000, 999999999};
    ASSERT_TRUE(SetFileTimes(d.W("f"), at, mt));
    timespec at2{}, mt2{};
    ASSERT_TRUE(GetFileTimes(d.W("f"), &at2, &mt2));
    EXPECT_EQ(mt2.tv_sec, 1200000000);
    EXPECT_EQ(mt2.tv_nsec, 999999000);  // cut to microseconds
    // Times come back in units of 100 ns with a fixed offset added. Fractions of a second are
    // dropped: the stored .999999 would otherwise add 9999990 to the value.
    EXPECT_EQ(FileModificationTime(d.W("f"), &err), 1200000000ull * 10000000 + 116444736000000000ull);
    EXPECT_EQ(FileAccessTime(d.W("f")), 1000000000ull * 10000000 + 116444736000000000ull);
    // SetFileTimes takes just access and modification times, so the creation time can be checked
    // for presence but not for a value.
    EXPECT_NE(FileCreationTime(d.W("f"), &err), 0u);
    EXPECT_FALSE(err);
    EXPECT_EQ(FileCreationTime(d.W("missing"), &err), 0u);
    EXPECT_TRUE(err);
}

TEST(PathQueries, ResolvePath)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(mkdir((d / "real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((d / "real").c_str(), (d / "link").c_str()), 0);
    // The temporary folder may itself be reached through a link, so the expected path starts from
    // its resolved form.
    char* realRoot = realpath(d.path.c_str(), nullptr);
    ASSERT_NE(realRoot, nullptr);
    std::string expect = std::string(realRoot) + "/real";
    free(realRoot);
    // The links are followed step by step: link leads to real, ".." goes back to the root, and
    // link leads to real again.
    XStr p = d.W("link/../link");
    ResolvePath(p);
    EXPECT_EQ(U8(p), expect);
    // A relative path that does not exist cannot be resolved; it is kept and gets "./" in front.
    XStr missing(L"nothing-here-xyz");
    ResolvePath(missing);
    EXPECT_STREQ(missing.p, L"./nothing-here-xyz");
}

TEST(FolderTree, CreateNestedAndOneComponent)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(CreateFolderTree(XStr(L""), 0777));
    EXPECT_TRUE(CreateFolderPath(d.W("a/b/c/")));
    EXPECT_TRUE(IsFolder(d.W("a/b/c")));
    EXPECT_TRUE(CreateFolderPath(d.W("a/b/c")));  // already there
    ASSERT_TRUE(WriteBytes(d / "file", "x"));
    // A regular file stands where a folder is needed, so creation fails.
    EXPECT_FALSE(CreateFolderPath(d.W("file/sub")));

    // A relative path of one component is created too.
    char cwd[4096];
    // The working folder belongs to the whole process. The results are kept in variables and
    // checked after it is restored, since an ASSERT that failed in between would return and leave
    // it changed.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    bool one = CreateFolderTree(XStr(L"single"), 0700);
    bool two = CreateFolderTree(XStr(L"rel/child"), 0700);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(one);
    EXPECT_TRUE(IsFolder(d.W("single")));
    EXPECT_TRUE(two);
    EXPECT_TRUE(IsFolder(d.W("rel/child")));
    struct stat st{};
    ASSERT_EQ(stat((d / "single").c_str(), &st), 0);
    // The umask can clear permission bits but not add them, so this holds for whatever umask the
    // test runs under.
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(FolderTree, MountPointsAreNeverCreated)
{
    const char* volume = "/mnt/cz-missing-volume-4f1c";
    // The name must not exist beforehand, or creating the subfolder would be legitimate and the
    // test would prove nothing.
    ASSERT_NE(access(volume, F_OK), 0);
    EXPECT_FALSE(CreateFolderPath(XStr(L"/mnt/cz-missing-volume-4f1c/x")));
    // A false result is not enough: the mount point might have been made before the call failed.
    // Files written there would land on the system disk instead of the volume.
    EXPECT_NE(access(volume, F_OK), 0);
    EXPECT_FALSE(CreateFolderPath(XStr(L"/Volumes/cz-missing-volume-4f1c/x")));
    EXPECT_NE(access("/Volumes/cz-missing-volume-4f1c", F_OK), 0);
}

TEST(FolderTree, DeleteRefusesShortPaths)
{
    // These calls name the real root and home folder with recursion on, so the refusal has to come
    // before anything is deleted.
    EXPECT_FALSE(DeleteFolderContents(XStr(L"/"), false, nullptr, true));
    EXPECT_FALSE(DeleteFolderContents(XStr(L"~/"), true, nullptr, true));
    EXPECT_FALSE(DeleteFolderContents(XStr(L""), true, nullptr, true));
}

TEST(FolderTree, RecursiveDeleteStaysInsideTree)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(CreateFolderPath(d.W("outside/keep")));
    ASSERT_TRUE(WriteBytes(d / "outside/keep/precious", "data"));
    ASSERT_TRUE(CreateFolderPath(d.W("tree/sub")));
    ASSERT_TRUE(WriteBytes(d / "tree/a", "1"));
    ASSERT_TRUE(WriteBytes(d / "tree/sub/b", "2"));
    // One link leads to a folder from deep in the tree and one to a file from the top; deletion
    // has to remove both links without following them.
    ASSERT_EQ(symlink((d / "outside").c_str(), (d / "tree/sub/link").c_str()), 0);
    ASSERT_EQ(symlink((d / "outside/keep/precious").c_str(), (d / "tree/filelink").c_str()), 0);

    EXPECT_TRUE(DeleteFolderContents(d.W("tree/"), true, nullptr, true));
    EXPECT_FALSE(FileExists(d.W("tree")));
    EXPECT_EQ(ReadBytes(d / "outside/keep/precious"), "data");
}

// Broken links go too, and the folder with them; a folder that stays is
// reported instead of answered with true.
TEST(FolderTree, DeleteRemovesBrokenLinksAndSaysWhenTheFolderStays)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(CreateFolderPath(d.W("f/sub")));
    // The target "gone" is never created, so both links are broken, one at the top and one in a
    // subfolder.
    ASSERT_EQ(symlink((d / "gone").c_str(), (d / "f/broken").c_str()), 0);
    ASSERT_EQ(symlink((d / "gone").c_str(), (d / "f/sub/broken").c_str()), 0);
    EXPECT_TRUE(DeleteFolderContents(d.W("f"), true, nullptr, true));
    EXPECT_FALSE(cztest::Exists(d / "f"));

    // Without recursion the subfolder stays, and so must the folder: false.
    ASSERT_TRUE(CreateFolderPath(d.W("g/sub")));
    EXPECT_FALSE(DeleteFolderContents(d.W("g"), true, nullptr, false));
    EXPECT_TRUE(cztest::Exists(d / "g/sub"));
}

TEST(FolderTree, DeleteByPatternAndWithoutRecursion)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(CreateFolderPath(d.W("f/sub")));
    ASSERT_TRUE(WriteBytes(d / "f/x.p1.rewrite.tmp", ""));
    ASSERT_TRUE(WriteBytes(d / "f/keep.txt", ""));
    ASSERT_TRUE(WriteBytes(d / "f/sub/y.rewrite.tmp", ""));
    // Looks at the given folder itself and not at subfolders, so the matching file in "sub"
    // survives.
    EXPECT_TRUE(DeleteMatchingFiles(L"*.rewrite.tmp", d.W("f")));
    EXPECT_FALSE(FileExists(d.W("f/x.p1.rewrite.tmp")));
    EXPECT_TRUE(FileExists(d.W("f/keep.txt")));
    EXPECT_TRUE(FileExists(d.W("f/sub/y.rewrite.tmp")));

    // Without recursion a subfolder is left and the folder is kept.
    EXPECT_FALSE(DeleteFolderContents(d.W("f"), true, nullptr, false));
    EXPECT_TRUE(FileExists(d.W("f/sub/y.rewrite.tmp")));
    EXPECT_FALSE(FileExists(d.W("f/keep.txt")));
}

TEST(FolderTree, CopyAndMoveTrees)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(CreateFolderPath(d.W("src/sub")));
    ASSERT_TRUE(CreateFolderPath(d.W("outside")));
    ASSERT_TRUE(WriteBytes(d / "src/a", "A"));
    ASSERT_TRUE(WriteBytes(d / "src/sub/b", "B"));
    ASSERT_TRUE(WriteBytes(d / "outside/o", "O"));
    ASSERT_EQ(symlink((d / "outside").c_str(), (d / "src/link").c_str()), 0);

    // Neither "copy" nor "deep" exists yet, so the missing parents of the destination are made
    // too.
    ASSERT_TRUE(CopyFolderTree(d.W("src"), d.W("copy/deep")));
    EXPECT_EQ(ReadBytes(d / "copy/deep/a"), "A");
    EXPECT_EQ(ReadBytes(d / "copy/deep/sub/b"), "B");
    struct stat st{};
    // lstat looks at the link itself; stat would follow it and report a folder.
    ASSERT_EQ(lstat((d / "copy/deep/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link is copied, not what it points to

    ASSERT_TRUE(MoveFolderTree(d.W("src"), d.W("moved")));
    EXPECT_FALSE(FileExists(d.W("src")));
    EXPECT_EQ(ReadBytes(d / "moved/sub/b"), "B");
    EXPECT_EQ(ReadBytes(d / "outside/o"), "O");

    // A move never replaces what is already at the destination.
    ASSERT_TRUE(CreateFolderPath(d.W("src2")));
    ASSERT_TRUE(WriteBytes(d / "src2/a", "new"));
    ASSERT_TRUE(CreateFolderPath(d.W("dst2")));
    ASSERT_TRUE(WriteBytes(d / "dst2/a", "old"));
    // Both sides are checked after the refusal, as a merge that stopped halfway could have changed
    // either.
    EXPECT_FALSE(MoveFolderTree(d.W("src2"), d.W("dst2")));
    EXPECT_EQ(ReadBytes(d / "dst2/a"), "old");
    EXPECT_EQ(ReadBytes(d / "src2/a"), "new");
}

TEST(FileMoves, NoReplaceAndCopyRules)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "a", "A"));
    ASSERT_TRUE(WriteBytes(d / "b", "B"));
    // Cleared first so that EEXIST can only come from the call below.
    errno = 0;
    EXPECT_FALSE(MoveFileNoReplace(d.W("a"), d.W("b")));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadBytes(d / "a"), "A");
    EXPECT_EQ(ReadBytes(d / "b"), "B");
    // The last argument allows replacing. The contents "A" travel from a to c and then over b.
    EXPECT_FALSE(MoveFileWithMode(d.W("a"), d.W("b"), false));
    EXPECT_TRUE(MoveFileWithMode(d.W("a"), d.W("c"), false));
    EXPECT_TRUE(MoveFileWithMode(d.W("c"), d.W("b"), true));
    EXPECT_EQ(ReadBytes(d / "b"), "A");
    EXPECT_FALSE(FileExists(d.W("c")));

    ASSERT_TRUE(WriteBytes(d / "x", "X"));
    // For a copy the last argument works the other way: true means fail if the destination exists.
    EXPECT_FALSE(CopyFileWithAttributes(d.W("x"), d.W("b"), true));
    EXPECT_EQ(ReadBytes(d / "b"), "A");
    EXPECT_TRUE(CopyFileWithAttributes(d.W("x"), d.W("b"), false));
    EXPECT_EQ(ReadBytes(d / "b"), "X");
    // Copying a file onto itself must not empty it.
    EXPECT_FALSE(CopyFileWithAttributes(d.W("x"), d.W("x"), false));
    EXPECT_EQ(ReadBytes(d / "x"), "X");
    // A missing source must not leave an empty destination behind.
    EXPECT_FALSE(CopyFileWithAttributes(d.W("missing"), d.W("y"), false));
    EXPECT_FALSE(FileExists(d.W("y")));

    EXPECT_TRUE(DeleteFile(d.W("x")));
    EXPECT_FALSE(DeleteFile(d.W("x")));
    ASSERT_TRUE(CreateFolderPath(d.W("empty")));
    EXPECT_TRUE(RemoveFolder(d.W("empty")));
}

TEST(FileMoves, AcrossFileSystemsKeepsAttributes)
{
    struct stat shm{}, tmp{};
    TempDir from("/dev/shm");
    TempDir to;
    // Different device numbers prove two file systems. On a single one a plain rename would do,
    // and the copying path would go untested.
    if (!from.ok() || stat(from.path.c_str(), &shm) != 0 || stat(to.path.c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "needs /dev/shm and the temporary folder on different file systems";
    ASSERT_TRUE(WriteBytes(from / "song", std::string(100000, 's')));
    ASSERT_EQ(chmod((from / "song").c_str(), 0640), 0);
    // Sets up the attribute checked later and also finds out whether this file system supports
    // such attributes.
    if (setxattr((from / "song").c_str(), "user.cz", "tagged", 6, 0) != 0)
        GTEST_SKIP() << "no user extended attributes on /dev/shm";
    // Set after the contents are written, since writing would change the modification time. The
    // nanoseconds have to survive the move, unlike in SetFileTimes, which cuts them to
    // microseconds.
    timespec times[2] = {{1500000000, 0}, {1600000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (from / "song").c_str(), times, 0), 0);
    ASSERT_TRUE(WriteBytes(to / "song", "old contents"));

    // A rename cannot cross file systems, so the file has to be copied and the source removed.
    // MoveFile also replaces the old file at the destination.
    ASSERT_TRUE(MoveFile(from.W("song"), to.W("song")));
    EXPECT_FALSE(FileExists(from.W("song")));
    EXPECT_EQ(ReadBytes(to / "song"), std::string(100000, 's'));
    struct stat st{};
    ASSERT_EQ(stat((to / "song").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    // Zero-filled because the attribute is stored as 6 bytes without a NUL, and the comparison
    // needs one.
    char value[32] = {};
    ASSERT_EQ(getxattr((to / "song").c_str(), "user.cz", value, sizeof value), 6);
    EXPECT_STREQ(value, "tagged");

    // A folder with a FIFO moves across volumes without blocking on it: the
    // FIFO is made anew at the destination and the source tree goes.
    ASSERT_TRUE(CreateFolderPath(from.W("tree/sub")));
    ASSERT_TRUE(WriteBytes(from / "tree/sub/a", "A"));
    ASSERT_EQ(mkfifo((from / "tree/sub/fifo").c_str(), 0640), 0);
    // Opening a FIFO to read waits for a writer. Running the move in a child process with a limit
    // of 10 turns such a wait into a failed check instead of a hung test run.
    EXPECT_EQ(cztest::InChildWithin(10, [&] { return MoveFolderTree(from.W("tree"), to.W("tree")) ? 0 : 1; }), 0);
    EXPECT_EQ(ReadBytes(to / "tree/sub/a"), "A");
    EXPECT_TRUE(S_ISFIFO(cztest::ModeOf(to / "tree/sub/fifo")));
    EXPECT_FALSE(cztest::Exists(from / "tree"));

    // No-replace across volumes refuses an existing destination.
    ASSERT_TRUE(WriteBytes(from / "other", "new"));
    // The copying path needs its own check for an existing destination, as no rename is there to
    // refuse it.
    EXPECT_FALSE(MoveFileNoReplace(from.W("other"), to.W("song")));
    EXPECT_EQ(ReadBytes(from / "other"), "new");
    EXPECT_EQ(ReadBytes(to / "song"), std::string(100000, 's'));
    EXPECT_TRUE(MoveFileNoReplace(from.W("other"), to.W("fresh")));
    EXPECT_EQ(ReadBytes(to / "fresh"), "new");
}

namespace {

// A Unix socket bound at the path (a special file that nothing can copy);
// -1 on failure.
int BoundSocket(const std::string& path)
{
    sockaddr_un addr{};
    // sun_path is a small fixed array. A path that would leave no room for the NUL is rejected
    // before strcpy runs.
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    // The caller closes the descriptor. Closing does not remove the socket from the folder, so it
    // goes with the rest of the tree.
    return s;
}

// Collects into a set because folders list their entries in no fixed order. Use it for pattern
// searches only: on an existing single path FindNext keeps returning true, and the loop would not
// end.
std::set<std::string> ListAll(XFindFile& ff)
{
    std::set<std::string> names;
    while (ff.FindNext())
        names.insert(U8(ff.foundPath));
    return names;
}

}  // namespace

TEST(FindFile, PatternsAndFolders)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "noext", "1"));
    ASSERT_TRUE(WriteBytes(d / "X.MP3", "22"));
    ASSERT_TRUE(WriteBytes(d / "y.mp3", "333"));
    ASSERT_TRUE(CreateFolderPath(d.W("sub")));
    ASSERT_EQ(symlink((d / "gone").c_str(), (d / "broken").c_str()), 0);

    // "*.*" matches names without a dot as well, so "noext" is listed. The broken link is left
    // out.
    XFindFile all(L"*.*", d.W().p);
    EXPECT_EQ(ListAll(all), (std::set<std::string>{d / "noext", d / "X.MP3", d / "y.mp3", d / "sub"}));

    XFindFile slash(XStr(L"*.mp3"), d.W("/"));
    // The slash at the end of the given folder is dropped, so found paths do not get two in a row.
    EXPECT_STREQ(slash.folder.p, d.W().p);
    EXPECT_EQ(ListAll(slash), (std::set<std::string>{d / "X.MP3", d / "y.mp3"}));

    XFindFile dirs(L"*.*", d.W().p);
    std::set<std::string> onlyDirs;
    while (dirs.FindNextDirectory())
        onlyDirs.insert(U8(dirs.foundPath));
    EXPECT_EQ(onlyDirs, (std::set<std::string>{d / "sub"}));

    XFindFile missing(L"*.*", d.W("nope").p);
    EXPECT_FALSE(missing.FindNext());

    XFindFile root(L"*.*", L"/");
    EXPECT_STREQ(root.folder.p, L"/");
    ASSERT_TRUE(root.FindNext());
    EXPECT_EQ(root.foundPath.p[0], L'/');
    // Joining "/" and a name must not give "//name".
    EXPECT_NE(root.foundPath.p[1], L'/');
}

TEST(FindFile, SinglePathMode)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "a.flac", "12345"));

    // With one argument the wildcards in the last component make it the pattern. The folder keeps
    // its slash here, unlike in the form with two arguments.
    XFindFile split(XStr(L"/music/*.flac"));
    EXPECT_STREQ(split.folder.p, L"/music/");
    EXPECT_STREQ(split.pattern.p, L"*.flac");

    XFindFile one(d.W("a.flac"));
    // An empty pattern marks the single path mode, where FindNext just reports on the path itself.
    EXPECT_STREQ(one.pattern.p, L"");
    ASSERT_TRUE(one.FindNext());
    EXPECT_FALSE(one.IsDirectory());
    EXPECT_EQ(one.GetSize(), 5u);
    EXPECT_GT(one.GetModificationTime(), 116444736000000000ull);
    EXPECT_TRUE(one.FindNext());  // no "next": the same path again

    XFindFile folder(d.W("/"));
    ASSERT_TRUE(folder.FindNext());
    EXPECT_TRUE(folder.IsDirectory());
    XFindFile gone(d.W("gone"));
    EXPECT_FALSE(gone.FindNext());
}

TEST(FindFile, SocketIsNotAFolder)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    // The socket is the only entry in the folder, so the first FindNext has to return it.
    int s = BoundSocket(d / "s");
    ASSERT_GE(s, 0);

    XFindFile ff(L"*.*", d.W().p);
    ASSERT_TRUE(ff.FindNext());
    EXPECT_FALSE(ff.IsDirectory());
    XFindFile dirs(L"*.*", d.W().p);
    EXPECT_FALSE(dirs.FindNextDirectory());
    EXPECT_FALSE(IsFolder(d.W("s")));
    close(s);
}

// File names are byte strings: a Latin-1 name from an old rip, bytes that
// are no UTF-8 at all, an overlong form. Each is listed as a path of its own
// that leads back to exactly that file, so copies, moves and deletes reach it.
TEST(FileNames, NamesThatAreNotUtf8AreListedAndReached)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    // The first two names look the same when shown but differ in their bytes, so they are two
    // files. The literal with "b" is split because the hex escape would otherwise take the b as
    // another digit.
    const std::string names[] = {"caf\xE9.mp3", "caf\xC3\xA9.mp3", "\xFF\xFE", "a\xE0\x80\xAF" "b",
                                 "\xED\xA0\x80x", "plain"};
    ASSERT_TRUE(CreateFolderPath(d.W("in")));
    // Each file holds its own name, so reading it back shows whether a path led to the right file.
    for (const std::string& n : names)
        ASSERT_TRUE(WriteBytes(d / ("in/" + n), n));

    std::set<std::string> listed;
    XFindFile ff(L"*.*", d.W("in").p);
    while (ff.FindNext()) {
        // Goes from the listed text back to bytes, which must be exactly those the file was
        // created with.
        std::string bytes = PathUtf8(ff.foundPath);
        listed.insert(bytes);
        EXPECT_TRUE(FileExists(ff.foundPath)) << bytes;
        EXPECT_EQ(ReadBytes(bytes), bytes.substr(bytes.rfind('/') + 1));
    }
    std::set<std::string> expected;
    for (const std::string& n : names)
        expected.insert(d / ("in/" + n));
    EXPECT_EQ(listed, expected);

    // The wildcard match sees the name too.
    XFindFile mp3(L"*.mp3", d.W("in").p);
    int count = 0;
    while (mp3.FindNext())
        ++count;
    // Both spellings of the accented name count, including the one that is not UTF-8.
    EXPECT_EQ(count, 2);

    ASSERT_TRUE(CopyFolderTree(d.W("in"), d.W("copy")));
    ASSERT_TRUE(MoveFolderTree(d.W("copy"), d.W("moved")));
    for (const std::string& n : names)
        EXPECT_EQ(ReadBytes(d / ("moved/" + n)), n);
    EXPECT_TRUE(DeleteFolderContents(d.W("moved"), true, nullptr, true));
    EXPECT_FALSE(cztest::Exists(d / "moved"));
    // Deleting the Latin-1 name must leave its UTF-8 twin, which shows that the two are not folded
    // into one text.
    XStr latin1 = PathFromBytes((d / "in/caf\xE9.mp3").c_str());
    EXPECT_TRUE(DeleteFile(latin1));
    EXPECT_FALSE(cztest::Exists(d / "in/caf\xE9.mp3"));
    EXPECT_TRUE(cztest::Exists(d / "in/caf\xC3\xA9.mp3"));
}

// The conversion between path bytes and text gives back every byte string.
TEST(FileNames, ConversionIsLosslessForAnyBytes)
{
    // The fixed seed gives the same byte strings on each run, so a failure can be repeated.
    std::mt19937 rng(12);
    for (int i = 0; i < 2000; ++i) {
        std::string bytes(rng() % 12 + 1, '\0');
        for (char& c : bytes) {
            c = char(rng() % 255 + 1);  // no NUL in a path
            // About a third of the bytes are forced into 0x80 to 0xFF, so broken and cut-off UTF-8
            // sequences turn up often.
            if (rng() % 3 == 0)
                c = char(0x80 | (rng() % 0x80));
        }
        XStr text = PathFromBytes(bytes.c_str());
        EXPECT_EQ(PathUtf8(text), bytes);
    }
    // Valid UTF-8 stays ordinary text.
    EXPECT_STREQ(PathFromBytes("caf\xC3\xA9").p, L"caf\u00e9");
}

// FIFOs and sockets in a tree never block a copy or a move: a FIFO is made
// anew, a socket cannot be copied and is passed over, and the result says so.
TEST(FolderTree, SpecialFilesNeverBlockCopiesOrMoves)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(CreateFolderPath(d.W("src/sub")));
    ASSERT_TRUE(WriteBytes(d / "src/a", "A"));
    ASSERT_TRUE(WriteBytes(d / "src/sub/b", "B"));
    ASSERT_EQ(mkfifo((d / "src/sub/fifo").c_str(), 0640), 0);

    // The FIFO has no writer, so trying to read its contents would wait until the limit ends the
    // child.
    EXPECT_EQ(cztest::InChildWithin(10, [&] { return CopyFileWithAttributes(d.W("src/sub/fifo"), d.W("f2"), true) ? 0 : 1; }), 0);
    struct stat st{};
    ASSERT_EQ(lstat((d / "f2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    EXPECT_EQ(cztest::InChildWithin(10, [&] { return CopyFolderTree(d.W("src"), d.W("copy")) ? 0 : 1; }), 0);
    EXPECT_EQ(ReadBytes(d / "copy/sub/b"), "B");
    ASSERT_EQ(lstat((d / "copy/sub/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // Added after the first copy, which had to succeed; from here on the same tree cannot be
    // copied completely.
    int sock = BoundSocket(d / "src/sub/s");
    ASSERT_GE(sock, 0);
    EXPECT_EQ(cztest::InChildWithin(10, [&] {
                  bool ok = CopyFolderTree(d.W("src"), d.W("copy2"));
                  // errno is checked inside the child, because the parent has its own and sees
                  // just the exit code.
                  return !ok && errno == ENOTSUP ? 0 : 1;
              }),
              0);
    // The copy carries on past the socket: the other files arrive although the result is false.
    EXPECT_EQ(ReadBytes(d / "copy2/a"), "A");
    EXPECT_EQ(ReadBytes(d / "copy2/sub/b"), "B");
    EXPECT_FALSE(cztest::Exists(d / "copy2/sub/s"));
    close(sock);
}
