// The real program, started as a child on the offscreen platform, ends
// through its quit path when told to by SIGTERM, SIGINT or SIGHUP: exit
// status 0, the windows closed (their sizes saved) and the log's last line
// written.  It also does so when whoever started it left those signals
// blocked, as a parent that takes its own signals through signalfd does.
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

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program with an application-data root of its own.
class Program {
public:
    explicit Program(const std::string& name)
        : mRoot(fs::path(CZ_BINARY_DIR) / ("quit-signals-" + name)), mProfile(mRoot / "Cadenzio") {
        fs::remove_all(mRoot);
        // Made here (as the program makes it) so that its log can be watched
        // from the start.
        fs::create_directories(mProfile);
        fs::permissions(mProfile, fs::perms::owner_all, fs::perm_options::replace);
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

    // Starts the program; with blockedSignals its quit signals start out
    // blocked (the signal mask is inherited across exec).
    bool Start(bool blockedSignals) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "_APPDATA_OVERRIDE=", 18) != 0 && strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
                env.emplace_back(*e);
        env.push_back("_APPDATA_OVERRIDE=" + mRoot.string());
        env.push_back("QT_QPA_PLATFORM=offscreen");
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char* const argv[] = {const_cast<char*>(CZ_PROGRAM), nullptr};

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
        const int rc = posix_spawn(&mPid, CZ_PROGRAM, nullptr, &attr, argv, envp.data());
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            mPid = 0;
            return false;
        }
        mPidFd = int(syscall(SYS_pidfd_open, mPid, 0));
        return mPidFd >= 0;
    }

    // Waits until the log holds the text; false when the program ended
    // first or after the time-out (a last guard).
    bool WaitForLog(const std::string& text, std::chrono::seconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (Log().find(text) != std::string::npos)
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd fds[2] = {{mWatch, POLLIN, 0}, {mPidFd, POLLIN, 0}};
            if (poll(fds, 2, int(left.count())) < 0)
                return false;
            if (fds[1].revents)
                return Log().find(text) != std::string::npos;
            char events[4096];
            while (read(mWatch, events, sizeof events) > 0) {
            }
        }
    }

    // The exit status once the program has ended; -1 when it is still
    // running after the time-out (a last guard) or was ended by a signal.
    int WaitForExit(std::chrono::seconds timeout) {
        pollfd fd{mPidFd, POLLIN, 0};
        if (poll(&fd, 1, int(std::chrono::milliseconds(timeout).count())) != 1)
            return -1;
        int status = 0;
        if (waitpid(mPid, &status, 0) != mPid)
            return -1;
        mPid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t Pid() const { return mPid; }
    std::string Log() const { return ReadFile(mProfile / "AppLog.txt"); }
    std::string Defaults() const { return ReadFile(mProfile / "UserDefaults.ini"); }

private:
    fs::path mRoot, mProfile;
    int mWatch = -1;
    pid_t mPid = 0;
    int mPidFd = -1;
};

}  // namespace

TEST(QuitSignals, EachEndsTheProgramThroughItsQuitPath) {
    const struct {
        int signal;
        const char* name;
    } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& s : signals) {
        for (const bool blocked : {false, true}) {
            const std::string what = std::string(s.name) + (blocked ? "-blocked-by-the-parent" : "");
            SCOPED_TRACE(what);
            Program program(what);
            ASSERT_TRUE(program.Start(blocked));
            ASSERT_TRUE(program.WaitForLog("Main window shown", std::chrono::seconds(60))) << program.Log();
            ASSERT_EQ(kill(program.Pid(), s.signal), 0);
            EXPECT_EQ(program.WaitForExit(std::chrono::seconds(30)), 0);
            const std::string log = program.Log();
            EXPECT_NE(log.find("Cadenzio ends"), std::string::npos) << log;
            // The launcher window closed the normal way: its size was saved.
            EXPECT_NE(program.Defaults().find("autosave-size-LauncherPanel="), std::string::npos) << program.Defaults();
        }
    }
}
