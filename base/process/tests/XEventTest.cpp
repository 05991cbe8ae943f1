/*
 * Exercises an event whose state is kept in a pipe or FIFO, along with the descriptor waits and
 * the file move that waits for its destination. A byte waiting at fd[0] means set: Set writes
 * through fd[1], Reset drains, and waiting only looks. As the state is not in the object, copies
 * and openers of the same name see each other's changes. Tests of named events create an
 * IsolatedEnv first, so their FIFOs go to a temporary folder of its own.
 */
#include "base/process/XEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/files/XTempFile.h"
#include "base/tests/TestSupport.h"

using cztest::IsolatedEnv;

// Passed as the time-out where only the cancel event or the outcome of the move itself may end the
// wait.
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

namespace {

bool IsCloexec(int fd)
{
    // On a closed descriptor fcntl returns -1, in which every bit is set, so the sign is tested
    // before the flag.
    int f = fcntl(fd, F_GETFD);
    return f >= 0 && (f & FD_CLOEXEC);
}

bool IsNonBlocking(int fd)
{
    // Unlike close-on-exec, which belongs to one descriptor, O_NONBLOCK belongs to the open file
    // and is shared by its duplicates.
    int f = fcntl(fd, F_GETFL);
    return f >= 0 && (f & O_NONBLOCK);
}

} // namespace

TEST(XEvent, UnnamedEventIsManualResetAndWaitDoesNotConsume)
{
    XEvent e;
    ASSERT_NE(e.fd[0], -1);
    EXPECT_FALSE(e.IsSet());
    EXPECT_FALSE(e.Wait(0));

    EXPECT_EQ(e.Set(), 1);
    EXPECT_EQ(e.Set(), 1); // already set: nothing more written
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(10));
    EXPECT_TRUE(e.IsSet()); // waiting never consumes

    e.Reset();
    EXPECT_FALSE(e.IsSet());

    // Toggle returns the state it leaves behind: 1 after setting, 0 after resetting.
    EXPECT_EQ(e.Toggle(), 1);
    EXPECT_TRUE(e.IsSet());
    EXPECT_EQ(e.Toggle(), 0);
    EXPECT_FALSE(e.IsSet());
}

TEST(XEvent, ResetDrainsBytesLeftByRacingSetters)
{
    XEvent e;
    char zero[3] = {};
    // Writes directly, since Set adds nothing to an event already set. Three bytes are what three
    // setters leave when each finds the event unset; a Reset that read just one would leave IsSet
    // true.
    ASSERT_EQ(write(e.fd[1], zero, 3), 3);
    EXPECT_TRUE(e.IsSet());
    e.Reset();
    EXPECT_FALSE(e.IsSet());
}

// The hand-off of a work queue: one thread sets "busy" when it gives work,
// the other resets it when the work is done. A Reset must take only what
// was set before it: a Set made while it drains must survive, or the next
// piece of work is never seen by the worker and the giver finds the worker
// idle at once.
TEST(XEvent, ResetNeverSwallowsASetMadeWhileItDrains)
{
    XEvent busy, stop;
    std::atomic<int> done{0};
    std::thread worker([&] {
        for (int n = 1;; ++n) {
            // stop is passed first, so it wins when both are set; the result is then 1 and the
            // worker ends.
            if (XEvent::WaitForEither(stop, busy, -1) != 2)
                return;
            // Stored before the Reset, so that a giver who sees busy clear also finds this n in
            // done.
            done.store(n, std::memory_order_release);
            busy.Reset();
        }
    });
    int lost = 0;
    constexpr int kHandOffs = 20000;
    for (int n = 1; n <= kHandOffs && lost == 0; ++n) {
        busy.Set();
        // If the Reset for hand-off n - 1 took the Set of hand-off n, this loop ends at once while
        // done is still n - 1, and lost becomes n.
        while (busy.IsSet()) {
        }
        // Idle again: the work given last must be done.
        if (done.load(std::memory_order_acquire) != n)
            lost = n;
    }
    // Needed after a loss too: the worker waits without a limit, and join would never return.
    stop.Set();
    worker.join();
    EXPECT_EQ(lost, 0) << "the Set of hand-off " << lost << " was taken by the Reset before it";
}

TEST(XEvent, DescriptorsAreNonBlockingAndCloseOnExec)
{
    XEvent e;
    XEvent copy(e);
    XEvent assigned;
    // A plain dup drops close-on-exec, so copied and assigned events are checked like a fresh one.
    assigned = e;
    for (XEvent* ev : {&e, &copy, &assigned}) {
        for (int fd : ev->fd) {
            ASSERT_NE(fd, -1);
            EXPECT_TRUE(IsCloexec(fd));
            EXPECT_TRUE(IsNonBlocking(fd));
        }
    }
}

TEST(XEvent, CopiesShareTheState)
{
    XEvent source;
    // Raised by hand so that a copy carrying the flag over would show; the pipe is shared, the
    // flag is not.
    source.ExistsBefore = true;
    XEvent copy(source);
    EXPECT_FALSE(copy.ExistsBefore);
    EXPECT_NE(copy.fd[0], source.fd[0]);

    source.Set();
    EXPECT_TRUE(copy.IsSet());
    copy.Reset();
    EXPECT_FALSE(source.IsSet());

    XEvent assigned;
    assigned.ExistsBefore = true;
    assigned = source;
    EXPECT_TRUE(assigned.ExistsBefore); // assignment leaves the flag alone
    assigned.Set();
    EXPECT_TRUE(source.IsSet());

    // Self-assignment keeps a working event.
    XEvent& self = assigned;
    // Closing the old ends before duplicating the source would destroy the source here, as both
    // are the same object.
    assigned = self;
    EXPECT_TRUE(assigned.IsSet());
}

TEST(XEvent, ClosedEventIsNeverSet)
{
    XEvent e;
    e.Close();
    EXPECT_EQ(e.fd[0], -1);
    EXPECT_EQ(e.fd[1], -1);
    EXPECT_FALSE(e.IsSet());
    EXPECT_EQ(e.Set(), -1);
    EXPECT_FALSE(e.Wait(10));
    e.Reset(); // harmless
}

TEST(XEvent, AttachTakesOverAndDupCopies)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    XEvent dupd;
    // The duplicates leave p[0] and p[1] with the test, so owner can take over the same pair next.
    // The test closes neither, as they then belong to owner.
    dupd.AttachDup(p[0], p[1]);
    XEvent owner;
    owner.Attach(p[0], p[1]);
    EXPECT_EQ(owner.fd[0], p[0]);
    EXPECT_TRUE(IsNonBlocking(p[0]));
    EXPECT_NE(dupd.fd[0], p[0]);
    owner.Set();
    EXPECT_TRUE(dupd.IsSet());

    XEvent half;
    // A read end alone still shows the state. The pipe is already set, so Set returns 1 without
    // needing the write end it lacks.
    half.AttachDup(p[0], -1);
    EXPECT_EQ(half.fd[1], -1);
    EXPECT_TRUE(half.IsSet());
    EXPECT_EQ(half.Set(), 1);
}

TEST(XEvent, NamedEventIsOneFifoSharedByName)
{
    IsolatedEnv env;
    XStr path = XEvent::PathForName(L"shared");
    EXPECT_EQ(std::string(path.UTF8()), env.TempFolder() + "event-shared");
    {
        XEvent first(L"shared");
        XEvent second(L"shared");
        ASSERT_NE(first.fd[0], -1);
        ASSERT_NE(first.fd[1], -1);
        ASSERT_NE(second.fd[0], -1);
        // The flag tells the two apart: the first object made the FIFO, the second found it there.
        EXPECT_FALSE(first.ExistsBefore);
        EXPECT_TRUE(second.ExistsBefore);
        EXPECT_TRUE(IsCloexec(first.fd[0]) && IsCloexec(first.fd[1]));

        first.Set();
        EXPECT_TRUE(second.IsSet());
        second.Reset();
        EXPECT_FALSE(first.IsSet());

        struct stat st;
        // lstat examines the name itself, so a link leading to a FIFO would not pass.
        ASSERT_EQ(lstat(path.UTF8(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(cztest::ModeOf(env.TempFolder()) & 0777, 0700u);
    }
    EXPECT_TRUE(cztest::Exists(path.UTF8())); // stays until deleted by name
    XEvent::DeleteNamed(L"shared");
    EXPECT_FALSE(cztest::Exists(path.UTF8()));
}

TEST(XEvent, NamedEventFollowsAnActiveTemporaryFolderScope)
{
    IsolatedEnv env;
    XTempFolderScope scope(L"events", false);
    ASSERT_NE(scope.lockFd, -1);
    std::string folder = scope.folder.UTF8();
    XEvent named(L"scoped");
    ASSERT_NE(named.fd[0], -1);
    EXPECT_TRUE(cztest::Exists(folder + "/event-scoped"));
}

TEST(XEvent, CreateNewAndCreateUniqueNeverReuseAFifo)
{
    IsolatedEnv env;
    XEvent existing(L"taken");
    XEvent e;
    EXPECT_FALSE(e.CreateNew(L"taken"));
    EXPECT_EQ(e.fd[0], -1);
    EXPECT_EQ(e.fd[1], -1);

    XEvent u;
    XStr name = u.CreateUnique(L"evt-");
    ASSERT_EQ(name.Length(), 4 + 32);
    EXPECT_EQ(std::string(name.Left(4).UTF8()), "evt-");
    // i counts from 1, so p[i - 1] covers indexes 4 to 35, the 32 upper-case hex digits after the
    // four-character prefix.
    for (int i = 5; i <= name.Length(); ++i) {
        wchar_t c = name.p[i - 1];
        EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F')) << i;
    }
    ASSERT_NE(u.fd[0], -1);
    XEvent opener(name.p);
    EXPECT_TRUE(opener.ExistsBefore);
    u.Set();
    EXPECT_TRUE(opener.IsSet());

    XEvent again;
    EXPECT_FALSE(again.CreateNew(name.p));
    // A FIFO outlives the events that opened it, so both are removed by name.
    XEvent::DeleteNamed(name.p);
    XEvent::DeleteNamed(L"taken");
}

TEST(XEvent, NamedEventRefusesWhatIsNotOurFifo)
{
    IsolatedEnv env;
    XStr dummy = GetTempFolder(); // makes the private folder
    std::string folder = env.TempFolder();
    cztest::WriteFile(folder + "event-plainfile", "x");
    std::string elsewhere = env.dir / "fifo-elsewhere";
    ASSERT_EQ(mkfifo(elsewhere.c_str(), 0600), 0);
    // The link leads to a real FIFO, so a check made through the link would accept it; the link
    // itself has to be noticed.
    ASSERT_EQ(symlink(elsewhere.c_str(), (folder + "event-link").c_str()), 0);

    struct Case {
        const wchar_t* name;
    } cases[] = {{L"plainfile"}, {L"link"}, {L"../escape"}, {L"a/b"}};
    for (const Case& c : cases) {
        XEvent e(c.name);
        EXPECT_EQ(e.fd[0], -1) << XStr(c.name).UTF8();
        EXPECT_EQ(e.fd[1], -1) << XStr(c.name).UTF8();
        EXPECT_FALSE(e.IsSet());
    }
    EXPECT_TRUE(XEvent::PathForName(L"../escape").IsEmpty());
    EXPECT_FALSE(cztest::Exists(env.dir.path + "/escape"));
}

TEST(XEvent, WaitForEitherReportsWhichEvent)
{
    XEvent a, b;
    // The result is 0 when time runs out, 1 for the first event and 2 for the second.
    EXPECT_EQ(XEvent::WaitForEither(a, b, 0), 0);
    b.Set();
    EXPECT_EQ(XEvent::WaitForEither(a, b, 0), 2);
    a.Set();
    EXPECT_EQ(XEvent::WaitForEither(a, b, 0), 1); // the first wins
    EXPECT_TRUE(a.IsSet() && b.IsSet());          // neither is reset

    XEvent c, d;
    std::thread setter([&] {
        usleep(20000);
        d.Set();
    });
    EXPECT_EQ(XEvent::WaitForEither(c, d, -1), 2);
    setter.join();
}

TEST(DescriptorWaits, WaitForAnyHandleRefillsTheSets)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    XHandleSets sets;
    // The sets are input and output at once: they go in with what to watch and come back with what
    // is ready. An empty pipe has room but no data, so only p[1] in write remains and the result
    // is 1.
    sets.read = {p[0]};
    sets.write = {p[1]};
    sets.error = {p[0], p[1]};
    EXPECT_EQ(WaitForAnyHandle(sets, 0), 1);
    EXPECT_TRUE(sets.read.empty());
    EXPECT_EQ(sets.write, std::set<int>{p[1]});
    EXPECT_TRUE(sets.error.empty());

    // A time-out empties everything.
    sets.read = {p[0]};
    // write still holds p[1] from the last call; left there, it would be ready at once and no
    // time-out would occur.
    sets.write.clear();
    sets.error = {p[1]};
    EXPECT_EQ(WaitForAnyHandle(sets, 10), 0);
    EXPECT_TRUE(sets.read.empty() && sets.write.empty() && sets.error.empty());

    // A descriptor in both read and write is polled once for both.
    ASSERT_EQ(write(p[1], "x", 1), 1);
    int rw = dup(p[0]);
    sets.read = {rw};
    sets.write = {rw};
    EXPECT_EQ(PollAnyHandle(sets), 1);
    EXPECT_EQ(sets.read, std::set<int>{rw});
    close(rw);
    close(p[0]);
    close(p[1]);
}

TEST(DescriptorWaits, PipeWhoseWriterHasGoneIsSeenAsEnded)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    close(p[1]);
    // With the last writer closed, a read returns 0 at once instead of blocking, so the read end
    // counts as ready and even the unlimited waits below return.
    EXPECT_EQ(WaitReadable(p[0], 1000), 1);
    EXPECT_TRUE(CanReadNow(p[0]));
    char buf[4];
    EXPECT_EQ(ReadWithTimeout(p[0], buf, sizeof buf, -1), 0u); // returns, does not hang
    XHandleSets sets;
    sets.read = {p[0]};
    EXPECT_EQ(WaitForAnyHandle(sets, -1), 1);
    EXPECT_EQ(sets.read, std::set<int>{p[0]});

    XEvent ended;
    // The event takes p[0] over, which is why the test does not close it.
    ended.Attach(p[0], -1);
    EXPECT_TRUE(ended.Wait(-1));
}

TEST(DescriptorWaits, ReadAndWriteWithTimeout)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // The writer's blocking mode is restored after the call.
    EXPECT_EQ(WriteWithTimeout(p[1], "abc", 3, 100), 3u);
    EXPECT_FALSE(IsNonBlocking(p[1]));
    char buf[8] = {};
    // Five bytes are asked for and three are there, so the call waits out the 20 and returns 3.
    // The zeroed buffer supplies the terminator for the comparison.
    EXPECT_EQ(ReadWithTimeout(p[0], buf, 5, 20), 3u); // times out after what is there
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(WaitReadable(p[0], 0), 0);
    EXPECT_EQ(WaitWritable(p[1], 0), 1);
    EXPECT_TRUE(CanWriteNow(p[1]));

    // A full pipe accepts no more within the time-out.
    SetNonBlocking(p[1]);
    std::string chunk(65536, 'z');
    // Non-blocking mode makes write fail once the pipe is full; in blocking mode this loop would
    // hang, as nobody reads.
    while (write(p[1], chunk.data(), chunk.size()) > 0) {
    }
    ClearNonBlocking(p[1]);
    EXPECT_EQ(WriteWithTimeout(p[1], "more", 4, 10), 0u);
    EXPECT_FALSE(CanWriteNow(p[1]));
    close(p[0]);
    close(p[1]);
}

TEST(DescriptorWaits, FlagHelpers)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_TRUE(IsInheritable(p[0]));
    SetInheritable(p[0], false);
    EXPECT_FALSE(IsInheritable(p[0]));
    SetInheritable(p[0], true);
    EXPECT_TRUE(IsInheritable(p[0]));
    SetNonBlocking(p[0]);
    EXPECT_TRUE(IsNonBlocking(p[0]));
    ClearNonBlocking(p[0]);
    EXPECT_FALSE(IsNonBlocking(p[0]));

    timeval tv;
    MsToTimeval(2345, &tv);
    // 2345 ms is 2 s and 345 ms, and 345 x 1000 gives 345000 microseconds.
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 345000);
    EXPECT_EQ(PollDescriptor(p[1], POLLOUT, 0) & POLLOUT, POLLOUT);
    close(p[0]);
    close(p[1]);
}

TEST(MoveFileWaiting, RetriesWhileTheDestinationIsTaken)
{
    cztest::ScratchDir dir;
    std::string from = dir / "from", to = dir / "to";
    cztest::WriteFile(from, "new");
    cztest::WriteFile(to, "old");
    XStr f = XStr::FromUTF8(from.c_str()), t = XStr::FromUTF8(to.c_str());

    errno = 0;
    // With false the existing destination is not replaced, so the move keeps waiting until the 30
    // has passed.
    EXPECT_FALSE(MoveFileWaiting(f.p, t.p, false, 30, nullptr));
    EXPECT_EQ(errno, ETIMEDOUT);

    XEvent cancel;
    cancel.Set();
    EXPECT_FALSE(MoveFileWaiting(f.p, t.p, false, kNoLimit, &cancel));
    EXPECT_EQ(errno, ECANCELED);

    // The destination goes away while the move waits.
    std::thread freer([&] {
        usleep(30000);
        unlink(to.c_str());
    });
    // The event is still set from the cancelled move; without this the next move would be
    // cancelled too, before the destination is freed.
    cancel.Reset();
    EXPECT_TRUE(MoveFileWaiting(f.p, t.p, false, kNoLimit, &cancel));
    freer.join();
    EXPECT_EQ(cztest::ReadFile(to), "new");
    EXPECT_FALSE(cztest::Exists(from));

    // Other failures end at once with the system's errno.
    XStr missing = XStr::FromUTF8((dir / "missing").c_str());
    // Waiting cannot cure a missing source. With no limit and no cancel event, treating this as a
    // reason to retry would hang the test.
    EXPECT_FALSE(MoveFileWaiting(missing.p, t.p, true, kNoLimit, nullptr));
    EXPECT_EQ(errno, ENOENT);
}
