/*
 * Creates temporary files and folders that are deleted with the objects owning them, and can
 * redirect the whole process to another temporary location. That location is held in an
 * environment variable: a scope sets it, and file and folder creation read it anew through
 * GetTempFolder on each call. Names combine the process id with a shared atomic counter. Nested
 * scopes must end in reverse order, since each puts back the location it found.
 */
#include "base/files/XTempFile.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/XPath.h"
#include "platform/ProcessEnv.h"

namespace {

constexpr const char* kScopeVariable = "XTempFolderScope_Location";
// How many taken names a creation passes over before it gives up.
constexpr int kMaxNameAttempts = 1000;

std::atomic<uint32_t> g_uniqueCounter{0};

std::string LocationUtf8()
{
    return PathUtf8(GetTempFolder());
}

} // namespace

XStr GetSystemTempFolder()
{
    return PathFromBytes(czplatform::UserTempFolder().c_str());
}

XStr GetTempFolder()
{
    // A scope stores its folder without a trailing slash, so one is added here; an unset or empty
    // variable falls through to the per-user folder.
    const char* scope = getenv(kScopeVariable);
    if (scope && *scope) {
        XStr loc = PathFromBytes(scope);
        AddTrailingSlash(loc);
        return loc;
    }
    return GetSystemTempFolder();
}

XStr MakeProcessUniqueId()
{
    // fetch_add returns the old value, so process 812 gets "812-0", then "812-1". A forked child
    // inherits the counter but has its own process id.
    uint32_t n = g_uniqueCounter.fetch_add(1);
    std::string id = std::to_string(static_cast<unsigned>(getpid())) + "-" + std::to_string(n);
    return XStr::FromUTF8(id.c_str());
}

// ------------------------------------------------------------- XTempFile

XTempFile::XTempFile(const char* prefix, const char* extension)
{
    Create(prefix, extension);
}

XTempFile::~XTempFile()
{
    Delete();
}

bool XTempFile::Create(const char* prefix, const char* extension)
{
    Delete();
    path.Empty();
    XStr location = GetTempFolder();
    // NumChars is 1 or less for an empty text.
    if (location.NumChars <= 1)
        return false;
    XStr pre = XStr::FromAnsi(prefix ? prefix : "");
    XStr ext = XStr::FromAnsi(extension ? extension : ".tmp");
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        XStr name(location.p);
        name.Append(pre.p);
        name.Append(L"XTempFile-");
        name.Append(MakeProcessUniqueId().p);
        name.Append(ext.p);
        // O_EXCL makes the call fail with EEXIST on a taken name instead of opening that file; the
        // next attempt draws a new counter value.
        int fd = open(PathUtf8(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            path = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

void XTempFile::Delete()
{
    if (path.NumChars > 1)
        unlink(PathUtf8(path).c_str());
}

void XTempFile::Assign(const wchar_t* newPath)
{
    // The file owned so far is deleted first; the new path is then owned and unlinked in its turn.
    Delete();
    path = XStr(newPath);
}

// ----------------------------------------------------------- XTempFolder

XTempFolder::XTempFolder(const char* prefix)
{
    Create(prefix);
}

XTempFolder::~XTempFolder()
{
    Delete();
}

bool XTempFolder::Create(const char* prefix)
{
    Delete();
    path.Empty();
    std::string location = LocationUtf8();
    if (location.empty())
        return false;
    // mkdtemp makes the folder under a name nobody else can have taken, with
    // mode 0700, in one step.
    XStr pre = XStr::FromAnsi(prefix ? prefix : "");
    std::string tmpl = location + PathUtf8(pre) + "XTempFile-";
    tmpl += MakeProcessUniqueId().UTF8();
    tmpl += "-XXXXXX";
    // mkdtemp overwrites the six X's in place, so tmpl then holds the real name. They must come
    // last, which is why the slash is added afterwards.
    if (!mkdtemp(tmpl.data()))
        return false;
    path = PathFromBytes((tmpl + "/").c_str());
    return true;
}

void XTempFolder::Delete()
{
    if (path.NumChars > 1) {
        DeleteFolderContents(path.p, true, nullptr, true);
        path.Empty();
    }
}

// ------------------------------------------------------ XTempFolderScope

XTempFolderScope::XTempFolderScope(const wchar_t* name, bool nest) : lockFd(-1)
{
    const char* current = getenv(kScopeVariable);
    if (current) {
        // Without nest, an already set location stays in use and this scope remains inactive, with
        // lockFd at -1.
        if (!nest)
            return;
        previousLocation = PathFromBytes(current);
    }
    std::string location = LocationUtf8();
    if (location.empty())
        return;
    std::string base;
    if (name) {
        XStr n(name);
        base = location + PathUtf8(n) + "-temp";
    } else {
        base = location + "XTempFolder-";
    }
    // With name "job" the candidates end in "job-temp", "job-temp-1", "job-temp-2"; without a
    // name, in "XTempFolder-0", "XTempFolder-1".
    for (int i = 0; i < kMaxNameAttempts; ++i) {
        std::string candidate;
        if (name)
            candidate = i == 0 ? base : base + "-" + std::to_string(i);
        else
            candidate = base + std::to_string(i);
        // Made 0700 when missing; an existing candidate must be our own real
        // folder before anything goes in.
        if (!czplatform::EnsurePrivateFolder(candidate))
            continue;
        std::string lockPath = candidate + "/XTempFolderLock";
        int fd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        // LOCK_NB moves on to the next candidate instead of waiting for a holder. The lock
        // vanishes with its process, so a folder left by a dead one can be taken again.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        folder = PathFromBytes(candidate.c_str());
        lockFd = fd;
        setenv(kScopeVariable, candidate.c_str(), 1);
        return;
    }
}

XTempFolderScope::~XTempFolderScope()
{
    if (lockFd == -1)
        return;
    // The variable is restored before the deletion, so new temporary files do not land in a folder
    // being removed.
    if (previousLocation.NumChars > 1)
        setenv(kScopeVariable, PathUtf8(previousLocation).c_str(), 1);
    else
        unsetenv(kScopeVariable);
    XStr withSlash(folder.p);
    AddTrailingSlash(withSlash);
    DeleteFolderContents(withSlash.p, true, nullptr, true);
    // Closing the descriptor gives up the lock, so it comes after the deletion.
    close(lockFd);
    lockFd = -1;
}
