/*
 * Tests the application log by the bytes it leaves on disk. The fixture points the profile folder
 * into a fresh temporary directory, then log calls run in a forked child or in a spawned worker,
 * and the parent reads the files back once that process has ended. A forked child inherits the
 * fixture's memory and environment, while a worker starts as a new program image and receives just
 * the environment and its arguments. Failures inside a child reach the test through its exit code.
 */
#include "base/system/AppLog.h"

#include "base/process/Startup.h"
#include "platform/tests/TestDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const std::string kBom = "\xEF\xBB\xBF";

// Runs the log calls in a child process of their own: the log's state is
// per process, so every test starts with a process that has not logged yet.
bool InFreshProcess(const std::function<void()>& body, pid_t* childPid = nullptr) {
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    // The child runs this line too, but there it stores 0 in its own copy of the memory; the
    // caller's variable gets the real id.
    if (childPid)
        *childPid = pid;
    if (pid == 0) {
        body();
        // _exit ends the child without running exit handlers or flushing stdio buffers copied from
        // the parent. A body that has to report a failure calls _exit(1) itself, since a gtest
        // failure recorded in the child would not reach the parent.
        _exit(0);
    }
    int status = 0;
    // A child killed by a signal fails WIFEXITED, so a crash while logging counts as a failure
    // too.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A worker that writes its "Text" option to the application log.
class AppLogWriterWorker final : public CZWorkerProcess {
public:
    const wchar_t* GetName() override { return L"CZTestAppLogWriter"; }
    int Run(XListElementValue& args) override {
        XStr text;
        args.GetValue(L"Text", text, false);
        AppLogWriteUTF8(text.UTF8());
        return 0;
    }
};
AppLogWriterWorker gAppLogWriter;

// Runs this test executable as that worker and waits for it.
bool RunLogWorker(const std::string& text) {
    // argv holds just a pointer to these characters, so the string has to stay alive until
    // posix_spawn returns.
    const std::string option = "--Text=" + text;
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--czworker"),
                          const_cast<char*>("CZTestAppLogWriter"), const_cast<char*>(option.c_str()), nullptr};
    pid_t pid = 0;
    // Passing environ hands on the _APPDATA_OVERRIDE set by the fixture, which keeps the worker's
    // log inside the test's directory.
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct AppLogTest : ::testing::Test {
    TestDir dir;
    std::string profile;
    void SetUp() override {
        setenv("_APPDATA_OVERRIDE", dir.path().c_str(), 1);
        ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
        profile = dir / "Cadenzio";
    }
};

}  // namespace

TEST_F(AppLogTest, FirstWriteRotatesAndStartsWithBom) {
    dir.Write("Cadenzio/AppLog.txt", kBom + "older run\n");
    dir.Write("Cadenzio/AppLog-previous.txt", kBom + "oldest run\n");

    // One run: the older run becomes the previous log.
    ASSERT_TRUE(InFreshProcess([] { AppLogWriteUTF8("first run\n"); }));
    EXPECT_EQ(ReadAll(profile + "/AppLog.txt"), kBom + "first run\n");
    EXPECT_EQ(ReadAll(profile + "/AppLog-previous.txt"), kBom + "older run\n");

    // The next run: exactly one previous generation remains, and even an
    // empty first text starts the log with its byte-order mark.
    ASSERT_TRUE(InFreshProcess([&] {
        AppLogWriteUTF8("");
        // Checked inside the child because the later writes would hide this state; the exit code 1
        // makes the surrounding ASSERT_TRUE fail.
        if (ReadAll(profile + "/AppLog.txt") != kBom)
            _exit(1);
        AppLogWrite(L"caf\u00e9 ");
        // Here %s takes a wide string. The writes are joined without separators, so the space
        // before 42 comes from the previous text, while the list below gets a newline after each
        // entry.
        AppLogWriteF(L"%d %s\n", 42, L"x");
        XStrList lines;
        lines.Add(L"one");
        lines.Add(L"two");
        AppLogWriteList(lines);
    }));
    EXPECT_EQ(ReadAll(profile + "/AppLog-previous.txt"), kBom + "first run\n");
    EXPECT_EQ(ReadAll(profile + "/AppLog.txt"), kBom + "caf\xC3\xA9 42 x\none\ntwo\n");
}

TEST_F(AppLogTest, StartupBanner) {
    pid_t child = 0;
    ASSERT_TRUE(InFreshProcess([] { AppLog::Startup("Cadenzio", "1.2.3"); }, &child));
    const std::string log = ReadAll(profile + "/AppLog.txt");
    // Position 0 means the log begins with exactly this text, including the child's process id.
    // The values after it depend on the machine, so just their labels are looked for, each at the
    // start of a line.
    EXPECT_EQ(log.find(kBom + "Cadenzio starting up, PID: " + std::to_string(child) + "\nVersion: 1.2.3\n"), 0u)
        << log;
    EXPECT_NE(log.find("\nTemp path: "), std::string::npos);
    EXPECT_NE(log.find("\nOS: "), std::string::npos);
    EXPECT_NE(log.find("\nCPU: "), std::string::npos);
    EXPECT_FALSE(AppLogIsWorkerProcess());
}

TEST_F(AppLogTest, NamedLogKeepsOnePreviousGeneration) {
    dir.Mkdir("Sonalto");
    // These calls run in the test process itself. The second open moves the file aside while the
    // first descriptor is still open, so "first" ends up in x-prev.txt and x.txt starts empty.
    const int first = OpenNamedLog("x");
    ASSERT_GE(first, 0);
    ASSERT_EQ(write(first, "first", 5), 5);
    const int second = OpenNamedLog("x");
    ASSERT_GE(second, 0);
    EXPECT_EQ(ReadAll(dir / "Sonalto/x-prev.txt"), "first");
    EXPECT_EQ(ReadAll(dir / "Sonalto/x.txt"), "");
    close(first);
    close(second);
}

TEST_F(AppLogTest, WorkerAppendsInsteadOfRotating) {
    dir.Write("Cadenzio/AppLog-previous.txt", kBom + "previous\n");
    ASSERT_TRUE(InFreshProcess([] {
        AppLogWriteUTF8("main\n");
        if (!RunLogWorker("worker"))
            _exit(1);
        AppLogWriteUTF8("main again\n");
    }));
    // The worker's text has no newline, hence "workermain again". Had the worker rotated the log,
    // "main\n" would have moved to the previous log and replaced "previous\n" there.
    EXPECT_EQ(ReadAll(profile + "/AppLog.txt"), kBom + "main\nworkermain again\n");
    EXPECT_EQ(ReadAll(profile + "/AppLog-previous.txt"), kBom + "previous\n");
}

TEST_F(AppLogTest, WorkerStartsAMissingLogWithBom) {
    // No fork is needed, as the worker is a new process anyway. No main process has logged before
    // it, so the worker has to create the file and write the mark itself.
    ASSERT_TRUE(RunLogWorker("alone"));
    EXPECT_EQ(ReadAll(profile + "/AppLog.txt"), kBom + "alone");
}
