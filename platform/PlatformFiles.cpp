#include "platform/PlatformFiles.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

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

} // namespace czplatform
