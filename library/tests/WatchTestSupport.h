// Makes one folder the library's only watched folder, as the user's list of
// music folders holds it (the scan and every module's test start from it).
#pragma once

#include <string>

#include "base/files/XPath.h"
#include "library/watch/WatchedFolderList.h"

namespace cztest {

inline void WatchOnly(const std::string& folder)
{
    WatchedFolderList list(false);
    XStrList folders;
    folders.Add(PathFromBytes(folder.c_str()));
    list.SetFolders(folders);
}

} // namespace cztest
