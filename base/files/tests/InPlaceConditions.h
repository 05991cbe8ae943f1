// The conditions under which a writer cannot replace a user's file and
// changes it in place: a second name in another folder, another user's file
// (a replacement would not keep its owner), a volume with room for the grown
// file but not for a copy beside it. Each runs a check on a file made for it, alone in its
// folder. Shared by the kill sweeps of the tag writers (header only: each
// test executable includes it).
#pragma once

#include "base/tests/FsTestDir.h"
#include "base/tests/ForkAlone.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace inplace {

enum Condition : unsigned { kLinks = 1, kOtherUser = 2, kFullVolume = 4 };

inline constexpr uid_t kWriter = 61031, kOwner = 61032;

inline const char* ConditionName(Condition c)
{
    return c == kLinks ? "a second name" : c == kOtherUser ? "another user's file" : "a volume short of room";
}

// In the child that writes: becomes a user that is not the file's owner
// under kOtherUser (nothing to do for the others). False when it cannot.
inline bool BecomeWriter(Condition c)
{
    return c != kOtherUser ||
           (setgroups(0, nullptr) == 0 && setresgid(kWriter, kWriter, kWriter) == 0 &&
            setresuid(kWriter, kWriter, kWriter) == 0);
}

// A folder in memory when there is one: the writers' flushes cost nothing
// there, and a kill loses nothing that a flush would keep. Open to every
// user (the writer may be another one).
struct MemoryScratch {
    std::string path;
    MemoryScratch()
    {
        std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/cz-sweep-XXXXXX";
        if (mkdtemp(tmpl.data()))
            path = tmpl;
        chmod(path.c_str(), 0755);
    }
    ~MemoryScratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    MemoryScratch(const MemoryScratch&) = delete;
    MemoryScratch& operator=(const MemoryScratch&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Runs check(path) on a file of `bytes` named `name`, alone in its folder,
// under the condition, and gives what it said; "SKIP: why" when the
// condition cannot be made here (another user needs root; a volume of its
// own a mount namespace). The small volume has `room` bytes beyond the
// file: enough for its growth and a journal, not for a copy of it.
inline std::string Under(Condition condition, const std::string& name, const std::string& bytes, size_t room,
                         const std::function<std::string(const std::string& path)>& check)
{
    MemoryScratch scratch;
    if (scratch.path.empty())
        return "no scratch folder";
    if (condition == kOtherUser && geteuid() != 0)
        return "SKIP: needs root";
    if (condition != kFullVolume) {
        const std::string folder = scratch / "album", path = folder + "/" + name;
        if (mkdir(folder.c_str(), 0777) != 0 || chmod(folder.c_str(), 0777) != 0 || !fstest::WriteBytes(path, bytes))
            return "cannot make the file";
        if (condition == kLinks) {
            if (mkdir((scratch / "other").c_str(), 0777) != 0 ||
                link(path.c_str(), (scratch / "other/second name").c_str()) != 0)
                return "cannot give the file a second name";
        } else if (chown(path.c_str(), kOwner, kOwner) != 0 || chmod(path.c_str(), 0666) != 0) {
            return "cannot give the file to another user";
        }
        return check(path);
    }
    // A small volume of its own, in a child with a mount namespace of its own.
    const std::string mnt = scratch / "mnt";
    if (mkdir(mnt.c_str(), 0755) != 0)
        return "cannot make the mount point";
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    const pid_t pid = cztest::ForkAlone();
    if (pid == 0) {
        close(out[0]);
        alarm(900);
        std::string result;
        const size_t size = (bytes.size() + room + 4095) / 4096 * 4096;
        const std::string options = "size=" + std::to_string(size);
        if ((unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            result = "SKIP: no tmpfs can be mounted here";
        } else {
            const std::string path = mnt + "/album/" + name;
            if (mkdir((mnt + "/album").c_str(), 0777) != 0 || !fstest::WriteBytes(path, bytes))
                result = "cannot make the file on the small volume";
            else
                result = check(path);
        }
        size_t at = 0;
        while (at < result.size()) {
            const ssize_t n = write(out[1], result.data() + at, result.size() - at);
            if (n <= 0)
                break;
            at += size_t(n);
        }
        _exit(0);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return "fork failed";
    }
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the check on the small volume ended without a result";
    return got;
}

}  // namespace inplace
