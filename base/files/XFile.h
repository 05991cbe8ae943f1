// File handle over a POSIX descriptor with the conventions of a Windows-style
// file API: access mode, creation disposition, an advisory lock taken at open
// time, position arguments for reads and writes, and Windows file times.
#pragma once

#include "base/text/XMem.h"
#include "base/text/XStr.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>

// Access values.
constexpr int XFILE_READ = 1;
constexpr int XFILE_READWRITE = 2;

// Dispositions (bits 0-2 of the disposition argument).
constexpr int XFILE_CREATE_NEW = 1;
constexpr int XFILE_CREATE_ALWAYS = 2;
constexpr int XFILE_OPEN_EXISTING = 3;
constexpr int XFILE_OPEN_ALWAYS = 4;
constexpr int XFILE_TRUNCATE_EXISTING = 5;

// Lock flags of the disposition argument.
constexpr uint32_t XFILE_NO_LOCK = 0x80000000u;
constexpr uint32_t XFILE_WAIT_FOR_LOCK = 0x40000000u;
constexpr uint32_t XFILE_KEEP_OPEN_IF_LOCKED = 0x20000000u;
// A user's file: what a writable handle changes in place goes through a
// journal beside the file (see XFileJournal.h), so that the file is always
// the old one or the new one, whatever stops the edit.
constexpr uint32_t XFILE_JOURNAL = 0x10000000u;

class FileJournal;

// Position argument of Read / Write.
constexpr int XFILE_POS_START = 0;
constexpr int XFILE_POS_END = 1;
constexpr int XFILE_POS_CURRENT = 2;

// Origin argument of Seek.
constexpr int XFILE_SEEK_SET = 0;
constexpr int XFILE_SEEK_END = 1;
constexpr int XFILE_SEEK_CUR = 2;

class XFile : public XFileName {
public:
    int32_t fd = -1;
    bool reportErrors = false;
    bool ownsHandle = true;

    XFile();
    XFile(const wchar_t* path, int access, int disposition, bool reportErrors, bool shared);
    XFile(const char* path, int access, int disposition, bool reportErrors, bool shared);
    explicit XFile(int descriptor);
    ~XFile();

    XFile(const XFile&) = delete;
    XFile& operator=(const XFile&) = delete;

    void Close();
    // Close for a handle whose last close is slow and that nobody waits
    // for, such as a file that a rename just replaced: the system frees its
    // blocks and cached pages at that close, which then happens on a thread
    // of its own.  The object is closed at once; its lock goes with the
    // handle, a moment later.
    void CloseInBackground();
    void Attach(int descriptor);
    bool AttachCopy(int descriptor);
    // A copy of another handle's descriptor under its path, with its way of
    // changing the file (a user's file is changed under a journal).
    bool AttachCopy(const XFile& other);
    bool Lock(bool exclusive, bool nonBlocking);
    bool IsOpen() const { return fd != -1; }

    // Every open first closes an owned descriptor and sets the path; the
    // result is whether a descriptor is open afterwards. Opens with write
    // access always take an exclusive lock. Every open of an existing file
    // first applies what a dead writer's journal beside it describes.
    bool Open(const wchar_t* path, int access, int disposition, bool reportErrors, bool shared);
    bool OpenNarrow(const char* path, int access, int disposition, bool reportErrors, bool shared);
    bool OpenRead(const wchar_t* path);
    bool OpenReadNoLock(const wchar_t* path);
    bool OpenUpdate(const wchar_t* path);
    bool Create(const wchar_t* path);
    bool OpenAlways(const wchar_t* path);
    bool OpenReadMedia(const wchar_t* path);
    // A process that only reads media files, each once and briefly (the
    // library scan's worker), lets the handles OpenReadMedia opens keep the
    // file's size and its first and last 64 KB once asked for: the tag
    // readers and the decoder ask for the size and read the same few blocks
    // at both ends many times, a system call each. Such a handle answers
    // GetSize and the ReadFull calls within those blocks with the file as it
    // was when first read; every other call goes to the file.
    static void KeepMediaReads(bool on);
    // A handle on the same descriptor as `other` (a tag reader over a
    // decoder's input) shares what `other` keeps of it.
    void ShareKeptReads(const XFile& other);
    // A user's file for an edit: exclusive, waiting while another holds it,
    // its changes in place journaled (XFILE_JOURNAL).
    bool OpenUpdateMedia(const wchar_t* path);

    // Reads up to count bytes (fewer only at the end of the file).
    uint32_t Read(void* buffer, uint64_t count, int position, bool* error = nullptr);
    // Without `written` true only when every byte went out; with it, the count
    // written is stored and a short write is still a failure.
    bool Write(const void* buffer, uint32_t count, int position, uint32_t* written = nullptr);
    bool Seek(int64_t offset, int origin);
    int64_t GetPosition() const;
    int64_t GetSize(bool* error = nullptr) const;
    // Whether every byte of the open file is in the system's page cache, so
    // that reading it would not reach the disk; false when that cannot be
    // told.
    bool IsWhollyCached() const;
    uint64_t GetCreationTime(bool* error = nullptr) const;
    uint64_t GetAccessTime(bool* error = nullptr) const;
    uint64_t GetModificationTime(bool* error = nullptr) const;
    bool SetSize(int64_t length);
    bool Truncate(int64_t length);
    // Moves everything from the offset to the end by delta bytes. For a file
    // this handle opened for update, and when the volume has room, the moved
    // contents go into a replacement beside the file (a kill or a power cut
    // at any moment leaves the original byte for byte): every later read,
    // write, seek and size change of this handle acts on the replacement,
    // and Commit puts it in the original's place. Without room for the copy
    // (or a folder for it, a file with several names, a descriptor not owned,
    // an owner, group or attribute it cannot get, a rename a sticky folder
    // refuses) bytes move in place, room reserved first (a full disk fails first).
    bool ShiftContents(int64_t offset, int64_t delta, bool zeroFill);
    // Ends an update: makes everything written so far the file's contents
    // and flushes it (and, for a user's file changed in place, removes the
    // edit's journal: up to here a kill leaves the old file).  A writer that moved contents with ShiftContents calls
    // it after its last write and treats false as failure; closing without it
    // after such a move leaves the file as it was before the move.  After a
    // move the replacement is flushed, given the original's owner, mode and
    // extended attributes and renamed over it (over the file a symbolic link
    // points to, so the link stays); the handle then goes on with the file.
    // False, with the original untouched, when a write failed since the move;
    // for a user's file changed in place, false when a write of the edit
    // failed, with the file put back as it was before the edit. Closing a
    // user's file without Commit keeps what was written, except after a
    // failed write (the edit is undone) or a move (undone back to it).
    bool Commit();
    // Whether a move waits for Commit (the handle works on a replacement).
    bool HasPendingMove() const { return originalFd != -1; }
    // Whether changes made in place under this handle's journal (its own or
    // those of handles that joined its edit) wait for Commit.
    bool HasPendingEdit() const;
    // This handle (a copy of `owner`'s descriptor) changes the file in place
    // as part of the owner's edit: one journal for both, so that the
    // changes of both are one edit, made the file's by the owner's Commit
    // (this handle's Commit only checks its writes). False, with the
    // refusal set, when the journal cannot be kept.
    bool JoinEdit(XFile& owner);
    // Ends the edit undone: a user's file changed in place goes back to what
    // it was before the edit, a pending replacement goes.
    void AbandonEdit();
    // Has the file's blocks in [offset, offset + length) without changing its
    // length, so that a full disk fails before a byte changes. True where
    // the file system cannot reserve.
    bool Reserve(int64_t offset, int64_t length);

    bool ReadLine(XStr& out, bool utf16, bool utf8);
    bool WriteString(const char* text, bool lineEnd);
    bool WriteStringUCS2(const wchar_t* text, bool lineEnd);
    bool SkipUTF16BOM();
    bool SkipUTF8BOM();
    bool WriteUTF16BOM();

    static int64_t GetSizeOf(const wchar_t* path, bool* error = nullptr);
    static uint64_t GetCreationTimeOf(const wchar_t* path, bool* error = nullptr);
    static uint64_t GetAccessTimeOf(const wchar_t* path, bool* error = nullptr);
    static uint64_t GetModificationTimeOf(const wchar_t* path, bool* error = nullptr);

    // Positional transfers that leave the file position alone, loop until
    // done and retry interrupted calls. ReadFull stops early only at the end
    // of the file (got tells how far it came); WriteFull fails on a short write.
    bool ReadFull(uint64_t offset, void* buffer, uint64_t count, uint64_t* got);
    bool WriteFull(uint64_t offset, const void* buffer, uint64_t count);
    // WriteFull of the last change of the edit: the file changes by nothing
    // more until the edit's owner commits it (a change after it fails). When
    // it is also the edit's first change, the journal keeps its bytes, which
    // makes the edit complete once the journal is on disk: the commit ends
    // it with the file's flush in the background (on a disk). Only the span
    // where the bytes differ from the file's is written (and kept).
    bool WriteLast(uint64_t offset, const void* buffer, uint64_t count);
    // Whether this handle's changes of the file in place are one edit under
    // a journal (a kill or a power cut before Commit leaves the old file).
    bool ChangesUnderJournal() const { return JournalsChanges(); }
    // Readies [offset, offset + count) for the writes of the edit that
    // follow: under a journal their old bytes are kept (in one flush) now,
    // so that the writes need none of their own. A failure counts as a
    // failed write.
    bool PrepareChange(int64_t offset, uint64_t count);
    // Copies `count` bytes of `source` at `from` to this file at `to`, in the
    // kernel where the file system can (no pass through our memory), else
    // through a buffer.  A failure counts as a failed write.
    bool CopyFrom(const XFile& source, uint64_t from, uint64_t to, uint64_t count);

    // Whether a write, size change or move failed since the file was opened:
    // what was written then is incomplete, and Commit (and the safe rewrite's
    // commit) refuse to make it final.
    bool WriteFailed() const { return writeFailed; }
    // Why the last change was refused when its journal could not be kept
    // beside the file (empty otherwise).
    const std::string& JournalRefusal() const { return journalRefusal; }

protected:
    bool OpenHandle(int access, int disposition, bool reportErrors, bool shared);
    void ReportError(const char* prefix);
    void NoteWriteFailure();

    // Mode a created file gets (before the umask).
    int createMode = 0666;
    // Moves of contents always happen in place (a file nobody else sees yet).
    bool shiftInPlace = false;
    bool writeFailed = false;
    int writeErrno = 0;
    // The handle changes a user's file: in place only under a journal.
    bool journalEdits = false;

private:
    enum class MoveResult { Done, NoRoom, NotHere, Failed };
    MoveResult ShiftIntoReplacement(int64_t offset, int64_t delta, bool zeroFill, const struct stat& st);
    bool ShiftInPlace(int64_t offset, int64_t delta, bool zeroFill, int64_t size);
    void DiscardPendingMove();
    // Whether a change of the file in place needs the journal (and then the
    // journal live, with errno and the refusal set when it cannot be).
    bool JournalsChanges() const { return journalEdits && ownsHandle && originalFd == -1 && fd != -1; }
    bool StartJournal();
    // Before a write of `bytes` (null: of `count` bytes of the file
    // `sourceFd` at `sourceAt`; neither: writes to come, whose old bytes are
    // kept ahead) at `offset`; `last`: the edit's last change.
    bool BeforeChange(int64_t offset, uint64_t count, const void* bytes, bool last = false, int sourceFd = -1,
                      int64_t sourceAt = 0);
    bool WriteAt(uint64_t offset, const void* buffer, uint64_t count, bool last);
    // Ends the edit's journal: finished, or rolled back after a failed write
    // (or, when not committing, back to before the first move).
    void EndJournal(bool committing);
    // Notes the state a change left the file in (see FileJournal::AfterChange);
    // gives `ok`, or false when the note cannot be written.
    bool AfterChange(bool ok);

    std::shared_ptr<FileJournal> journal;
    bool journalJoined = false;  // the journal is another handle's edit (JoinEdit)
    XFile* editOwner = nullptr;  // the handle whose edit this one's changes join
    size_t journalMoveFrom = SIZE_MAX;  // the journal's record where the edit's first move in place began
    std::string journalRefusal;

    // While a move waits for Commit: `fd` is the replacement, `originalFd`
    // the original (still open and locked), `replacementPath` the
    // replacement's name and `replacedPath` the file the commit replaces.
    int originalFd = -1;
    std::string replacementPath;
    std::string replacedPath;
    // Bytes the line reader read ahead on a descriptor that cannot seek (a
    // pipe) and gave back; the next read takes them first.
    std::string unread;

    // What a media handle keeps (KeepMediaReads), for the descriptor it was
    // read from; dropped by every close and attach, and whenever a block
    // cannot be read whole.
    struct KeptReads;
    std::shared_ptr<KeptReads> kept;
    // A regular file's size as the open found it, when nothing could have
    // changed it before the open returned; else -1.
    int64_t sizeAtOpen = -1;
    // The kept size when this handle keeps reads, else -1.
    int64_t KeptSize() const;
    // Serves a read within a kept block; false when it is not one.
    bool ReadKept(uint64_t offset, void* buffer, uint64_t count, uint64_t* got);
};

bool DupDescriptor(int descriptor, int* out);
// Copies count bytes from one descriptor to another, at the given offsets
// (neither descriptor's position moves), in the kernel where it can; false
// when a read or write fails or the source ends early.
bool CopyRange(int in, int64_t from, int out, int64_t to, int64_t count);
uint32_t ReadFileRange(const wchar_t* path, void* buffer, uint32_t count, int64_t offset, int origin,
                       bool* error, bool reportErrors);
bool WriteBufferToFile(const wchar_t* path, const void* buffer, uint64_t count);
bool WriteMemToFile(const wchar_t* path, const XMem& mem);
// Reads a whole file (with pad, two zero bytes follow its data). Nothing at
// the path loads as no bytes and answers true, which the readers of optional
// files rely on: a caller for which the file must be there (a picture the
// user picked) does not take true for "it was there". A file that is there
// but cannot be read whole answers false.
bool LoadFileToMem(const wchar_t* path, XMem& mem, bool pad);
void ReadLink(XStr& out, const wchar_t* path);
int SetFileLength(int descriptor, int64_t length);
int64_t RejoinHighLow64(int64_t value);
// Whether an open failed because nothing is there (as opposed to a file that
// exists but cannot be reached: no permission, an I/O error, a link loop).
bool IsMissingFileError(int error);
