/*
 * Checks how file names and paths are cleaned, shortened and fitted to a file system, and how
 * files are trashed and described. Most name tests pass a wide string through the small helpers
 * below and compare the edited result with an exact expected string. Lengths are counted in UTF-8
 * bytes, so some results are also tried as real files. The trash and description tests point the
 * XDG variables into their own temporary folder before the call under test.
 */
#include "base/files/XFileServices.h"

#include "platform/tests/TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::wstring W(const XStr& s) { return std::wstring(s.p, static_cast<size_t>(s.Length())); }

// MakeSafePath edits its argument in place, so each call works on a fresh copy and the test's
// input stays usable for the failure message.
XStr Safe(const std::wstring& in, bool limit = false, const wchar_t* pairs = nullptr, bool keepSlashes = false,
          bool pathFlag = false) {
    XStr s(in.c_str());
    MakeSafePath(s, limit, pairs, keepSlashes, pathFlag);
    return s;
}

std::wstring Repeat(const std::wstring& unit, int n) {
    std::wstring s;
    for (int i = 0; i < n; ++i)
        s += unit;
    return s;
}

// O_EXCL makes a name that already exists count as a failure, and the unlink afterwards lets the
// same name be tried again in that folder.
bool CanCreate(const std::string& folder, const XStr& name) {
    const std::string path = folder + "/" + name.UTF8();
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    if (fd < 0)
        return false;
    close(fd);
    unlink(path.c_str());
    return true;
}

}  // namespace

TEST(XFileServices, MakeSafeNameCharacters) {
    struct {
        const wchar_t* in;
        // Read two characters at a time, the first replaced by the second; a second character of *
        // deletes the first. So ":*?_" turns "a:b?c" into "ab_c".
        const wchar_t* pairs;
        bool keepSlashes;
        const wchar_t* out;
    } cases[] = {
        {L"a/b:c", nullptr, false, L"a-b:c"},
        {L"..hidden", nullptr, false, L"hidden"},
        {L". ", nullptr, false, L"_"},
        {L"a\x01" L"b\x1f" L"c\x7f" L"d\x85", nullptr, false, L"a_b_c_d_"},
        {L"\ttab", nullptr, false, L"_tab"},
        {L"a:b?c", L":*?_", false, L"ab_c"},
        {L"a.b.mp3", L"._", false, L"a_b.mp3"},  // the extension dot stays
        {L"a*b.c.d", L".-**", false, L"ab-c.d"},  // deleting re-finds the extension dot
        {L"a/b/c/", nullptr, true, L"a/b/c"},
        {L"x/../y", nullptr, true, L"x/_/y"},
        {L"\x01", nullptr, false, L"_"},
        {L"", nullptr, false, L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(W(Safe(c.in, false, c.pairs, c.keepSlashes)), c.out) << W(XStr(c.in));
}

TEST(XFileServices, MakeSafeNameLengthCountsUtf8Bytes) {
    // 300 x + ".mp3": the title keeps 245 characters, the extension stays.
    EXPECT_EQ(W(Safe(Repeat(L"x", 300) + L".mp3")), Repeat(L"x", 245) + L".mp3");
    // A plain name of 249 bytes stays whole, but a longer one is cut to 248. With an extension the
    // total may reach 249, as 245 + 4 above.
    EXPECT_EQ(W(Safe(Repeat(L"x", 300))), Repeat(L"x", 248));
    EXPECT_EQ(W(Safe(Repeat(L"x", 249))), Repeat(L"x", 249));
    // 300 "é" are 600 bytes: cut to 248 bytes, and the name can be created.
    const XStr e = Safe(Repeat(L"\u00e9", 300));
    EXPECT_EQ(W(e), Repeat(L"\u00e9", 124));
    const XStr e3 = Safe(Repeat(L"\u00e9", 300) + L".flac");
    // 122 two-byte characters and the 5 bytes of ".flac" make 249.
    EXPECT_EQ(W(e3), Repeat(L"\u00e9", 122) + L".flac");
    // A three-byte character is never split.
    EXPECT_EQ(W(Safe(Repeat(L"\u20ac", 100))), Repeat(L"\u20ac", 82));
    // An "extension" that alone is over the limit is cut like a plain name.
    EXPECT_EQ(W(Safe(L"a." + Repeat(L"y", 300))), L"a." + Repeat(L"y", 246));

    TestDir dir;
    EXPECT_TRUE(CanCreate(dir.path(), e));
    EXPECT_TRUE(CanCreate(dir.path(), e3));
    TestDir shm("/dev/shm");
    EXPECT_TRUE(CanCreate(shm.path(), e));
}

TEST(XFileServices, MakeSafePathWithPathFlag) {
    TestDir dir;
    // The real folder must come through unchanged in the last case, so only the two long parts
    // after it may be cut.
    const std::wstring base = W(XStr::FromUTF8(dir.path().c_str()));
    struct {
        std::wstring in;
        std::wstring out;
    } cases[] = {
        {L"/music/\x01x/..y", L"/music/_x/y"},
        {L"/a//b///c/", L"/a/b/c"},
        {L"/a:b/c", L"/a:b/c"},
        {base + L"/" + Repeat(L"f", 300) + L"/" + Repeat(L"t", 300) + L".flac",
         base + L"/" + Repeat(L"f", 249) + L"/" + Repeat(L"t", 244) + L".flac"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(W(Safe(c.in, false, nullptr, true, true)), c.out);
    // Without keepSlashes the separators of a path become "-".
    EXPECT_EQ(W(Safe(L"/a/b", false, nullptr, false, true)), L"/a-b");
}

TEST(XFileServices, MakeSafePathWholeLengthLimit) {
    // Ten folders of 120 characters and a 100-character title: 1315 bytes.
    std::wstring in;
    // Each folder repeats its own letter, a to j, so the result shows which folders were cut.
    for (int i = 0; i < 10; ++i)
        in += L"/" + Repeat(std::wstring(1, static_cast<wchar_t>(L'a' + i)), 120);
    in += L"/" + Repeat(L"t", 100) + L".mp3";
    // Cutting the title by 40 leaves 1275 bytes, 252 too many. Folders j and i go entirely with
    // their slashes (242), and h gives up the last 10, which leaves 110 of its letters.
    const std::wstring out = W(Safe(in, true, nullptr, true, true));
    // The file title went down to 60 first, then the folders above it lost
    // characters from the end until the text fit: 1023 characters.
    EXPECT_EQ(out, in.substr(0, 7 * 121) + L"/" + Repeat(L"h", 110) + L"/" + Repeat(L"t", 60) + L".mp3");
    // Without the limit nothing is cut.
    EXPECT_EQ(W(Safe(in, false, nullptr, true, true)), in);
}

TEST(XFileServices, FitNameToFileSystem) {
    TestDir dir;
    const XStr folder = XStr::FromUTF8(dir.path().c_str());
    XStr title(Repeat(L"x", 300).c_str());
    ASSERT_TRUE(FitNameToFileSystem(title, L".mp3", folder.p));
    EXPECT_EQ(title.Length(), 250);  // 250 + "_" + ".mp3" = 255 bytes

    XStr accents(Repeat(L"\u00e9", 300).c_str());
    // A null extension takes no room. One more "é" would need 256 bytes before the "_" is even
    // added.
    ASSERT_TRUE(FitNameToFileSystem(accents, nullptr, folder.p));
    EXPECT_EQ(accents.Length(), 127);  // 254 bytes + "_"

    XStr shortTitle(L"short");
    ASSERT_TRUE(FitNameToFileSystem(shortTitle, L".mp3", folder.p));
    EXPECT_EQ(W(shortTitle), L"short");

    XStr hopeless(L"x");
    // The extension alone is over the limit, so no shortening of the title can help and the call
    // fails.
    EXPECT_FALSE(FitNameToFileSystem(hopeless, Repeat(L"e", 300).c_str(), folder.p));

    XStr name((Repeat(L"n", 300) + L".flac").c_str());
    // With true, the ending from the dot is kept and only the part before it is cut. The byte for
    // "_" is still held back: 249 + 1 + 5 = 255.
    ASSERT_TRUE(ShortenNameToFit(name, true, folder.p));
    EXPECT_EQ(W(name), Repeat(L"n", 249) + L".flac");
    EXPECT_TRUE(CanCreate(dir.path(), name));

    XStr plain(L"a.b");
    ASSERT_TRUE(ShortenNameToFit(plain, false, folder.p));
    EXPECT_EQ(W(plain), L"a.b");
}

TEST(XFileServices, MoveFilesToTrashReportsEveryItem) {
    TestDir dir;
    // The trash lives under the data home, so this keeps the test's files out of the user's own
    // trash.
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const std::string a = dir.Write("a.mp3", "a");
    const std::string b = dir.Write("b.mp3", "b");
    XStrList paths;
    paths.Add(XStr::FromUTF8(a.c_str()));
    // The missing file sits in the middle to show that a failure doesn't stop the items after it.
    // Results keep the order of the paths, and one failure makes the whole call return false.
    paths.Add(XStr::FromUTF8((dir / "missing.mp3").c_str()));
    paths.Add(XStr::FromUTF8(b.c_str()));
    std::vector<ETrashResult> results;
    EXPECT_FALSE(MoveFilesToTrash(paths, &results));
    EXPECT_EQ(results, (std::vector<ETrashResult>{ETrashResult::Trashed, ETrashResult::Failed,
                                                 ETrashResult::Trashed}));
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(b));
    EXPECT_EQ(ReadAll(dir / "data/Trash/files/b.mp3"), "b");

    XStrList none;
    // An empty list succeeds, and the results left from the call above are cleared.
    EXPECT_TRUE(MoveFilesToTrash(none, &results));
    EXPECT_TRUE(results.empty());
}

TEST(XFileServices, TypeDescriptionAndVolumes) {
    TestDir dir;
    dir.Mkdir("empty");
    // Both variables lead to an empty folder, so type descriptions installed on the machine can't
    // change the expected text.
    setenv("XDG_DATA_HOME", (dir / "empty").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir / "empty").c_str(), 1);
    const XStr song = XStr::FromUTF8(dir.Write("song \u00e9.MP3", "x").c_str());
    EXPECT_EQ(W(GetFileTypeDescription(song.p)), L"MP3 audio");
    // The extension is a known one, but a file that doesn't exist still gets an empty description.
    EXPECT_EQ(W(GetFileTypeDescription(XStr::FromUTF8((dir / "gone.mp3").c_str()).p)), L"");
    EXPECT_EQ(W(GetFileTypeDescription(nullptr)), L"");
    EXPECT_FALSE(IsNetworkPath(song.p));
    EXPECT_FALSE(IsOnExternalVolume(song.p));
    EXPECT_FALSE(IsOnNetworkVolume(nullptr));
}
