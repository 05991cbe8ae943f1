// Helpers of the de-dup module's tests: an engine of groups made in memory
// over given paths, and a folder nothing can be added to or taken from.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "verify/dedup/tests/DeDupTestSupport.h"

namespace deduptest {

// One group: its paths, the first kept; identical or only alike.
struct GroupSpec {
    std::vector<std::string> files;
    bool identical = true;
};

inline std::shared_ptr<clDeDupCommon> MakeEngine(const std::vector<GroupSpec>& groups)
{
    auto engine = std::make_shared<clDeDupCommon>();
    uint32_t seed = 1;
    for (const GroupSpec& spec : groups) {
        STADupGroup* g = duptest::AddGroup(*engine);
        g->IsIdentical = spec.identical;
        for (size_t i = 0; i < spec.files.size(); ++i) {
            const std::string& f = spec.files[i];
            STADupEntry* e = duptest::AddEntry(*g, XStr(f.c_str(), true).p,
                                               {{L"aRtist", L"Artist"}, {L"title", XStr(f.c_str(), true).p}});
            // Alike groups differ in their prints; identical ones share one.
            e->FingerPrint = duptest::Print(spec.identical ? seed : seed + uint32_t(i) * 1000);
            // A file on disk is recorded as it is now.
            e->Stamp = duptest::StampOf(f);
            struct stat st;
            if (stat(f.c_str(), &st) == 0) {
                e->FileSize = uint64_t(st.st_size);
                e->Unchanged = true;
            }
        }
        ++seed;
    }
    return engine;
}

// A folder made read-only for as long as the object lives.  Permission
// bits stop everyone but root, and the tests may run as root: there the
// folder is made immutable as well, which binds root too.  held() is false
// where neither works (root without the right to set that flag, or a file
// system without it); why() says so for the test's report.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path) : mPath(std::move(path))
    {
        mHeld = chmod(mPath.c_str(), 0555) == 0;
        if (mHeld && geteuid() == 0)
            mHeld = mImmutable = SetImmutable(true);
    }
    ~ReadOnlyFolder()
    {
        if (mImmutable)
            SetImmutable(false);
        chmod(mPath.c_str(), 0755);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool held() const { return mHeld; }
    static const char* why()
    {
        return "running as root, and this system lets no folder be made immutable (no CAP_LINUX_IMMUTABLE, or a "
               "file system without the flag): a read-only folder cannot be made here";
    }

private:
    bool SetImmutable(bool on) const
    {
        const int fd = open(mPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return ok;
    }

    std::string mPath;
    bool mHeld = false;
    bool mImmutable = false;
};

// A row of a table that cannot run here, said in the test's output.
inline void SkipRow(const std::string& row)
{
    std::printf("[ SKIPPED ROW ] %s: %s\n", row.c_str(), ReadOnlyFolder::why());
    ::testing::Test::RecordProperty("skipped_row", row);
}

}  // namespace deduptest
