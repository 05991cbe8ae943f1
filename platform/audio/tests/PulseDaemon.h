// A private PulseAudio daemon for tests: its own runtime, state and home
// folders, its own socket and a script of its own (no system or user
// configuration), with one null sink "czsink" whose monitor can be recorded
// with parec.  Runs beside every other daemon of the machine.  As root the
// daemon warns that it is meant for users, and runs all the same.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/TestDir.h"

namespace czaudiotest {

inline bool ProgramExists(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A child with its stderr on a pipe and its environment extended.
class ChildProcess {
public:
    ~ChildProcess() { Stop(SIGTERM); }
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0)
            return false;
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(err[1], 2);
            ::dup2(err[1], 1);
            for (const std::string& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(err[1]);
        mOut = err[0];
        return mPid > 0;
    }
    // Reads output until it holds the text (true) or the child ends or the
    // time-out passes (a last guard).
    bool WaitForOutput(const std::string& text, int timeoutMs = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (mLog.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{mOut, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = ::read(mOut, buf, sizeof buf);
            if (n <= 0)
                return false;
            mLog.append(buf, size_t(n));
        }
        return true;
    }
    // Ends the child with the signal and waits for it; its exit status.
    int Stop(int sig) {
        int status = -1;
        if (mPid > 0) {
            ::kill(mPid, sig);
            ::waitpid(mPid, &status, 0);
            mPid = -1;
        }
        if (mOut >= 0) {
            ::close(mOut);
            mOut = -1;
        }
        return status;
    }
    const std::string& Log() const { return mLog; }

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mLog;
};

class PulseDaemon {
public:
    static bool Available() { return ProgramExists("pulseaudio") && ProgramExists("parec"); }

    bool Start() {
        for (const char* sub : {"run", "state", "home"})
            mDir.Mkdir(sub, 0700);
        mSocket = mDir / "native";
        mDir.Write("own.pa", "load-module module-native-protocol-unix auth-anonymous=1 socket=" + mSocket +
                                 "\nload-module module-null-sink sink_name=czsink rate=44100 channels=2\n"
                                 "set-default-sink czsink\n");
        return mDaemon.Start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                              "--log-target=stderr", "--log-level=info", "--disallow-module-loading=no",
                              "-F", mDir / "own.pa"},
                             Env()) &&
               mDaemon.WaitForOutput("Daemon startup complete.");
    }
    void Kill() { mDaemon.Stop(SIGKILL); }
    std::string Server() const { return "unix:" + mSocket; }
    const std::string& Log() const { return mDaemon.Log(); }
    // The environment of a client of this daemon alone.
    std::vector<std::string> Env() const {
        return {"XDG_RUNTIME_DIR=" + mDir / "run", "PULSE_RUNTIME_PATH=" + mDir / "run",
                "PULSE_STATE_PATH=" + mDir / "state", "HOME=" + mDir / "home", "PULSE_SERVER=" + Server(),
                "DBUS_SESSION_BUS_ADDRESS=disabled:", "DISPLAY="};
    }
    std::string Path(const std::string& name) const { return mDir / name; }

    // Records the null sink's monitor into a WAVE file until StopRecording;
    // true once the daemon has the recording stream.
    bool StartRecording(const std::string& wav) {
        if (!mRecorder.Start({"parec", "-s", Server(), "-d", "czsink.monitor", "--format=s16le", "--rate=44100",
                              "--channels=2", "--latency-msec=50", "--file-format=wav", wav},
                             Env()))
            return false;
        // The daemon logs each new recording stream.
        return mDaemon.WaitForOutput("Created output");
    }
    void StopRecording() { mRecorder.Stop(SIGINT); }
    // Waits until the daemon has logged the text (since it started).
    bool WaitForLog(const std::string& text) { return mDaemon.WaitForOutput(text); }

private:
    TestDir mDir;
    std::string mSocket;
    ChildProcess mDaemon;
    ChildProcess mRecorder;
};

}  // namespace czaudiotest
