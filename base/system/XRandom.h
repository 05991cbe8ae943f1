#pragma once
// Process-wide pseudo-random numbers (MT19937 behind a mutex) and
// collision-free names from the system's random device.

#include <pthread.h>
#include <cstdint>
#include <vector>

#include "base/text/XStr.h"

class XRandom {
public:
    XRandom();                          // seeded from the clock
    explicit XRandom(uint32_t seed);
    explicit XRandom(const wchar_t* entropyPath);
    ~XRandom();
    XRandom(const XRandom&) = delete;
    XRandom& operator=(const XRandom&) = delete;

    // Reads numbers from a file of random bytes instead of the generator.
    void OpenEntropyFile(const wchar_t* path);
    void Seed(uint32_t seed);
    uint32_t Next32();
    bool FillEntropy();
    uint32_t ReadEntropyAt(uint32_t position);
    bool EntropyFileOpen() const { return entropyFd >= 0; }

    friend uint32_t RandomBelow(XRandom* gen, uint32_t n);

private:
    void InitCommon();
    void CloseEntropy();

    pthread_mutex_t mutex;
    uint32_t state[624];
    int32_t index = 625;
    int entropyFd = -1;
    std::vector<uint8_t> entropy;       // its size is the number of bytes loaded
    uint64_t readPos = 0;
};

// The generator shared by the whole process.
XRandom* ProcessRandom();

// n = 0: a full 32-bit value; otherwise a value in 0 .. n-1.
uint32_t RandomBelow(XRandom* gen, uint32_t n);
uint32_t RandomBelow(uint32_t n);

// 16 bytes from /dev/urandom (with a fallback that still differs between
// processes when the device cannot be read); false when the fallback was used.
bool RandomBytes(uint8_t out[16]);
// 32 upper-case hexadecimal digits.
XStr RandomHexString();
