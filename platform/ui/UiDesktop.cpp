/*
 * Passes files and addresses to the desktop's other programs. File paths go straight to the
 * czplatform functions, while an address must first pass IsOpenableURL and then reaches xdg-open
 * as a single argument, with no shell to interpret it.
 */
#include "platform/ui/UiDesktop.h"

#include "platform/AsciiText.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include "platform/PlatformDesktop.h"
#include "platform/ProcessEnv.h"

extern char** environ;

namespace czui {

namespace {

// Starts "xdg-open arg" without a shell; like OpenWithDefaultApp of the
// platform, an opener that is still busy after three seconds counts as
// having started the application.
bool RunOpener(const std::string& arg) {
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so anything but 0 means that no child was
    // started.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return false;
    // 300 rounds of 10 ms make about three seconds; an opener that ends sooner is judged by its
    // exit code.
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno != EINTR)
            return false;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // The child still has to be waited for, or it would remain as a zombie after it exits.
    czplatform::ReapInBackground(pid);
    return true;
}

}  // namespace

bool IsOpenableURL(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string scheme = LowerAscii(url.substr(0, colon));
    // A mailto address has no "//", so something after the colon is enough: "mailto:" alone is
    // refused.
    if (scheme == "mailto")
        return colon + 1 < url.size();
    if (scheme != "http" && scheme != "https" && scheme != "file")
        return false;
    if (url.compare(colon, 3, "://") != 0)
        return false;
    // No control characters or blanks: an address is one token.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F)
            return false;
    return true;
}

bool FreedesktopDesktop::Reveal(const std::vector<std::string>& paths) {
    if (paths.empty())
        return false;
    // Only the first path counts. "/home/a/b/" loses its trailing slash and gives "/home/a",
    // "/etc" gives "/", and a bare "notes.txt" gives ".".
    std::string folder = paths.front();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
    return czplatform::OpenWithDefaultApp(folder);
}

bool FreedesktopDesktop::OpenWithDefaultApp(const std::string& path) {
    return czplatform::OpenWithDefaultApp(path);
}

bool FreedesktopDesktop::OpenURL(const std::string& url) {
    return IsOpenableURL(url) && RunOpener(url);
}

czplatform::TrashStatus FreedesktopDesktop::MoveToTrash(const std::string& path, int* err) {
    return czplatform::MoveToTrash(path, err);
}

std::string FreedesktopDesktop::FileTypeDescription(const std::string& path) {
    return czplatform::GetFileTypeDescription(path);
}

}  // namespace czui
