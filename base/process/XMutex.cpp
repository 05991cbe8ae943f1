#include "base/process/XMutex.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/XPath.h"
#include "base/system/XRandom.h"
#include "base/system/XSystem.h"

pthread_mutex_t* InitRecursiveMutex(pthread_mutex_t* m)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return m;
}

pthread_mutex_t* InitMutexWithAttributes(pthread_mutex_t* m, const pthread_mutexattr_t* attr)
{
    pthread_mutex_init(m, attr);
    return m;
}

int FlockRetrying(int fd, int op)
{
    int r;
    do {
        r = flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

namespace {

// Waits for the lock of an open descriptor; EBADF while none is open.
int LockOpen(int fd, int op)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return FlockRetrying(fd, op);
}

} // namespace

XNamedMutex::XNamedMutex(const wchar_t* path)
{
    OpenPath(path);
}

XNamedMutex::~XNamedMutex()
{
    Close();
}

XStr XNamedMutex::PathForName(const wchar_t* name)
{
    XStr path(L"/tmp/xmutex-");
    path.Append(name);
    return path;
}

XStr XNamedMutex::PerUserPathForName(const wchar_t* name)
{
    XStr path(L"/tmp/xmutex-u");
    path.Append(XStr::FromUInt64(static_cast<uint64_t>(geteuid())).p);
    path.Append(L"-");
    path.Append(name);
    return path;
}

bool XNamedMutex::OpenPath(const wchar_t* path)
{
    Close();
    XStr p(path);
    // No O_TRUNC and no following of links: in the shared /tmp the name may
    // have been planted by someone else, and opening it must neither damage
    // nor lock a file we do not own. Non-blocking, so a FIFO planted there
    // fails the open at once instead of waiting for a reader forever; the
    // flag changes nothing for the regular file that is kept.
    int f = open(PathUtf8(p).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (f < 0)
        return false;
    struct stat st;
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(f);
        errno = EPERM;
        return false;
    }
    fd = f;
    return true;
}

void XNamedMutex::Open(const wchar_t* name)
{
    if (OpenPath(PathForName(name).p))
        return;
    // Taken by another user, a link or something else: use our own name.
    OpenPath(PerUserPathForName(name).p);
}

XStr XNamedMutex::OpenUnique(const wchar_t* prefix)
{
    XStr name(prefix);
    name.Append(RandomHexString().p);
    Open(name.p);
    return name;
}

void XNamedMutex::Remove(const wchar_t* name)
{
    unlink(PathUtf8(PathForName(name)).c_str());
    unlink(PathUtf8(PerUserPathForName(name)).c_str());
}

void XNamedMutex::Close()
{
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

int XNamedMutex::CloseChecked()
{
    if (fd < 0)
        return fd;
    int r = close(fd);
    fd = -1;
    return r;
}

int XNamedMutex::Lock()
{
    return LockOpen(fd, LOCK_EX);
}

int XNamedMutex::LockShared()
{
    return LockOpen(fd, LOCK_SH);
}

bool XNamedMutex::TryLockOnce()
{
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool XNamedMutex::TryLockSharedOnce()
{
    return fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) == 0;
}

bool XNamedMutex::TryLockPolled(int op, uint32_t timeoutMs)
{
    if (fd < 0)
        return false;
    if (flock(fd, op | LOCK_NB) == 0)
        return true;
    if (timeoutMs == 0)
        return false;
    uint32_t start = GetTickCountMs32();
    do {
        SleepMs(10);
        if (flock(fd, op | LOCK_NB) == 0)
            return true;
    } while (static_cast<uint32_t>(GetTickCountMs32() - start) < timeoutMs);
    return false;
}

bool XNamedMutex::TryLock(uint32_t timeoutMs)
{
    return TryLockPolled(LOCK_EX, timeoutMs);
}

bool XNamedMutex::TryLockShared(uint32_t timeoutMs)
{
    return TryLockPolled(LOCK_SH, timeoutMs);
}

int XNamedMutex::Unlock()
{
    return flock(fd, LOCK_UN);
}
