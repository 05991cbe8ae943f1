/*
 * Keeps a fixed-size block in a temporary file that processes find by name, and moves it whole
 * with pread and pwrite at offset 0. Open makes the file the requested size, and Write and Read
 * then transfer exactly that many bytes. Both take the flock for themselves unless Lock has been
 * called before, so a caller can hold it across a read, a change and a write.
 */
#include "base/process/NShareData.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process/XMutex.h"
#include "base/files/XPath.h"
#include "base/files/XTempFile.h"

NShareData::NShareData() = default;

NShareData::NShareData(const wchar_t* name, int32_t size, bool* opened, bool* existed) {
    const bool ok = Open(name, size, existed);
    if (opened)
        *opened = ok;
}

NShareData::~NShareData() {
    Close();
}

bool NShareData::Open(const wchar_t* name, int32_t size, bool* existed) {
    Close();
    mSize = size;
    mLocked = false;
    if (size < 0)
        return false;
    XStr fileName;
    fileName.Format(L"NShareData_%s", name ? name : L"");
    const XStr path = MakeFilePath(GetTempFolder(), fileName.p);
    mFd = open(PathUtf8(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (mFd < 0)
        return false;
    // The lock spans the size check and the resizing. Otherwise two processes could both see a
    // wrong size, and the slower one would wipe what the faster had already written.
    FlockRetrying(mFd, LOCK_EX);
    struct stat st;
    if (fstat(mFd, &st) != 0) {
        close(mFd);
        mFd = -1;
        return false;
    }
    // A file left with another size is treated as new: opening 64 bytes over an old block of 32
    // discards the old contents.
    if (st.st_size != size) {
        if (existed)
            *existed = false;
        // Emptied, then grown: the system fills the new bytes with zeros.
        if (ftruncate(mFd, 0) != 0 || ftruncate(mFd, size) != 0) {
            // A block that could not be sized or zeroed is not handed out.
            FlockRetrying(mFd, LOCK_UN);
            close(mFd);
            mFd = -1;
            return false;
        }
    } else if (existed) {
        *existed = true;
    }
    FlockRetrying(mFd, LOCK_UN);
    return true;
}

int NShareData::Lock() {
    const int r = FlockRetrying(mFd, LOCK_EX);
    if (r == 0)
        mLocked = true;
    return r;
}

int NShareData::Unlock() {
    const int r = FlockRetrying(mFd, LOCK_UN);
    mLocked = false;
    return r;
}

bool NShareData::Write(const void* block) {
    if (mFd < 0 || !block)
        return false;
    // An flock is not counted, so unlocking here without this check would release the lock the
    // caller took with Lock.
    const bool wasLocked = mLocked;
    if (!wasLocked)
        Lock();
    ssize_t w;
    do {
        w = pwrite(mFd, block, static_cast<size_t>(mSize), 0);
    } while (w < 0 && errno == EINTR);
    if (!wasLocked)
        Unlock();
    return w == mSize;
}

bool NShareData::Read(void* block) {
    if (mFd < 0 || !block)
        return false;
    const bool wasLocked = mLocked;
    if (!wasLocked)
        Lock();
    ssize_t r;
    do {
        r = pread(mFd, block, static_cast<size_t>(mSize), 0);
    } while (r < 0 && errno == EINTR);
    if (!wasLocked)
        Unlock();
    return r == mSize;
}

int NShareData::Close() {
    int r = 0;
    if (mFd >= 0) {
        r = close(mFd);
        mFd = -1;
    }
    mLocked = false;
    return r;
}
