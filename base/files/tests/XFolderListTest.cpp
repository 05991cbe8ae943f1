/*
 * Checks how a list of folders is cleaned up so that no entry names or lies inside another. Each
 * table row is loaded into an XStrList, normalised in place, and compared on two points: the
 * returned "changed" flag and the entries left, in order. The text cases depend on HOME being
 * /home/me, which the tests set first; the link cases need real folders, which are made in a
 * scratch folder.
 */
#include "base/files/XFolderList.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"

namespace {

std::vector<std::wstring> Items(const XStrList& list) {
    std::vector<std::wstring> out;
    // Copies by stored length rather than up to a NUL, so an entry with a wrong length shows up in
    // the comparison.
    for (int64_t i = 0; i < list.Count(); ++i)
        out.emplace_back(list[i].p, static_cast<size_t>(list[i].Length()));
    return out;
}

}  // namespace

TEST(XFolderList, NormaliseFolderList) {
    setenv("HOME", "/home/me", 1);
    // Containment goes by whole components: "/a" swallows "/a/b" but not "/ab". An entry found
    // redundant is dropped and the survivors keep their order and spelling.
    struct {
        std::vector<const wchar_t*> in;
        bool changed;
        std::vector<std::wstring> out;
    } cases[] = {
        {{L"/a", L"/a/"}, true, {L"/a"}},
        {{L"/a/", L"/a"}, true, {L"/a/"}},
        {{L"/a/b", L"/a"}, true, {L"/a"}},
        {{L"/a/b/c", L"/x", L"/a/b", L"/a"}, true, {L"/x", L"/a"}},
        {{L"/ab", L"/a"}, false, {L"/ab", L"/a"}},
        {{L"/", L"/x"}, true, {L"/"}},
        {{L"~/Music", L"/home/me/Music/Sub"}, true, {L"~/Music"}},
        {{L"/home/me/Music/", L"~/Music"}, true, {L"/home/me/Music/"}},
        {{L"/A", L"/a"}, false, {L"/A", L"/a"}},
        {{}, false, {}},
    };
    for (const auto& c : cases) {
        XStrList list;
        for (const wchar_t* item : c.in)
            list.Add(item);
        // The empty row has no first entry to print, hence the test before indexing.
        EXPECT_EQ(NormaliseFolderList(list), c.changed) << (c.in.empty() ? L"" : c.in[0]);
        EXPECT_EQ(Items(list), c.out);
    }
}

TEST(XFolderList, NormaliseFolderPath) {
    setenv("HOME", "/home/me", 1);
    // Trailing slashes go, except that the root keeps one.
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"~", L"/home/me"}, {L"~/x//", L"/home/me/x"}, {L"/", L"/"}, {L"//", L"/"}, {L"~user/x", L"~user/x"},
    };
    for (const auto& c : cases) {
        const XStr out = NormaliseFolderPath(XStr(c.in));
        EXPECT_EQ(std::wstring(out.p), c.out);
    }
}

// A link to a listed folder, or into one, is that folder: the scan would
// otherwise list the same files twice under two names.  The form the user
// wrote first is kept; a folder that cannot be reached is compared as
// written.
TEST(XFolderList, LinksCountAsTheFolderTheyLeadTo) {
    cztest::ScratchDir d;
    const std::string music = d / "music", music2 = d / "music2";
    ASSERT_EQ(mkdir(music.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((music + "/rock").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(music2.c_str(), 0755), 0);
    ASSERT_EQ(symlink(music.c_str(), (d / "link").c_str()), 0);
    ASSERT_EQ(symlink((music + "/rock").c_str(), (d / "rocklink").c_str()), 0);
    // Widens byte by byte, which is right only while the scratch path is plain ASCII.
    auto w = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
    const struct {
        std::vector<std::string> in;
        bool changed;
        std::vector<std::string> out;
    } cases[] = {
        {{d / "link", music}, true, {d / "link"}},
        {{music, d / "link/"}, true, {music}},
        {{d / "rocklink", music}, true, {music}},
        {{music, d / "link/rock"}, true, {music}},
        {{music, music2}, false, {music, music2}},
        {{music2, d / "link"}, false, {music2, d / "link"}},
        {{d / "gone", d / "gone/sub"}, true, {d / "gone"}},
    };
    for (const auto& c : cases) {
        XStrList list;
        for (const std::string& item : c.in)
            list.Add(w(item).c_str());
        // The message reads two inputs, so a row needs at least two entries.
        EXPECT_EQ(NormaliseFolderList(list), c.changed) << c.in[0] << " " << c.in[1];
        std::vector<std::wstring> want;
        for (const std::string& item : c.out)
            want.push_back(w(item));
        EXPECT_EQ(Items(list), want) << c.in[0] << " " << c.in[1];
    }
}
