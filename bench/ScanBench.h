// What the benchmarks that run the library's scan in their own process
// share: the program's scan worker, so that the scan can start this program
// again as its workers, and a fresh profile watching one music folder.
#pragma once

#include "base/files/XPath.h"
#include "library/watch/WatchedFolderList.h"

#include <cstdlib>
#include <filesystem>

namespace bench {

// The profile at `profile` (the application-data root and the settings
// file) as this process's and its workers' own.
inline void SelectScanProfile(const std::filesystem::path& profile)
{
    setenv("_APPDATA_OVERRIDE", profile.c_str(), 1);
    setenv("VORODO_XREGISTRY_LOCATION", (profile / "XRegistry").c_str(), 1);
}

// A new, empty profile at `profile` whose one watched folder is `music`.
inline void UseScanProfile(const std::filesystem::path& profile, const std::filesystem::path& music)
{
    std::filesystem::remove_all(profile);
    SelectScanProfile(profile);
    WatchedFolderList folders(false);
    XStrList list;
    list.Add(PathFromBytes(music.c_str()));
    folders.SetFolders(list);
}

} // namespace bench
