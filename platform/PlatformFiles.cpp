#include "platform/PlatformFiles.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <time.h>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <unistd.h>

namespace czplatform {

std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string RealPathOf(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r)
        return {};
    std::string s(r);
    free(r);
    return s;
}

namespace {

// Keeps a write to a pipe whose reader has gone from raising SIGPIPE, which
// at its default disposition ends the whole process: the signal is blocked
// in this thread for the write, and one the write raised is taken back
// before the mask is restored. The write then simply fails with EPIPE.
class SigPipeGuard {
public:
    SigPipeGuard() {
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        // A SIGPIPE already waiting belongs to someone else: leave it.
        wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) == 0;
    }
    ~SigPipeGuard() {
        if (!blocked)
            return;
        const int e = errno;
        if (raised && !wasPending) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = e;
    }
    void NoteFailure(int error) { raised = raised || error == EPIPE; }

private:
    sigset_t pipeOnly{};
    sigset_t previous{};
    bool wasPending = false;
    bool blocked = false;
    bool raised = false;
};

}  // namespace

bool WriteAll(int fd, const char* data, size_t n) {
    SigPipeGuard guard;
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            guard.NoteFailure(errno);
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadLinkTarget(const std::string& path, std::string& target) {
    // readlink does not say how long the target is: a result that fills the
    // buffer may have been cut, so try again with twice the room.
    std::string buf(1024, '\0');
    for (;;) {
        const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            target = std::move(buf);
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

} // namespace czplatform
