#pragma once
// In-process mutex initialisers and the named inter-process lock.
//
// XNamedMutex is an advisory flock() on a small file "/tmp/xmutex-<name>".
// The system drops the lock when the holder closes the file or dies, so a
// crashed holder never leaves anything to clean up.

#include <pthread.h>
#include <cstdint>

#include "base/text/XStr.h"

pthread_mutex_t* InitRecursiveMutex(pthread_mutex_t* m);
pthread_mutex_t* InitMutexWithAttributes(pthread_mutex_t* m, const pthread_mutexattr_t* attr);

// flock(fd, op), tried again while a signal interrupts it; flock's result.
int FlockRetrying(int fd, int op);

class XNamedMutex {
public:
    XNamedMutex() = default;
    explicit XNamedMutex(const wchar_t* path);
    ~XNamedMutex();
    XNamedMutex(const XNamedMutex&) = delete;
    XNamedMutex& operator=(const XNamedMutex&) = delete;

    // Opens the lock file of a name. When the shared name is held by a file
    // that is not ours (another user's, a link, not a regular file), a
    // per-user name is used instead.
    void Open(const wchar_t* name);
    bool OpenPath(const wchar_t* path);
    // prefix + 32 random hex digits; opened, not locked. Returns the name.
    XStr OpenUnique(const wchar_t* prefix);

    static XStr PathForName(const wchar_t* name);
    static XStr PerUserPathForName(const wchar_t* name);
    static void Remove(const wchar_t* name);

    bool IsOpen() const { return fd != -1; }
    void Close();
    int CloseChecked();

    int Lock();
    int LockShared();
    bool TryLockOnce();
    bool TryLockSharedOnce();
    bool TryLock(uint32_t timeoutMs);
    bool TryLockShared(uint32_t timeoutMs);
    int Unlock();

    int Descriptor() const { return fd; }

private:
    bool TryLockPolled(int op, uint32_t timeoutMs);
    int fd = -1;
};
