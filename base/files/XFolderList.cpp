#include "base/files/XFolderList.h"

#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/files/XPath.h"

namespace {

std::wstring W(const XStr& s) { return std::wstring(s.p, static_cast<size_t>(s.Length())); }

// What two listed folders are compared by: the folder the path leads to once
// links are followed, so that a link to a listed folder (or into one) counts
// as that folder; a folder that cannot be reached now is compared as written.
std::wstring FolderKey(const XStr& folder) {
    const XStr normalised = NormaliseFolderPath(folder);
    if (char* real = realpath(PathUtf8(normalised).c_str(), nullptr)) {
        const XStr resolved = PathFromBytes(real);
        free(real);
        return W(resolved);
    }
    return W(normalised);
}

// Whether `inner` lies inside `outer`, judged by whole path components:
// "/music2" is not inside "/music".
bool IsInside(const std::wstring& inner, const std::wstring& outer) {
    if (outer.size() >= inner.size() || inner.compare(0, outer.size(), outer) != 0)
        return false;
    return outer.back() == L'/' || inner[outer.size()] == L'/';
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
    const size_t count = static_cast<size_t>(folders.Count());
    std::vector<std::wstring> keys;
    keys.reserve(count);
    for (size_t i = 0; i < count; ++i)
        keys.push_back(FolderKey(folders[static_cast<int64_t>(i)]));

    // The first of equal folders stays, then every folder inside another
    // listed folder goes (wherever in the list the outer one stands).
    std::unordered_set<std::wstring> seen;
    std::vector<bool> keep(count, false);
    for (size_t i = 0; i < count; ++i)
        keep[i] = seen.insert(keys[i]).second;
    for (size_t i = 0; i < count; ++i) {
        if (!keep[i])
            continue;
        for (size_t j = 0; j < count; ++j)
            if (j != i && keep[j] && IsInside(keys[i], keys[j])) {
                keep[i] = false;
                break;
            }
    }
    bool changed = false;
    XStrList kept;
    for (size_t i = 0; i < count; ++i) {
        if (keep[i])
            kept.Add(folders[static_cast<int64_t>(i)], folders[static_cast<int64_t>(i)].UserData);
        else
            changed = true;
    }
    if (changed)
        folders = kept;
    return changed;
}
