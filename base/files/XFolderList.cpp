#include "base/files/XFolderList.h"

#include <set>
#include <string>
#include <vector>

#include "base/files/XPath.h"

namespace {

std::wstring W(const XStr& s) { return std::wstring(s.p, static_cast<size_t>(s.Length())); }

std::wstring WithoutTrailingSlash(std::wstring s) {
    while (!s.empty() && s.back() == L'/')
        s.pop_back();
    return s;
}

}  // namespace

XStr NormaliseFolderPath(const XStr& folder) {
    XStr path = folder;
    ExpandHomeFolder(path);
    std::wstring s = W(path);
    while (s.size() > 1 && s.back() == L'/')
        s.pop_back();
    path.Assign(s.c_str(), static_cast<int>(s.size()) + 1);
    return path;
}

bool NormaliseFolderList(XStrList& folders) {
    std::set<std::wstring> set;
    bool changed = false;
    std::vector<std::wstring> normalised;
    for (int64_t i = 0; i < folders.Count(); ++i) {
        normalised.push_back(W(NormaliseFolderPath(folders[i])));
        if (!set.insert(normalised.back()).second)
            changed = true;
    }

    // Drop every folder that lies inside another listed folder.
    const std::vector<std::wstring> sorted(set.begin(), set.end());
    for (const std::wstring& e : sorted) {
        std::wstring p = e;
        for (;;) {
            XStr px;
            px.Assign(p.c_str(), static_cast<int>(p.size()) + 1);
            const std::wstring parent = W(GetFolderPath(px));
            if (parent.empty() || parent == p)
                break;
            const std::wstring bare = WithoutTrailingSlash(parent);
            if (set.count(parent) || set.count(bare)) {
                set.erase(e);
                changed = true;
                break;
            }
            p = bare;
        }
    }
    if (!changed)
        return false;

    XStrList kept;
    for (int64_t i = 0; i < folders.Count(); ++i) {
        auto it = set.find(normalised[static_cast<size_t>(i)]);
        if (it == set.end())
            continue;
        kept.Add(folders[i], folders[i].UserData);
        set.erase(it);
    }
    folders = kept;
    return true;
}
