/*
 * Reads facts about the running process from /proc, the environment and the account database, and
 * adds a private folder, child reaping and a process-wide quit callback. UserTempFolder works
 * through its candidates in order, and EnsurePrivateFolder accepts or refuses each one.
 * ReapInBackground runs ReapChild on a thread of its own. The quit handler is shared state behind
 * one mutex: SetQuitHandler stores it, RequestApplicationQuit copies it and runs the copy.
 */
#include "platform/ProcessEnv.h"

#include "platform/PlatformFiles.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace czplatform {

std::string ExecutablePath()
{
    std::string path;
    if (!ReadLinkTarget("/proc/self/exe", path))
        return std::string();
    return path;
}

std::string HomeFolder()
{
    const char* home = getenv("HOME");
    if (home && *home)
        return home;
    // Not set (a service, a stripped environment): the account's entry.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A return of 0 with found still null means there is no such account, so both are tested. The
    // strings of pw lie in buf; the return copies pw_dir before buf goes.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::string();
}

std::vector<std::string> ProcessArguments()
{
    std::vector<std::string> args;
    const std::string data = ReadSmallFile("/proc/self/cmdline");
    size_t start = 0;
    // Each argument ends with a zero byte, so "a", "", "b" arrives as a\0\0b\0 and the empty one
    // is kept. Data without a final zero byte is taken up to its end.
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos)
            end = data.size();
        args.emplace_back(data, start, end - start);
        start = end + 1;
    }
    return args;
}

void ReapChild(pid_t pid)
{
    if (pid <= 0)
        return; // 0 or less would wait for some other child
    // Only an interrupting signal repeats the wait; any other error, such as no such child, ends
    // it.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

namespace {

void* ReapChildThread(void* arg)
{
    // The pid travels in the pointer's own value, so there is no allocation to keep alive or free.
    ReapChild(static_cast<pid_t>(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}

} // namespace

void ReapInBackground(pid_t pid)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins this thread; detached, it gives back its resources when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t t;
    pthread_create(&t, &attr, ReapChildThread, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
    pthread_attr_destroy(&attr);
}

bool EnsurePrivateFolder(const std::string& path)
{
    if (path.empty())
        return false;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // Check what is really there: a folder planted by someone else, or a
    // symbolic link to one, must never receive our FIFOs and files.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // The checks and the fchmod go through the open descriptor, so they concern the same folder
    // even if the path is renamed meanwhile.
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    // Mode 0750, for example, has 050 set for the group and becomes 0700.
    if (ok && (st.st_mode & 077) != 0)
        ok = fchmod(fd, st.st_mode & 0700) == 0;
    close(fd);
    return ok;
}

static std::string WithSlash(std::string s)
{
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

std::string UserTempFolder()
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') {
        std::string candidate = WithSlash(runtime) + "cadenzio";
        if (EnsurePrivateFolder(candidate))
            return candidate + "/";
    }
    const char* tmp = getenv("TMPDIR");
    // A relative TMPDIR is ignored. With "/var/tmp" and user id 1000 the candidate is
    // "/var/tmp/cadenzio-1000".
    std::string base = (tmp && *tmp == '/') ? WithSlash(tmp) : std::string("/tmp/");
    std::string candidate = base + "cadenzio-" + std::to_string(geteuid());
    if (EnsurePrivateFolder(candidate))
        return candidate + "/";
    // A refused folder under TMPDIR still leaves /tmp to try; if the base was /tmp already, the
    // candidate would be the same one.
    if (base != "/tmp/") {
        candidate = "/tmp/cadenzio-" + std::to_string(geteuid());
        if (EnsurePrivateFolder(candidate))
            return candidate + "/";
    }
    return std::string();
}

namespace {
std::mutex& QuitMutex()
{
    static std::mutex m;
    return m;
}
std::function<void()>& QuitHandler()
{
    static std::function<void()> h;
    return h;
}
} // namespace

void SetQuitHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(QuitMutex());
    QuitHandler() = std::move(handler);
}

void RequestApplicationQuit()
{
    std::function<void()> h;
    {
        std::lock_guard<std::mutex> lock(QuitMutex());
        // The copy is called after the lock is released, so a handler may itself call
        // SetQuitHandler without a deadlock.
        h = QuitHandler();
    }
    if (h)
        h();
}

} // namespace czplatform
