#include "base/files/XFileJournal.h"

#include "base/files/XFile.h"
#include "base/files/XFileRewrite.h"
#include "base/process/XMutex.h"
#include "base/system/AppLog.h"
#include "base/text/Crc32.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/magic.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kMagic[8] = {'C', 'Z', 'J', 'O', 'U', 'R', 'N', '3'};
// The earlier format, whose changes were not sealed.
constexpr char kMagicUnsealed[8] = {'C', 'Z', 'J', 'O', 'U', 'R', 'N', '2'};
constexpr size_t kHeaderFixed = 96;
constexpr size_t kMarkSize = 32;
constexpr size_t kNoteSize = 80;
constexpr size_t kRecordHead = 16;

constexpr uint32_t kSave = 1;
constexpr uint32_t kMove = 2;
constexpr uint32_t kTemp = 3;
constexpr uint32_t kWhole = 4;
constexpr uint32_t kSeal = 5;

constexpr size_t kMoveFixed = 40;
// No offset or length of a file beyond this is believed (a journal's
// checksums hold, but its numbers must also be ones a writer made).
constexpr int64_t kMaxOffset = int64_t(1) << 50;
constexpr size_t kSlotHead = 40;

// A note's flags: taken before a change; with checksummed bytes (at most
// kVouched of them).
constexpr uint32_t kNotePending = 1;
constexpr uint32_t kNoteBytes = 2;
constexpr int64_t kVouched = int64_t(64) << 10;

constexpr uint32_t kForward = 1;
constexpr uint32_t kReverse = 2;

// The largest piece of saved bytes in one record.
constexpr int64_t kSavePiece = int64_t(16) << 20;
// Steps of an in-place move: as large as the distance moved (nothing a step
// overwrites is then the only copy), within these bounds; below the
// smaller one a step keeps the bytes it overwrites in the journal first.
constexpr int64_t kMinStep = int64_t(1) << 20;
constexpr int64_t kMaxStep = int64_t(16) << 20;
constexpr int64_t kSmallStep = int64_t(64) << 10;
int64_t gMoveStepForTests = 0;

// ---------------------------------------------------------------- bytes

void Put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(char(v >> (8 * i)));
}

void Put64(std::string& s, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        s.push_back(char(v >> (8 * i)));
}

uint32_t Get32(const char* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | uint8_t(p[i]);
    return v;
}

uint64_t Get64(const char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | uint8_t(p[i]);
    return v;
}

uint32_t Crc(const std::string& bytes, uint64_t nonce, uint64_t index)
{
    std::string seed;
    Put64(seed, nonce);
    Put64(seed, index);
    return Crc32(bytes.data(), bytes.size(), Crc32(seed.data(), seed.size()));
}

// ---------------------------------------------------------------- layout

// The parts of a journal as its writer puts them down and ParseJournal
// reads them. The header, its CRC included, padded to 8 bytes, with room
// for the two marks and the two notes behind it.
std::string HeaderBytes(const JournalContents& c)
{
    std::string h(c.format == 2 ? kMagicUnsealed : kMagic, 8);
    Put32(h, c.kind);
    Put32(h, uint32_t(c.name.size()));
    Put64(h, c.dev);
    Put64(h, c.ino);
    Put64(h, uint64_t(c.birthSec));
    Put32(h, c.birthNsec);
    Put32(h, c.hasBirth ? 1 : 0);
    Put64(h, uint64_t(c.sizeAtStart));
    Put64(h, uint64_t(c.mtimeSec));
    Put32(h, c.mtimeNsec);
    Put32(h, c.ctimeNsec);
    Put64(h, c.nonce);
    Put64(h, uint64_t(c.ctimeSec));
    Put64(h, c.boot);
    h += c.name;
    Put32(h, Crc32(h.data(), h.size()));
    h.resize((h.size() + 7) / 8 * 8, '\0');
    h.resize(h.size() + 2 * kMarkSize + 2 * kNoteSize, '\0');
    return h;
}

// Record `index` of the journal, without the room it sets aside behind it.
std::string RecordBytes(uint32_t type, const std::string& fixed, uint64_t reserved, uint64_t nonce, uint64_t index)
{
    std::string r;
    Put32(r, type);
    Put32(r, uint32_t(fixed.size()));
    Put64(r, reserved);
    r += fixed;
    Put32(r, Crc(r, nonce, index));
    return r;
}

// A mark: records from `undoneFrom` on are undone.
std::string MarkBytes(uint64_t seq, uint64_t undoneFrom, uint64_t nonce)
{
    std::string m;
    Put64(m, seq);
    Put64(m, undoneFrom);
    Put64(m, nonce);
    Put32(m, 0);
    Put32(m, Crc32(m.data(), m.size()));
    return m;
}

// A note of the file's state: before a change the lengths it can leave,
// after it the bytes it vouches for (see Notes).
std::string NoteBytes(const JournalContents::Note& n, uint64_t nonce)
{
    std::string b;
    Put64(b, n.seq);
    Put64(b, nonce);
    Put64(b, uint64_t(n.size));
    Put64(b, uint64_t(n.mtimeSec));
    Put64(b, uint64_t(n.ctimeSec));
    Put32(b, n.mtimeNsec);
    Put32(b, n.ctimeNsec);
    const bool vouched = !n.pending && n.vouched;
    Put64(b, uint64_t(n.pending ? n.lo : vouched ? n.bytesAt : n.size));
    Put64(b, n.pending ? uint64_t(n.hi) : vouched ? n.bytesLength | uint64_t(n.bytesCrc) << 32 : uint64_t(n.size));
    Put32(b, (n.pending ? kNotePending : 0) | (vouched ? kNoteBytes : 0));
    Put32(b, n.records);
    Put32(b, Crc32(b.data(), b.size()));
    Put32(b, 0);
    return b;
}

bool PreadAll(int fd, void* buf, uint64_t n, int64_t at)
{
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = pread(fd, p, size_t(std::min<uint64_t>(n, 1u << 30)), off_t(at));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;  // shorter than it must be
            return false;
        }
        p += r;
        at += r;
        n -= uint64_t(r);
    }
    return true;
}

bool PwriteAll(int fd, const void* buf, uint64_t n, int64_t at)
{
    XFile sink(fd);
    return sink.WriteFull(uint64_t(at), buf, n);
}

bool ReadWhole(int fd, std::string& out)
{
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return false;
    out.assign(size_t(st.st_size), '\0');
    return st.st_size == 0 || PreadAll(fd, out.data(), uint64_t(st.st_size), 0);
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------- identity

struct Identity {
    uint64_t dev = 0, ino = 0;
    bool hasBirth = false;
    int64_t birthSec = 0;
    uint32_t birthNsec = 0;
    int64_t size = 0;
    int64_t mtimeSec = 0;
    uint32_t mtimeNsec = 0;
    int64_t ctimeSec = 0;
    uint32_t ctimeNsec = 0;
};

bool IdentityOf(int fd, Identity& id)
{
    struct statx sx{};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) != 0)
        return false;
    id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.ino = sx.stx_ino;
    id.hasBirth = (sx.stx_mask & STATX_BTIME) != 0;
    id.birthSec = sx.stx_btime.tv_sec;
    id.birthNsec = sx.stx_btime.tv_nsec;
    id.size = int64_t(sx.stx_size);
    id.mtimeSec = sx.stx_mtime.tv_sec;
    id.mtimeNsec = sx.stx_mtime.tv_nsec;
    id.ctimeSec = sx.stx_ctime.tv_sec;
    id.ctimeNsec = sx.stx_ctime.tv_nsec;
    return true;
}

// This boot of the system (0: unknown). Within one boot the file's size and
// times and the journal's unflushed notes are what the writer left; after a
// crash of the system either may be older than the other.
uint64_t BootHash()
{
    static const uint64_t hash = [] {
        const int b = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (b < 0)
            return uint64_t(0);
        char id[64];
        const ssize_t n = read(b, id, sizeof id);
        close(b);
        if (n <= 0)
            return uint64_t(0);
        uint64_t h = 14695981039346656037ull;
        for (ssize_t i = 0; i < n; ++i)
            h = (h ^ uint8_t(id[i])) * 1099511628211ull;
        return h ? h : 1;
    }();
    return hash;
}

// ---------------------------------------------------------------- notes

// Around every change of the file under a journal, the writer (and a
// recovery) notes the file's state in one of two slots of the journal, in
// turn: before the change, the state then and the range of lengths the
// change can leave (a change cut short included); after it, the state it
// left, with a checksum of bytes it left (the first kVouched of the last
// write, else of the file), so that a file whose times alone changed since
// (touched, copied with its times) is told from one another program
// rewrote. Recovery applies a journal only to a file in the state its last
// note tells, so that an edit another program made after the writer died
// is never undone. Each note also counts the records that were on disk
// before it: records below that count that cannot be read were damaged
// after they were written. The notes are not flushed: a crash of the
// system that loses them is told by the boot, and then they are not asked.
//
// A note: seq, nonce, size, mtime s, ctime s, mtime ns (4), ctime ns (4),
// then before a change the lengths it can leave (lo, hi), after it where
// the checksummed bytes start and (length | checksum << 32); flags (4:
// 1 before a change, 2 with checksummed bytes), the records on disk (4), a
// CRC of all that (4), 4 bytes of nothing.
struct Notes {
    int jfd = -1;
    int fileFd = -1;
    uint64_t at = 0, nonce = 0, seq = 0;
    uint32_t flushed = 0;  // records on disk
    // The last bytes written (their first kVouched), for the notes after
    // the changes that follow; the write under way, for the note after it.
    int64_t bytesAt = -1, bytesLen = 0;
    int64_t writeAt = -1, writeEnd = 0;

    // Before a change (pending): a write up to `end` leaves the file between
    // its length now and `end`; a change of its length leaves it `end` long
    // (or as it was). After it: the state it left.
    bool Write(bool pending, int64_t end, bool isWrite)
    {
        if (jfd < 0)
            return true;
        Identity id;
        if (!IdentityOf(fileFd, id))
            return false;
        JournalContents::Note n;
        n.seq = ++seq;
        n.pending = pending;
        n.size = id.size;
        n.mtimeSec = id.mtimeSec;
        n.mtimeNsec = id.mtimeNsec;
        n.ctimeSec = id.ctimeSec;
        n.ctimeNsec = id.ctimeNsec;
        n.lo = pending && !isWrite ? std::min(id.size, end) : id.size;
        n.hi = pending ? std::max(id.size, end) : id.size;
        n.records = flushed;
        n.vouched = !pending && Vouch(n);
        const std::string bytes = NoteBytes(n, nonce);
        return PwriteAll(jfd, bytes.data(), bytes.size(), int64_t(at + (seq % 2) * kNoteSize));
    }
    // After a change: the bytes to checksum, of the file `n.size` long.
    bool Vouch(JournalContents::Note& n)
    {
        const int64_t size = n.size;
        if (writeAt >= 0) {
            bytesAt = writeAt;
            bytesLen = std::min(writeEnd - writeAt, kVouched);
            writeAt = -1;
        }
        if (bytesAt < 0 || bytesAt >= size || bytesLen <= 0) {
            bytesAt = 0;
            bytesLen = kVouched;
        }
        bytesLen = std::min(bytesLen, size - bytesAt);
        std::string bytes(size_t(std::max<int64_t>(bytesLen, 0)), '\0');
        if (bytesLen <= 0 || !PreadAll(fileFd, bytes.data(), uint64_t(bytesLen), bytesAt))
            return false;
        n.bytesAt = bytesAt;
        n.bytesLength = uint32_t(bytesLen);
        n.bytesCrc = Crc32(bytes.data(), bytes.size());
        return true;
    }
    bool BeforeWrite(int64_t from, int64_t end)
    {
        writeAt = from;
        writeEnd = end;
        return Write(true, end, true);
    }
    bool BeforeLength(int64_t length)
    {
        writeAt = -1;
        return Write(true, length, false);
    }
    bool After() { return Write(false, 0, false); }
};

// Notes around one change: a write of [from, end), or (from < 0) a change
// of the length to `end`; the note after it is written however it went.
template <class F>
bool Noted(Notes* notes, int64_t from, int64_t end, F change)
{
    if (notes && !(from >= 0 ? notes->BeforeWrite(from, end) : notes->BeforeLength(end)))
        return false;
    const bool ok = change();
    const int e = errno;
    const bool noted = !notes || notes->After();
    errno = e;
    return ok && noted;
}

// The notes recovery goes on with: those the journal holds.
Notes NotesOf(int jfd, int fileFd, const JournalContents& j)
{
    Notes n{jfd, fileFd, j.notesAt, j.nonce, j.note.seq};
    n.flushed = j.note.records;
    if (j.note.vouched) {
        n.bytesAt = j.note.bytesAt;
        n.bytesLen = j.note.bytesLength;
    }
    return n;
}

// The notes a writer goes on with, and what it keeps of them.
Notes WriterNotes(int jfd, int fileFd, uint64_t at, uint64_t nonce, const JournalNoteState& s, uint32_t flushed)
{
    Notes n{jfd, fileFd, at, nonce, s.seq};
    n.flushed = flushed;
    n.bytesAt = s.bytesAt;
    n.bytesLen = s.bytesLength;
    n.writeAt = s.writeAt;
    n.writeEnd = s.writeEnd;
    return n;
}

void KeepNotes(const Notes& n, JournalNoteState& s)
{
    s.seq = n.seq;
    s.bytesAt = n.bytesAt;
    s.bytesLength = n.bytesLen;
    s.writeAt = n.writeAt;
    s.writeEnd = n.writeEnd;
}

// Whether the file holds the bytes the note checksummed.
bool HoldsVouchedBytes(int fileFd, const JournalContents::Note& n)
{
    if (!n.vouched || n.bytesLength == 0)
        return false;
    std::string bytes(n.bytesLength, '\0');
    return PreadAll(fileFd, bytes.data(), bytes.size(), n.bytesAt) && Crc32(bytes.data(), bytes.size()) == n.bytesCrc;
}

// Whether the journal was kept for this file: the same inode on the same
// device, born at the same moment where the file system tells.
bool SameFile(const JournalContents& j, const Identity& f)
{
    if (j.dev != f.dev || j.ino != f.ino)
        return false;
    return !(j.hasBirth && f.hasBirth && (j.birthSec != f.birthSec || j.birthNsec != f.birthNsec));
}

// Whether the file was changed last before the edit began: put back from an
// older copy, or given older times.
bool OlderThanTheEdit(const JournalContents& j, const Identity& f)
{
    return f.mtimeSec < j.mtimeSec || (f.mtimeSec == j.mtimeSec && f.mtimeNsec < j.mtimeNsec);
}

// Whether the file is in the state the journal's last note (or, with no
// note, its header) tells, or, after a note taken before a change, in a
// state that change can have left: false, with why, when the file was
// changed after the writer's last step. Times alone are no change: a file
// of the noted size that holds the bytes the note checksummed is the one
// the writer left (touched, or copied over with its times kept). Only
// within the boot that noted it: after a crash of the system the unflushed
// notes may be older than the file, and the journal is applied to a file
// not changed last before the edit began.
bool StateFits(const JournalContents& j, const Identity& f, int fileFd, std::string& why)
{
    const auto state = [](int64_t size, int64_t sec, uint32_t nsec) {
        char s[96];
        std::snprintf(s, sizeof s, "%lld bytes, changed at %lld.%09u", static_cast<long long>(size),
                      static_cast<long long>(sec), nsec);
        return std::string(s);
    };
    if (j.boot == 0 || j.boot != BootHash()) {
        if (!OlderThanTheEdit(j, f))
            return true;
        why = "it was changed last before the edit began: it is " + state(f.size, f.mtimeSec, f.mtimeNsec) +
              ", and the edit began at " + state(j.sizeAtStart, j.mtimeSec, j.mtimeNsec);
        return false;
    }
    JournalContents::Note n = j.note;
    if (n.seq == 0) {
        n.size = n.lo = n.hi = j.sizeAtStart;
        n.mtimeSec = j.mtimeSec;
        n.mtimeNsec = j.mtimeNsec;
        n.ctimeSec = j.ctimeSec;
        n.ctimeNsec = j.ctimeNsec;
    }
    if (f.size == n.size && f.mtimeSec == n.mtimeSec && f.mtimeNsec == n.mtimeNsec && f.ctimeSec == n.ctimeSec &&
        f.ctimeNsec == n.ctimeNsec)
        return true;
    // Stopped in a change: any length it can leave, cut short or not.
    if (n.pending && f.size >= n.lo && f.size <= n.hi && !OlderThanTheEdit(j, f))
        return true;
    if (!n.pending && f.size == n.size && HoldsVouchedBytes(fileFd, n))
        return true;
    why = "it is " + state(f.size, f.ctimeSec, f.ctimeNsec) + ", and the edit's last step left it " +
          state(n.size, n.ctimeSec, n.ctimeNsec);
    return false;
}

// Whether the journal's edit is one declared last write kept whole (behind
// the Saves of what it overwrites and its seal) that nobody began to take
// back (its writer's rollback marks the write undone before it restores a
// byte). Such an edit is complete once its journal is on disk, whatever
// reached the file: its writer may have reported it done before the file's
// own flush (see EndInBackground).
bool IsWholeEdit(const JournalContents& j)
{
    if (j.kind != uint32_t(FileJournal::Kind::Undo) || j.records.empty() || j.records.back().type != kWhole ||
        j.undoneFrom < j.records.size() || j.records.back().fixed.size() < 16)
        return false;
    for (size_t i = 0; i + 1 < j.records.size(); ++i)
        if (j.records[i].type != kSave && j.records[i].type != kSeal)
            return false;
    const std::string& r = j.records.back().fixed;
    const uint64_t at = Get64(r.data()), length = Get64(r.data() + 8), n = r.size() - 16;
    return at <= uint64_t(kMaxOffset) && length <= uint64_t(kMaxOffset) && at + n <= length;
}

// Whether the journal's edit is complete in the file: its one change was a
// write its writer declared the edit's last (whose bytes the journal keeps
// behind the old ones it saved), and the file has that write's bytes and
// length. Rolling such a file back would undo an edit that ended: a journal
// that outlived its edit's end (its removal lost by a power cut) is one.
bool EditComplete(const JournalContents& j, int fileFd, const Identity& f)
{
    if (!IsWholeEdit(j))
        return false;
    const std::string& r = j.records.back().fixed;
    const int64_t at = int64_t(Get64(r.data())), length = int64_t(Get64(r.data() + 8));
    const uint64_t n = r.size() - 16;
    if (f.size != length)
        return false;
    std::string now(size_t(n), '\0');
    return PreadAll(fileFd, now.data(), n, at) && std::memcmp(now.data(), r.data() + 16, size_t(n)) == 0;
}

// ---------------------------------------------------------------- ranges

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

Ranges Intersect(const Ranges& set, int64_t a, int64_t b)
{
    Ranges out;
    for (const auto& [x, y] : set) {
        const int64_t lo = std::max(x, a), hi = std::min(y, b);
        if (lo < hi)
            out.emplace_back(lo, hi);
    }
    return out;
}

void Subtract(Ranges& set, int64_t a, int64_t b)
{
    Ranges out;
    for (const auto& [x, y] : set) {
        if (y <= a || x >= b) {
            out.emplace_back(x, y);
            continue;
        }
        if (x < a)
            out.emplace_back(x, a);
        if (y > b)
            out.emplace_back(b, y);
    }
    set.swap(out);
}

// The set after [offset, ∞) moved by delta (the room a growth makes holds
// nothing to keep; what a shrink drops is gone from the set beforehand).
void Shift(Ranges& set, int64_t offset, int64_t delta)
{
    Ranges out;
    for (const auto& [x, y] : set) {
        if (y <= offset) {
            out.emplace_back(x, y);
        } else if (x >= offset) {
            out.emplace_back(x + delta, y + delta);
        } else {
            out.emplace_back(x, offset);
            out.emplace_back(offset + delta, y + delta);
        }
    }
    set.swap(out);
}

// ---------------------------------------------------------------- moves

// A move of [offset, size) by delta in steps of `block` bytes, from the end
// for a growth and from the start for a shrink, so that no step overwrites
// bytes that a later step still has to read.
struct MoveShape {
    int64_t offset = 0, delta = 0, size = 0, block = 0;

    uint64_t Steps() const { return uint64_t((size - offset + block - 1) / block); }
    void Step(uint64_t k, int64_t& src, int64_t& len) const
    {
        const int64_t done = int64_t(k) * block;
        len = std::min(block, size - offset - done);
        src = delta > 0 ? size - done - len : offset + done;
    }
    // The bytes of step k's source that its own write overwrites: until the
    // step is done they exist nowhere else.
    void Kept(uint64_t k, int64_t& from, int64_t& len) const
    {
        int64_t src, n;
        Step(k, src, n);
        const int64_t d = delta > 0 ? delta : -delta;
        len = d >= n ? 0 : n - d;
        from = delta > 0 ? src + d : src;
    }
    int64_t KeptMax() const
    {
        const int64_t d = delta > 0 ? delta : -delta;
        return std::max<int64_t>(0, std::min(block, size - offset) - d);
    }
    MoveShape Reverse() const { return {offset + delta, -delta, size + delta, block}; }
};

// ---------------------------------------------------------------- seals

// The file is seen as blocks of kBlock bytes at offsets k * kBlock: a kill
// stops a write into a regular file between its pages and a power cut
// tears one between sectors, so a write cut short leaves every block it
// reached whole, as it was or as the write made it. A block's state is its
// length within the file and a CRC of those bytes. Before a change reaches
// the file its writer seals it: for each block it touches, the state the
// block had before the edit first touched it and every state the change
// can leave it in; and the lengths the change can leave the file. Recovery
// writes only where the file's blocks are all in sealed states (another
// program's save is in none of them), and seals its own writes first too.
//
// A seal: the lengths it can leave the file (lo, hi: 8 each), flags (4: 1
// when a recovery took it), 4 bytes of nothing; then runs of blocks: the
// first block (8), the length of the file the states are taken in (8), how
// many blocks (4), their kind (4: 1 for the states before the edit touched
// them, 0 for states the change can leave), and a CRC (4) for each block.
constexpr int64_t kBlock = 512;
constexpr uint32_t kSealByRecovery = 1;
constexpr size_t kSealFixed = 24;
constexpr size_t kSealRunHead = 24;
// Blocks read at a time while states are taken.
constexpr int64_t kChunkBlocks = 2048;
// The largest seal record: a larger seal goes in several.
constexpr size_t kSealPiece = size_t(4) << 20;

// The room in the journal a recovery's seal of a write (or a change of
// length) over `bytes` bytes of the file takes: its record, two runs, a CRC
// for each block, the zeros behind it.
uint64_t SealRoom(int64_t bytes)
{
    return kRecordHead + kSealFixed + 4 + kRecordHead + 4 + 2 * kSealRunHead +
           4 * uint64_t(std::max<int64_t>(bytes, 0) / kBlock + 2);
}

// The length of block k within a file `size` long.
uint32_t BlockLength(int64_t block, int64_t size)
{
    return uint32_t(std::clamp<int64_t>(size - block * kBlock, 0, kBlock));
}

// The seal records of one change, as they are made.
class SealRecords {
public:
    SealRecords(int64_t lo, int64_t hi, uint32_t flags) : lo(lo), hi(hi), flags(flags) {}

    // The state of block k whose bytes (within a file `size` long) are at
    // `bytes`: `before` the edit touched it, or one the change can leave.
    void Add(int64_t block, int64_t size, const char* bytes, bool before = false)
    {
        AddState(block, size, Crc32(bytes, BlockLength(block, size)), before);
    }
    void AddState(int64_t block, int64_t size, uint32_t crc, bool before = false)
    {
        if (pieces.empty() || pieces.back().size() >= kSealPiece) {
            pieces.emplace_back();
            Put64(pieces.back(), uint64_t(lo));
            Put64(pieces.back(), uint64_t(hi));
            Put32(pieces.back(), flags);
            Put32(pieces.back(), 0);
            runAt = std::string::npos;
        }
        std::string& p = pieces.back();
        // A run's states are all taken in one length of the file: a block
        // it gives the same length goes on with it.
        if (runAt == std::string::npos || block != runNext || before != runBefore ||
            BlockLength(block, size) != BlockLength(block, runSize)) {
            runAt = p.size();
            Put64(p, uint64_t(block));
            Put64(p, uint64_t(size));
            Put32(p, 0);
            Put32(p, before ? 1 : 0);
            runSize = size;
            runBefore = before;
            runCount = 0;
        }
        Put32(p, crc);
        ++runCount;
        runNext = block + 1;
        for (int i = 0; i < 4; ++i)
            p[runAt + 16 + size_t(i)] = char(runCount >> (8 * i));
    }
    const std::vector<std::string>& Pieces() const { return pieces; }

private:
    int64_t lo = 0, hi = 0;
    uint32_t flags;
    std::vector<std::string> pieces;
    size_t runAt = std::string::npos;
    int64_t runNext = 0, runSize = 0;
    uint32_t runCount = 0;
    bool runBefore = false;
};

// Reads a seal record: its lengths and flags, and f(block, length, crc,
// before) for each state it holds. False when it is not one a writer made.
template <class F>
bool ReadSeal(const std::string& fixed, int64_t& lo, int64_t& hi, uint32_t& flags, F f)
{
    if (fixed.size() < kSealFixed)
        return false;
    const char* p = fixed.data();
    lo = int64_t(Get64(p));
    hi = int64_t(Get64(p + 8));
    flags = Get32(p + 16);
    if (lo < 0 || hi < lo || hi > kMaxOffset || flags > kSealByRecovery || Get32(p + 20) != 0)
        return false;
    for (size_t at = kSealFixed; at < fixed.size();) {
        if (fixed.size() - at < kSealRunHead)
            return false;
        const int64_t first = int64_t(Get64(p + at)), size = int64_t(Get64(p + at + 8));
        const uint64_t count = Get32(p + at + 16);
        const uint32_t kind = Get32(p + at + 20);
        at += kSealRunHead;
        if (first < 0 || first > kMaxOffset / kBlock || size < 0 || size > kMaxOffset || count == 0 || kind > 1 ||
            uint64_t(first) + count > uint64_t(kMaxOffset / kBlock) || (fixed.size() - at) / 4 < count)
            return false;
        for (uint64_t i = 0; i < count; ++i, at += 4) {
            const int64_t block = first + int64_t(i);
            f(block, BlockLength(block, size), Get32(p + at), kind == 1);
        }
    }
    return true;
}

bool IsSeal(const JournalContents::Record& r, bool byRecovery)
{
    int64_t lo = 0, hi = 0;
    uint32_t flags = 0;
    return r.type == kSeal && ReadSeal(r.fixed, lo, hi, flags, [](int64_t, uint32_t, uint32_t, bool) {}) &&
           ((flags & kSealByRecovery) != 0) == byRecovery;
}

void Unite(Ranges& set, int64_t a, int64_t b)
{
    if (a >= b)
        return;
    Subtract(set, a, b);
    set.emplace_back(a, b);
    std::sort(set.begin(), set.end());
    Ranges out;
    for (const auto& r : set) {
        if (!out.empty() && out.back().second >= r.first)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    set.swap(out);
}

// Turns the bytes now of [x0, x0 + n) of the file (zeros past its end) into
// those a change leaves there.
using BytesAfter = std::function<bool(int64_t x0, char* bytes, int64_t n)>;

// Seals blocks [b0, b1) of the file (`sizeNow` long) for a change: with
// `touched`, the states now of the blocks not in it (which then holds them
// all); with `after`, the states the change leaves them in, in a file
// `sizeAfter` long. A chunk that lies in [coverFrom, coverTo), all of whose
// blocks were touched, is not read: `after` writes it whole.
bool SealBlocks(int fd, int64_t sizeNow, int64_t sizeAfter, int64_t b0, int64_t b1, Ranges* touched,
                SealRecords& seal, const BytesAfter& after, int64_t coverFrom = 0, int64_t coverTo = 0)
{
    std::vector<char> buf;
    for (int64_t c0 = b0; c0 < b1; c0 += kChunkBlocks) {
        const int64_t c1 = std::min(b1, c0 + kChunkBlocks), x0 = c0 * kBlock, n = (c1 - c0) * kBlock;
        const Ranges done = touched ? Intersect(*touched, c0, c1) : Ranges{{c0, c1}};
        const bool allDone = done.size() == 1 && done[0].first == c0 && done[0].second == c1;
        buf.assign(size_t(n), '\0');
        const int64_t have = std::clamp<int64_t>(sizeNow - x0, 0, n);
        const bool covered = allDone && after && x0 >= coverFrom && x0 + n <= coverTo;
        if (!covered && have > 0 && !PreadAll(fd, buf.data(), uint64_t(have), x0))
            return false;
        size_t d = 0;
        for (int64_t k = c0; k < c1; ++k) {
            while (d < done.size() && done[d].second <= k)
                ++d;
            if (!(d < done.size() && done[d].first <= k))
                seal.Add(k, sizeNow, buf.data() + (k - c0) * kBlock, true);
        }
        if (!after)
            continue;
        if (!after(x0, buf.data(), n))
            return false;
        for (int64_t k = c0; k < c1; ++k)
            seal.Add(k, sizeAfter, buf.data() + (k - c0) * kBlock);
    }
    if (touched)
        Unite(*touched, b0, b1);
    return true;
}

// Reads `n` bytes of what a write brings, from `from` on within it.
using ReadWritten = std::function<bool(int64_t from, char* to, int64_t n)>;

// Seals a write of [at, stop) into the file `sizeNow` long (with the
// blocks between its end and the write's start, which the write fills with
// zeros).
bool SealWrite(int fd, int64_t sizeNow, int64_t at, int64_t stop, const ReadWritten& read, Ranges* touched,
               SealRecords& seal)
{
    return SealBlocks(
        fd, sizeNow, std::max(sizeNow, stop), std::min(at, sizeNow) / kBlock, (stop + kBlock - 1) / kBlock, touched,
        seal,
        [&](int64_t x0, char* buf, int64_t n) {
            const int64_t a = std::max(at, x0), b = std::min(stop, x0 + n);
            return a >= b || read(a - at, buf + (a - x0), b - a);
        },
        at, stop);
}

// Seals a change of the file's length from `sizeNow` to `length` (a growth
// reads as zeros).
bool SealLength(int fd, int64_t sizeNow, int64_t length, Ranges* touched, SealRecords& seal)
{
    if (length == sizeNow)
        return true;
    return SealBlocks(fd, sizeNow, length, std::min(sizeNow, length) / kBlock,
                      (std::max(sizeNow, length) + kBlock - 1) / kBlock, touched, seal,
                      [](int64_t, char*, int64_t) { return true; });
}

// Seals an in-place move (see MoveShape) of the file `m.size` long: each
// block it reads or writes, before it and after each step that changes it
// (a growth's first step makes the file longer at once; a shrink's end cuts
// it), so that a move stopped at any step, a step cut short too, leaves
// sealed states. Each destination byte is written once, by the step that
// moves its source.
bool SealMove(int fd, const MoveShape& m, Ranges* touched, SealRecords& seal)
{
    const int64_t size = m.size, delta = m.delta, blk = m.block;
    const uint64_t steps = m.Steps();
    const int64_t from = std::min(m.offset, m.offset + delta), to = std::max(size, size + delta);
    const int64_t destFrom = m.offset + delta, destTo = size + delta;
    const auto stepOf = [&](int64_t p) {
        const int64_t src = p - delta;
        return uint64_t(delta > 0 ? (size - 1 - src) / blk : (src - m.offset) / blk);
    };
    // The file's length and the destination bytes written once `d` steps are done
    // (d = steps + 1: a shrink's end cut too).
    const auto lengthAfter = [&](uint64_t d) {
        return delta > 0 ? (d >= 1 ? size + delta : size) : (d <= steps ? size : size + delta);
    };
    const auto movedAfter = [&](uint64_t d, int64_t& a, int64_t& b) {
        const int64_t span = int64_t(std::min<uint64_t>(d, steps)) * blk;
        a = delta > 0 ? std::max(destFrom, destTo - span) : destFrom;
        b = delta > 0 ? destTo : std::min(destTo, destFrom + span);
    };
    const int64_t b0 = from / kBlock, b1 = (to + kBlock - 1) / kBlock;
    std::vector<char> now, moved, block(kBlock);
    // A chunk's states, the first of each block before the second: runs of
    // blocks in the records.
    struct State {
        int64_t block, size;
        uint32_t crc;
        bool before;
    };
    std::vector<std::vector<State>> layers;
    for (int64_t c0 = b0; c0 < b1; c0 += kChunkBlocks) {
        const int64_t c1 = std::min(b1, c0 + kChunkBlocks), x0 = c0 * kBlock, n = (c1 - c0) * kBlock;
        now.assign(size_t(n), '\0');
        moved.assign(size_t(n), '\0');
        const int64_t have = std::clamp<int64_t>(size - x0, 0, n);
        if (have > 0 && !PreadAll(fd, now.data(), uint64_t(have), x0))
            return false;
        // What the move brings into the chunk: the bytes `delta` before.
        const int64_t ma = std::max(x0, destFrom), mb = std::min(x0 + n, destTo);
        if (ma < mb && !PreadAll(fd, moved.data() + (ma - x0), uint64_t(mb - ma), ma - delta))
            return false;
        const Ranges done = touched ? Intersect(*touched, c0, c1) : Ranges{};
        size_t t = 0;
        for (auto& layer : layers)
            layer.clear();
        for (int64_t k = c0; k < c1; ++k) {
            const int64_t bs = k * kBlock, be = bs + kBlock;
            const char* blockNow = now.data() + (bs - x0);
            size_t layer = 0;
            const auto add = [&](int64_t length, const char* bytes, bool before) {
                if (layers.size() <= layer)
                    layers.emplace_back();
                layers[layer++].push_back({k, length, Crc32(bytes, BlockLength(k, length)), before});
            };
            while (t < done.size() && done[t].second <= k)
                ++t;
            if (touched && !(t < done.size() && done[t].first <= k))
                add(size, blockNow, true);
            std::vector<uint64_t> ds;
            if (delta > 0 && be > size)
                ds.push_back(1);
            if (delta < 0 && be > size + delta)
                ds.push_back(steps + 1);
            const int64_t da = std::max(bs, destFrom), db = std::min(be, destTo);
            if (da < db) {
                const uint64_t ja = stepOf(da), jb = stepOf(db - 1);
                for (uint64_t j = std::min(ja, jb); j <= std::max(ja, jb); ++j)
                    ds.push_back(j + 1);
            }
            std::sort(ds.begin(), ds.end());
            ds.erase(std::unique(ds.begin(), ds.end()), ds.end());
            for (uint64_t d : ds) {
                std::memcpy(block.data(), blockNow, size_t(kBlock));
                int64_t a, b;
                movedAfter(d, a, b);
                a = std::max(a, bs);
                b = std::min(b, be);
                if (a < b)
                    std::memcpy(block.data() + (a - bs), moved.data() + (a - x0), size_t(b - a));
                add(lengthAfter(d), block.data(), false);
            }
        }
        for (const auto& layer : layers)
            for (const State& st : layer)
                seal.AddState(st.block, st.size, st.crc, st.before);
    }
    if (touched)
        Unite(*touched, b0, b1);
    return true;
}

// Whether the journal's writer sealed a change: one that sealed none never
// changed the file.
bool SealsAChange(const JournalContents& j)
{
    for (const JournalContents::Record& r : j.records)
        if (IsSeal(r, false))
            return true;
    return false;
}

// The byte ranges of the blocks the journal's seals name: the file's bytes
// that the edit (or a recovery of it) may have changed.
Ranges SealedRanges(const JournalContents& j)
{
    Ranges blocks;
    for (const JournalContents::Record& r : j.records) {
        if (r.type != kSeal)
            continue;
        int64_t lo = 0, hi = 0, runFrom = -1, runTo = -1;
        uint32_t flags = 0;
        ReadSeal(r.fixed, lo, hi, flags, [&](int64_t block, uint32_t, uint32_t, bool) {
            if (block == runTo) {
                ++runTo;
                return;
            }
            Unite(blocks, runFrom, runTo);
            runFrom = block;
            runTo = block + 1;
        });
        Unite(blocks, runFrom, runTo);
    }
    for (auto& [a, b] : blocks) {
        a *= kBlock;
        b *= kBlock;
    }
    return blocks;
}

// A recovery's own seals, appended to the journal it applies (flushed
// before each of its changes), so that a recovery cut short leaves the file
// in states its next run finds sealed.
struct RecoverySeals {
    int jfd = -1;
    uint64_t nonce = 0, end = 0;
    uint32_t count = 0;  // records in the journal
    Notes* notes = nullptr;

    RecoverySeals(int jfd, const JournalContents& j, Notes* notes)
        : jfd(jfd), nonce(j.nonce), end(j.end), count(uint32_t(j.records.size())), notes(notes)
    {
    }

    // A journal with no room left for a seal (its writer's room for them
    // used up by recoveries cut short before) is applied without it: the
    // file must not stay half taken back for want of room.
    bool Append(const SealRecords& seal)
    {
        for (const std::string& piece : seal.Pieces()) {
            std::string r = RecordBytes(kSeal, piece, 0, nonce, count);
            const uint64_t length = r.size();
            // What a torn record left behind it never reads as one after it.
            r.append(kRecordHead + 4, '\0');
            if (!PwriteAll(jfd, r.data(), r.size(), int64_t(end)))
                return errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
            end += length;
            ++count;
        }
        if (!FlushToDisk(jfd))
            return false;
        if (notes)
            notes->flushed = count;
        return true;
    }
    // Before a write of `n` bytes at `at` into the file.
    bool Write(int fd, int64_t at, const char* bytes, int64_t n)
    {
        struct stat st{};
        if (fstat(fd, &st) != 0)
            return false;
        SealRecords seal(st.st_size, std::max<int64_t>(st.st_size, at + n), kSealByRecovery);
        return SealWrite(
                   fd, st.st_size, at, at + n,
                   [&](int64_t from, char* to, int64_t len) {
                       std::memcpy(to, bytes + from, size_t(len));
                       return true;
                   },
                   nullptr, seal) &&
               Append(seal);
    }
    // Before a change of the file's length.
    bool Length(int fd, int64_t length)
    {
        struct stat st{};
        if (fstat(fd, &st) != 0)
            return false;
        if (st.st_size == length)
            return true;
        SealRecords seal(std::min<int64_t>(st.st_size, length), std::max<int64_t>(st.st_size, length),
                         kSealByRecovery);
        return SealLength(fd, st.st_size, length, nullptr, seal) && Append(seal);
    }
};

// ---------------------------------------------------------------- steps of moves

// One step: its source read (the part it overwrites taken from `kept` when
// given) and written at its new place (sealed first by a recovery, which
// did not seal the move ahead as its writer did).
bool RunStep(int fd, const MoveShape& m, uint64_t k, std::vector<char>& buf, const std::string* kept,
             bool& anyWritten, Notes* notes, RecoverySeals* seals)
{
    int64_t src, n, kf, kl;
    m.Step(k, src, n);
    m.Kept(k, kf, kl);
    buf.resize(size_t(n));
    if (kept && kl > 0 && int64_t(kept->size()) == kl) {
        const int64_t keptAt = kf - src;  // where the kept part sits in the step
        const int64_t restAt = keptAt == 0 ? kl : 0, restLen = n - kl;
        std::memcpy(buf.data() + keptAt, kept->data(), size_t(kl));
        if (restLen > 0 && !PreadAll(fd, buf.data() + restAt, uint64_t(restLen), src + restAt))
            return false;
    } else if (!PreadAll(fd, buf.data(), uint64_t(n), src)) {
        return false;
    }
    if (seals && !seals->Write(fd, src + m.delta, buf.data(), n))
        return false;
    // From here the file may change, even when the write fails part way.
    anyWritten = true;
    return Noted(notes, src + m.delta, src + m.delta + n,
                 [&] { return PwriteAll(fd, buf.data(), uint64_t(n), src + m.delta); });
}

// Writes one of a move's two slots: the step in progress (steps before it
// are done and on disk) and the bytes it may destroy.
struct Slots {
    int jfd = -1;
    uint64_t at = 0, size = 0, nonce = 0;
    uint64_t seq = 0;
    uint32_t done = 0;  // taking a move back: the steps of it that were done
    Notes* notes = nullptr;
    RecoverySeals* seals = nullptr;  // taking a move back

    bool Write(uint32_t dir, uint64_t step, const std::string& kept)
    {
        std::string s;
        Put64(s, ++seq);
        Put32(s, dir);
        Put32(s, done);
        Put64(s, step);
        Put64(s, kept.size());
        Put64(s, nonce);
        s += kept;
        Put32(s, Crc32(s.data(), s.size()));
        if (s.size() > size) {
            errno = EOVERFLOW;
            return false;
        }
        return PwriteAll(jfd, s.data(), s.size(), int64_t(at + (seq % 2) * size)) && FlushToDisk(jfd);
    }
};

struct Slot {
    bool valid = false;
    uint64_t seq = 0, step = 0;
    uint32_t dir = 0, done = 0;
    std::string kept;
};

Slot ReadSlot(const std::string& journal, uint64_t at, uint64_t size, uint64_t nonce)
{
    Slot s;
    if (at > journal.size() || size > journal.size() - at || size < kSlotHead + 4)
        return s;
    const char* p = journal.data() + at;
    const uint64_t keptLen = Get64(p + 24);
    if (keptLen > size - kSlotHead - 4 || Get64(p + 32) != nonce)
        return s;
    if (Crc32(p, size_t(kSlotHead + keptLen)) != Get32(p + kSlotHead + keptLen))
        return s;
    s.valid = true;
    s.seq = Get64(p);
    s.dir = Get32(p + 8);
    s.done = Get32(p + 12);
    s.step = Get64(p + 16);
    s.kept.assign(p + kSlotHead, size_t(keptLen));
    return s;
}

// Runs steps `from`.. of the move; with slots, each step's slot is on disk
// before its bytes change and its bytes are before the next slot, and a
// last slot says that every step is done.
bool RunMove(int fd, const MoveShape& m, uint64_t from, const std::string* firstKept, Slots* slots, uint32_t dir,
             bool& anyWritten)
{
    std::vector<char> buf;
    std::string kept;
    const uint64_t steps = m.Steps();
    for (uint64_t k = from; k < steps; ++k) {
        const std::string* use = nullptr;
        if (slots) {
            if (k == from && firstKept) {
                kept = *firstKept;
            } else {
                int64_t kf, kl;
                m.Kept(k, kf, kl);
                kept.assign(size_t(kl), '\0');
                if (kl > 0 && !PreadAll(fd, kept.data(), uint64_t(kl), kf))
                    return false;
            }
            if (!slots->Write(dir, k, kept))
                return false;
            use = &kept;
        }
        if (!RunStep(fd, m, k, buf, use, anyWritten, slots ? slots->notes : nullptr, slots ? slots->seals : nullptr))
            return false;
        if (slots && !FlushToDisk(fd))
            return false;
    }
    return !slots || slots->Write(dir, steps, std::string());
}

// ---------------------------------------------------------------- undo

bool WriteMark(int jfd, const JournalContents& j, uint64_t& seq, uint64_t undoneFrom)
{
    const std::string m = MarkBytes(++seq, undoneFrom, j.nonce);
    return PwriteAll(jfd, m.data(), m.size(), int64_t(j.marksAt + (seq % 2) * kMarkSize)) && FlushToDisk(jfd);
}

// Whether the writer made a record after record `index`: a recovery's own
// seals are not its.
bool WriterRecordAfter(const JournalContents& j, size_t index)
{
    for (size_t i = index + 1; i < j.records.size(); ++i)
        if (!IsSeal(j.records[i], true))
            return true;
    return false;
}

// The move of record `index`: its shape, its slot written last, and how
// many of its steps are done (every one when its writer made a later
// record: the move ended before it was written).
struct MoveProgress {
    MoveShape m;
    uint64_t slotSize = 0;
    Slot slot;
    uint64_t done = 0;
    bool reversing = false;  // taking it back was under way already
};

MoveProgress ProgressOf(const std::string& journal, const JournalContents& j, size_t index)
{
    MoveProgress g;
    const JournalContents::Record& r = j.records[index];
    const char* p = r.fixed.data();
    g.m = MoveShape{int64_t(Get64(p)), int64_t(Get64(p + 8)), int64_t(Get64(p + 16)), int64_t(Get64(p + 24))};
    g.slotSize = Get64(p + 32);
    const Slot a = ReadSlot(journal, r.reservedAt, g.slotSize, j.nonce);
    const Slot b = ReadSlot(journal, r.reservedAt + g.slotSize, g.slotSize, j.nonce);
    g.slot = !b.valid || (a.valid && a.seq > b.seq) ? a : b;
    const uint64_t steps = g.m.Steps();
    g.reversing = g.slot.valid && g.slot.dir == kReverse;
    if (g.reversing)
        g.done = std::min<uint64_t>(g.slot.done, steps);
    else if (WriterRecordAfter(j, index))
        g.done = steps;
    else if (g.slot.valid)
        g.done = std::min<uint64_t>(g.slot.step, steps);
    return g;
}

bool UndoMove(int jfd, const std::string& journal, const JournalContents& j, size_t index, int fileFd, Notes& notes,
              RecoverySeals& seals)
{
    const JournalContents::Record& r = j.records[index];
    const MoveProgress g = ProgressOf(journal, j, index);
    const MoveShape& m = g.m;
    const uint64_t slotSize = g.slotSize;
    const Slot& s = g.slot;
    const uint64_t steps = m.Steps();
    uint64_t done = g.done, reverseFrom = 0;
    const std::string* reverseKept = nullptr;
    if (g.reversing) {
        reverseFrom = s.step;
        reverseKept = &s.kept;
    } else if (s.valid && done < steps && !WriterRecordAfter(j, index)) {
        // The step in progress may have overwritten the bytes it had not
        // yet moved: the slot keeps them.
        int64_t kf, kl;
        m.Kept(done, kf, kl);
        if (kl > 0 && int64_t(s.kept.size()) == kl &&
            (!seals.Write(fileFd, kf, s.kept.data(), kl) ||
             !Noted(&notes, kf, kf + kl, [&] { return PwriteAll(fileFd, s.kept.data(), uint64_t(kl), kf); }) ||
             !FlushToDisk(fileFd)))
            return false;
    }
    // The steps done are taken back the way they went: what they moved,
    // moved back. Nothing needs room beyond what the file had, so a full
    // disk that stopped the move never stops its undoing.
    const int64_t moved = std::min<int64_t>(int64_t(done) * m.block, m.size - m.offset);
    const MoveShape back = m.delta > 0 ? MoveShape{m.size - moved + m.delta, -m.delta, m.size + m.delta, m.block}
                                       : MoveShape{m.offset + m.delta, -m.delta, m.offset + moved + m.delta, m.block};
    // A growth whose steps (the one in progress too) all wrote past the
    // file's old end overwrote none of the bytes they moved, but the writes
    // that followed it may have: what they overwrote at the move's source
    // was never saved, since the copy past the old end stands for it. So
    // the copies are moved back whenever they are there, and the file is
    // only cut back to its old length when they are gone (cut off by an
    // undoing that stopped before its mark): then nothing better is left.
    const uint64_t begun = done < steps ? done + 1 : done;
    const bool overwroteNothing =
        m.delta > 0 && std::min<int64_t>(int64_t(begun) * m.block, m.size - m.offset) <= m.delta;
    bool copiesGone = false;
    if (overwroteNothing && !(s.valid && s.dir == kReverse)) {
        struct stat st{};
        if (fstat(fileFd, &st) != 0)
            return false;
        copiesGone = st.st_size < back.size;
    }
    if (back.size > back.offset && !copiesGone) {
        Slots slots{jfd, r.reservedAt, slotSize, j.nonce, s.valid ? s.seq : 0, uint32_t(done), &notes, &seals};
        bool written = false;
        if (!RunMove(fileFd, back, reverseFrom, reverseKept, &slots, kReverse, written))
            return false;
    }
    return seals.Length(fileFd, m.size) &&
           Noted(&notes, -1, m.size, [&] { return SetFileLength(fileFd, m.size) == 0; }) && FlushToDisk(fileFd);
}

// Whether the file (`size` long) is one the journal may be applied to: of a
// length the edit can have left, and each block a seal names in a state
// recorded for it (or, with the temporary being copied over the file, in
// the temporary's state, `tempSize` long); why not otherwise. The blocks a
// move wrote in the steps of it that are done (on disk before the next
// step began) must hold what those steps, or changes after them, left
// there: taking the move back reads them, and the bytes from before the
// move there (a file put back as it was, say) would be moved over the
// file's own.
bool HoldsSealedStates(const std::string& journal, const JournalContents& j, int fileFd, int64_t size, int tempFd,
                       int64_t tempSize, std::string& why)
{
    struct State {
        int64_t block;
        uint32_t length, crc;
        size_t record;  // of the seal
        bool before;    // before the edit touched the block
    };
    std::vector<State> states;
    bool lengthFits = size == j.sizeAtStart;
    for (size_t i = 0; i < j.records.size(); ++i) {
        const JournalContents::Record& r = j.records[i];
        if (r.type != kSeal)
            continue;
        int64_t lo = 0, hi = 0;
        uint32_t flags = 0;
        if (ReadSeal(r.fixed, lo, hi, flags, [&](int64_t block, uint32_t length, uint32_t crc, bool before) {
                states.push_back({block, length, crc, i, before});
            }))
            lengthFits = lengthFits || (size >= lo && size <= hi);
    }
    if (!lengthFits) {
        why = "it is " + std::to_string(size) + " bytes long, a length the edit never gave it";
        return false;
    }
    std::stable_sort(states.begin(), states.end(), [](const State& a, const State& b) { return a.block < b.block; });
    // The blocks the done steps of each move not taken back yet wrote, the
    // move's seals (just before it) and its record.
    struct Moved {
        int64_t from, to;
        size_t seals, record;
    };
    std::vector<Moved> moved;
    for (size_t i = 0; i < std::min<size_t>(size_t(j.undoneFrom), j.records.size()); ++i) {
        if (j.records[i].type != kMove)
            continue;
        const MoveProgress g = ProgressOf(journal, j, i);
        if (g.reversing || g.done == 0)
            continue;
        const MoveShape& m = g.m;
        const int64_t destFrom = m.offset + m.delta, destTo = m.size + m.delta;
        const int64_t span = int64_t(g.done) * m.block;
        const int64_t a = m.delta > 0 ? std::max(destFrom, destTo - span) : destFrom;
        const int64_t b = m.delta > 0 ? destTo : std::min(destTo, destFrom + span);
        size_t seals = i;
        while (seals > 0 && IsSeal(j.records[seals - 1], false))
            --seals;
        moved.push_back({a / kBlock, (b + kBlock - 1) / kBlock, seals, i});
    }
    const int64_t tempEnd = std::min(size, tempSize);
    std::vector<char> now, temp;
    int64_t chunkFrom = -1, chunkTo = -1;  // blocks read into `now`
    for (size_t i = 0; i < states.size();) {
        const int64_t k = states[i].block;
        size_t e = i;
        while (e < states.size() && states[e].block == k)
            ++e;
        if (k >= chunkTo) {
            // The blocks named from here on, up to a chunk of them.
            chunkFrom = k;
            chunkTo = k + 1;
            for (size_t x = e; x < states.size() && states[x].block - chunkFrom < kChunkBlocks; ++x)
                chunkTo = states[x].block + 1;
            now.assign(size_t((chunkTo - chunkFrom) * kBlock), '\0');
            const int64_t have = std::clamp<int64_t>(size - chunkFrom * kBlock, 0, int64_t(now.size()));
            if (have > 0 && !PreadAll(fileFd, now.data(), uint64_t(have), chunkFrom * kBlock)) {
                why = std::string("it cannot be read (") + strerror(errno) + ")";
                return false;
            }
            if (tempFd >= 0) {
                temp.assign(now.size(), '\0');
                const int64_t tempHave = std::clamp<int64_t>(tempEnd - chunkFrom * kBlock, 0, int64_t(temp.size()));
                if (tempHave > 0 && !PreadAll(tempFd, temp.data(), uint64_t(tempHave), chunkFrom * kBlock)) {
                    why = std::string("the copy the edit was writing over it cannot be read (") + strerror(errno) +
                          ")";
                    return false;
                }
            }
        }
        const uint32_t length = BlockLength(k, size);
        const uint32_t crc = Crc32(now.data() + (k - chunkFrom) * kBlock, length);
        const auto recorded = [&](const std::function<bool(const State&)>& which) {
            for (size_t x = i; x < e; ++x)
                if (states[x].length == length && states[x].crc == crc && which(states[x]))
                    return true;
            return false;
        };
        bool fits = recorded([](const State&) { return true; });
        if (!fits && tempFd >= 0)
            fits = BlockLength(k, tempEnd) == length && Crc32(temp.data() + (k - chunkFrom) * kBlock, length) == crc;
        for (const Moved& mv : moved)
            if (fits && k >= mv.from && k < mv.to)
                fits = recorded([&](const State& st) {
                    return st.record > mv.record || (st.record >= mv.seals && st.record < mv.record && !st.before);
                });
        if (!fits) {
            why = "its bytes at " + std::to_string(k * kBlock) + " are neither the edit's nor those it kept";
            return false;
        }
        i = e;
    }
    return true;
}

// Undoes records from `from` on, newest first, each marked undone once its
// bytes are on disk, so that a recovery cut short goes on where it stopped.
// Saved bytes go back only into the blocks the seals name: the edit changed
// no other (what it saved ahead of writes it never made is the file's
// there still, or another program's since).
bool Undo(int jfd, const std::string& journal, const JournalContents& j, int fileFd, size_t from, bool whole)
{
    uint64_t seq = j.markSeq;
    Notes notes = NotesOf(jfd, fileFd, j);
    RecoverySeals seals(jfd, j, &notes);
    const Ranges sealed = SealedRanges(j);
    for (size_t i = std::min<size_t>(size_t(j.undoneFrom), j.records.size()); i-- > from;) {
        const JournalContents::Record& r = j.records[i];
        if (r.type == kSeal)
            continue;  // nothing to undo
        if (r.type == kSave) {
            const int64_t at = int64_t(Get64(r.fixed.data()));
            const int64_t n = int64_t(r.fixed.size() - 8);
            for (const auto& range : Intersect(sealed, at, at + n)) {
                const int64_t a = range.first, b = range.second;
                const char* bytes = r.fixed.data() + 8 + (a - at);
                if (!seals.Write(fileFd, a, bytes, b - a) ||
                    !Noted(&notes, a, b, [&] { return PwriteAll(fileFd, bytes, uint64_t(b - a), a); }))
                    return false;
            }
            if (!FlushToDisk(fileFd))
                return false;
        } else if (r.type == kMove) {
            if (!UndoMove(jfd, journal, j, i, fileFd, notes, seals))
                return false;
        }
        if (!WriteMark(jfd, j, seq, i))
            return false;
    }
    if (whole && (!seals.Length(fileFd, j.sizeAtStart) ||
                  !Noted(&notes, -1, j.sizeAtStart, [&] { return SetFileLength(fileFd, j.sizeAtStart) == 0; }) ||
                  !FlushToDisk(fileFd)))
        return false;
    return true;
}

// The complete temporary a journal of a copy names, opened and locked;
// -1 with `gone` when it is not there or not the one named (the copy was
// complete, or never began), without when it cannot be opened now.
int OpenCopiedTemp(const std::string& journalPath, const JournalContents& j, int64_t& size, bool& gone)
{
    gone = true;
    if (j.records.empty() || j.records[0].type != kTemp)
        return -1;  // torn before the temporary was named: nothing changed yet
    const std::string& f = j.records[0].fixed;
    const uint64_t dev = Get64(f.data()), ino = Get64(f.data() + 8);
    size = int64_t(Get64(f.data() + 16));
    const std::string temp = FolderOf(journalPath) + "/" + f.substr(32);
    const int t = open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (t < 0) {
        gone = errno == ENOENT;  // removed only once the copy was complete
        return -1;
    }
    struct stat st{};
    if (fstat(t, &st) == 0 && uint64_t(st.st_dev) == dev && uint64_t(st.st_ino) == ino && st.st_size == size &&
        flock(t, LOCK_EX | LOCK_NB) == 0)
        return t;
    close(t);
    return -1;
}

// Copies a dead writer's complete temporary (`t`, `size` long, closed here)
// over the file again.
bool RollCopyForward(int jfd, const std::string& journalPath, const JournalContents& j, int fileFd, int t,
                     int64_t size)
{
    Notes notes = NotesOf(jfd, fileFd, j);
    const bool ok =
        Noted(&notes, -1, size,
              [&] { return (size == 0 || CopyRange(t, 0, fileFd, 0, size)) && SetFileLength(fileFd, size) == 0; }) &&
        FlushToDisk(fileFd);
    if (ok)
        unlink((FolderOf(journalPath) + "/" + j.records[0].fixed.substr(32)).c_str());
    close(t);
    return ok;
}

// Writes a whole-kept declared last write (and the length it leaves) into
// the file: the edit completed from its journal.
bool RollWholeForward(int jfd, const JournalContents& j, int fileFd)
{
    Notes notes = NotesOf(jfd, fileFd, j);
    const std::string& r = j.records.back().fixed;
    const int64_t at = int64_t(Get64(r.data())), length = int64_t(Get64(r.data() + 8));
    const uint64_t n = r.size() - 16;
    if (!Noted(&notes, at, at + int64_t(n), [&] { return PwriteAll(fileFd, r.data() + 16, n, at); }))
        return false;
    Identity id;
    if (!IdentityOf(fileFd, id))
        return false;
    return (id.size == length ||
            Noted(&notes, -1, length, [&] { return SetFileLength(fileFd, length) == 0; })) &&
           FlushToDisk(fileFd);
}

// ---------------------------------------------------------------- edits ended in the background

// An edit whose one change was a declared last write is complete once its
// journal is on disk: the journal keeps the write's bytes, and recovery
// writes them again rather than take the edit back. So its writer returns
// once the file holds the write, and the rest (the file's flush, then the
// journal's removal) runs on a thread of its own: one flush less for the
// writer to wait for. Until it ends, the edit keeps the file's lock (a copy
// of the writer's descriptor) and the journal's: other programs wait for the
// file as they wait for any edit of it, and this process's opens of the
// file wait for the end (WaitForEditEndOf).
struct EditEnd {
    int journalFd = -1;
    std::string journalPath;
    int fileFd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool flushFolder = false;
};

struct EditEnds {
    std::mutex m;
    std::condition_variable work, done;
    std::deque<EditEnd> queue;
    std::vector<EditEnd> running;  // taken by the thread, not yet ended
    bool threadStarted = false;
    bool held = false;  // tests: the thread takes nothing while held
    EditEnds* beforeFork = nullptr;  // a forked child's parent's, left as it was
};

// Never freed: the process may end while the thread waits on it.
std::atomic<EditEnds*> gEditEnds{new EditEnds};
std::atomic<int> gEditEndsPending{0};
bool gEndInBackgroundForTests = false;

// A forked child keeps no thread: it ends no edit of its parent's, and the
// copies of their descriptors it got (and the locks they keep) are closed.
void PrepareFork()
{
    gEditEnds.load()->m.lock();
}

void ParentAfterFork()
{
    gEditEnds.load()->m.unlock();
}

void ChildAfterFork()
{
    EditEnds* old = gEditEnds.load();
    for (const EditEnd& e : old->queue) {
        close(e.journalFd);
        close(e.fileFd);
    }
    for (const EditEnd& e : old->running) {
        close(e.journalFd);
        close(e.fileFd);
    }
    // The old one's mutex is held and its waits may count the parent's
    // threads: it is left as it is (and kept, never freed).
    EditEnds* fresh = new EditEnds;
    fresh->beforeFork = old;
    gEditEnds.store(fresh);
    gEditEndsPending.store(0);
}

void EndEditsAtExit()
{
    WaitForEditEnds();
}

// Removes a journal whose edit is on disk; one that cannot be removed is
// emptied instead: it must never be applied to the edits that follow.
void RemoveJournal(int fd, const std::string& path, bool flushFolder)
{
    if (unlink(path.c_str()) != 0) {
        if (ftruncate(fd, 0) == 0)
            FlushToDisk(fd);
        return;
    }
    if (flushFolder)
        FlushFolderOf(path);
}

// The thread ends once nothing is left to end: a process that forks (the
// tests' children) is best left with no thread of ours.
void RunEditEnds(EditEnds* ends)
{
    std::unique_lock<std::mutex> lock(ends->m);
    for (;;) {
        ends->work.wait(lock, [&] { return ends->queue.empty() || !ends->held; });
        if (ends->queue.empty()) {
            ends->threadStarted = false;
            return;
        }
        ends->running.push_back(ends->queue.front());
        ends->queue.pop_front();
        const EditEnd e = ends->running.back();
        lock.unlock();
        if (FlushToDisk(e.fileFd)) {
            RemoveJournal(e.journalFd, e.journalPath, e.flushFolder);
        } else {
            // Kept: the next open of the file completes the edit from it.
            const std::string line = "Could not flush the file edited under the journal '" + e.journalPath + "' (" +
                                     strerror(errno) + "); the journal stays for the file's next open";
            fprintf(stderr, "%s\n", line.c_str());
        }
        close(e.journalFd);
        close(e.fileFd);
        lock.lock();
        for (auto it = ends->running.begin(); it != ends->running.end(); ++it)
            if (it->journalFd == e.journalFd) {
                ends->running.erase(it);
                break;
            }
        gEditEndsPending.fetch_sub(1);
        ends->done.notify_all();
    }
}

// Whether a flush of the file costs the writer anything: memory keeps
// nothing over a power cut, and its flush is free.
bool FlushCosts(int fd)
{
    struct statfs fs{};
    if (fstatfs(fd, &fs) != 0)
        return true;
    return uint64_t(fs.f_type) != TMPFS_MAGIC && uint64_t(fs.f_type) != RAMFS_MAGIC;
}

bool QueueEditEnd(EditEnd e)
{
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
        atexit(EndEditsAtExit);
    });
    EditEnds* ends = gEditEnds.load();
    std::lock_guard<std::mutex> lock(ends->m);
    if (!ends->threadStarted) {
        try {
            std::thread(RunEditEnds, ends).detach();
        } catch (const std::system_error&) {
            return false;
        }
        ends->threadStarted = true;
    }
    gEditEndsPending.fetch_add(1);
    ends->queue.push_back(std::move(e));
    ends->work.notify_one();
    return true;
}

// ---------------------------------------------------------------- live journals

// The journals this process keeps, by name: a second handle on the same
// file (a copy of the descriptor, or a handle on what replaced the file at
// its name) that begins an edit ends the first one's, which would otherwise
// hold the name.
std::mutex gLiveMutex;
std::map<std::string, FileJournal*>& LiveJournals()
{
    static std::map<std::string, FileJournal*> live;
    return live;
}

// Whether the file system keeps changes of names in the order they were
// made, in a log of its own: a new file's name is on disk with the first
// flush of its data, and a name removed before a later change that reached
// the disk (a flush of any file of the volume) is gone on disk too. Memory
// keeps nothing over a power cut at all.
bool NamesKeptInOrder(int fd)
{
    struct statfs fs{};
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (uint64_t(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string JournalRefusalText(int e)
{
    switch (e) {
    case EROFS:
    case EACCES:
    case EPERM:
        return "the folder of the file is read-only to us, so no journal of the change can be kept beside it";
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return "there is no room beside the file for the journal of the change";
    default:
        return std::string("no journal of the change can be kept beside the file (") + strerror(e) + ")";
    }
}

namespace {

std::string RefusalText(int e)
{
    return JournalRefusalText(e);
}

JournalRecovery RecoverAt(const std::string& journalPath, const std::string* filePath, int lockedFd);

}  // namespace

// ---------------------------------------------------------------- names

std::string JournalPathOf(const std::string& pathBytes)
{
    const size_t slash = pathBytes.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return pathBytes.substr(0, nameStart) + KeptFileName(pathBytes.substr(nameStart)) + kJournalSuffix;
}

bool IsJournalName(std::string_view name)
{
    return name.size() > sizeof kJournalSuffix - 1 && name.ends_with(kJournalSuffix);
}

bool IsKeptAsideJournalName(std::string_view name)
{
    // The number of a name that was taken first, if any.
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < name.size() &&
        name.find_first_not_of("0123456789", dot + 1) == std::string_view::npos)
        name = name.substr(0, dot);
    if (!name.ends_with(kKeptAsideJournalSuffix))
        return false;
    name.remove_suffix(sizeof kKeptAsideJournalSuffix - 1);
    return IsJournalName(name);
}

// ---------------------------------------------------------------- parsing

namespace {

// The bytes a journal's first write puts down (header, marks and notes)
// for a file name of that length.
uint64_t HeaderArea(uint64_t nameLen)
{
    return (kHeaderFixed + nameLen + 4 + 7) / 8 * 8 + 2 * kMarkSize + 2 * kNoteSize;
}

// Whether a header that does not hold is one its writer never finished:
// the journal is shorter than that first write (a kill cut it short), or
// what of it is there never reached the disk (a crash left zeros). Anything
// else was damaged after it was written.
bool HeaderTorn(const std::string& bytes)
{
    if (bytes.size() < 16)
        return true;
    const uint64_t nameLen = Get32(bytes.data() + 12);
    const bool nameFits = nameLen > 0 && nameLen <= 4096;
    if (nameFits && bytes.size() < HeaderArea(nameLen))
        return true;
    const size_t span = size_t(std::min<uint64_t>(bytes.size(), nameFits ? HeaderArea(nameLen) : kHeaderFixed + 4));
    return std::all_of(bytes.begin(), bytes.begin() + std::ptrdiff_t(span), [](char c) { return c == 0; });
}

}  // namespace

bool ParseJournal(const std::string& bytes, JournalContents& out)
{
    out = JournalContents{};
    const auto unreadable = [&] {
        out.damaged = !HeaderTorn(bytes);
        return false;
    };
    if (bytes.size() < kHeaderFixed + 4 ||
        (std::memcmp(bytes.data(), kMagic, 8) != 0 && std::memcmp(bytes.data(), kMagicUnsealed, 8) != 0))
        return unreadable();
    const char* p = bytes.data();
    const uint32_t nameLen = Get32(p + 12);
    if (nameLen == 0 || nameLen > 4096 || bytes.size() < kHeaderFixed + nameLen + 4)
        return unreadable();
    if (Crc32(p, kHeaderFixed + nameLen) != Get32(p + kHeaderFixed + nameLen))
        return unreadable();
    out.kind = Get32(p + 8);
    out.format = std::memcmp(p, kMagic, 8) == 0 ? 3 : 2;
    out.dev = Get64(p + 16);
    out.ino = Get64(p + 24);
    out.birthSec = int64_t(Get64(p + 32));
    out.birthNsec = Get32(p + 40);
    out.hasBirth = Get32(p + 44) != 0;
    out.sizeAtStart = int64_t(Get64(p + 48));
    out.mtimeSec = int64_t(Get64(p + 56));
    out.mtimeNsec = Get32(p + 64);
    out.ctimeNsec = Get32(p + 68);
    out.nonce = Get64(p + 72);
    out.ctimeSec = int64_t(Get64(p + 80));
    out.boot = Get64(p + 88);
    out.name.assign(p + kHeaderFixed, nameLen);
    if ((out.kind != uint32_t(FileJournal::Kind::Undo) && out.kind != uint32_t(FileJournal::Kind::CopyTemp)) ||
        out.sizeAtStart < 0 || out.sizeAtStart > kMaxOffset || out.name.find('/') != std::string::npos ||
        out.name == "." || out.name == "..") {
        out.kind = 0;  // no header a writer made
        return unreadable();
    }
    out.marksAt = (kHeaderFixed + nameLen + 4 + 7) / 8 * 8;
    out.notesAt = out.marksAt + 2 * kMarkSize;
    uint64_t at = out.notesAt + 2 * kNoteSize;
    if (bytes.size() < at)
        return unreadable();
    for (int k = 0; k < 2; ++k) {
        const char* n = p + out.notesAt + size_t(k) * kNoteSize;
        if (Crc32(n, 72) != Get32(n + 72) || Get64(n + 8) != out.nonce || Get64(n) <= out.note.seq)
            continue;
        JournalContents::Note& note = out.note;
        note = JournalContents::Note{};
        note.seq = Get64(n);
        note.size = int64_t(Get64(n + 16));
        note.mtimeSec = int64_t(Get64(n + 24));
        note.ctimeSec = int64_t(Get64(n + 32));
        note.mtimeNsec = Get32(n + 40);
        note.ctimeNsec = Get32(n + 44);
        const uint32_t flags = Get32(n + 64);
        note.pending = (flags & kNotePending) != 0;
        note.records = Get32(n + 68);
        note.lo = note.hi = note.size;
        if (note.pending) {
            note.lo = int64_t(Get64(n + 48));
            note.hi = int64_t(Get64(n + 56));
        } else if (flags & kNoteBytes) {
            const uint64_t from = Get64(n + 48), lengthAndCrc = Get64(n + 56);
            const uint32_t length = uint32_t(lengthAndCrc);
            if (from <= uint64_t(kMaxOffset) && length > 0 && length <= kVouched) {
                note.vouched = true;
                note.bytesAt = int64_t(from);
                note.bytesLength = length;
                note.bytesCrc = uint32_t(lengthAndCrc >> 32);
            }
        }
    }

    for (size_t i = 0;; ++i) {
        if (bytes.size() - at < kRecordHead + 4)
            break;
        const char* r = p + at;
        const uint32_t type = Get32(r);
        const uint64_t fixedLen = Get32(r + 4), reserved = Get64(r + 8);
        const uint64_t left = bytes.size() - at - kRecordHead - 4;
        if (fixedLen > left || reserved > left - fixedLen)
            break;
        const std::string head(r, size_t(kRecordHead + fixedLen));
        if (Crc(head, out.nonce, i) != Get32(r + kRecordHead + fixedLen))
            break;
        JournalContents::Record rec;
        rec.type = type;
        rec.at = at + kRecordHead;
        rec.fixed = head.substr(kRecordHead);
        rec.reservedAt = at + kRecordHead + fixedLen + 4;
        rec.reservedLength = reserved;
        // Records that the writer could not have made end the log.
        bool sane = false;
        if (type == kSave) {
            sane = fixedLen > 8 && Get64(rec.fixed.data()) <= uint64_t(kMaxOffset);
        } else if (type == kMove && fixedLen == kMoveFixed) {
            const char* f = rec.fixed.data();
            const int64_t offset = int64_t(Get64(f)), delta = int64_t(Get64(f + 8)), size = int64_t(Get64(f + 16)),
                          block = int64_t(Get64(f + 24));
            const uint64_t slot = Get64(f + 32);
            sane = offset >= 0 && size > offset && size <= kMaxOffset && delta != 0 && delta > -kMaxOffset &&
                   delta < kMaxOffset && block > 0 && block <= kMaxOffset && offset + delta >= 0 &&
                   slot >= kSlotHead + 4 && slot <= reserved / 2;
        } else if (type == kWhole) {
            const uint64_t at = Get64(rec.fixed.data()), length = Get64(rec.fixed.data() + 8);
            sane = fixedLen > 16 && at <= uint64_t(kMaxOffset) && length <= uint64_t(kMaxOffset) &&
                   at + (fixedLen - 16) <= length;
        } else if (type == kSeal) {
            int64_t lo = 0, hi = 0;
            uint32_t flags = 0;
            sane = ReadSeal(rec.fixed, lo, hi, flags, [](int64_t, uint32_t, uint32_t, bool) {});
        } else if (type == kTemp) {
            sane = fixedLen > 32 && fixedLen - 32 < 4096 && rec.fixed.find('/', 32) == std::string::npos &&
                   int64_t(Get64(rec.fixed.data() + 16)) >= 0 && int64_t(Get64(rec.fixed.data() + 16)) <= kMaxOffset;
        }
        if (!sane)
            break;
        out.records.push_back(std::move(rec));
        at += kRecordHead + fixedLen + 4 + reserved;
    }
    out.end = at;

    out.undoneFrom = out.records.size();
    for (int k = 0; k < 2; ++k) {
        const char* m = p + out.marksAt + size_t(k) * kMarkSize;
        if (Crc32(m, kMarkSize - 4) != Get32(m + kMarkSize - 4) || Get64(m + 16) != out.nonce)
            continue;
        const uint64_t seq = Get64(m);
        if (seq > out.markSeq) {
            out.markSeq = seq;
            out.undoneFrom = std::min<uint64_t>(Get64(m + 8), out.records.size());
        }
    }
    // Records were flushed before any change of the file that needs them,
    // and counted in the notes only after that: one of those that does not
    // hold was damaged on disk, not torn by its writer.
    out.damaged = out.note.records > out.records.size();
    return true;
}

std::string JournalBytes(const JournalContents& c)
{
    std::string out = HeaderBytes(c);
    const uint64_t notesAt = out.size() - 2 * kNoteSize, marksAt = notesAt - 2 * kMarkSize;
    if (c.markSeq > 0)
        out.replace(size_t(marksAt + (c.markSeq % 2) * kMarkSize), kMarkSize,
                    MarkBytes(c.markSeq, c.undoneFrom, c.nonce));
    if (c.note.seq > 0)
        out.replace(size_t(notesAt + (c.note.seq % 2) * kNoteSize), kNoteSize, NoteBytes(c.note, c.nonce));
    for (size_t i = 0; i < c.records.size(); ++i) {
        const JournalContents::Record& r = c.records[i];
        out += RecordBytes(r.type, r.fixed, r.reservedLength, c.nonce, i);
        out.append(size_t(r.reservedLength), '\0');
    }
    return out;
}

// ---------------------------------------------------------------- the writer's side

void FileJournal::SetMoveStepForTests(int64_t bytes)
{
    gMoveStepForTests = bytes;
}

std::unique_ptr<FileJournal> FileJournal::Begin(int fileFd, const std::string& realPath, std::string& why)
{
    std::unique_ptr<FileJournal> j(new FileJournal);
    if (!j->Create(fileFd, realPath, Kind::Undo, why))
        return nullptr;
    return j;
}

std::unique_ptr<FileJournal> FileJournal::BeginCopy(int fileFd, const std::string& realPath, int tempFd,
                                                    const std::string& tempPath, std::string& why)
{
    std::unique_ptr<FileJournal> j(new FileJournal);
    if (!j->Create(fileFd, realPath, Kind::CopyTemp, why))
        return nullptr;
    struct stat st{}, file{};
    std::string fixed;
    if (fstat(tempFd, &st) == 0 && fstat(fileFd, &file) == 0) {
        Put64(fixed, uint64_t(st.st_dev));
        Put64(fixed, uint64_t(st.st_ino));
        Put64(fixed, uint64_t(st.st_size));
        Put64(fixed, 0);
        fixed += NameOf(tempPath);
    }
    if (fixed.empty() || FolderOf(tempPath) != FolderOf(realPath) || !j->Append(kTemp, fixed, 0) ||
        !j->SealCopy(tempFd, file.st_size, st.st_size) || !j->Sync()) {
        const int e = errno ? errno : EIO;
        why = RefusalText(e);
        j->Close(true);
        errno = e;
        return nullptr;
    }
    return j;
}

bool FileJournal::Create(int file, const std::string& realPath, Kind kind, std::string& why)
{
    fileFd = file;
    Identity id;
    if (!IdentityOf(fileFd, id)) {
        why = RefusalText(errno);
        return false;
    }
    path = JournalPathOf(realPath);
    // An edit of this file that another handle of ours left open ends here.
    for (;;) {
        FileJournal* other = nullptr;
        {
            std::lock_guard<std::mutex> lock(gLiveMutex);
            auto it = LiveJournals().find(path);
            if (it != LiveJournals().end())
                other = it->second;
        }
        if (!other)
            break;
        if (other->failed)
            other->RollBack();
        else if (!other->Finish())
            other->Close(false);
    }

    for (int attempt = 0;; ++attempt) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            struct stat mine{}, named{};
            // Someone who found it empty before we held it may have removed it.
            if (FlockRetrying(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &mine) == 0 &&
                stat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
                break;
            close(fd);
            fd = -1;
        } else if (errno == EEXIST && attempt < 20) {
            // A dead writer's journal of this file: applied first. One that
            // another process is applying is waited for.
            const JournalRecovery r = RecoverJournalOf(realPath, fileFd);
            if (r == JournalRecovery::Failed) {
                why = "a journal an earlier edit of the file left beside it cannot be applied";
                errno = EIO;
                return false;
            }
            if (r == JournalRecovery::LeftAlone) {
                const int busy = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
                if (busy >= 0) {
                    FlockRetrying(busy, LOCK_EX);
                    close(busy);
                }
            }
        } else {
            const int e = errno == EEXIST ? EBUSY : errno;
            why = RefusalText(e);
            errno = e;
            return false;
        }
        if (attempt >= 20) {
            why = "the journal beside the file is held by another program";
            errno = EBUSY;
            return false;
        }
    }
    flushFolderOnCreate = !NamesKeptInOrder(fd);
    flushFolderOnRemove = flushFolderOnCreate;

    if (getrandom(&nonce, sizeof nonce, 0) != ssize_t(sizeof nonce))
        nonce = (uint64_t(getpid()) << 32) ^ uint64_t(id.mtimeNsec) ^ uint64_t(uintptr_t(this));
    JournalContents c;
    c.kind = uint32_t(kind);
    c.dev = id.dev;
    c.ino = id.ino;
    c.hasBirth = id.hasBirth;
    c.birthSec = id.birthSec;
    c.birthNsec = id.birthNsec;
    c.sizeAtStart = id.size;
    c.mtimeSec = id.mtimeSec;
    c.mtimeNsec = id.mtimeNsec;
    c.ctimeSec = id.ctimeSec;
    c.ctimeNsec = id.ctimeNsec;
    c.nonce = nonce;
    c.boot = BootHash();
    c.name = NameOf(realPath);
    const std::string h = HeaderBytes(c);
    notesAt = h.size() - 2 * kNoteSize;
    if (!PwriteAll(fd, h.data(), h.size(), 0)) {
        const int e = errno;
        why = RefusalText(e);
        Close(true);
        errno = e;
        return false;
    }
    end = h.size();
    dirty = true;
    if (id.size > 0)
        unsaved.emplace_back(0, id.size);
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        LiveJournals()[path] = this;
    }
    return true;
}

FileJournal::~FileJournal()
{
    // A journal still live here belongs to an edit that never ended: it
    // stays for recovery (the file may hold half of it).
    Close(false);
}

void FileJournal::Unregister()
{
    std::lock_guard<std::mutex> lock(gLiveMutex);
    auto it = LiveJournals().find(path);
    if (it != LiveJournals().end() && it->second == this)
        LiveJournals().erase(it);
}

void FileJournal::Close(bool remove)
{
    if (fd == -1)
        return;
    Unregister();
    const int e = errno;
    if (remove && unlink(path.c_str()) != 0 && ftruncate(fd, 0) == 0)
        FlushToDisk(fd);
    close(fd);
    fd = -1;
    errno = e;
}

bool FileJournal::Sync()
{
    if (!dirty)
        return true;
    // The room a recovery's own seals take, set aside behind the records: a
    // full disk never keeps the edit from being taken back.
    if (recoveryRoom > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(end), off_t(recoveryRoom)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    if (!FlushToDisk(fd))
        return false;
    dirty = false;
    flushedRecords = uint32_t(records);
    if (flushFolderOnCreate) {
        FlushFolderOf(path);
        flushFolderOnCreate = false;
    }
    return true;
}

bool FileJournal::Append(uint32_t type, const std::string& fixed, uint64_t reserved, uint64_t* reservedAt)
{
    const std::string r = RecordBytes(type, fixed, reserved, nonce, records);
    // The room a move's slots take is set aside with the record, so that no
    // later step fails for want of it.
    if (reserved > 0) {
        const int e = posix_fallocate(fd, off_t(end + r.size()), off_t(reserved));
        if (e != 0) {
            errno = e;
            return false;
        }
    }
    if (!PwriteAll(fd, r.data(), r.size(), int64_t(end)))
        return false;
    if (reservedAt)
        *reservedAt = end + r.size();
    end += r.size() + reserved;
    ++records;
    dirty = true;
    return true;
}

bool FileJournal::SealCopy(int tempFd, int64_t size, int64_t tempSize)
{
    // The file's blocks as they are, up to the longer of the two (recovery
    // takes the temporary's states from the temporary). A copy cut short
    // over a longer file leaves a block of both where the temporary ends:
    // that state too.
    SealRecords seal(std::min(size, tempSize), std::max(size, tempSize), 0);
    if (!SealBlocks(fileFd, size, size, 0, (std::max(size, tempSize) + kBlock - 1) / kBlock, &touched, seal, nullptr))
        return false;
    if (tempSize < size && tempSize % kBlock != 0) {
        const int64_t at = tempSize / kBlock * kBlock, end = std::min(size, at + kBlock);
        std::vector<char> block(size_t(kBlock), '\0');
        if (!PreadAll(tempFd, block.data(), uint64_t(tempSize - at), at) ||
            !PreadAll(fileFd, block.data() + (tempSize - at), uint64_t(end - tempSize), tempSize))
            return false;
        seal.Add(at / kBlock, size, block.data());
    }
    return AppendSeal(seal.Pieces());
}

bool FileJournal::SaveRanges(const Ranges& ranges)
{
    for (const auto& [a, b] : ranges) {
        for (int64_t at = a; at < b;) {
            const int64_t n = std::min(kSavePiece, b - at);
            std::string fixed;
            Put64(fixed, uint64_t(at));
            fixed.resize(size_t(8 + n));
            if (!PreadAll(fileFd, fixed.data() + 8, uint64_t(n), at) || !Append(kSave, fixed, 0))
                return false;
            // Put back, perhaps in two pieces.
            recoveryRoom += SealRoom(n) + SealRoom(0);
            at += n;
        }
        Subtract(unsaved, a, b);
    }
    return true;
}

bool FileJournal::MayChange()
{
    if (fd == -1) {
        errno = EBADF;
        return false;
    }
    if (sealed) {
        // The writer said the change before was the edit's last: recovery
        // takes a file that has its bytes for the finished edit.
        errno = EINVAL;
        return false;
    }
    if (failed) {
        // The edit is undone at its end. A change after the failure could
        // destroy what that needs: a move stopped half way may have left
        // the only copy of some bytes past the file's old end.
        errno = ECANCELED;
        return false;
    }
    return true;
}

// Where a write's bytes come from: memory, or a range of another file.
struct FileJournal::Source {
    const char* bytes = nullptr;
    int fd = -1;
    int64_t at = 0;

    bool Read(int64_t from, char* to, int64_t n) const
    {
        if (bytes) {
            std::memcpy(to, bytes + from, size_t(n));
            return true;
        }
        return PreadAll(fd, to, uint64_t(n), at + from);
    }
};

bool FileJournal::BeforeWrite(int64_t offset, uint64_t count, const void* bytes, bool last)
{
    const Source source{static_cast<const char*>(bytes)};
    return Change(offset, count, &source, last);
}

bool FileJournal::BeforeCopy(int64_t offset, uint64_t count, int sourceFd, int64_t sourceAt)
{
    const Source source{nullptr, sourceFd, sourceAt};
    return Change(offset, count, &source, false);
}

bool FileJournal::Prepare(int64_t offset, uint64_t count)
{
    return Change(offset, count, nullptr, false);
}

bool FileJournal::AppendSeal(const std::vector<std::string>& pieces)
{
    for (const std::string& piece : pieces)
        if (!Append(kSeal, piece, 0))
            return false;
    return true;
}

bool FileJournal::Change(int64_t offset, uint64_t count, const Source* source, bool last)
{
    if (!MayChange())
        return false;
    if (offset < 0 || count > uint64_t(kMaxOffset - offset)) {
        errno = EFBIG;  // past any length a journal believes
        return false;
    }
    const int64_t stop = offset + int64_t(count);
    // The edit's one change: its bytes go into the journal with the old ones
    // and its seal (in the same flush), which tells recovery when the edit
    // is complete.
    const bool whole = last && source && source->bytes && !changed && records == 0 && count <= uint64_t(kSavePiece);
    if (!SaveRanges(Intersect(unsaved, offset, stop)))
        return false;
    if (source) {
        Identity id;
        if (!IdentityOf(fileFd, id))
            return false;
        // Taken back by the end's cut.
        recoveryRoom += SealRoom(stop - id.size);
        SealRecords seal(id.size, std::max(id.size, stop), 0);
        if (!SealWrite(
                fileFd, id.size, offset, stop,
                [source](int64_t from, char* to, int64_t n) { return source->Read(from, to, n); }, &touched, seal) ||
            !AppendSeal(seal.Pieces()))
            return false;
        if (whole) {
            std::string fixed;
            Put64(fixed, uint64_t(offset));
            Put64(fixed, uint64_t(std::max(id.size, stop)));
            fixed.append(source->bytes, size_t(count));
            if (!Append(kWhole, fixed, 0))
                return false;
            wholeEdit = true;
        }
    }
    changed = true;
    sealed = last;
    return Sync() && WriteNote(1, stop, offset);
}

bool FileJournal::BeforeSetSize(int64_t length)
{
    if (!MayChange())
        return false;
    if (length < 0 || length > kMaxOffset) {
        errno = EINVAL;
        return false;
    }
    changed = true;
    Identity id;
    if (!SaveRanges(Intersect(unsaved, length, INT64_MAX)) || !IdentityOf(fileFd, id))
        return false;
    recoveryRoom += SealRoom(id.size - length) + SealRoom(length - id.size);
    SealRecords seal(std::min(id.size, length), std::max(id.size, length), 0);
    return SealLength(fileFd, id.size, length, &touched, seal) && AppendSeal(seal.Pieces()) && Sync() &&
           WriteNote(2, length);
}

bool FileJournal::WriteNote(int what, int64_t end, int64_t from)
{
    if (fd == -1) {
        errno = EBADF;
        return false;
    }
    Notes notes = WriterNotes(fd, fileFd, notesAt, nonce, noteState, flushedRecords);
    const bool ok = what == 0 ? notes.After() : what == 1 ? notes.BeforeWrite(from, end) : notes.BeforeLength(end);
    KeepNotes(notes, noteState);
    return ok;
}

bool FileJournal::AfterChange()
{
    return WriteNote(0, 0);
}

bool FileJournal::BeforeLength(int64_t length)
{
    if (!MayChange())
        return false;
    changed = true;
    return WriteNote(2, length);
}

bool FileJournal::Move(int64_t offset, int64_t delta, int64_t size, bool& anyWritten)
{
    anyWritten = false;
    if (!MayChange())
        return false;
    changed = true;
    Notes notes = WriterNotes(fd, fileFd, notesAt, nonce, noteState, flushedRecords);
    struct KeepAtEnd {
        Notes& notes;
        JournalNoteState& state;
        ~KeepAtEnd() { KeepNotes(notes, state); }
    } keep{notes, noteState};
    // Room for the grown file first: a full disk fails before anything changed.
    if (delta > 0 && !Noted(&notes, -1, size, [&] {
            return fallocate(fileFd, FALLOC_FL_KEEP_SIZE, off_t(size), off_t(delta)) == 0 || errno == EOPNOTSUPP ||
                   errno == ENOSYS;
        }))
        return false;
    // What a shrink drops is kept first.
    if (delta < 0 && !SaveRanges(Intersect(unsaved, offset + delta, offset)))
        return false;

    const int64_t d = delta > 0 ? delta : -delta;
    std::vector<int64_t> blocks;
    if (gMoveStepForTests > 0)
        blocks = {gMoveStepForTests};
    else if (d >= kMinStep)
        blocks = {std::min(d, kMaxStep)};
    else
        blocks = {kMinStep, std::max(d, kSmallStep), d};  // smaller slots on a volume short of room
    uint64_t slotsAt = 0, slotSize = 0;
    MoveShape m;
    for (size_t i = 0;; ++i) {
        m = MoveShape{offset, delta, size, std::min(blocks[i], size - offset)};
        slotSize = (kSlotHead + uint64_t(m.KeptMax()) + 4 + 7) / 8 * 8;
        // The states its steps can leave, before the record that starts it
        // (a later record of the writer tells that the move ended). The
        // blocks in front of it, which no step touches, are sealed as they
        // are: a move stopped part way leaves the file neither old nor new,
        // and another program that saves it then (a tagger rewriting the
        // tag in front of the audio, the length kept) may change those
        // blocks alone. Its save is the user's: recovery, which finds such
        // a block in no sealed state, keeps it rather than undoing the move
        // around it. Behind the move there is nothing.
        SealRecords seal(std::min(size, size + delta), std::max(size, size + delta), 0);
        const int64_t front = std::min(offset, offset + delta) / kBlock;
        if (!SealBlocks(fileFd, size, size, 0, front, &touched, seal, nullptr) ||
            !SealMove(fileFd, m, &touched, seal) || !AppendSeal(seal.Pieces()))
            return false;
        // Taken back step by step, the bytes a step may destroy put back,
        // the length put back.
        recoveryRoom += m.Steps() * SealRoom(m.block) + SealRoom(m.KeptMax()) + SealRoom(d);
        std::string fixed;
        Put64(fixed, uint64_t(m.offset));
        Put64(fixed, uint64_t(m.delta));
        Put64(fixed, uint64_t(m.size));
        Put64(fixed, uint64_t(m.block));
        Put64(fixed, slotSize);
        if (Append(kMove, fixed, 2 * slotSize, &slotsAt))
            break;
        if ((errno != ENOSPC && errno != EDQUOT && errno != EFBIG) || i + 1 == blocks.size())
            return false;
    }
    if (!Sync())
        return false;
    notes.flushed = flushedRecords;
    Slots slots{fd, slotsAt, slotSize, nonce, 0, 0, &notes};
    if (!RunMove(fileFd, m, 0, nullptr, &slots, kForward, anyWritten))
        return false;
    if (delta < 0 && !Noted(&notes, -1, size + delta, [&] { return SetFileLength(fileFd, size + delta) == 0; }))
        return false;
    if (delta < 0)
        Subtract(unsaved, offset + delta, offset);
    Shift(unsaved, offset, delta);
    Subtract(unsaved, size + delta, INT64_MAX);
    return true;
}

bool FileJournal::Finish()
{
    if (fd == -1)
        return true;
    if (wholeEdit && !failed && EndInBackground())
        return true;
    if (!FlushToDisk(fileFd))
        return false;
    Unregister();
    // A journal of one declared last write that a power cut brings back is
    // never applied to the file, which holds the write's bytes on disk from
    // here on (see EditComplete). Where names are kept in order, no later
    // change of the file reaches the disk without the removal before it, so
    // nothing can be rolled back under another edit: the removal needs no
    // flush of its own.
    Remove(!wholeEdit || flushFolderOnRemove);
    close(fd);
    fd = -1;
    return true;
}

bool FileJournal::EndInBackground()
{
    if (!gEndInBackgroundForTests && !FlushCosts(fileFd))
        return false;
    struct stat st{};
    if (fstat(fileFd, &st) != 0)
        return false;
    EditEnd e;
    e.fileFd = fcntl(fileFd, F_DUPFD_CLOEXEC, 0);
    if (e.fileFd < 0)
        return false;
    e.journalFd = fd;
    e.journalPath = path;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.flushFolder = flushFolderOnRemove;
    Unregister();
    if (!QueueEditEnd(e)) {
        close(e.fileFd);
        return false;
    }
    fd = -1;
    return true;
}

void FileJournal::Remove(bool flushFolder)
{
    RemoveJournal(fd, path, flushFolder);
}

void FileJournal::SetEndInBackgroundForTests(bool always)
{
    gEndInBackgroundForTests = always;
}

void FileJournal::HoldEditEndsForTests(bool hold)
{
    EditEnds* ends = gEditEnds.load();
    std::lock_guard<std::mutex> lock(ends->m);
    ends->held = hold;
    ends->work.notify_all();
}

void WaitForEditEnds()
{
    if (gEditEndsPending.load() == 0)
        return;
    EditEnds* ends = gEditEnds.load();
    std::unique_lock<std::mutex> lock(ends->m);
    ends->done.wait(lock, [&] { return gEditEndsPending.load() == 0; });
}

void WaitForEditEndOfPath(const std::string& pathBytes)
{
    if (gEditEndsPending.load() == 0)
        return;
    struct stat st{};
    if (lstat(pathBytes.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        WaitForEditEndOf(st.st_dev, st.st_ino);
}

bool WaitForEditEndOf(dev_t dev, ino_t ino)
{
    if (gEditEndsPending.load() == 0)
        return false;
    EditEnds* ends = gEditEnds.load();
    std::unique_lock<std::mutex> lock(ends->m);
    const auto pending = [&] {
        for (const EditEnd& e : ends->running)
            if (e.dev == dev && e.ino == ino)
                return true;
        for (const EditEnd& e : ends->queue)
            if (e.dev == dev && e.ino == ino)
                return true;
        return false;
    };
    if (!pending())
        return false;
    ends->done.wait(lock, [&] { return !pending(); });
    return true;
}

bool FileJournal::RollBack(size_t fromRecord)
{
    if (fd == -1)
        return true;
    std::string bytes;
    JournalContents j;
    bool ok = ReadWhole(fd, bytes) && ParseJournal(bytes, j) && !j.damaged &&
              Undo(fd, bytes, j, fileFd, fromRecord, fromRecord == 0);
    if (ok && fromRecord > 0)
        ok = FlushToDisk(fileFd);
    if (!ok) {
        // Left for a later recovery, which goes on from the marks.
        Close(false);
        return false;
    }
    Unregister();
    Remove(true);
    close(fd);
    fd = -1;
    return true;
}

void FileJournal::Discard()
{
    Close(true);
}

// ---------------------------------------------------------------- recovery

namespace {

// Whether the file of a journal whose header or notes are cut off (what
// ParseJournal read of it in `j`) changed after the journal began: its size
// or modification time is not the header's, or, with no header to read,
// the journal was changed after it was made and the file modified since it
// was made. `file` names it. False when the file cannot be found or is not
// the journal's.
bool TornAfterTheFileChanged(int jfd, const std::string& journalPath, const std::string* filePath, int lockedFd,
                             const JournalContents& j, std::string& file)
{
    const bool header = (j.kind == uint32_t(FileJournal::Kind::Undo) ||
                         j.kind == uint32_t(FileJournal::Kind::CopyTemp)) &&
                        !j.name.empty();
    if (filePath) {
        file = *filePath;
    } else if (header) {
        file = FolderOf(journalPath) + "/" + j.name;
    } else {
        // The file's name from the journal's, unless it was shortened.
        const std::string name = NameOf(journalPath);
        const std::string stem = name.substr(0, name.size() - (sizeof kJournalSuffix - 1));
        if (!IsJournalName(name) || KeptFileName(stem) != stem)
            return false;
        file = FolderOf(journalPath) + "/" + stem;
    }
    const int fd = lockedFd >= 0 ? lockedFd : open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    Identity f;
    const bool known = IdentityOf(fd, f);
    if (fd != lockedFd)
        close(fd);
    if (!known)
        return false;
    if (header)
        return SameFile(j, f) && (f.size != j.sizeAtStart || f.mtimeSec != j.mtimeSec || f.mtimeNsec != j.mtimeNsec);
    // With no header left: a journal changed after it was made (a writer
    // killed before its header leaves it as made), of a file modified since
    // it was made. A file only touched beside a journal left as made is no
    // sign: times alone are no change.
    struct statx born{};
    if (statx(jfd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &born) != 0 || !(born.stx_mask & STATX_BTIME))
        return false;
    const auto after = [](int64_t sec, uint32_t nsec, const statx_timestamp& t) {
        return sec > t.tv_sec || (sec == t.tv_sec && nsec > t.tv_nsec);
    };
    const bool journalChanged = after(born.stx_mtime.tv_sec, born.stx_mtime.tv_nsec, born.stx_btime);
    return journalChanged && !after(born.stx_btime.tv_sec, born.stx_btime.tv_nsec,
                                    statx_timestamp{f.mtimeSec, f.mtimeNsec, 0});
}

JournalRecovery RecoverAt(const std::string& journalPath, const std::string* filePath, int lockedFd)
{
    const int jfd = open(journalPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (jfd < 0)
        return errno == ENOENT || errno == ENOTDIR ? JournalRecovery::None : JournalRecovery::LeftAlone;
    const int e = errno;
    auto leave = [&](JournalRecovery r) {
        close(jfd);
        errno = e;
        return r;
    };
    auto drop = [&] {
        unlink(journalPath.c_str());
        return leave(JournalRecovery::Done);
    };
    struct stat jst{}, named{};
    if (fstat(jfd, &jst) != 0 || !S_ISREG(jst.st_mode) || flock(jfd, LOCK_EX | LOCK_NB) != 0)
        return leave(JournalRecovery::LeftAlone);
    // Applied and removed by someone before we held it.
    if (stat(journalPath.c_str(), &named) != 0 || named.st_dev != jst.st_dev || named.st_ino != jst.st_ino)
        return leave(JournalRecovery::Done);
    // A journal damaged after it was written (a bad block, a program that
    // synchronises folders) can no more undo its edit, which may have left
    // the file in between; one whose file another program changed since
    // would destroy that program's save. It goes aside under a name no
    // recovery takes, where the old bytes it keeps can still be had, and is
    // reported: `what` says why, `left` how the file was left.
    auto setAside = [&](const std::string& what, const char* left, JournalRecovery result) {
        std::string kept;
        for (int n = 0; n < 100 && kept.empty(); ++n) {
            const std::string name = journalPath + kKeptAsideJournalSuffix + (n ? "." + std::to_string(n) : "");
            if (renameat2(AT_FDCWD, journalPath.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
                kept = name;
            } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                // No rename that refuses to replace here: one to a name that is free.
                struct stat taken{};
                if (lstat(name.c_str(), &taken) == 0)
                    continue;
                if (errno != ENOENT || rename(journalPath.c_str(), name.c_str()) != 0)
                    break;
                kept = name;
            } else if (errno != EEXIST) {
                break;
            }
        }
        std::string line = what;
        if (kept.empty()) {
            line += "; its journal cannot be put aside (" + std::string(strerror(errno)) + ") and stays";
            fprintf(stderr, "%s\n", line.c_str());
            AppLog::Write(line + "\n");
            return leave(JournalRecovery::Failed);
        }
        FlushFolderOf(journalPath);
        line += std::string("; ") + left + ", and the journal kept as '" + kept + "'";
        fprintf(stderr, "%s\n", line.c_str());
        // The application log too: a user who started the program from the
        // desktop sees no standard error, and the kept journal holds the
        // only copy of the bytes the edit had saved.
        AppLog::Write(line + "\n");
        return leave(result);
    };
    auto keepAside = [&](const std::string& file, const char* why) {
        return setAside("The journal of an edit of '" + file + "' was damaged after it was written (" + why + ")",
                        "the file was left as it is", JournalRecovery::Damaged);
    };
    // Another program changed the file after the edit stopped: its save is
    // kept, the edit given up.
    auto keepTheirs = [&](const std::string& file, const std::string& why) {
        return setAside("'" + file + "' was changed by another program after an edit of it stopped part way (" +
                            why + ")",
                        "the file was left as that program saved it", JournalRecovery::NotApplied);
    };
    std::string bytes;
    JournalContents j;
    if (!ReadWhole(jfd, bytes))
        return leave(JournalRecovery::Failed);
    if (!ParseJournal(bytes, j)) {
        if (j.damaged)
            return keepAside(filePath ? *filePath : journalPath, "its header does not hold");
        // Torn before it was complete. A kill or a crash tears a journal only
        // before the file first changes under it (its header and records
        // are flushed before that): a file changed since the journal began
        // means the journal was emptied or cut short later.
        std::string file;
        if (TornAfterTheFileChanged(jfd, journalPath, filePath, lockedFd, j, file))
            return keepAside(file, "it was emptied or cut short after the file changed under it");
        return drop();
    }

    const std::string file = filePath ? *filePath : FolderOf(journalPath) + "/" + j.name;
    int ffd = lockedFd;
    if (ffd < 0) {
        ffd = open(file.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (ffd < 0)
            return errno == ENOENT ? drop() : leave(JournalRecovery::LeftAlone);
        struct stat fst{};
        if (fstat(ffd, &fst) != 0 || !S_ISREG(fst.st_mode) || flock(ffd, LOCK_EX | LOCK_NB) != 0) {
            close(ffd);
            return leave(JournalRecovery::LeftAlone);
        }
    }
    auto closeFile = [&] {
        if (ffd != lockedFd)
            close(ffd);
    };
    Identity id;
    if (!IdentityOf(ffd, id)) {
        closeFile();
        return leave(JournalRecovery::Failed);
    }
    if (!SameFile(j, id)) {
        // Kept for a file that is no longer there: never applied elsewhere.
        closeFile();
        return drop();
    }
    if (j.damaged) {
        closeFile();
        return keepAside(file, "records it kept before the file changed do not hold");
    }
    if (j.format < 3) {
        // Of the earlier format, which sealed nothing: whether another
        // program changed the file since cannot be told, and applying it
        // blind could destroy that program's save.
        closeFile();
        if (j.records.empty() && id.size == j.sizeAtStart)
            return drop();  // nothing saved, the length as it was: nothing to undo
        return setAside("The journal of an edit of '" + file +
                            "' that stopped part way was made by an earlier version of the program and cannot tell "
                            "whether another program changed the file since",
                        "the file was left as it is", JournalRecovery::NotApplied);
    }
    // Every change is sealed before it, and noted after the seal's flush
    // (the notes are lost only with the boot): a journal without either was
    // left before its writer changed anything, and whatever the file holds
    // now is not the edit's.
    if (!SealsAChange(j) || (j.note.seq == 0 && j.boot != 0 && j.boot == BootHash())) {
        closeFile();
        return drop();
    }
    if (EditComplete(j, ffd, id)) {
        // The edit ended (or its last write was done when its writer died):
        // the file is the new one, on disk before the journal goes (its
        // writer may have died before the file's flush).
        const bool flushed = FlushToDisk(ffd);
        closeFile();
        if (!flushed)
            return leave(JournalRecovery::Failed);
        unlink(journalPath.c_str());
        FlushFolderOf(journalPath);
        return leave(JournalRecovery::Done);
    }
    // A copy whose temporary is gone was complete (the temporary goes only
    // then): nothing to do.
    int temp = -1;
    int64_t tempSize = 0;
    if (j.kind == uint32_t(FileJournal::Kind::CopyTemp)) {
        bool gone = false;
        temp = OpenCopiedTemp(journalPath, j, tempSize, gone);
        if (temp < 0) {
            closeFile();
            if (!gone)
                return leave(JournalRecovery::Failed);
            unlink(journalPath.c_str());
            FlushFolderOf(journalPath);
            return leave(JournalRecovery::Done);
        }
    }
    // Changed by someone else after the writer died: undoing the writer's
    // edit (or finishing it) now would destroy theirs.
    std::string why;
    if (!StateFits(j, id, ffd, why) || !HoldsSealedStates(bytes, j, ffd, id.size, temp, tempSize, why)) {
        if (temp >= 0)
            close(temp);
        closeFile();
        return keepTheirs(file, why);
    }
    bool ok;
    if (temp >= 0)
        ok = RollCopyForward(jfd, journalPath, j, ffd, temp, tempSize);
    else if (IsWholeEdit(j))
        ok = RollWholeForward(jfd, j, ffd);
    else
        ok = Undo(jfd, bytes, j, ffd, 0, true);
    closeFile();
    if (!ok)
        return leave(JournalRecovery::Failed);
    unlink(journalPath.c_str());
    FlushFolderOf(journalPath);
    return leave(JournalRecovery::Done);
}

}  // namespace

JournalRecovery RecoverJournalOf(const std::string& filePathBytes, int lockedFd)
{
    if (filePathBytes.empty() || IsJournalName(NameOf(filePathBytes)))
        return JournalRecovery::None;
    return RecoverAt(JournalPathOf(filePathBytes), &filePathBytes, lockedFd);
}

JournalRecovery RecoverJournalFile(const std::string& journalPathBytes)
{
    return RecoverAt(journalPathBytes, nullptr, -1);
}

bool MoveContentsInPlace(int fd, int64_t offset, int64_t delta, int64_t size, int64_t block, bool& anyWritten)
{
    anyWritten = false;
    if (offset >= size)
        return true;
    // Each step is read whole before it is written, so it may overlap itself.
    const MoveShape m{offset, delta, size, std::min(block, size - offset)};
    return RunMove(fd, m, 0, nullptr, nullptr, 0, anyWritten);
}
