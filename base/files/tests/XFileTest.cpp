#include "base/files/XFile.h"
#include "base/files/tests/KillHarness.h"
#include "base/files/XPath.h"
#include "base/tests/FsTestDir.h"
#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <random>
#include <sched.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using fstest::Names;
using fstest::ReadBytes;
using fstest::TempDir;
using fstest::U8;
using fstest::WriteBytes;

namespace {

// A second process that holds a lock on a file until told to let go (a byte
// on its pipe) or, with releaseAfterMs, until that time has passed.
class LockHolder {
public:
    LockHolder(const std::string& path, int lockOp, int releaseAfterMs = -1)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(release[1]);
            int fd = open(path.c_str(), O_RDONLY);
            char c = (fd >= 0 && flock(fd, lockOp) == 0) ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1)
                _exit(2);
            if (releaseAfterMs >= 0)
                usleep(useconds_t(releaseAfterMs) * 1000);
            else if (read(release[0], &c, 1) < 0)
                _exit(3);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        if (releaseAfterMs >= 0)
            close(release[1]);  // the child lets go by itself
        else
            releaseFd = release[1];
        char c = 0;
        locked = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    void Release()
    {
        if (releaseFd >= 0) {
            char c = 'x';
            (void)!write(releaseFd, &c, 1);
            close(releaseFd);
            releaseFd = -1;
        }
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    ~LockHolder() { Release(); }

    bool locked = false;

private:
    pid_t pid = -1;
    int releaseFd = -1;
};

// Runs fn in a child process and returns its exit status (or -1).
template <typename Fn>
int InChild(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string Pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char('A' + (i * 7 + i / 251) % 26);
    return s;
}

}  // namespace

TEST(XFileOpen, Dispositions)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "exists", "old"));
    XStr exists = d.W("exists"), missing = d.W("missing");

    struct Case {
        const XStr* path;
        int access;
        int disposition;
        bool opens;
        const char* contentAfter;
    } cases[] = {
        {&exists, 2, 1, false, "old"},  // create new on an existing file
        {&exists, 2, 3, true, "old"},
        {&exists, 2, 4, true, "old"},
        {&exists, 1, 0, true, "old"},  // 0 means open existing
        {&exists, 2, 5, true, ""},  // truncate existing
        {&missing, 2, 3, false, "<missing>"},
        {&missing, 2, 5, false, "<missing>"},
        {&missing, 1, 7, false, "<missing>"},
    };
    for (const Case& c : cases) {
        WriteBytes(d / "exists", "old");
        XFile f;
        EXPECT_EQ(f.Open(c.path->p, c.access, c.disposition, false, true), c.opens)
            << U8(*c.path) << " disposition " << c.disposition;
        EXPECT_EQ(f.fd != -1, c.opens);
        EXPECT_STREQ(f.p, c.path->p);  // the path is kept either way
        f.Close();
        EXPECT_EQ(ReadBytes(U8(*c.path)), c.contentAfter) << "disposition " << c.disposition;
    }

    mode_t old = umask(022);
    XFile created;
    EXPECT_TRUE(created.OpenAlways(d.W("new").p));
    umask(old);
    struct stat st{};
    ASSERT_EQ(stat((d / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(fcntl(created.fd, F_GETFD) & FD_CLOEXEC);

    XFile fresh(d.W("fresh").p, 2, 1, false, true);
    EXPECT_TRUE(fresh.IsOpen());
    XFile again(d.W("fresh").p, 2, 1, false, true);
    EXPECT_FALSE(again.IsOpen());
}

TEST(XFileOpen, ReportsOpenFailures)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    XFile f;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.Open(d.W("missing").p, 1, 3, true, true));
    EXPECT_FALSE(f.Open(d.W("quiet").p, 1, 3, false, true));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Unable to open '" + (d / "missing") + "'\n");
}

TEST(XFileLock, OtherProcessHoldsExclusiveLock)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "song", "precious bytes"));
    LockHolder holder(d / "song", LOCK_EX);
    ASSERT_TRUE(holder.locked);

    XFile f;
    errno = 0;
    EXPECT_FALSE(f.OpenUpdate(d.W("song").p));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(f.OpenRead(d.W("song").p));
    // A create-or-truncate open fails without emptying the file.
    EXPECT_FALSE(f.Create(d.W("song").p));
    EXPECT_FALSE(f.Open(d.W("song").p, 2, 5, false, true));
    EXPECT_FALSE(WriteBufferToFile(d.W("song").p, "x", 1));
    EXPECT_EQ(ReadBytes(d / "song"), "precious bytes");
    // Without a lock the file opens.
    EXPECT_TRUE(f.OpenReadNoLock(d.W("song").p));
    // Keep-open-when-locked opens without the lock.
    EXPECT_TRUE(f.Open(d.W("song").p, 1, int(3 | XFILE_KEEP_OPEN_IF_LOCKED), false, true));
    holder.Release();
    EXPECT_TRUE(f.OpenUpdate(d.W("song").p));
}

TEST(XFileLock, MediaOpenWaitsForRelease)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "song", "abc"));
    LockHolder holder(d / "song", LOCK_EX, 300);
    ASSERT_TRUE(holder.locked);
    XFile f;
    EXPECT_TRUE(f.OpenUpdateMedia(d.W("song").p));
    char buf[4] = {};
    EXPECT_EQ(f.Read(buf, 3, XFILE_POS_START), 3u);
    EXPECT_STREQ(buf, "abc");
    // A missing file is not waited for.
    XFile g;
    EXPECT_FALSE(g.OpenReadMedia(d.W("missing").p));
    EXPECT_EQ(errno, ENOENT);
}

// A media handle that keeps its reads (as the scan's worker has them)
// answers every read and its size as a plain handle does, files of one
// block and of more, reads inside, across and past the kept blocks; it
// goes on with the file as it was at the open, and a file that shrank
// before a block was read is read as it is now.
TEST(XFileIO, KeptMediaReadsAnswerAsTheFileDoes)
{
    struct Keep {
        Keep() { XFile::KeepMediaReads(true); }
        ~Keep() { XFile::KeepMediaReads(false); }
    } keep;
    TempDir d;
    ASSERT_TRUE(d.ok());
    const uint64_t block = 64 * 1024;
    for (const uint64_t size : {uint64_t(1000), block, block + 1, uint64_t(300000)}) {
        SCOPED_TRACE(size);
        const std::string bytes = Pattern(size);
        ASSERT_TRUE(WriteBytes(d / "f", bytes));
        XFile kept, plain;
        ASSERT_TRUE(kept.OpenReadMedia(d.W("f").p));
        XFile::KeepMediaReads(false);
        ASSERT_TRUE(plain.OpenReadMedia(d.W("f").p));
        XFile::KeepMediaReads(true);
        // A handle over its descriptor (a tag reader's) shares what it keeps.
        XFile view;
        view.Attach(kept.fd);
        view.ShareKeptReads(kept);
        EXPECT_EQ(kept.GetSize(), int64_t(size));
        EXPECT_EQ(view.GetSize(), int64_t(size));
        const uint64_t tail = size > block ? size - block : 0;
        const std::pair<uint64_t, uint64_t> reads[] = {
            {0, 16},         {0, 4096},          {size - 131, 131}, {size - 32, 32},    {size - 32, 100},
            {0, size + 10},  {size, 10},         {size + 5, 10},    {block - 10, 20},   {size / 2, 100},
            {tail - 5, 10},  {tail, size - tail}, {3, 0},
        };
        // The first pass fills the blocks through the view, the second reads them.
        for (XFile* reader : {&view, &kept})
            for (const auto& [offset, count] : reads) {
                SCOPED_TRACE(std::to_string(offset) + " + " + std::to_string(count));
                std::string a(count, 'a'), b(count, 'b');
                uint64_t gotA = 99, gotB = 77;
                EXPECT_EQ(reader->ReadFull(offset, a.data(), count, &gotA),
                          plain.ReadFull(offset, b.data(), count, &gotB));
                ASSERT_EQ(gotA, gotB);
                EXPECT_EQ(a.substr(0, gotA), b.substr(0, gotB));
            }
        // Changed by another handle: what this one kept stays as it was.
        XFile writer;
        ASSERT_TRUE(writer.OpenUpdate(d.W("f").p));
        ASSERT_TRUE(writer.WriteFull(0, "CHANGED", 7));
        ASSERT_TRUE(writer.WriteFull(size, "MORE", 4));
        writer.Close();
        char head[7];
        uint64_t got = 0;
        EXPECT_TRUE(kept.ReadFull(0, head, 7, &got));
        EXPECT_EQ(std::string(head, got), bytes.substr(0, 7));
        EXPECT_EQ(kept.GetSize(), int64_t(size));
        EXPECT_EQ(plain.GetSize(), int64_t(size + 4));
        view.Close();
        kept.Close();
        ASSERT_TRUE(kept.OpenReadMedia(d.W("f").p));
        EXPECT_EQ(kept.GetSize(), int64_t(size + 4));
        EXPECT_TRUE(kept.ReadFull(0, head, 7, &got));
        EXPECT_EQ(std::string(head, got), "CHANGED");
    }

    // Shrunk between the open and the first read of its last block.
    ASSERT_TRUE(WriteBytes(d / "g", Pattern(300000)));
    XFile shrunk;
    ASSERT_TRUE(shrunk.OpenReadMedia(d.W("g").p));
    ASSERT_EQ(truncate((d / "g").c_str(), 100000), 0);
    char last[32];
    uint64_t got = 99;
    EXPECT_TRUE(shrunk.ReadFull(300000 - 32, last, 32, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(shrunk.GetSize(), 100000);
}

TEST(XFileLock, WritersLockExclusively)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "f", "x"));
    XStr path = d.W("f");
    XFile writer;
    ASSERT_TRUE(writer.OpenUpdate(path.p));
    // Another process can neither read with a shared lock nor write.
    int status = InChild([&] {
        XFile r, w;
        bool readOpened = r.OpenRead(path.p);
        bool writeOpened = w.OpenUpdate(path.p);
        return (readOpened ? 1 : 0) | (writeOpened ? 2 : 0);
    });
    EXPECT_EQ(status, 0);
    writer.Close();

    // Two readers share.
    XFile r1, r2;
    EXPECT_TRUE(r1.OpenRead(path.p));
    EXPECT_TRUE(r2.OpenRead(path.p));
    XFile w2;
    EXPECT_FALSE(w2.OpenUpdate(path.p));  // flock excludes within one process too
}

TEST(XFileIO, ReadWriteSeek)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    XFile f;
    ASSERT_TRUE(f.Create(d.W("f").p));
    uint32_t written = 0;
    EXPECT_TRUE(f.Write("0123456789", 10, XFILE_POS_CURRENT, &written));
    EXPECT_EQ(written, 10u);
    EXPECT_TRUE(f.Write("ab", 2, XFILE_POS_END));
    EXPECT_TRUE(f.Write("X", 1, XFILE_POS_START));
    EXPECT_TRUE(f.Write(nullptr, 0, XFILE_POS_CURRENT));
    EXPECT_FALSE(f.Write(nullptr, 3, XFILE_POS_CURRENT));
    EXPECT_EQ(f.GetPosition(), 1);

    bool error = true;
    char buf[32] = {};
    EXPECT_EQ(f.Read(buf, sizeof buf, XFILE_POS_START, &error), 12u);
    EXPECT_FALSE(error);
    EXPECT_EQ(std::string(buf, 12), "X123456789ab");
    EXPECT_EQ(f.Read(buf, 4, XFILE_POS_END, &error), 0u);
    EXPECT_FALSE(error);

    EXPECT_TRUE(f.Seek(0, XFILE_SEEK_END));
    EXPECT_EQ(f.GetPosition(), 12);
    EXPECT_TRUE(f.Seek(-4, XFILE_SEEK_CUR));
    EXPECT_EQ(f.GetPosition(), 8);
    EXPECT_FALSE(f.Seek(-100, XFILE_SEEK_CUR));
    EXPECT_EQ(f.Read(buf, 2, XFILE_POS_CURRENT), 2u);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(f.GetSize(&error), 12);

    EXPECT_TRUE(f.Truncate(5));
    EXPECT_EQ(f.GetPosition(), 5);
    EXPECT_EQ(f.GetSize(), 5);
    EXPECT_TRUE(f.SetSize(20));
    EXPECT_EQ(f.GetPosition(), 5);
    EXPECT_EQ(f.GetSize(), 20);

    f.Close();
    EXPECT_EQ(f.fd, -1);
    EXPECT_FALSE(f.Write("0123456789", 10, XFILE_POS_CURRENT));
    EXPECT_EQ(f.Read(buf, 1, XFILE_POS_CURRENT, &error), 0u);
    EXPECT_TRUE(error);
    EXPECT_EQ(f.GetPosition(), -1);
    EXPECT_EQ(f.GetSize(&error), -1);
    EXPECT_TRUE(error);
    EXPECT_EQ(f.GetModificationTime(&error), 0u);
    EXPECT_TRUE(error);

    // A read-only descriptor reports the write failure.
    XFile ro;
    ASSERT_TRUE(ro.OpenRead(d.W("f").p));
    EXPECT_FALSE(ro.Write("z", 1, XFILE_POS_START));
}

TEST(XFileIO, AttachAndDescriptors)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "f", "abc"));
    int raw = open((d / "f").c_str(), O_RDWR);
    ASSERT_GE(raw, 0);
    {
        XFile wrap(raw);
        EXPECT_FALSE(wrap.ownsHandle);
        char c;
        EXPECT_EQ(wrap.Read(&c, 1, XFILE_POS_START), 1u);
    }
    EXPECT_NE(fcntl(raw, F_GETFD), -1);  // not closed by the wrapper
    {
        XFile copy;
        ASSERT_TRUE(copy.AttachCopy(raw));
        EXPECT_NE(copy.fd, raw);
        EXPECT_TRUE(copy.ownsHandle);
        EXPECT_TRUE(copy.Lock(true, true));
    }
    XFile a;
    a.Attach(raw);
    a.Close();
    EXPECT_NE(fcntl(raw, F_GETFD), -1);
    XFile bad;
    EXPECT_FALSE(bad.AttachCopy(-1));
    int dup = -1;
    EXPECT_TRUE(DupDescriptor(raw, &dup));
    close(dup);
    close(raw);
}

TEST(XFileIO, PathHelpers)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(WriteBufferToFile(d.W("f").p, "hello world", 11));
    EXPECT_EQ(ReadBytes(d / "f"), "hello world");
    bool error = false;
    EXPECT_EQ(XFile::GetSizeOf(d.W("f").p, &error), 11);
    EXPECT_EQ(XFile::GetSizeOf(d.W("none").p, &error), -1);
    EXPECT_TRUE(error);
    EXPECT_NE(XFile::GetModificationTimeOf(d.W("f").p, &error), 0u);
    EXPECT_NE(XFile::GetCreationTimeOf(d.W("f").p, &error), 0u);
    EXPECT_FALSE(error);
    EXPECT_EQ(XFile::GetAccessTimeOf(d.W("none").p, &error), 0u);
    EXPECT_TRUE(error);

    char buf[8] = {};
    EXPECT_EQ(ReadFileRange(d.W("f").p, buf, 5, 6, 0, &error, false), 5u);
    EXPECT_FALSE(error);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(ReadFileRange(d.W("f").p, buf, 3, -3, 1, &error, false), 3u);
    EXPECT_EQ(std::string(buf, 3), "rld");
    EXPECT_EQ(ReadFileRange(d.W("none").p, buf, 3, 0, 0, &error, false), 0u);
    EXPECT_TRUE(error);

    XMem mem;
    ASSERT_TRUE(mem.SetSize(3));
    memcpy(mem.ptr, "xyz", 3);
    mem.dataLength = 2;
    EXPECT_TRUE(WriteMemToFile(d.W("m").p, mem));
    EXPECT_EQ(ReadBytes(d / "m"), "xy");

    std::string target(3000, 't');
    ASSERT_EQ(symlink(target.c_str(), (d / "link").c_str()), 0);
    XStr out(L"junk");
    ReadLink(out, d.W("link").p);
    EXPECT_EQ(U8(out), target);
    ReadLink(out, d.W("f").p);
    EXPECT_STREQ(out.p, L"");

    EXPECT_EQ(RejoinHighLow64(0x123456789abcLL), 0x123456789abcLL);
}

TEST(XFileLoad, WholeFile)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    XMem mem;
    EXPECT_TRUE(LoadFileToMem(d.W("missing").p, mem, true));
    EXPECT_EQ(mem.dataLength, 0u);
    EXPECT_EQ(mem.ptr, nullptr);

    ASSERT_TRUE(WriteBytes(d / "f", "abc"));
    EXPECT_TRUE(LoadFileToMem(d.W("f").p, mem, true));
    EXPECT_EQ(mem.dataLength, 3u);
    ASSERT_GE(mem.size, 5u);
    EXPECT_EQ(memcmp(mem.ptr, "abc\0\0", 5), 0);
    EXPECT_TRUE(LoadFileToMem(d.W("f").p, mem, false));
    EXPECT_EQ(mem.size, 3u);

    // A file that exists but cannot be opened is a failure, not "empty".
    ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
    {
        LockHolder holder(d / "f", LOCK_EX);
        ASSERT_TRUE(holder.locked);
        EXPECT_FALSE(LoadFileToMem(d.W("f").p, mem, false));
    }
}

// Only a missing file reads as empty; one that is there but cannot be
// reached (a link loop, a folder we may not enter) is a failure.
TEST(XFileLoad, UnreachableIsNotMissing)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(symlink("loop", (d / "loop").c_str()), 0);
    XMem mem;
    EXPECT_FALSE(LoadFileToMem(d.W("loop").p, mem, false));
    EXPECT_TRUE(LoadFileToMem(d.W("no/such").p, mem, false));
    EXPECT_TRUE(LoadFileToMem(d.W("loop/below").p, mem, false) == false);

    ASSERT_TRUE(CreateFolderPath(d.W("closed")));
    ASSERT_TRUE(WriteBytes(d / "closed/f", "data"));
    ASSERT_EQ(chmod((d / "closed").c_str(), 0), 0);
    XStr inside = d.W("closed/f");
    // Root passes every permission check: the reader drops to another user.
    EXPECT_EQ(InChild([&] {
                  if (geteuid() == 0 && setuid(65534) != 0)
                      return 10;
                  XMem m;
                  return LoadFileToMem(inside.p, m, false) ? 1 : 0;
              }),
              0);
    chmod((d / "closed").c_str(), 0700);
}

// FIFOs (and other special files) never hold an open up; they are refused.
TEST(XFileOpen, SpecialFilesNeverBlock)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    XStr fifo = d.W("fifo");
    EXPECT_EQ(cztest::InChildWithin(10, [&] {
                  XFile f;
                  XMem mem;
                  int refused = 0;
                  refused += !f.OpenRead(fifo.p) && errno == ENOTSUP;
                  refused += !f.OpenReadNoLock(fifo.p);
                  refused += !f.OpenUpdate(fifo.p) && errno == ENOTSUP;
                  refused += !f.OpenAlways(fifo.p);
                  refused += !f.OpenReadMedia(fifo.p);
                  refused += !LoadFileToMem(fifo.p, mem, false);
                  refused += XFile::GetSizeOf(fifo.p) == -1;
                  return refused == 7 ? 0 : 1;
              }),
              0);
}

TEST(XFileIO, ReadAndWriteLoopUntilDone)
{
    // A pipe hands out at most what it holds, so one read call returns short.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string data = Pattern(300000);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        XFile w(fds[1]);
        _exit(w.Write(data.data(), uint32_t(data.size()), XFILE_POS_CURRENT) ? 0 : 1);
    }
    close(fds[1]);
    std::string got(data.size() + 10, '\0');
    XFile r(fds[0]);
    bool error = true;
    EXPECT_EQ(r.Read(got.data(), got.size(), XFILE_POS_CURRENT, &error), data.size());
    EXPECT_FALSE(error);
    got.resize(data.size());
    EXPECT_EQ(got, data);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fds[0]);
}

TEST(XFileText, ReadLineEightBit)
{
    struct Case {
        std::string bytes;
        bool utf8;
        std::vector<std::wstring> lines;
    } cases[] = {
        {"a\r\nb", true, {L"a", L"b"}},
        {"a\rb", true, {L"a", L"b"}},
        {"\r", true, {}},
        {"a\r", true, {L"a"}},
        {"a\n\nb\n", true, {L"a", L"", L"b"}},
        {"\xEF\xBB\xBFx\n\xEF\xBB\xBFy", true, {L"x", L"y"}},
        {"\xEF\xBB\xBFx", false, {L"\u00EF\u00BB\u00BFx"}},
        {"\xEF\xBBq", true, {}},  // invalid UTF-8 ends the text early
        {"c\xC3\xA9\n\x80", true, {L"c\u00E9", L""}},  // a line of one bad byte is still a line
        {"c\xE9\n\x80", false, {L"c\u00E9", L"\u20AC"}},
        {std::string("a\0b\n", 4), true, {L"ab"}},
        {std::string(600, 'z') + "\n", false, {std::wstring(600, L'z')}},
        {"a\rb\r\rc\n\rd", false, {L"a", L"b", L"", L"c", L"", L"d"}},
        {"\xEFxy\rz", false, {L"\u00EFxy", L"z"}},
    };
    TempDir d;
    ASSERT_TRUE(d.ok());
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "t" + std::to_string(n++);
        ASSERT_TRUE(WriteBytes(d / name, c.bytes));
        // From a file, and from a pipe, which cannot move back to give the
        // byte after a lone CR (or a byte-order mark that was none) back.
        for (bool fromPipe : {false, true}) {
            XFile f;
            int fds[2] = {-1, -1};
            if (fromPipe) {
                ASSERT_EQ(pipe(fds), 0);
                ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
                close(fds[1]);
                f.Attach(fds[0]);
            } else {
                ASSERT_TRUE(f.OpenRead(d.W(name).p));
            }
            std::vector<std::wstring> got;
            XStr line;
            while (f.ReadLine(line, false, c.utf8) && got.size() < 10)
                got.push_back(line.p);
            if (c.bytes == "\xEF\xBBq")
                EXPECT_EQ(got.size(), 1u) << "case " << n - 1;
            else
                EXPECT_EQ(got, c.lines) << "case " << n - 1 << (fromPipe ? " from a pipe" : "");
            if (fds[0] >= 0)
                close(fds[0]);
        }
    }
    // A read after a line takes the byte the line reader gave back first.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "a\rbc", 4), 4);
    close(fds[1]);
    XFile f(fds[0]);
    XStr line;
    ASSERT_TRUE(f.ReadLine(line, false, false));
    char rest[4] = {};
    EXPECT_EQ(f.Read(rest, 3, XFILE_POS_CURRENT), 2u);
    EXPECT_STREQ(rest, "bc");
    close(fds[0]);
}

TEST(XFileText, ReadLineSixteenBitAndPosition)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    XFile w;
    ASSERT_TRUE(w.Create(d.W("u16").p));
    EXPECT_TRUE(w.WriteUTF16BOM());
    EXPECT_TRUE(w.Seek(0, XFILE_SEEK_END));
    EXPECT_TRUE(w.WriteStringUCS2(L"Caf\u00e9", true));
    EXPECT_TRUE(w.WriteStringUCS2(L"x\U0001F600", false));
    const unsigned char cr[] = {'\r', 0, 'y', 0};
    EXPECT_TRUE(w.Write(cr, 4, XFILE_POS_END));
    w.Close();

    XFile f;
    ASSERT_TRUE(f.OpenRead(d.W("u16").p));
    XStr line;
    ASSERT_TRUE(f.ReadLine(line, true, false));
    EXPECT_STREQ(line.p, L"Caf\u00e9");
    ASSERT_TRUE(f.ReadLine(line, true, false));
    EXPECT_STREQ(line.p, L"x\xF600");  // only the low 16 bits are written
    ASSERT_TRUE(f.ReadLine(line, true, false));
    EXPECT_STREQ(line.p, L"y");
    EXPECT_FALSE(f.ReadLine(line, true, false));
    EXPECT_STREQ(line.p, L"");

    // The position after a line is just past its end, so other reads can follow.
    ASSERT_TRUE(WriteBytes(d / "mix", "one\r\ntwo\rthree"));
    XFile m;
    ASSERT_TRUE(m.OpenRead(d.W("mix").p));
    ASSERT_TRUE(m.ReadLine(line, false, true));
    EXPECT_EQ(m.GetPosition(), 5);
    ASSERT_TRUE(m.ReadLine(line, false, true));
    EXPECT_EQ(m.GetPosition(), 9);
    char c = 0;
    EXPECT_EQ(m.Read(&c, 1, XFILE_POS_CURRENT), 1u);
    EXPECT_EQ(c, 't');
}

TEST(XFileText, ByteOrderMarksAndStrings)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(WriteBytes(d / "bom8", "\xEF\xBB\xBFhi"));
    ASSERT_TRUE(WriteBytes(d / "plain", "hi there"));
    XFile f;
    ASSERT_TRUE(f.OpenRead(d.W("bom8").p));
    EXPECT_TRUE(f.SkipUTF8BOM());
    EXPECT_EQ(f.GetPosition(), 3);
    EXPECT_FALSE(f.SkipUTF16BOM());
    EXPECT_EQ(f.GetPosition(), 3);  // a position other than 0 is kept
    ASSERT_TRUE(f.OpenRead(d.W("plain").p));
    EXPECT_FALSE(f.SkipUTF8BOM());
    EXPECT_EQ(f.GetPosition(), 0);
    f.Seek(4, XFILE_SEEK_SET);
    EXPECT_FALSE(f.SkipUTF8BOM());
    EXPECT_EQ(f.GetPosition(), 4);

    XFile w;
    ASSERT_TRUE(w.Create(d.W("s").p));
    EXPECT_TRUE(w.WriteString("abc", true));
    EXPECT_TRUE(w.WriteString("d", false));
    w.Close();
    EXPECT_EQ(ReadBytes(d / "s"), "abc\r\nd");
}

// ShiftContents against a byte-array model: the file extended with zeros to
// its new size, then the tail from the offset copied by delta.
// Both ways of moving give the model's bytes and position: into a
// replacement (a handle that opened the file, then Commit) and in place (a
// handle on a descriptor it does not own).
TEST(XFileShift, MatchesModel)
{
    struct Case {
        size_t size;
        int64_t offset;
        int64_t delta;
        bool zeroFill;
    } cases[] = {
        {100, 10, 5, false},   {100, 10, -5, false},   {100, 10, 5, true},     {100, 0, 7, false},
        {100, 100, 3, false},  {100, 99, -99, false},  {100, 50, -50, false},  {200000, 1000, 70000, false},
        {200000, 70000, -65537, false}, {200000, 5, 131072, true}, {200000, 199999, 1, true}, {0, 0, 4, true},
        {10, 20, 5, false},    {10, 20, 5, true},      {10, 20, -15, false},   {100, 10, 200, false},
    };
    TempDir d;
    ASSERT_TRUE(d.ok());
    for (const Case& c : cases) {
        std::string before = Pattern(c.size);
        size_t newSize = size_t(std::max<int64_t>(int64_t(c.size) + c.delta, 0));
        std::string model = before;
        model.resize(std::max(newSize, c.size), '\0');
        if (size_t(c.offset) < c.size)
            model.replace(size_t(c.offset + c.delta), c.size - size_t(c.offset), before.substr(size_t(c.offset)));
        model.resize(newSize);
        if (c.zeroFill && c.delta > 0) {
            model.resize(std::max(model.size(), size_t(c.offset + c.delta)), '\0');
            model.replace(size_t(c.offset), size_t(c.delta), size_t(c.delta), '\0');
        }
        std::string where = std::to_string(c.size) + " " + std::to_string(c.offset) + " " + std::to_string(c.delta);

        int64_t positions[2] = {};
        for (bool inPlace : {false, true}) {
            ASSERT_TRUE(WriteBytes(d / "f", before));
            XFile f;
            int raw = -1;
            if (inPlace) {
                raw = open((d / "f").c_str(), O_RDWR);
                f.Attach(raw);
            } else {
                ASSERT_TRUE(f.OpenUpdate(d.W("f").p));
            }
            ASSERT_TRUE(f.Seek(7, XFILE_SEEK_SET));
            ASSERT_TRUE(f.ShiftContents(c.offset, c.delta, c.zeroFill)) << where;
            EXPECT_EQ(f.HasPendingMove(), !inPlace) << where;
            EXPECT_EQ(f.GetSize(), int64_t(model.size())) << where;
            positions[inPlace] = f.GetPosition();
            EXPECT_TRUE(f.Commit()) << where;
            f.Close();
            if (raw >= 0)
                close(raw);
            EXPECT_EQ(ReadBytes(d / "f"), model) << where << (inPlace ? " in place" : " replaced");
        }
        EXPECT_EQ(positions[0], positions[1]) << where;
    }
}

// Until Commit the original stays as it was, whatever the handle did with the
// replacement; closing or destroying the handle throws the replacement away.
TEST(XFileShift, OriginalStaysUntilCommit)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    std::string before = Pattern(300000);
    ASSERT_TRUE(WriteBytes(d / "song", before));
    for (int ending = 0; ending < 2; ++ending) {
        {
            XFile f;
            ASSERT_TRUE(f.OpenUpdate(d.W("song").p));
            ASSERT_TRUE(f.ShiftContents(100, 4096, true));
            ASSERT_TRUE(f.Write("TAG", 3, XFILE_POS_START));
            ASSERT_TRUE(f.Truncate(250000));
            char buf[3] = {};
            EXPECT_EQ(f.Read(buf, 3, XFILE_POS_START), 3u);
            EXPECT_EQ(std::string(buf, 3), "TAG");
            EXPECT_EQ(f.GetSize(), 250000);
            EXPECT_EQ(ReadBytes(d / "song"), before);
            if (ending == 0)
                f.Close();
        }
        EXPECT_EQ(ReadBytes(d / "song"), before);
        EXPECT_EQ(Names(d.path), std::vector<std::string>{"song"});
    }
}

// The commit keeps what the original carried besides its bytes, replaces the
// file a link points to (the link stays), leaves no temporary, and the handle
// goes on with the file, still holding the lock.
TEST(XFileShift, CommitReplacesTheFileAndKeepsItsAttributes)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    std::string before = Pattern(100000);
    ASSERT_TRUE(CreateFolderPath(d.W("album")));
    ASSERT_TRUE(WriteBytes(d / "album/song", before));
    ASSERT_EQ(chmod((d / "album/song").c_str(), 0640), 0);
    ASSERT_EQ(setxattr((d / "album/song").c_str(), "user.cz", "kept", 4, 0), 0);
    ASSERT_EQ(symlink("album/song", (d / "link").c_str()), 0);

    XFile f;
    ASSERT_TRUE(f.OpenUpdate(d.W("link").p));
    ASSERT_TRUE(f.ShiftContents(10, 5, true));
    ASSERT_TRUE(f.Write("12345", 5, XFILE_POS_CURRENT));  // the position is after the gap
    ASSERT_TRUE(f.Seek(10, XFILE_SEEK_SET));
    ASSERT_TRUE(f.Write("abcde", 5, XFILE_POS_CURRENT));
    ASSERT_TRUE(f.Commit());
    EXPECT_FALSE(f.HasPendingMove());
    std::string expected = before.substr(0, 10) + "abcde" + "12345" + before.substr(15);
    EXPECT_EQ(ReadBytes(d / "album/song"), expected);
    struct stat st{};
    ASSERT_EQ(lstat((d / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat((d / "album/song").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    char value[8] = {};
    EXPECT_EQ(getxattr((d / "album/song").c_str(), "user.cz", value, sizeof value), 4);
    EXPECT_EQ(Names(d / "album"), std::vector<std::string>{"song"});

    // Still locked and still writing to the file at the path.
    XStr path = d.W("album/song");
    EXPECT_EQ(InChild([&] { XFile other; return other.OpenRead(path.p) ? 1 : 0; }), 0);
    ASSERT_TRUE(f.Write("Z", 1, XFILE_POS_START));
    f.Close();
    EXPECT_EQ(ReadBytes(d / "album/song"), "Z" + expected.substr(1));
}

// A writer that waited for the lock while another moved and committed opens
// the new file, never the old one it first found at the path.
TEST(XFileShift, WaitingWriterOpensTheReplacedFile)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    std::string before = Pattern(50000);
    ASSERT_TRUE(WriteBytes(d / "f", before));
    XStr path = d.W("f");
    XFile first;
    ASSERT_TRUE(first.OpenUpdate(path.p));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        first.Close();  // its copy of the descriptor would hold the lock for us
        alarm(20);
        XFile waiting;
        (void)!write(ready[1], "w", 1);
        if (!waiting.Open(path.p, 2, int(3 | XFILE_WAIT_FOR_LOCK), false, true))
            _exit(1);
        char buf[4] = {};
        if (waiting.Read(buf, 4, XFILE_POS_START) != 4 || memcmp(buf, "NEW!", 4) != 0)
            _exit(2);
        _exit(waiting.Write("2nd", 3, XFILE_POS_START) ? 0 : 3);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    usleep(100000);  // let the child reach the lock (a late child finds the new file anyway)
    ASSERT_TRUE(first.ShiftContents(0, 4, false));
    ASSERT_TRUE(first.Write("NEW!", 4, XFILE_POS_START));
    ASSERT_TRUE(first.Commit());
    first.Close();
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadBytes(d / "f"), "2nd!" + before);
}

// A writer killed at any moment of a move and its commit leaves the old file
// or the new one, byte for byte; its leftovers go with the next move. The
// kills come before each step of the write (each call that changes the
// folder) and in the middle of each write call.
TEST(XFileShift, KilledWriterLeavesOldOrNewFile)
{
    // In memory when it can be: a kill loses nothing that a flush would keep.
    TempDir shm("/dev/shm");
    TempDir disk;
    TempDir& d = shm.ok() ? shm : disk;
    ASSERT_TRUE(d.ok());
    // Larger than a block of the moves, so copies take several calls where
    // the kernel cannot copy by itself.
    const std::string without = Pattern(150000);
    const std::string tag(70000, 'T');
    const std::string with = without.substr(0, 4096) + tag + without.substr(4096);
    const std::string path = d / "song.flac";
    struct Case {
        const char* name;
        const std::string& before;
        std::function<bool(XFile&)> edit;
    };
    const Case cases[] = {
        {"tag put in", without,
         [&](XFile& f) {
             return f.ShiftContents(4096, int64_t(tag.size()), false) && f.Seek(4096, XFILE_SEEK_SET) &&
                    f.Write(tag.data(), uint32_t(tag.size()), XFILE_POS_CURRENT);
         }},
        {"tag taken out", with,
         [&](XFile& f) { return f.ShiftContents(4096 + int64_t(tag.size()), -int64_t(tag.size()), false); }},
        {"end cut", with,
         [&](XFile& f) { return f.ShiftContents(int64_t(with.size()), -int64_t(with.size() - 4096), false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteBytes(path, c.before));
        killtest::Options o;
        o.replaces = 1;
        o.cutWritesShort = true;
        EXPECT_EQ(killtest::CheckKilledWrites(path,
                                              [&](const std::string& p) {
                                                  XFile f;
                                                  XStr w(p.c_str(), true);
                                                  return f.OpenUpdate(w.p) && c.edit(f) && f.Commit();
                                              },
                                              o),
                  "");
    }
}

TEST(XFileShift, RejectsAndNoOps)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    std::string before = Pattern(100);
    ASSERT_TRUE(WriteBytes(d / "f", before));
    XFile f;
    ASSERT_TRUE(f.OpenUpdate(d.W("f").p));
    EXPECT_TRUE(f.ShiftContents(10, 0, false));
    EXPECT_TRUE(f.ShiftContents(-1, 5, false));
    EXPECT_FALSE(f.ShiftContents(10, -11, false));  // would move bytes before the start
    EXPECT_FALSE(f.ShiftContents(INT64_MAX - 2, 5, false));  // the sums would overflow
    EXPECT_FALSE(f.ShiftContents(10, INT64_MAX, true));
    EXPECT_FALSE(f.HasPendingMove());
    EXPECT_TRUE(f.Commit());
    f.Close();
    EXPECT_EQ(ReadBytes(d / "f"), before);
    XFile closed;
    EXPECT_FALSE(closed.ShiftContents(0, 5, false));
}

TEST(XFileShift, FailedReadLeavesFileAsItWas)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    std::string before = Pattern(150000);
    ASSERT_TRUE(WriteBytes(d / "f", before));
    for (int64_t delta : {int64_t(1000), int64_t(-1000)}) {
        // A descriptor opened for writing only: every read fails.
        int fd = open((d / "f").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        XFile f(fd);
        EXPECT_FALSE(f.ShiftContents(5000, delta, true));
        close(fd);
        EXPECT_EQ(ReadBytes(d / "f"), before) << delta;
    }
}

TEST(XFileShift, FullDiskFailsBeforeAnyByteMoves)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    std::string before = Pattern(100000);
    ASSERT_TRUE(WriteBytes(d / "f", before));
    XStr path = d.W("f");
    // The child may not grow files past 100000 bytes: the disk is "full".
    int status = InChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{100000, 100000};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 10;
        XFile f;
        if (!f.OpenUpdate(path.p))
            return 11;
        return f.ShiftContents(10, 70000, false) ? 12 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadBytes(d / "f"), before);
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"f"});

    // Room for the move but not for what is written after it: the commit
    // fails and the original is kept.
    status = cztest::InChildOnFullDisk(120000, [&] {
        XFile f;
        if (!f.OpenUpdate(path.p) || !f.ShiftContents(10, 10000, true))
            return 11;
        std::string more(50000, 'x');
        if (f.Write(more.data(), uint32_t(more.size()), XFILE_POS_END))
            return 12;
        return f.Commit() ? 13 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadBytes(d / "f"), before);
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"f"});
}

// On a volume with room for the moved bytes but not for a copy of the file,
// the reserved in-place move is taken; on one with room for neither, nothing
// changes. Needs a small tmpfs of its own (root or a user namespace).
TEST(XFileShift, SmallVolumeMovesInPlaceOrNotAtAll)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    const std::string before = Pattern(1500000);
    std::string mnt = d / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    int status = cztest::InChildWithin(60, [&] {
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return 50;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0)
            return 50;
        if (!WriteBytes(mnt + "/f", before))
            return 1;
        XStr p = XStr((mnt + "/f").c_str(), true);
        XFile f;
        if (!f.OpenUpdate(p.p))
            return 2;
        if (f.ShiftContents(1000, 2000000, true))  // room for neither
            return 3;
        if (ReadBytes(mnt + "/f") != before || f.HasPendingMove() || f.WriteFailed())
            return 4;
        if (!f.ShiftContents(1000, 100000, true) || f.HasPendingMove())  // room in place only
            return 5;
        if (!f.Commit())
            return 6;
        f.Close();
        std::string expected = before.substr(0, 1000) + std::string(100000, '\0') + before.substr(1000);
        if (ReadBytes(mnt + "/f") != expected)
            return 7;
        DIR* dir = opendir(mnt.c_str());
        int entries = 0;
        while (dirent* e = readdir(dir))
            entries += e->d_name[0] != '.';
        closedir(dir);
        return entries == 1 ? 0 : 8;
    });
    if (status == 50)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root or user namespaces)";
    EXPECT_EQ(status, 0);
}

// Whether a file is in the page cache decides whether the scan and the rip
// check read it ahead: a file just written is, one dropped from the cache is
// not until it is read again.
TEST(XFileCache, WhollyCachedFollowsThePageCache)
{
    TempDir d;
    ASSERT_TRUE(d.ok());
    XFile closed;
    EXPECT_FALSE(closed.IsWhollyCached());

    ASSERT_TRUE(WriteBytes(d / "empty", ""));
    XFile empty;
    ASSERT_TRUE(empty.OpenRead(d.W("empty").p));
    EXPECT_TRUE(empty.IsWhollyCached());

    ASSERT_TRUE(WriteBytes(d / "music", std::string(1 << 20, 'm')));
    XFile file;
    ASSERT_TRUE(file.OpenRead(d.W("music").p));
    EXPECT_TRUE(file.IsWhollyCached());
    // Clean pages are dropped on request, except on a volume in memory.
    struct statfs fs{};
    ASSERT_EQ(fstatfs(file.fd, &fs), 0);
    if (fs.f_type != TMPFS_MAGIC) {
        ASSERT_EQ(fdatasync(file.fd), 0);
        ASSERT_EQ(posix_fadvise(file.fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        EXPECT_FALSE(file.IsWhollyCached()) << "the file was dropped from the cache";
        std::string back(1 << 20, '\0');
        uint64_t got = 0;
        ASSERT_TRUE(file.ReadFull(0, back.data(), back.size(), &got));
        EXPECT_TRUE(file.IsWhollyCached());
    }
}
