// A rollback journal for changes made in place to a user's file: before a
// byte of the file is overwritten (or cut off), what is needed to undo the
// change is on disk in a journal beside the file; the change is flushed; the
// journal goes at the end of the edit. A writer that dies at any moment
// (a kill, a write cut short, a power cut) leaves the file the old one or
// the new one: the next open of the file, or a walk of its folder, finds the
// journal and rolls the edit back (or, for a complete temporary copied over
// the file, forward).
//
// The journal ("<name>.rewrite.journal", the name shortened as the rewrite's
// temporaries shorten it) is an append-only log behind a header:
//   header  magic, kind, the file's identity (device, inode, birth time),
//           its size, modification and change times when the edit began,
//           the boot of the system, a random nonce, the file's name; a CRC
//           over all of it
//   marks   two slots that recovery writes in turn (the higher sequence
//           wins): how many records it has undone
//   notes   two slots written in turn around every change of the file (by
//           the writer and by recovery): its size and times before the
//           change and the lengths the change can leave, then the state it
//           left with a CRC of bytes it left; each counts the records on
//           disk. Within the boot that wrote them, a journal is applied
//           only to a file in the state of its last note (or, with no
//           note, of the header), its times aside when it holds the bytes
//           the note vouches for: a file that another program changed
//           after the writer died is left as it is and the journal kept
//           aside (see below)
//   records each with its own CRC (over the nonce, its index and its
//           bytes), so a torn or stale record ends the log (one the notes
//           count as on disk that does not hold, like a header that is all
//           there and does not hold, was damaged since: such a journal is
//           kept aside, reported, and the file left as it is; so is one
//           emptied or cut short in its header, marks or notes while its
//           file's size or modification time is no longer the header's, or
//           with no header left, was modified after the journal was made
//           and the journal changed since, as a writer tears its journal
//           only before the file changes):
//           Save  the old bytes of a range, before they are first changed
//           Seal  the states of the 512-byte blocks of the file (at offsets
//                 k * 512) that a change touches, taken before it: a
//                 block's state before the edit first touched it, and
//                 every state the change can leave it in (a write cut short
//                 leaves each block whole, as it was or as the write made
//                 it, since a kill stops a write between pages and a power
//                 cut tears one between sectors), with the lengths it can
//                 leave the file. A state is the block's length within the
//                 file and a CRC of those bytes. A move also seals the
//                 blocks in front of it as they are, which it leaves
//                 alone: stopped part way it leaves the file neither old
//                 nor new, and another program's save of those blocks
//                 alone must not be taken for the file the edit left.
//                 Recovery seals its own writes so too, so that one cut
//                 short goes on
//           Move  an in-place move of [offset, size) by delta in steps, with
//                 two slots of its own for the step in progress (and the
//                 bytes that step may destroy before they exist elsewhere)
//           Temp  a complete, flushed temporary whose bytes are being
//                 copied over the file (rolled forward)
//           Whole the bytes of a write its writer declared the edit's last,
//                 when it is the edit's only change (behind the Saves of
//                 what it overwrites and its Seal): such an edit is
//                 complete once its journal is on disk. A file that holds
//                 them is the new one, and the journal goes without being
//                 applied; one that does not gets them (unless the writer's
//                 own rollback began), so the writer may report the edit
//                 done before the file's flush, which ends it in the
//                 background
// A journal is applied only to a file whose every block a Seal names is in
// a state recorded for it (for a copied temporary, also in the temporary's),
// of a length the edit can have left, after a crash of the system too:
// anything else is another program's save, which is kept as that program
// left it, the journal kept aside and reported. Saved bytes go back only
// into blocks a Seal names (the edit changed no other). A journal whose
// writer sealed nothing (or, within its boot, noted nothing: a change is
// noted after its seal's flush) never changed the file and goes; one of the
// earlier format (no seals) cannot tell whether another program changed the
// file since, and is kept aside and reported rather than applied blind.
// A journal is live while its writer holds its lock; recovery never touches
// a locked one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

inline constexpr char kJournalSuffix[] = ".rewrite.journal";
// A journal found damaged goes aside as "<journal>.damaged", or as
// "<journal>.damaged.<n>" when that name is taken.
inline constexpr char kKeptAsideJournalSuffix[] = ".damaged";

// The journal of the file at the path (bytes for the system).
std::string JournalPathOf(const std::string& pathBytes);
// Whether a file name is a journal's.
bool IsJournalName(std::string_view name);
// Whether a file name is that of a journal kept aside as damaged.
bool IsKeptAsideJournalName(std::string_view name);

// Why a change was refused when its journal could not be kept (by errno):
// a read-only folder, no room, ...
std::string JournalRefusalText(int error);

enum class JournalRecovery {
    None,      // no journal
    Done,      // the journal was applied (or was stale or torn) and is gone
    LeftAlone, // a live writer holds it, or the file cannot be changed now
    Failed,    // applying it failed; it stays for the next try
    Damaged,   // damaged (emptied, cut short) after it was written: kept aside
               // as "<journal>.damaged" (reported), the file left as it is
    NotApplied, // the file was changed by another program after the edit
                // stopped (or the journal, of the earlier format, cannot tell
                // whether it was): kept aside as "<journal>.damaged"
                // (reported), the file left as that program saved it
};

// Run by the opens of a file: finishes or rolls back what the journal of a
// dead writer beside the file describes. `lockedFd`, when given, is a
// descriptor of the file under the caller's own exclusive lock.
JournalRecovery RecoverJournalOf(const std::string& filePathBytes, int lockedFd = -1);
// The same for a journal found by a walk of a folder (its file named inside it).
JournalRecovery RecoverJournalFile(const std::string& journalPathBytes);

// Waits until every edit this process ended in the background (a declared
// last write: its file's flush and its journal's removal) is over. The
// process's exit waits for them too.
void WaitForEditEnds();
// The same for the edits of one file (device, inode): the opens of the
// file wait for them. True when one was still running (the file may have
// changed meanwhile).
bool WaitForEditEndOf(dev_t dev, ino_t ino);
// The same for the file at a path (the link itself): a move of the file
// waits for them, since a journal is found by the name of its file.
void WaitForEditEndOfPath(const std::string& pathBytes);

// Moves [offset, size) of the file by delta in steps of `block` bytes (from
// the end for a growth, from the start for a shrink), without a record of
// its progress: for files nobody else sees yet, and the steps of a journal.
bool MoveContentsInPlace(int fd, int64_t offset, int64_t delta, int64_t size, int64_t block, bool& anyWritten);

// What a journal's bytes hold, as recovery reads them (exposed for the
// fuzzer and the tests).
struct JournalContents {
    struct Record {
        uint32_t type = 0;
        uint64_t at = 0;         // where its fixed part starts in the journal
        std::string fixed;       // its fixed part (for a Save: offset + bytes)
        uint64_t reservedAt = 0; // a Move's slot area
        uint64_t reservedLength = 0;
    };
    uint32_t kind = 0;
    // 3: its changes sealed; 2: the earlier format, without seals.
    uint32_t format = 3;
    uint64_t dev = 0, ino = 0;
    bool hasBirth = false;
    int64_t birthSec = 0;
    uint32_t birthNsec = 0;
    int64_t sizeAtStart = 0;
    int64_t mtimeSec = 0;
    uint32_t mtimeNsec = 0;
    int64_t ctimeSec = 0;
    uint32_t ctimeNsec = 0;
    uint64_t boot = 0;        // a hash of the boot of the system (0: unknown)
    uint64_t nonce = 0;
    std::string name;         // the file's name in its folder
    // The file's state noted last around a change (seq 0: no note).
    struct Note {
        uint64_t seq = 0;
        bool pending = false;  // before a change: its length may be in [lo, hi]
        int64_t size = 0, lo = 0, hi = 0;
        int64_t mtimeSec = 0, ctimeSec = 0;
        uint32_t mtimeNsec = 0, ctimeNsec = 0;
        uint32_t records = 0;  // records on disk when it was written
        // After a change: bytes of the file as it left them, by their CRC.
        bool vouched = false;
        int64_t bytesAt = 0;
        uint32_t bytesLength = 0, bytesCrc = 0;
    } note;
    uint64_t notesAt = 0;
    uint64_t marksAt = 0;
    uint64_t markSeq = 0;     // of the valid mark with the highest sequence (0: none)
    uint64_t undoneFrom = 0;  // records from this index on are undone
    std::vector<Record> records;
    uint64_t end = 0;         // where the next record goes
    // Damaged after it was written, not torn by a writer that stopped: a
    // header that is all there but does not hold, or records that its notes
    // say were on disk and that do not hold.
    bool damaged = false;
};

// What a writer's notes carry from one change of the file to the next.
struct JournalNoteState {
    uint64_t seq = 0;
    int64_t bytesAt = -1, bytesLength = 0;  // the last bytes written
    int64_t writeAt = -1, writeEnd = 0;     // the write under way
};

// False when the header is torn or is not a journal's (with `damaged` set
// when it was damaged after it was written; with the header's fields and a
// known kind when only what follows the header was cut off); records end at
// the first that is torn or fails its CRC.
bool ParseJournal(const std::string& bytes, JournalContents& out);
// The bytes of a journal that holds what `c` tells (its positions aside),
// laid out as its writer lays a journal out, the slots of its moves empty:
// ParseJournal reads them back as `c` (exposed for the fuzzer and the tests).
std::string JournalBytes(const JournalContents& c);

// The journal of one edit of one file, kept by the handle that edits it.
class FileJournal {
public:
    enum class Kind : uint32_t { Undo = 1, CopyTemp = 2 };

    // Starts a journal for the file open (and exclusively locked) as
    // `fileFd` at `realPath` (links resolved). Null, with errno and `why`
    // set, when the folder cannot take it. A dead writer's journal found
    // there is applied first.
    static std::unique_ptr<FileJournal> Begin(int fileFd, const std::string& realPath, std::string& why);
    // A journal that rolls the copy of the complete, flushed temporary
    // `tempFd` (at `tempPath`, beside the file) over the file forward.
    static std::unique_ptr<FileJournal> BeginCopy(int fileFd, const std::string& realPath, int tempFd,
                                                  const std::string& tempPath, std::string& why);
    ~FileJournal();

    FileJournal(const FileJournal&) = delete;
    FileJournal& operator=(const FileJournal&) = delete;

    // Saves what a write of `count` bytes (`bytes`) at `offset` overwrites
    // of the bytes the file had when the edit began, seals the write and
    // flushes the journal; then notes the file's state before the write.
    // AfterChange follows the write, however it went. `last` says that it
    // is the edit's last change: every change after it is refused (EINVAL).
    // When it is also the edit's first, the journal keeps its bytes, and the
    // file that has them counts as the new one.
    bool BeforeWrite(int64_t offset, uint64_t count, const void* bytes, bool last = false);
    // The same for a copy of `count` bytes of another file (`sourceFd` at
    // `sourceAt`) to `offset`: the source range is read to seal it.
    bool BeforeCopy(int64_t offset, uint64_t count, int sourceFd, int64_t sourceAt);
    // Saves what writes of [offset, offset + count) will overwrite, in one
    // flush, without a change yet: each write seals itself.
    bool Prepare(int64_t offset, uint64_t count);
    // The same as BeforeWrite for a change of the file's length.
    bool BeforeSetSize(int64_t length);
    // Notes the state the change left the file in.
    bool AfterChange();
    // Notes the state before a change that leaves the file `length` long (or
    // as it was): a copy over the whole file, a reservation of room.
    bool BeforeLength(int64_t length);
    // Moves [offset, size) of the file by delta, in steps whose progress
    // the journal keeps, ending with the file's length size + delta.
    // `anyWritten` tells whether a byte of the file changed.
    bool Move(int64_t offset, int64_t delta, int64_t size, bool& anyWritten);

    // Ends the edit: the file flushed, then the journal removed (and the
    // folder flushed, unless the journal can never be applied to the file
    // again: one declared last write, on a file system that keeps names in
    // order). False, with the journal kept, when the flush fails. An edit of
    // one declared last write on a disk ends so in the background: it is
    // complete from here (WaitForEditEnds).
    bool Finish();
    // Undoes records from `fromRecord` on (0: the whole edit, after which
    // the file has its length at the start). Ends the edit.
    bool RollBack(size_t fromRecord = 0);
    // Removes the journal without touching the file: the file it was kept
    // for has been replaced.
    void Discard();

    // A write of the edit failed: a finish from elsewhere rolls back, and
    // every change after it is refused (ECANCELED).
    void NoteFailure() { failed = true; }
    bool Failed() const { return failed; }
    // Whether the writer declared its last change: no change may follow.
    bool Sealed() const { return sealed; }
    bool Live() const { return fd != -1; }
    size_t RecordCount() const { return records; }
    const std::string& Path() const { return path; }

    // Bytes per step of the in-place moves (0: the default). For tests that
    // need many steps on small files.
    static void SetMoveStepForTests(int64_t bytes);
    // Tests: edits end in the background on memory file systems too (where
    // the flush is free and they end at once otherwise); the background
    // takes no edit's end while held.
    static void SetEndInBackgroundForTests(bool always);
    static void HoldEditEndsForTests(bool hold);

private:
    FileJournal() = default;
    bool Create(int fileFd, const std::string& realPath, Kind kind, std::string& why);
    bool Append(uint32_t type, const std::string& fixed, uint64_t reserved, uint64_t* reservedAt = nullptr);
    bool AppendSeal(const std::vector<std::string>& pieces);
    // Seals a copy of the temporary `tempFd` (`tempSize` long) over the
    // file (`size` long).
    bool SealCopy(int tempFd, int64_t size, int64_t tempSize);
    bool SaveRanges(const std::vector<std::pair<int64_t, int64_t>>& ranges);
    // A write (`source` null: none yet, its old bytes saved ahead).
    struct Source;
    bool Change(int64_t offset, uint64_t count, const Source* source, bool last);
    // False (EBADF, EINVAL after a declared last write, ECANCELED after a
    // failed one) when no change may follow.
    bool MayChange();
    // 0: the state now; 1: before a write of [from, end); 2: before a change of the length to `end`.
    bool WriteNote(int what, int64_t end, int64_t from = -1);
    bool Sync();
    // Hands the end of a whole-kept edit (the file's flush, the journal's
    // removal) to the background; false when it must end here.
    bool EndInBackground();
    void Unregister();
    void Remove(bool flushFolder);
    void Close(bool remove);

    int fd = -1;      // the journal, locked
    int fileFd = -1;  // the file (the caller's descriptor)
    uint64_t notesAt = 0;
    JournalNoteState noteState;
    uint32_t flushedRecords = 0;  // records on disk
    std::string path;
    uint64_t nonce = 0;
    uint64_t end = 0;
    size_t records = 0;
    bool failed = false;
    bool dirty = false;  // appended since the last flush
    bool flushFolderOnCreate = true;
    bool flushFolderOnRemove = true;
    bool changed = false;    // the file changed (or was about to) under the journal
    bool sealed = false;     // the writer declared its last change
    bool wholeEdit = false;  // the edit's one change was a declared last write, kept whole
    // Ranges of the file (in its present layout) that still hold bytes it
    // had when the edit began and that the journal has not saved.
    std::vector<std::pair<int64_t, int64_t>> unsaved;
    // The blocks (by index) changes touched: their states before the edit
    // are sealed.
    std::vector<std::pair<int64_t, int64_t>> touched;
    // The room a recovery's own seals of the edit take (set aside behind
    // the records).
    uint64_t recoveryRoom = 0;
};
