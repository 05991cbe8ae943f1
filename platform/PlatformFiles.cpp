#include "platform/PlatformFiles.h"

#include <cerrno>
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

bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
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
