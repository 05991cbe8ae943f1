// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Owns one uniquely named folder from construction to destruction. Names passed to its methods are
// relative to that folder, and the results are full paths.
class TestDir {
public:
    explicit TestDir(const char* base = nullptr) {
        // An explicit base wins, then a non-empty TMPDIR, then /tmp.
        std::string root = base ? base : (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
        std::string tmpl = root + "/cztest-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        // Links in the base are resolved so that the path can be compared with mount points; if
        // that fails the unresolved name serves.
        char* real = realpath(tmpl.c_str(), nullptr);
        path_ = real ? real : tmpl;
        free(real);
    }
    ~TestDir() {
        // FTW_DEPTH visits contents before their folder, which must be empty to be removed;
        // FTW_PHYS removes links without following them.
        nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    // A copy would delete the same folder twice.
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
        const std::string p = *this / name;
        std::ofstream(p, std::ios::binary) << content;
        // Sets the exact mode, whatever the umask took away.
        chmod(p.c_str(), mode);
        return p;
    }
    std::string Mkdir(const std::string& name, mode_t mode = 0755) const {
        const std::string p = *this / name;
        mkdir(p.c_str(), mode);
        chmod(p.c_str(), mode);
        return p;
    }

private:
    std::string path_;
};

// A file that cannot be opened reads as empty.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A dangling link counts as existing.
inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
