/*
 * Sends data through real pipes and signals, and checks what is read, how the end is reported and
 * who closes the descriptors. Most tests write and then read in one thread, so what is written has
 * to fit in the pipe's buffer. Ends that an XPipe created are closed with it, while wrapped or
 * detached ones are left to the test, which counts open descriptors to prove it.
 */
#include "base/process/XPipe.h"

#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Copies by stated length, so a text with a null character inside would still be compared whole.
std::vector<std::wstring> Items(const XStrList& list) {
    std::vector<std::wstring> out;
    for (int64_t i = 0; i < list.Count(); ++i)
        out.emplace_back(list[i].p, static_cast<size_t>(list[i].Length()));
    return out;
}

// Probes the numbers 0 to 1023; F_GETFD succeeds just on open descriptors and changes nothing, so
// two counts can be compared.
int OpenDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            ++n;
    return n;
}

}  // namespace

TEST(XPipe, ReadsAvailableLines) {
    // A break at the end starts one more, empty line, so "a\r\n" gives "a" and "". The bytes C3 A9
    // are one character in UTF-8 and must come out as one.
    struct {
        std::string written;
        std::vector<std::wstring> lines;
    } cases[] = {
        {"a\r\nb", {L"a", L"b"}},
        {"a\r\n", {L"a", L""}},
        {"caf\xC3\xA9", {L"caf\u00e9"}},
    };
    for (const auto& c : cases) {
        XPipe pipe;
        ASSERT_TRUE(pipe.Create(false));
        ASSERT_TRUE(pipe.Write(c.written.data(), static_cast<uint32_t>(c.written.size())));
        XStrList lines;
        // An entry put in beforehand shows that the read replaces the list instead of adding to
        // it.
        lines.Add(L"old");
        ASSERT_TRUE(pipe.ReadAvailableLines(lines));
        EXPECT_EQ(Items(lines), c.lines);
        EXPECT_FALSE(pipe.ReadAvailableLines(lines)) << "nothing more to read";
    }
}

TEST(XPipe, ReadAvailableGrowsAndReportsTheEnd) {
    XPipe pipe;
    ASSERT_TRUE(pipe.Create(false));
    std::string data;
    // The repeating alphabet makes lost or swapped pieces show. 20000 bytes fit the usual 64 KiB
    // Linux pipe, so the write does not block though nobody is reading yet.
    for (int i = 0; i < 20000; ++i)
        data += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(pipe.Write(data.data(), static_cast<uint32_t>(data.size())));

    // Starts as true, so the check below passes only if the call itself writes false.
    bool ended = true;
    XMem& got = pipe.ReadAvailable(&ended);
    EXPECT_FALSE(ended);
    ASSERT_EQ(got.dataLength, data.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.ptr), got.dataLength), data);

    // Nothing pending: an empty read that has not ended.
    EXPECT_EQ(pipe.ReadAvailable(&ended).dataLength, 0u);
    EXPECT_FALSE(ended);

    // The writer goes away: the end is reported.
    const int w = pipe.DetachWrite();
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "xy", 2), 2);
    close(w);
    EXPECT_EQ(pipe.ReadAvailable(&ended).dataLength, 2u);
    // The two bytes left in the pipe were delivered first; the end is checked after this read,
    // which finds nothing more.
    EXPECT_EQ(pipe.ReadAvailable(&ended).dataLength, 0u);
    EXPECT_TRUE(ended);
}

// A write to a pipe whose reader has gone fails with EPIPE instead of raising
// SIGPIPE, which at its default disposition would end the process (a worker
// that died while the program writes to it). A SIGPIPE that was already
// pending stays pending, and the thread's signal mask is as it was.
TEST(XPipe, WriteToAGoneReaderFailsWithoutSigpipe) {
    EXPECT_EQ(cztest::InChildWithin(20, [] {
                  // The default action would end the process, hence the child. Its results 10 to
                  // 13 tell which step failed.
                  signal(SIGPIPE, SIG_DFL);
                  int fds[2];
                  if (!CreatePipePair(fds, false))
                      return 10;
                  close(fds[0]);
                  XPipe pipe(0, fds[1]);
                  const std::string block(1 << 16, 'x');
                  if (pipe.Write(block.data(), uint32_t(block.size())) || errno != EPIPE)
                      return 11;

                  sigset_t pipeOnly, mask, pending;
                  sigemptyset(&pipeOnly);
                  sigaddset(&pipeOnly, SIGPIPE);
                  // Blocked first, so that raise leaves the signal pending instead of ending the
                  // child. Standard signals do not queue: one raised by the next write merges with
                  // this one, and a Write that then cleared it would lose both.
                  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
                  raise(SIGPIPE);
                  if (pipe.Write("y", 1))
                      return 12;
                  sigpending(&pending);
                  // With a null new mask the call only reports the current one.
                  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                  if (sigismember(&pending, SIGPIPE) != 1 || sigismember(&mask, SIGPIPE) != 1)
                      return 13;
                  // Ignoring a signal discards a pending one; unblocking first would deliver it
                  // and end the child.
                  signal(SIGPIPE, SIG_IGN);  // taken before the mask goes
                  pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
                  return 0;
              }),
              0);
}

TEST(XPipe, OwnsOnlyWhatItCreated) {
    int fds[2];
    ASSERT_TRUE(CreatePipePair(fds, true));
    EXPECT_FALSE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    // Counted with both ends open, so a wrapper that closed them would lower the number.
    const int before = OpenDescriptors();
    {
        XPipe wrapped(fds[0], fds[1]);
        EXPECT_TRUE(wrapped.Write("z", 1));
        char c = 0;
        EXPECT_EQ(wrapped.Read(&c, 1), 1u);
        EXPECT_EQ(c, 'z');
    }
    EXPECT_EQ(OpenDescriptors(), before) << "wrapped ends stay open";
    close(fds[0]);
    close(fds[1]);

    const int base = OpenDescriptors();
    {
        XPipe own;
        ASSERT_TRUE(own.Create(false));
        EXPECT_TRUE(fcntl(own.ReadFd(), F_GETFD) & FD_CLOEXEC);
        const int r = own.DetachRead();
        ASSERT_GE(r, 0);
        EXPECT_EQ(own.DetachRead(), -1);
        // The detached end belongs to the test; left open, it would put the count one above base.
        close(r);
    }
    EXPECT_EQ(OpenDescriptors(), base) << "own ends are closed";
}

TEST(ClSignal, SetResetAndWaitForSeveral) {
    clSignal a, b;
    ASSERT_TRUE(a.isOpen());
    a.setState(true);
    // Setting twice is undone by one reset below, so the state is not a count.
    a.setState(true);
    EXPECT_TRUE(a.state());
    EXPECT_TRUE(a.wait(0));
    a.setState(false);
    EXPECT_FALSE(a.state());
    EXPECT_FALSE(a.wait(0));

    b.setState(true);
    // The result is the position in the list: b alone gives 1, and with both set the lower
    // position, 0, wins.
    EXPECT_EQ(clSignal::waitFor({&a, &b}), 1);
    a.setState(true);
    EXPECT_EQ(clSignal::waitFor({&a, &b}), 0);
    EXPECT_TRUE(b.state()) << "waiting does not reset";

    a.close();
    EXPECT_FALSE(a.isOpen());
    EXPECT_FALSE(a.state());
    EXPECT_EQ(a.waitHandle(), -1);
    // With no open signal to wait for, the call returns -1 instead of blocking.
    EXPECT_EQ(clSignal::waitFor({&a}), -1);
}

TEST(ClPipe, EndsFlagsAndDetach) {
    auto pipe = clPipe::newPipeNonBlocking();
    EXPECT_TRUE(pipe->canWriteNow());
    EXPECT_FALSE(pipe->canReadNow());
    ASSERT_EQ(write(pipe->fdWrite(), "q", 1), 1);
    EXPECT_TRUE(pipe->canReadNow());

    // Ownership moves into the returned object; the pipe then shows -1 and a second detach gives
    // null.
    std::unique_ptr<clFD> r = pipe->detachRead();
    ASSERT_TRUE(r);
    EXPECT_EQ(pipe->fdRead(), -1);
    EXPECT_FALSE(pipe->detachRead());
    EXPECT_TRUE(r->closeOnExec());
    EXPECT_TRUE(r->nonBlocking());
    r->setNonBlocking(false);
    r->setCloseOnExec(false);
    EXPECT_FALSE(r->nonBlocking());
    EXPECT_FALSE(r->closeOnExec());

    std::unique_ptr<clFD> copy = r->duplicate();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->fd(), r->fd());
    char c = 0;
    // Both descriptors refer to the same pipe, so the q written before the detach can be read
    // through the copy.
    EXPECT_EQ(read(copy->fd(), &c, 1), 1);
    EXPECT_EQ(c, 'q');

    // detach gives up ownership, so the test closes the raw number itself.
    const int raw = r->detach();
    EXPECT_EQ(r->fd(), -1);
    close(raw);
    EXPECT_FALSE(clFD::WithDupOf(-1));
}
