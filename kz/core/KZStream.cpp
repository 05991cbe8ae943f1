/*
 * Supplies the default behaviour behind the stream interfaces, so that a simple blocking stream
 * need only add its own read or write. The exact forms turn a short count into invalid_input, and
 * skipping reads into a scratch buffer. The async adapters work the other way round and build
 * blocking calls from a wait followed by a non-blocking call. Their subclasses must therefore
 * override readNonBlocking or writeNonBlocking, whose defaults call the blocking form and would
 * recurse without end.
 */
#include "kz/core/KZStream.h"

#include "kz/core/KZExceptions.h"

#include <sys/socket.h>

namespace KZ {

namespace {

constexpr std::uint64_t skipScratchSize = 256;

// Discards up to n bytes in chunks of 256 through the given reader; stops at
// the first short chunk.
template <typename Reader>
std::uint64_t skipThrough(std::uint64_t n, Reader reader)
{
    unsigned char scratch[skipScratchSize];
    std::uint64_t done = 0;
    while (done < n) {
        // The last chunk is cut to what remains, so no byte past n is consumed: 600 bytes go as
        // 256, 256 and 88.
        const std::uint64_t chunk = n - done < skipScratchSize ? n - done : skipScratchSize;
        const std::uint64_t got = reader(scratch, chunk);
        done += got;
        if (got < chunk)
            break;
    }
    return done;
}

} // namespace

// ---- streamIn ------------------------------------------------------------------

std::uint64_t streamIn::readExact(void* buf, std::uint64_t n)
{
    if (read(buf, n) != n)
        throwInvalidInput();
    return n;
}

std::uint64_t streamIn::skip(std::uint64_t n)
{
    return skipThrough(n, [this](void* b, std::uint64_t c) { return read(b, c); });
}

std::uint64_t streamIn::skipExact(std::uint64_t n)
{
    if (skip(n) != n)
        throwInvalidInput();
    return n;
}

std::uint64_t streamIn::readNonBlocking(void* buf, std::uint64_t n) { return read(buf, n); }

std::uint64_t streamIn::skipNonBlocking(std::uint64_t n)
{
    return skipThrough(n, [this](void* b, std::uint64_t c) { return readNonBlocking(b, c); });
}

void streamIn::waitReadable() {}

bool streamIn::readyToRead() { return true; }

// ---- streamOut -----------------------------------------------------------------

std::uint64_t streamOut::writeNonBlocking(const void* buf, std::uint64_t n)
{
    write(buf, n);
    return n;
}

void streamOut::waitWritable() {}

bool streamOut::readyToWrite() { return true; }

// ---- netStreamBase -------------------------------------------------------------

std::uint64_t netStreamBase::writeUntilReadable(const void* buf, std::uint64_t n)
{
    write(buf, n);
    return n;
}

void netStreamBase::setTimeout(double seconds) { socketHandle()->timeout = seconds; }

bool netStreamBase::isOpen() { return socketHandle()->descriptor != -1; }

void netStreamBase::shutdown(int how)
{
    // The leading :: below reaches the system call; the bare name would find this method instead.
    const int fd = socketHandle()->descriptor;
    if (fd != -1)
        ::shutdown(fd, how);
}

void netStreamBase::addConnectHook(std::function<void(KZ::socketHandle&, int)>)
{
    throw not_implemented(text::notImplemented);
}

void* netStreamBase::extension() { return nullptr; }

// ---- adapters --------------------------------------------------------------------

std::uint64_t streamInAsync::read(void* buf, std::uint64_t n)
{
    auto* p = static_cast<unsigned char*>(buf);
    std::uint64_t got = 0;
    while (got < n) {
        waitReadable();
        const std::uint64_t r = readNonBlocking(p + got, n - got);
        // Zero is conclusive only because waitReadable has just returned; without that wait it
        // could also mean that nothing has arrived yet.
        if (r == 0)
            break; // end of data
        got += r;
    }
    return got;
}

std::uint64_t streamInAsync::skip(std::uint64_t n)
{
    std::uint64_t got = 0;
    while (got < n) {
        waitReadable();
        const std::uint64_t r = skipNonBlocking(n - got);
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

void streamOutAsync::write(const void* buf, std::uint64_t n)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    std::uint64_t done = 0;
    while (done < n) {
        waitWritable();
        const std::uint64_t r = writeNonBlocking(p + done, n - done);
        // Giving up here keeps a sink that accepts nothing from spinning this loop forever.
        if (r == 0)
            throw file_access_error(text::fileAccessError);
        done += r;
    }
}

} // namespace KZ
