// Folders a test may not read, also where the tests run as root: for as long
// as the object lives, the calling thread works without the capabilities
// that let root pass over a file's mode (CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH), so that a mode of 000 stops it as it stops everyone
// else.  Only the calling thread is touched; its rights come back when the
// object goes.  Without those capabilities to begin with, nothing changes.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cztest {

class ModesBindThisThread {
public:
    ModesBindThisThread()
    {
        mHeld = syscall(SYS_capget, &mHeader, mSaved) == 0;
        if (!mHeld)
            return;
        __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
        for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
            lowered[i] = mSaved[i];
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            lowered[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        mHeld = syscall(SYS_capset, &mHeader, lowered) == 0;
    }
    ~ModesBindThisThread()
    {
        if (mHeld)
            syscall(SYS_capset, &mHeader, mSaved);
    }
    ModesBindThisThread(const ModesBindThisThread&) = delete;
    ModesBindThisThread& operator=(const ModesBindThisThread&) = delete;

    // False when the rights could not be read or lowered.
    bool held() const { return mHeld; }

private:
    __user_cap_header_struct mHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct mSaved[_LINUX_CAPABILITY_U32S_3]{};
    bool mHeld = false;
};

}  // namespace cztest
