/*
 * Runs real programs such as cat, sh, sleep and ls through KZ::childProcess and checks what comes
 * back over the pipes, how long waits last and whether the pid is gone afterwards. Most process
 * tests build a processSpec with specOf, start it in the constructor, drain stdout with readAll
 * and then wait or kill. The parser, the quoter and the descriptor helpers are tested directly.
 * Several checks depend on wall-clock or CPU time, so their bounds leave room for a loaded
 * machine.
 */
#include "kz/process/KZChildProcess.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <list>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The modes are set after the split, which fills in just the executable and the arguments. The
// default modes here repeat those of processSpec, and the time-out stays at no limit.
KZ::processSpec specOf(const char* commandLine, KZ::stdioMode in = KZ::stdioNull,
                       KZ::stdioMode out = KZ::stdioPipe, KZ::stdioMode err = KZ::stdioNull)
{
    KZ::processSpec spec;
    KZ::processSpec::fromCommandLine(spec, commandLine);
    spec.stdinMode = in;
    spec.stdoutMode = out;
    spec.stderrMode = err;
    return spec;
}

// Relies on read() returning fewer bytes than asked for only at the end of the data. When the
// total is a multiple of 4096, one further read of 0 bytes ends the loop: 1 MiB takes 256 full
// reads and an empty one.
std::string readAll(KZ::streamIn& in)
{
    std::string all;
    char buf[4096];
    for (;;) {
        const std::uint64_t n = in.read(buf, sizeof buf);
        all.append(buf, n);
        if (n < sizeof buf)
            return all;
    }
}

// True when the pid no longer exists: reaped, not a zombie.
bool isGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// For children reaped in the background, where the moment of reaping is not known: polls every 5
// ms and gives up after the limit.
bool eventuallyGone(pid_t pid, double seconds = 5.0)
{
    const double start = KZ::now();
    while (!isGone(pid)) {
        if (KZ::elapsed(start) > seconds)
            return false;
        KZ::sleepSeconds(0.005);
    }
    return true;
}

// User plus system time of the whole process, so a busy loop in another thread would count too.
double processCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return KZ::fromTimeval(ru.ru_utime) + KZ::fromTimeval(ru.ru_stime);
}

} // namespace

TEST(KZCommandLine, ParsesWordsQuotesAndBackslashes)
{
    const struct {
        const char* text;
        std::list<std::string> words;
    } cases[] = {
        {"cmd \"a b\" c\\ d \"\"", {"cmd", "a b", "c d"}},
        {"  x   y  ", {"x", "y"}},
        {"a\"b c\"d", {"ab cd"}},
        {"tab\there", {"tab\there"}},
        {"end\\", {"end"}},
        {"\\\"q", {"\"q"}},
        {"", {}},
    };
    // The table fixes the edge cases: quotes may open inside a word, a tab does not separate
    // words, and a lone backslash at the end is dropped.
    for (const auto& c : cases)
        EXPECT_EQ(c.words, KZ::parseCommandLine(c.text)) << c.text;

    KZ::processSpec spec;
    // Set to something other than the default pipe, so that a reset of the field by
    // fromCommandLine would show.
    spec.stdoutMode = KZ::stdioInherit;
    KZ::processSpec::fromCommandLine(spec, "sh -c \"exit 3\"");
    EXPECT_EQ("sh", spec.executable);
    EXPECT_EQ((std::list<std::string>{"sh", "-c", "exit 3"}), spec.arguments);
    EXPECT_EQ(KZ::stdioInherit, spec.stdoutMode); // the rest is left alone
    EXPECT_THROW(KZ::processSpec::fromCommandLine(spec, "   \"\" "), KZ::invalid_input);
}

TEST(KZCommandLine, QuotedArgumentsParseBackExactly)
{
    const struct {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"abc-1.2/x_y+z", "abc-1.2/x_y+z"},
        {"a b", "\"a b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.quoted, KZ::quoteArgument(c.arg)) << c.arg;

    // A name ending in a backslash must not swallow the next argument.
    const std::list<std::string> args = {"tail\\", "two words", "back\\slash", "\"", "x"};
    // The list holds no empty argument: it is quoted as nothing and would vanish on parsing. The
    // space left after the last word adds no word.
    std::string line;
    for (const std::string& a : args)
        line += KZ::quoteArgument(a.c_str()) + " ";
    EXPECT_EQ(args, KZ::parseCommandLine(line.c_str()));
}

TEST(KZChildProcess, CatEchoesAMegabyteThroughItsPipes)
{
    KZ::childProcess cat(specOf("/bin/cat", KZ::stdioPipe), true);
    ASSERT_TRUE(cat.hasChild());
    std::string data(1 << 20, '\0');
    // The second term shifts the pattern every 512 bytes, so lost or swapped blocks show: byte 0
    // is 0, while byte 512 is 67072 + 1, which is 1 modulo 256.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 + (i >> 9));
    // Written from another thread: both pipes fill up long before the end.
    std::thread writer([&] {
        cat.stdinWriter.write(data.data(), data.size());
        // cat ends only when its input does; without this close readAll would wait for ever, as no
        // time-out is set.
        KZ::closeDescriptor(cat.stdinWriter.descriptor);
    });
    const std::string echoed = readAll(cat.stdoutReader);
    writer.join();
    EXPECT_TRUE(echoed == data);
    EXPECT_TRUE(cat.waitFor(5.0));
    EXPECT_FALSE(cat.hasChild());
}

TEST(KZChildProcess, DefaultStreamsPipeStdoutOnly)
{
    KZ::childProcess child(specOf("sh -c \"echo out; echo err >&2; exit 3\""), true);
    EXPECT_EQ(-1, child.stdinWriter.descriptor);
    EXPECT_EQ(-1, child.stderrReader.descriptor);
    EXPECT_EQ("out\n", readAll(child.stdoutReader));
    // Taken before the wait, because the object no longer holds the pid once the child is reaped.
    const pid_t pid = child.pid();
    EXPECT_TRUE(child.waitFor(5.0));
    EXPECT_FALSE(child.hasChild());
    EXPECT_TRUE(isGone(pid));
    EXPECT_TRUE(child.pollExited());
}

TEST(KZChildProcess, SleepWaitsTimesOutAndIsKilled)
{
    // Not started yet, so the argument list, so far just "sleep", can still be extended before
    // start().
    KZ::childProcess sleeper("sleep", false);
    sleeper.spec().arguments.push_back("10");
    sleeper.start();
    const pid_t pid = sleeper.pid();
    const double start = KZ::now();
    EXPECT_FALSE(sleeper.waitFor(0.05));
    const double waited = KZ::elapsed(start);
    EXPECT_GE(waited, 0.05);
    EXPECT_LT(waited, 1.0);
    EXPECT_FALSE(sleeper.pollExited());
    sleeper.kill();
    EXPECT_FALSE(sleeper.hasChild());
    EXPECT_TRUE(isGone(pid)); // reaped at once, no zombie
    sleeper.kill(); // nothing left to kill
}

TEST(KZChildProcess, ChildrenLetGoAreReapedAndOthersStopped)
{
    // Detached or reset: the child runs on and is reaped when it ends.
    for (const bool detach : {true, false}) {
        KZ::childProcess child(specOf("sleep 0.1"), true);
        const pid_t pid = child.pid();
        if (detach)
            child.close(true);
        else
            child.reset(false);
        EXPECT_FALSE(child.hasChild());
        EXPECT_TRUE(eventuallyGone(pid)) << detach;
    }

    // Destroyed while running: two seconds of grace, then killed and reaped.
    pid_t pid = 0;
    const double start = KZ::now();
    {
        KZ::childProcess child(specOf("sleep 10"), true);
        pid = child.pid();
    }
    // Slightly under the two seconds of grace, to tolerate timer differences; sleep does not react
    // to its closed pipes, so the grace runs out in full.
    EXPECT_GE(KZ::elapsed(start), 1.9);
    EXPECT_TRUE(isGone(pid));
}

TEST(KZChildProcess, StartFailures)
{
    EXPECT_THROW(KZ::childProcess("cz-no-such-program-here", true), KZ::file_not_found);
    EXPECT_THROW(KZ::childProcess("/nonexistent/folder/prog", true), KZ::file_not_found);

    char tmpl[] = "/tmp/kzchild-XXXXXX";
    // mkstemp creates the file readable and writable by its owner but not executable, so it is
    // found yet cannot be run.
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd); // a file without the execute permission
    try {
        KZ::childProcess child(tmpl, true);
        ADD_FAILURE() << "started a file that is not executable";
    } catch (const KZ::file_access_error&) {
        ADD_FAILURE() << "wrong class";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("could not start worker process", e.what());
    }
    ::unlink(tmpl);
}

TEST(KZChildProcess, ReadSeesTheEndWhenTheChildExitsWithoutSpinning)
{
    KZ::childProcess child(specOf("sh -c \"printf abc; sleep 0.5\""), true);
    const double cpuBefore = processCpuSeconds();
    const double start = KZ::now();
    char buf[100];
    // Asks for 100 bytes and gets 3, but only after the sleep: sh holds the pipe open until then,
    // and the read goes on waiting for more.
    EXPECT_EQ(3u, child.stdoutReader.read(buf, sizeof buf));
    EXPECT_GE(KZ::elapsed(start), 0.4);
    // A wait that polled without pausing would burn close to the whole half second of CPU time.
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.2);
    EXPECT_EQ(0u, child.stdoutReader.read(buf, sizeof buf));
    EXPECT_TRUE(child.waitFor(5.0));
}

TEST(KZChildProcess, PipeWaitsHonourTimeoutAndAborter)
{
    KZ::childProcess child(specOf("sleep 5", KZ::stdioPipe), true);
    child.setTimeout(0.2);
    char buf[8];
    const double start = KZ::now();
    EXPECT_THROW(child.stdoutReader.read(buf, sizeof buf), KZ::network_error_timeout);
    EXPECT_GE(KZ::elapsed(start), 0.19);

    child.setTimeout(0);
    EXPECT_EQ(-1, child.spec().timeout);
    EXPECT_EQ(-1, child.stdoutReader.timeout);
    EXPECT_EQ(-1, child.stdinWriter.timeout);

    KZ::aborter a;
    std::thread firer([&a] {
        KZ::sleepSeconds(0.05);
        a.fire();
    });
    {
        // The aborter applies to the thread that opens the scope, hence the firing from another
        // one. It stays fired, so the waitFor below is aborted as well.
        KZ::aborterScope scope(&a);
        EXPECT_THROW(child.stdoutReader.read(buf, sizeof buf), KZ::user_abort);
        EXPECT_THROW(child.waitFor(5.0), KZ::user_abort);
    }
    firer.join();
    // Without this the destructor would spend its two seconds of grace on the sleeping child.
    child.kill();
}

TEST(KZChildProcess, WritingToAnEndedChildFails)
{
    KZ::childProcess child(specOf("true", KZ::stdioPipe, KZ::stdioNull), true);
    // Waiting first makes sure the reading end is gone; a write to a child still running could
    // succeed into the pipe's buffer.
    ASSERT_TRUE(child.waitFor(5.0));
    const char byte = 'x';
    EXPECT_THROW(child.stdinWriter.write(&byte, 1), KZ::file_access_error); // and no SIGPIPE
}

TEST(KZChildProcess, OnlyTheStandardStreamsReachTheChild)
{
    // A descriptor of ours without close-on-exec stays out of the child.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    KZ::childProcess ls(specOf("ls /proc/self/fd"), true);
    const std::string fds = readAll(ls.stdoutReader);
    ::close(stray);
    // Had the stray descriptor leaked as 3, ls would have opened the folder as 4 and printed a
    // fifth line.
    EXPECT_EQ("0\n1\n2\n3\n", fds); // 3 is ls's own listing of the folder
}

TEST(KZChildProcess, PipesOfConcurrentStartsDoNotLeak)
{
    // One thread runs cat and waits for the end of its output after closing
    // cat's input; another keeps starting long-running children. If one of
    // those inherited cat's input pipe, cat would never see its end.
    std::atomic<bool> stop{false};
    std::thread starter([&] {
        std::list<std::unique_ptr<KZ::childProcess>> sleepers;
        while (!stop) {
            sleepers.push_back(std::make_unique<KZ::childProcess>(specOf("sleep 30", KZ::stdioPipe), true));
            if (sleepers.size() > 8) {
                // Killed explicitly, since destroying a running child would take two seconds and
                // slow the stream of starts this test needs.
                sleepers.front()->kill();
                sleepers.pop_front();
            }
        }
        for (auto& s : sleepers)
            s->kill();
    });
    for (int i = 0; i < 30; ++i) {
        KZ::childProcess cat(specOf("cat", KZ::stdioPipe), true);
        // Turns a leaked pipe into a time-out after 3 s, well before the sleepers' 30 s are over,
        // instead of a long hang.
        cat.setTimeout(3.0);
        cat.stdinWriter.write("ping", 4);
        KZ::closeDescriptor(cat.stdinWriter.descriptor);
        std::string got;
        EXPECT_NO_THROW(got = readAll(cat.stdoutReader)) << i;
        EXPECT_EQ("ping", got);
        EXPECT_TRUE(cat.waitFor(3.0));
        if (HasFailure())
            break;
    }
    // Must come before the join, as the starter loops until it sees the flag.
    stop = true;
    starter.join();
}

TEST(KZDescriptors, TimedReadWriteAndHelpers)
{
    // Needed for the write to a pipe without a reader further down, where SIGPIPE would otherwise
    // end the test program.
    KZ::ignoreSigPipe(0);
    EXPECT_EQ(5, KZ::ignoreSigPipe(5));
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    KZ::writeDescriptor(p[1], "abc", 3, 1.0);
    KZ::writeDescriptor(p[1], "", 0, 1.0);
    char buf[10];
    // Three bytes are there but ten are wanted and the writing end is open, so the wait runs out.
    // The bytes already read are lost with the exception: the next read returns 0.
    EXPECT_THROW(KZ::readDescriptor(p[0], buf, sizeof buf, 0.05), KZ::network_error_timeout);
    KZ::closeDescriptor(p[1]);
    EXPECT_EQ(-1, p[1]);
    KZ::closeDescriptor(p[1]); // a second close does nothing
    EXPECT_EQ(0u, KZ::readDescriptor(p[0], buf, sizeof buf, 1.0));

    ASSERT_EQ(0, ::pipe(p));
    KZ::writeDescriptor(p[1], "abc", 3, 1.0);
    KZ::closeDescriptor(p[1]);
    EXPECT_EQ(3u, KZ::readDescriptor(p[0], buf, sizeof buf, 1.0)); // the end cuts the read short
    KZ::closeDescriptor(p[0]);

    ASSERT_EQ(0, ::pipe(p));
    KZ::closeDescriptor(p[0]);
    EXPECT_THROW(KZ::writeDescriptor(p[1], "abc", 3, 1.0), KZ::network_error);

    EXPECT_EQ(0, ::fcntl(p[1], F_GETFD) & FD_CLOEXEC);
    KZ::setInheritable(p[1], false);
    EXPECT_NE(0, ::fcntl(p[1], F_GETFD) & FD_CLOEXEC);
    KZ::setInheritable(p[1], true);
    EXPECT_EQ(0, ::fcntl(p[1], F_GETFD) & FD_CLOEXEC);
    KZ::closeDescriptor(p[1]);
}

TEST(KZDescriptors, ReadLinkOfLongTargets)
{
    char tmpl[] = "/tmp/kzlink-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    const std::string link = std::string(tmpl) + "/l";
    std::string target;
    // Ends at exactly 3000 bytes, 375 times the 8 of "segment/". The target need not exist, as a
    // symbolic link merely stores the text.
    while (target.size() < 3000)
        target += "segment/";
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    EXPECT_EQ(target, KZ::readLink(link.c_str()));
    EXPECT_THROW(KZ::readLink(tmpl), KZ::file_access_error); // a folder, no link
    ::unlink(link.c_str());
    ::rmdir(tmpl);
}
