// Local files and folder listings of the KZ namespace over the POSIX calls.
// Paths are UTF-8; the wide forms take UTF-32 text and run the narrow form on
// its UTF-8. Failures throw the errno-rule exceptions of throwFileError.
#pragma once

#include "kz/core/KZFileSystem.h"
#include "kz/core/KZStream.h"

#include <cstdint>
#include <memory>
#include <string>

namespace KZ {

// A fileInOut on a file descriptor. Create it with std::make_shared; it
// starts closed. Every descriptor operation first checks that the file is
// open (bug_check when not) and polls the calling thread's current aborter
// (user_abort when it has fired), so each one is a cancellation point.
class fileInOutImpl_posix final : public fileInOut {
public:
    fileInOutImpl_posix() = default;
    ~fileInOutImpl_posix();
    fileInOutImpl_posix(const fileInOutImpl_posix&) = delete;
    fileInOutImpl_posix& operator=(const fileInOutImpl_posix&) = delete;

    // Closes a file still open, then opens with flags | O_CLOEXEC and mode
    // 0644 for a new file.
    void open(const std::string& path, int flags);
    void open(const std::wstring& path, int flags);
    void openRead(const std::string& path);
    void openRead(const std::wstring& path);
    void openReadWrite(const std::string& path);
    void openReadWrite(const std::wstring& path);
    void openOrCreate(const std::string& path);
    void openOrCreate(const std::wstring& path);
    void createTruncate(const std::string& path);
    void createTruncate(const std::wstring& path);
    // file_already_exists when the path exists.
    void createNew(const std::string& path);
    void createNew(const std::wstring& path);
    void close();
    bool isOpen() const { return m_fd != -1; }
    int descriptor() const { return m_fd; }

    // The open check alone.
    void checkOpen();
    // lseek with any whence; returns the new position.
    std::uint64_t seekFrom(std::int64_t offset, int whence);
    fileInfo info();

    // Fewer bytes than asked only at the end of the file.
    std::uint64_t read(void* buf, std::uint64_t n) override;
    bool isSeekable() override { return true; }
    // Seeking past the end is allowed; a write there leaves a gap of zeros.
    void seek(std::uint64_t position) override;
    std::uint64_t tell() override;
    // Leaves the position where it was.
    std::uint64_t size() override;
    bool queryProperty(std::string& value, const char* name) override;
    void truncate(std::uint64_t length) override;
    // Writes all n bytes or throws; bytes written before a failure (a full
    // disk) stay written.
    void write(const void* buf, std::uint64_t n) override;

private:
    int m_fd = -1;
};

// open(path, flags, 0644) without close-on-exec and without any check, for
// callers that manage the descriptor themselves: -1 (and errno) on failure.
int openFileDescriptor(const std::string& path, int flags);
int openFileDescriptor(const std::wstring& path, int flags);

// Forward-only listing of one folder's entries in the order the file system
// gives them, without "." and "..". Usage: for (bool more = l.open(dir);
// more; more = l.next()) { l.name(); l.info(); }
class directoryLister {
public:
    directoryLister();
    ~directoryLister();
    directoryLister(const directoryLister&) = delete;
    directoryLister& operator=(const directoryLister&) = delete;

    // Closes a listing still open, opens the folder (file_not_found when it
    // is missing) and moves to the first entry: false when the folder is
    // empty, and the lister is closed again.
    bool open(const std::string& folder);
    bool open(const std::wstring& folder);
    // Moves to the next entry; false at the end, where the lister closes.
    bool next();
    void close();
    bool isOpen() const;

    // The current entry (only after open or next returned true).
    std::string name() const;
    std::wstring wideName() const;
    // stat of the entry (links followed), fetched on first use per entry.
    fileInfo info();

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

} // namespace KZ
