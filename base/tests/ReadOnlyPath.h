// A folder nothing can be added to or taken from, or a file nothing can
// change, for as long as the object lives.  Permission bits stop everyone
// but root, and the tests may run as root: there the folder or file is made
// immutable as well, which binds root too.  Header only.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace cztest {

class ReadOnlyPath {
public:
    // held() is false where neither works (root without the right to set
    // that flag, or a file system without it); why() says so for the
    // test's report.
    explicit ReadOnlyPath(std::string path) : mPath(std::move(path))
    {
        struct stat st{};
        if (stat(mPath.c_str(), &st) != 0)
            return;
        mMode = st.st_mode & 07777;
        mHeld = chmod(mPath.c_str(), mMode & ~mode_t(0222)) == 0;
        if (mHeld && geteuid() == 0)
            mHeld = mImmutable = SetImmutable(true);
    }
    ~ReadOnlyPath()
    {
        if (mImmutable)
            SetImmutable(false);
        if (mMode)
            chmod(mPath.c_str(), mMode);
    }
    ReadOnlyPath(const ReadOnlyPath&) = delete;
    ReadOnlyPath& operator=(const ReadOnlyPath&) = delete;

    bool held() const { return mHeld; }
    static const char* why()
    {
        return "running as root, and this system lets nothing be made immutable (no CAP_LINUX_IMMUTABLE, or a "
               "file system without the flag): a read-only folder or file cannot be made here";
    }

private:
    bool SetImmutable(bool on) const
    {
        const int fd = open(mPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return ok;
    }

    std::string mPath;
    mode_t mMode = 0;
    bool mHeld = false;
    bool mImmutable = false;
};

}  // namespace cztest
