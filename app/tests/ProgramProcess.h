// The real program started as a child on the offscreen platform, with an
// application-data root of the test's own (or shared by two starts of one
// test), its log watched through inotify and its end through a pidfd, so
// that the tests wait on what happens, never on a sleep.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"

extern char** environ;

namespace apptest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Program {
public:
    // root: the application-data root; fresh makes it (and the profile
    // folder in it) anew, a second start of the same root keeps it.
    explicit Program(fs::path root, bool fresh = true) : mRoot(std::move(root)), mProfile(mRoot / "Cadenzio") {
        if (fresh) {
            fs::remove_all(mRoot);
            // Made here (as the program makes it) so that its log can be
            // watched from the start.
            fs::create_directories(mProfile);
            fs::permissions(mProfile, fs::perms::owner_all, fs::perm_options::replace);
        }
        mWatch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(mWatch, mProfile.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
    }
    ~Program() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mPidFd >= 0)
            close(mPidFd);
        if (mWatch >= 0)
            close(mWatch);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts the program with the arguments and the environment's entries
    // ("NAME=value") set, in place of the test's own of those names; with
    // blockedSignals its quit signals start out blocked (the signal mask is
    // inherited across exec).
    bool Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& extraEnv = {},
               bool blockedSignals = false) {
        std::vector<std::string> set{"_APPDATA_OVERRIDE=" + mRoot.string(), "QT_QPA_PLATFORM=offscreen"};
        set.insert(set.end(), extraEnv.begin(), extraEnv.end());
        // The first entry of a name is the one the program reads.
        const auto setHere = [&](const char* entry) {
            for (const std::string& e : set) {
                const size_t name = e.find('=');
                if (name != std::string::npos && strncmp(entry, e.c_str(), name + 1) == 0)
                    return true;
            }
            return false;
        };
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!setHere(*e))
                env.emplace_back(*e);
        env.insert(env.end(), set.begin(), set.end());
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> arguments{CZ_PROGRAM};
        arguments.insert(arguments.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t mask;
        sigemptyset(&mask);
        if (blockedSignals) {
            sigaddset(&mask, SIGTERM);
            sigaddset(&mask, SIGINT);
            sigaddset(&mask, SIGHUP);
        }
        posix_spawnattr_setsigmask(&attr, &mask);
        // Dispositions as a desktop's launcher leaves them.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGHUP);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int rc = posix_spawn(&mPid, CZ_PROGRAM, nullptr, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            mPid = 0;
            return false;
        }
        mPidFd = int(syscall(SYS_pidfd_open, mPid, 0));
        return mPidFd >= 0;
    }

    // Waits until the log holds the text (count times); false when the
    // program ended first or after the time-out (a last guard).
    bool WaitForLog(const std::string& text, std::chrono::seconds timeout, size_t count = 1) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (cztest::Count(Log(), text) >= count)
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd fds[2] = {{mWatch, POLLIN, 0}, {mPidFd, POLLIN, 0}};
            if (poll(fds, 2, int(left.count())) < 0)
                return false;
            if (fds[1].revents)
                return cztest::Count(Log(), text) >= count;
            char events[4096];
            while (read(mWatch, events, sizeof events) > 0) {
            }
        }
    }

    // The exit status once the program has ended; -1 when it is still
    // running after the time-out (a last guard) or was ended by a signal.
    int WaitForExit(std::chrono::milliseconds timeout) {
        pollfd fd{mPidFd, POLLIN, 0};
        if (poll(&fd, 1, int(timeout.count())) != 1)
            return -1;
        int status = 0;
        if (waitpid(mPid, &status, 0) != mPid)
            return -1;
        mPid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Still running (not yet reaped).
    bool Running() const {
        pollfd fd{mPidFd, POLLIN, 0};
        return mPid > 0 && poll(&fd, 1, 0) == 0;
    }

    pid_t Pid() const { return mPid; }
    const fs::path& Profile() const { return mProfile; }
    std::string Log() const { return ReadFile(mProfile / "AppLog.txt"); }
    std::string Defaults() const { return ReadFile(mProfile / "UserDefaults.ini"); }

private:
    fs::path mRoot, mProfile;
    int mWatch = -1;
    pid_t mPid = 0;
    int mPidFd = -1;
};

// A private runtime folder under /tmp (where the socket's path stays short
// wherever the build folder lies), removed with what is in it.
class RuntimeFolder {
public:
    RuntimeFolder() {
        char name[] = "/tmp/cz-runtime.XXXXXX";
        if (mkdtemp(name))
            mPath = name;
    }
    ~RuntimeFolder() {
        std::error_code ec;
        if (!mPath.empty())
            fs::remove_all(mPath, ec);
    }
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

}  // namespace apptest
