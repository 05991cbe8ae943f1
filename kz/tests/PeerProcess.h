// Test helper: runs a peer program (Python script, proxy, client) as a child
// process, reads its output lines, and ends it when the test is done.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

class PeerProcess
{
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { Stop(); }

    // Starts argv[0] (searched in PATH) with its stdin and stdout on pipes;
    // stderr goes to the test's stderr.
    bool Start(const std::vector<std::string>& argv)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        return pid_ > 0;
    }

    // One line of the child's output (without the line end); empty on
    // time-out or end of output.
    std::string ReadLine(int timeoutMs = 10000)
    {
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return std::string();
            char buf[512];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) {
                // End of output: the last line may lack its line end.
                std::string rest;
                rest.swap(buffer_);
                return rest;
            }
            buffer_.append(buf, size_t(n));
        }
    }

    // The port announced by a "READY <port>" line; 0 when none came.
    int WaitReady()
    {
        for (int i = 0; i < 50; ++i) {
            const std::string line = ReadLine();
            if (line.empty())
                return 0;
            if (line.rfind("READY ", 0) == 0)
                return std::atoi(line.c_str() + 6);
        }
        return 0;
    }

    // Waits for the child to end on its own; its exit status, or -1.
    int Wait()
    {
        if (pid_ <= 0)
            return -1;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        closeFds();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    void Stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        closeFds();
    }

    pid_t Pid() const { return pid_; }

    // Waits until every port of 127.0.0.1 accepts connections; false when
    // the child ended first (a port was taken) or after about 10 s.
    bool WaitAccepting(const std::vector<int>& ports)
    {
        for (int i = 0; i < 500; ++i) {
            siginfo_t info{};
            if (pid_ <= 0 || ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid != 0)
                return false; // ended; Stop reaps it
            bool all = true;
            for (int port : ports)
                all = all && Accepts(port);
            if (all)
                return true;
            ::usleep(20000);
        }
        return false;
    }

private:
    static bool Accepts(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    void closeFds()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        if (stdout_ >= 0)
            ::close(stdout_);
        stdin_ = stdout_ = -1;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

// A TCP port that was free on 127.0.0.1 a moment ago.
inline int FreeLocalPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A fresh folder under TMPDIR (or /tmp), removed with its files at the end.
class TempDir
{
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cztest-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (::mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            const std::string cmd = "rm -rf '" + path_ + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        }
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};
