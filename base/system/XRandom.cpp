/*
 * Draws 32-bit random numbers from an MT19937 state or, while one is open, from a buffered file of
 * random bytes, and scales them into a range. RandomBelow chooses the source under the generator's
 * lock and falls back to the state when the file cannot serve. The shared generator adds a draw to
 * the seed of clock-seeded instances and picks the starting offset within entropy files.
 * RandomBytes asks the system first and turns to the generators only as a last resort.
 */
#include "base/system/XRandom.h"

#include "base/files/XPath.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/random.h>
#include <sys/time.h>

#include <atomic>

namespace {

void InitRandomMutex(pthread_mutex_t* m)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive because RandomBelow holds the lock while it calls FillEntropy and Next32, which
    // lock it again; a plain mutex would deadlock there.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

struct MutexGuard {
    explicit MutexGuard(pthread_mutex_t* m) : m(m) { pthread_mutex_lock(m); }
    ~MutexGuard() { pthread_mutex_unlock(m); }
    pthread_mutex_t* m;
};

// Set while the process-wide generator is being built, so that its own
// clock seed does not draw from itself.
std::atomic<bool> buildingProcessInstance{false};
std::atomic<XRandom*> processInstance{nullptr};

// Adds the squares of the local time fields and the processor time used so far. At 10:20:30 the
// time of day gives 100 + 400 + 900 = 1400. Overflow wraps, which is harmless in a seed.
uint32_t ClockSeed()
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    uint32_t s = 0;
    auto sq = [](int v) { return static_cast<uint32_t>(v) * static_cast<uint32_t>(v); };
    s += sq(t.tm_sec);
    s += sq(t.tm_min);
    s += sq(t.tm_hour);
    s += sq(t.tm_year);
    s += sq(t.tm_yday);
    s += static_cast<uint32_t>(clock());
    return s;
}

// Reads until n bytes have arrived, going on after short reads and signals. The result is below n
// at the end of the file or when an error follows some data, and -1 only when an error comes
// before the first byte.
ssize_t ReadFull(int fd, void* buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, static_cast<char*>(buf) + done, n - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return done ? static_cast<ssize_t>(done) : -1;
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

void XRandom::InitCommon()
{
    InitRandomMutex(&mutex);
}

XRandom::XRandom()
{
    InitCommon();
    uint32_t seed = ClockSeed();
    // ProcessRandom must not be entered here while its static instance is being built: that would
    // re-enter its own initialiser. Other instances add a full 32-bit draw, so that the clock
    // alone does not decide their seed.
    if (!buildingProcessInstance.load())
        seed += RandomBelow(ProcessRandom(), 0);
    Seed(seed);
}

XRandom::XRandom(uint32_t seed)
{
    InitCommon();
    Seed(seed);
}

XRandom::XRandom(const wchar_t* entropyPath)
{
    InitCommon();
    // The state is seeded even though a file is to supply the numbers: draws come from it when the
    // file cannot be opened or is closed later.
    Seed(static_cast<uint32_t>(clock()));
    OpenEntropyFile(entropyPath);
}

XRandom::~XRandom()
{
    CloseEntropy();
    pthread_mutex_destroy(&mutex);
}

// Takes no lock itself. The -1 makes a second call harmless and sends later draws to the
// generator.
void XRandom::CloseEntropy()
{
    if (entropyFd >= 0) {
        close(entropyFd);
        entropyFd = -1;
    }
}

void XRandom::OpenEntropyFile(const wchar_t* path)
{
    MutexGuard g(&mutex);
    CloseEntropy();
    XStr p(path);
    entropyFd = open(PathUtf8(p).c_str(), O_RDONLY | O_CLOEXEC);
    // An empty buffer makes the next FillEntropy measure the new file and choose a starting offset
    // in it; bytes of the previous file are never handed out.
    entropy.clear();
    entropy.shrink_to_fit();
    readPos = 0;
}

void XRandom::Seed(uint32_t seed)
{
    MutexGuard g(&mutex);
    state[0] = seed;
    // Adding i keeps a zero seed from leaving the state all zero: with state[0] = 0, state[1]
    // becomes 1.
    for (uint32_t i = 1; i < 624; i++)
        state[i] = 1812433253u * (state[i - 1] ^ (state[i - 1] >> 30)) + i;
    // Marks every word as used, so the next Next32 renews the whole state before it returns a
    // number.
    index = 624;
}

uint32_t XRandom::Next32()
{
    MutexGuard g(&mutex);
    static const uint32_t mag01[2] = {0u, 0x9908b0dfu};
    const uint32_t upper = 0x80000000u, lower = 0x7fffffffu;
    if (index >= 624) {
        int k;
        // Renews the state in place, in three parts so that no index leaves the array. Up to k =
        // 226 the partner k + 397 is at most 623; from 227 on it wraps to k - 227, a word already
        // renewed in this pass. The last word pairs with state[0].
        for (k = 0; k < 624 - 397; k++) {
            uint32_t y = (state[k] & upper) | (state[k + 1] & lower);
            state[k] = state[k + 397] ^ (y >> 1) ^ mag01[y & 1u];
        }
        for (; k < 623; k++) {
            uint32_t y = (state[k] & upper) | (state[k + 1] & lower);
            state[k] = state[k + (397 - 624)] ^ (y >> 1) ^ mag01[y & 1u];
        }
        uint32_t y = (state[623] & upper) | (state[0] & lower);
        state[623] = state[396] ^ (y >> 1) ^ mag01[y & 1u];
        index = 0;
    }
    uint32_t y = state[index++];
    // The tempering changes only the returned copy; the stored word must stay as it is for the
    // next renewal.
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= (y >> 18);
    return y;
}

// Fills the buffer from position to its end and returns the position reached, unchanged on an
// error or at the end of the file. It takes no lock; FillEntropy calls it with the lock held.
uint32_t XRandom::ReadEntropyAt(uint32_t position)
{
    if (entropyFd < 0 || position >= entropy.size())
        return position;
    ssize_t r = ReadFull(entropyFd, entropy.data() + position, entropy.size() - position);
    if (r < 0)
        r = 0;
    return position + static_cast<uint32_t>(r);
}

bool XRandom::FillEntropy()
{
    MutexGuard g(&mutex);
    if (entropyFd < 0)
        return false;
    if (entropy.empty()) {
        struct stat st;
        uint64_t size = 0;
        if (fstat(entropyFd, &st) == 0 && st.st_size > 0)
            size = static_cast<uint64_t>(st.st_size);
        // A draw takes four bytes, so a shorter file, or one that reports no size, is closed and
        // the generator used instead.
        if (size > 3) {
            entropy.resize(size < 32768 ? static_cast<size_t>(size) : 32768);
            // Puts the read position at the end, so that the code below sees an exhausted buffer
            // and loads it.
            readPos = entropy.size();
            // RandomBelow takes a 32-bit bound, so in a file of 4 GiB or more the start lies
            // within the first 4 GiB.
            uint32_t cap = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
            lseek(entropyFd, static_cast<off_t>(RandomBelow(ProcessRandom(), cap)), SEEK_SET);
        } else {
            CloseEntropy();
            return false;
        }
    }
    // Fewer than four bytes left are dropped and the buffer is loaded anew, wrapping to the start
    // of the file. With a 10-byte file read from offset 7, the first read gives 3 bytes and the
    // one after the rewind the other 7.
    if (entropy.size() - readPos < 4) {
        uint32_t got = ReadEntropyAt(0);
        if (got < entropy.size()) {
            lseek(entropyFd, 0, SEEK_SET);
            got = ReadEntropyAt(got);
        }
        if (got < entropy.size()) {
            // The file is smaller than the buffer and could not fill it.
            CloseEntropy();
            // RandomBelow then continues with Next32, for this draw and for later ones.
            return false;
        }
        readPos = 0;
    }
    return entropyFd >= 0;
}

uint32_t RandomBelow(XRandom* gen, uint32_t n)
{
    MutexGuard g(&gen->mutex);
    if (gen->entropyFd >= 0 && gen->FillEntropy()) {
        uint32_t v = 0;
        if (gen->readPos + 4 <= gen->entropy.size())
            memcpy(&v, gen->entropy.data() + gen->readPos, 4);
        gen->readPos += 4;
        if (gen->readPos > gen->entropy.size())
            gen->readPos = gen->entropy.size();
        if (n == 0)
            return v;
        // The 64-bit product keeps the high bits that the shift selects: v = 0x80000000 and n = 10
        // give 5.
        return static_cast<uint32_t>((static_cast<uint64_t>(v) * n) >> 32);
    }
    uint32_t v = gen->Next32();
    if (n == 0)
        return v;
    // d lies in 0 to just below 1, so v = 0x80000000 and n = 10 give 0.5 * 10 = 5, as on the file
    // path.
    double d = static_cast<double>(v) / 4294967296.0;   // exactly 1 + v/2^32 - 1
    uint32_t r = static_cast<uint32_t>(d * n);
    return r < n - 1 ? r : n - 1;
}

XRandom* ProcessRandom()
{
    // The language runs this initialiser once, even with several threads calling. The flag must be
    // set before r is constructed, because the constructor reads it.
    static XRandom* instance = [] {
        buildingProcessInstance.store(true);
        static XRandom r;
        buildingProcessInstance.store(false);
        processInstance.store(&r);
        return &r;
    }();
    return instance;
}

uint32_t RandomBelow(uint32_t n)
{
    return RandomBelow(ProcessRandom(), n);
}

namespace {
// Built before main so the first draw never races its construction.
struct ProcessRandomInit {
    ProcessRandomInit() { ProcessRandom(); }
} processRandomInit;
} // namespace

bool RandomBytes(uint8_t out[16])
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t r = ReadFull(fd, out, 16);
        close(fd);
        // A short read counts as a failure; the next source then overwrites all 16 bytes.
        if (r == 16)
            return true;
    }
    if (getrandom(out, 16, 0) == 16)
        return true;
    // Last resort: mix time, process id and an address through the generator,
    // so names still differ between processes.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    XRandom mix(static_cast<uint32_t>(tv.tv_usec) ^ static_cast<uint32_t>(tv.tv_sec) ^
                (static_cast<uint32_t>(getpid()) << 16) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out)));
    // Each four-byte word combines the local generator with a draw from the shared one. The buffer
    // is thus filled even though the result is false.
    for (int i = 0; i < 16; i += 4) {
        uint32_t v = mix.Next32() ^ RandomBelow(0);
        memcpy(out + i, &v, 4);
    }
    return false;
}

XStr RandomHexString()
{
    uint8_t b[16];
    // The result can be ignored: all 16 bytes are set on the fallback path too.
    RandomBytes(b);
    return XStr::FromBytesHex(b, 16);
}
