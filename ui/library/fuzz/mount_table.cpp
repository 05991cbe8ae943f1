// The mount table lists mount points as the kernel escapes them, and a
// volume's label (part of its mount point) is whatever the disk says: the
// volumes found must be mount points below the user's media folders or
// /mnt, each once, none hidden, every name the last component of its path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "ui/library/FolderTree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string table(reinterpret_cast<const char*>(data), size);
    std::set<std::string> seen;
    for (const FolderEntry& v : VolumesFromMountTable(table, "u")) {
        const bool below = v.path == "/mnt" || v.path.rfind("/mnt/", 0) == 0 || v.path.rfind("/media/u/", 0) == 0 ||
                           v.path.rfind("/run/media/u/", 0) == 0;
        if (!below || v.name.empty() || v.name[0] == '.' || !seen.insert(v.path).second)
            abort();
        if (v.path.size() < v.name.size() || v.path.compare(v.path.size() - v.name.size(), v.name.size(), v.name) != 0)
            abort();
    }
    return 0;
}
