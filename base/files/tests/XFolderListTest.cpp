#include "base/files/XFolderList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::wstring> Items(const XStrList& list) {
    std::vector<std::wstring> out;
    for (int64_t i = 0; i < list.Count(); ++i)
        out.emplace_back(list[i].p, static_cast<size_t>(list[i].Length()));
    return out;
}

}  // namespace

TEST(XFolderList, NormaliseFolderList) {
    setenv("HOME", "/home/me", 1);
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
        EXPECT_EQ(NormaliseFolderList(list), c.changed) << (c.in.empty() ? L"" : c.in[0]);
        EXPECT_EQ(Items(list), c.out);
    }
}

TEST(XFolderList, NormaliseFolderPath) {
    setenv("HOME", "/home/me", 1);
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
