// A small fixed-size block of bytes shared by cooperating processes of one
// user through a file in the temporary-folder location, guarded by an
// advisory lock (flock). One object is used by one thread.
#pragma once

#include <cstdint>

class NShareData {
public:
    NShareData();
    NShareData(const wchar_t* name, int32_t size, bool* opened = nullptr, bool* existed = nullptr);
    ~NShareData();
    NShareData(const NShareData&) = delete;
    NShareData& operator=(const NShareData&) = delete;

    // Opens (creating) "NShareData_<name>" in the temporary-folder location.
    // The first process to open a name with a given size finds it zeroed
    // (existed false); later ones find the block as it was left.
    bool Open(const wchar_t* name, int32_t size, bool* existed = nullptr);

    // Exclusive lock for read-modify-write sequences; Read and Write leave
    // the lock as they found it.
    int Lock();
    int Unlock();

    // Whole-block transfers; true when exactly size bytes moved.
    bool Write(const void* block);
    bool Read(void* block);

    int Close();

private:
    int mFd = -1;
    int32_t mSize = 0;
    bool mLocked = false;
};
