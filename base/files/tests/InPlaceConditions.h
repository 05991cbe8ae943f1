// The conditions under which a writer cannot replace a user's file and
// changes it in place: a second name in another folder, another user's file
// (a replacement would not keep its owner), a volume with room for the grown
// file but not for a copy beside it. Files are made under each, alone in
// their folders, for the checks of a test. Shared by the kill sweeps of the
// tag writers (header only: each test executable includes it).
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

// kAlone: none of them, the file alone in its folder (the writers replace it).
enum Condition : unsigned { kAlone = 0, kLinks = 1, kOtherUser = 2, kFullVolume = 4 };

inline constexpr uid_t kWriter = 61031, kOwner = 61032;

inline const char* ConditionName(Condition c)
{
    return c == kAlone       ? "the file alone"
           : c == kLinks     ? "a second name"
           : c == kOtherUser ? "another user's file"
                             : "a volume short of room";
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

// Makes the folder `root` and in it the file `name` of `bytes`, alone in a
// folder of its own, under the condition: "" with the file's path in
// `path`, else why not ("SKIP: why" when the condition cannot be made here:
// another user needs root). Under kFullVolume `root` is a small volume of
// its own with `room` bytes beyond the file (enough for its growth and a
// journal, not for a copy of it), which only a process with a mount
// namespace of its own can mount (see InMountNamespace).
inline std::string Place(Condition condition, const std::string& root, const std::string& name,
                         const std::string& bytes, size_t room, std::string& path)
{
    if (condition == kOtherUser && geteuid() != 0)
        return "SKIP: needs root";
    if (mkdir(root.c_str(), 0755) != 0)
        return "cannot make the folder";
    if (condition == kFullVolume) {
        const size_t size = (bytes.size() + room + 4095) / 4096 * 4096;
        const std::string options = "size=" + std::to_string(size);
        if (mount("tmpfs", root.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return "SKIP: no tmpfs can be mounted here";
    }
    const std::string folder = root + "/album";
    if (mkdir(folder.c_str(), 0777) != 0 || chmod(folder.c_str(), 0777) != 0 ||
        !fstest::WriteBytes(folder + "/" + name, bytes))
        return "cannot make the file";
    path = folder + "/" + name;
    if (condition == kLinks) {
        if (mkdir((root + "/other").c_str(), 0777) != 0 ||
            link(path.c_str(), (root + "/other/second name").c_str()) != 0)
            return "cannot give the file a second name";
    } else if (condition == kOtherUser) {
        if (chown(path.c_str(), kOwner, kOwner) != 0 || chmod(path.c_str(), 0666) != 0)
            return "cannot give the file to another user";
    }
    return "";
}

// Runs fn in a child with a mount namespace of its own, where Place can
// mount small volumes (they go with the child), and gives what it said:
// "SKIP: why" when there can be none here.
inline std::string InMountNamespace(const std::function<std::string()>& fn)
{
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    const pid_t pid = cztest::ForkAlone();
    if (pid == 0) {
        close(out[0]);
        alarm(900);
        std::string result;
        if ((unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            result = "SKIP: no tmpfs can be mounted here";
        else
            result = fn();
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
        return "the check in a mount namespace of its own ended without a result";
    return got;
}

// Runs fn(scratch) in a folder in memory, in a child with a mount namespace
// of its own when the condition needs small volumes, and gives what it said.
inline std::string InScratchFor(Condition condition, const std::function<std::string(const MemoryScratch&)>& fn)
{
    MemoryScratch scratch;
    if (scratch.path.empty())
        return "no scratch folder";
    return condition == kFullVolume ? InMountNamespace([&] { return fn(scratch); }) : fn(scratch);
}

// Runs check(path) on a file of `bytes` named `name`, alone in its folder,
// under the condition (see Place), and gives what it said; "SKIP: why" when
// the condition cannot be made here.
inline std::string Under(Condition condition, const std::string& name, const std::string& bytes, size_t room,
                         const std::function<std::string(const std::string& path)>& check)
{
    return InScratchFor(condition, [&](const MemoryScratch& scratch) {
        std::string path;
        const std::string trouble = Place(condition, scratch / "volume", name, bytes, room, path);
        return trouble.empty() ? check(path) : trouble;
    });
}

}  // namespace inplace
