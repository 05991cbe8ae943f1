/*
 * Wraps a POSIX descriptor as a seekable byte stream and a DIR handle as a forward-only folder
 * listing. The named openers and wide-path forms funnel into one narrow open, and the object owns
 * that descriptor until close or the destructor. Operations on the open file run checkOpen first,
 * directly or through seekFrom, so misuse and a fired aborter are caught before the system call; a
 * call that fails goes straight to throwFileError. A listing moves through open and next, and info
 * fetches an entry's status on demand and keeps it until the next move.
 */
#include "kz/files/KZPosixFile.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZWait.h"
#include "kz/net/XNetText.h"
#include "platform/PlatformFiles.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KZ {

namespace {

std::string utf8Of(const std::wstring& w) { return WideToUtf8String(w.c_str(), w.size()); }

// "." and ".." are the folder itself and its parent; every other name,
// "..." included, is a real entry.
bool isSelfOrParent(const char* name)
{
    // The tests stop at the first mismatch, so a short name is never read past its terminator.
    // "..." fails at name[2], which is another dot.
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

} // namespace

// ---- fileInOutImpl_posix -----------------------------------------------------------

fileInOutImpl_posix::~fileInOutImpl_posix() { close(); }

void fileInOutImpl_posix::open(const std::string& path, int flags)
{
    // Closing first means a failed open leaves the object closed, not still holding the previous
    // file.
    close();
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        throwFileError();
    m_fd = fd;
}

void fileInOutImpl_posix::open(const std::wstring& path, int flags) { open(utf8Of(path), flags); }
void fileInOutImpl_posix::openRead(const std::string& path) { open(path, O_RDONLY); }
void fileInOutImpl_posix::openRead(const std::wstring& path) { open(path, O_RDONLY); }
void fileInOutImpl_posix::openReadWrite(const std::string& path) { open(path, O_RDWR); }
void fileInOutImpl_posix::openReadWrite(const std::wstring& path) { open(path, O_RDWR); }
void fileInOutImpl_posix::openOrCreate(const std::string& path) { open(path, O_RDWR | O_CREAT); }
void fileInOutImpl_posix::openOrCreate(const std::wstring& path) { open(path, O_RDWR | O_CREAT); }
void fileInOutImpl_posix::createTruncate(const std::string& path) { open(path, O_RDWR | O_CREAT | O_TRUNC); }
void fileInOutImpl_posix::createTruncate(const std::wstring& path) { open(path, O_RDWR | O_CREAT | O_TRUNC); }
void fileInOutImpl_posix::createNew(const std::string& path) { open(path, O_RDWR | O_CREAT | O_EXCL); }
void fileInOutImpl_posix::createNew(const std::wstring& path) { open(path, O_RDWR | O_CREAT | O_EXCL); }

void fileInOutImpl_posix::close()
{
    if (m_fd != -1) {
        ::close(m_fd);
        // The reset lets close run again, as the destructor does after an explicit close, without
        // closing a number the system has since reused.
        m_fd = -1;
    }
}

void fileInOutImpl_posix::checkOpen()
{
    if (m_fd == -1)
        throwBugCheck();
    // The abort poll comes second, so a closed file reports the misuse even when an aborter has
    // fired.
    checkAbort();
}

std::uint64_t fileInOutImpl_posix::seekFrom(std::int64_t offset, int whence)
{
    checkOpen();
    const off_t r = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    if (r == -1)
        throwFileError();
    return static_cast<std::uint64_t>(r);
}

fileInfo fileInOutImpl_posix::info()
{
    checkOpen();
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        throwFileError();
    return fileInfoFromStat(st);
}

std::uint64_t fileInOutImpl_posix::read(void* buf, std::uint64_t n)
{
    checkOpen();
    // One read(2) may deliver less than asked (a request above what the
    // system hands out at once, a named pipe): go on until the end of data,
    // so that a short count always means the end.
    auto* p = static_cast<unsigned char*>(buf);
    std::uint64_t got = 0;
    while (got < n) {
        // Each round asks only for what is still missing: with n = 10 and a pipe that gives 6
        // bytes, the next call reads up to 4 at p + 6.
        const ssize_t r = ::read(m_fd, p + got, n - got);
        if (r < 0) {
            // A signal that arrived before any data is no failure; got is kept and the request
            // repeated.
            if (errno == EINTR)
                continue;
            throwFileError();
        }
        if (r == 0)
            break;
        got += static_cast<std::uint64_t>(r);
    }
    return got;
}

void fileInOutImpl_posix::seek(std::uint64_t position)
{
    seekFrom(static_cast<std::int64_t>(position), SEEK_SET);
}

std::uint64_t fileInOutImpl_posix::tell() { return seekFrom(0, SEEK_CUR); }

std::uint64_t fileInOutImpl_posix::size()
{
    // Measures by moving: at position 5 of an 11-byte file it notes 5, jumps to 11 and returns to
    // 5. Nothing else may use the descriptor's position meanwhile.
    const std::uint64_t position = tell();
    const std::uint64_t end = seekFrom(0, SEEK_END);
    seek(position);
    return end;
}

bool fileInOutImpl_posix::queryProperty(std::string&, const char*) { return false; }

void fileInOutImpl_posix::truncate(std::uint64_t length)
{
    checkOpen();
    // A file that kept its old length must not look cut to the caller.
    if (::ftruncate(m_fd, static_cast<off_t>(length)) != 0)
        throwFileError();
}

void fileInOutImpl_posix::write(const void* buf, std::uint64_t n)
{
    checkOpen();
    // A short write (disk full, file-size limit) is followed up, so the
    // error reported is the one the system gives for the rest.
    if (!czplatform::WriteAll(m_fd, static_cast<const char*>(buf), n))
        throwFileError();
}

int openFileDescriptor(const std::string& path, int flags) { return ::open(path.c_str(), flags, 0644); }

int openFileDescriptor(const std::wstring& path, int flags) { return openFileDescriptor(utf8Of(path), flags); }

// ---- directoryLister -------------------------------------------------------------------

struct directoryLister::impl {
    DIR* dir = nullptr;
    // Points into storage owned by dir: the next readdir may overwrite it and closedir frees it,
    // so close clears both together.
    dirent* entry = nullptr;
    struct stat cached {};
    bool cacheValid = false;
    std::string folder;
};

directoryLister::directoryLister() : m_impl(std::make_unique<impl>()) {}

directoryLister::~directoryLister() { close(); }

bool directoryLister::open(const std::string& folder)
{
    close();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        throwFileError();
    m_impl->dir = dir;
    m_impl->folder = folder;
    return next();
}

bool directoryLister::open(const std::wstring& folder) { return open(utf8Of(folder)); }

bool directoryLister::next()
{
    if (!m_impl->dir)
        return false;
    for (;;) {
        // Dropped before the move, or info would return the previous entry's status for the new
        // one.
        m_impl->cacheValid = false;
        dirent* e = ::readdir(m_impl->dir);
        if (!e) {
            // The end releases the handle at once, so a loop that runs through needs no close of
            // its own.
            close();
            return false;
        }
        if (isSelfOrParent(e->d_name))
            continue;
        m_impl->entry = e;
        return true;
    }
}

void directoryLister::close()
{
    if (m_impl->dir)
        ::closedir(m_impl->dir);
    m_impl->dir = nullptr;
    m_impl->entry = nullptr;
    m_impl->cacheValid = false;
    m_impl->folder.clear();
}

bool directoryLister::isOpen() const { return m_impl->dir != nullptr; }

std::string directoryLister::name() const
{
    if (!m_impl->entry)
        throwBugCheck();
    return m_impl->entry->d_name;
}

std::wstring directoryLister::wideName() const
{
    const std::string n = name();
    return utf8ToWide(n.data(), n.size());
}

fileInfo directoryLister::info()
{
    if (!m_impl->entry)
        throwBugCheck();
    if (!m_impl->cacheValid) {
        std::string path = m_impl->folder;
        // readdir gives only the bare name, so the folder goes in front. The slash is added only
        // when missing: "/tmp" and "/tmp/" both give "/tmp/a".
        if (!path.empty() && path.back() != '/')
            path += '/';
        path += m_impl->entry->d_name;
        if (::stat(path.c_str(), &m_impl->cached) != 0)
            throwFileError();
        // Set only after stat succeeded, so a failed call is tried again the next time.
        m_impl->cacheValid = true;
    }
    return fileInfoFromStat(m_impl->cached);
}

} // namespace KZ
