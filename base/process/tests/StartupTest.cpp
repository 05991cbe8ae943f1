/*
 * Checks what a program does when it starts: handing over to a worker, raising the open-file
 * limit, choosing the profile folder, writing first-run settings, and finding folders and command
 * line arguments. Worker tests start a process with a worker type and options, then compare the
 * report file it leaves behind with the exact text expected. Tests that would touch the user's
 * folders or settings create an IsolatedEnv first, so that home, application data and temp folder
 * lie in a scratch directory. The code under test takes wide strings while paths and reports are
 * UTF-8, so U8 and W convert between them.
 */
#include "base/process/Startup.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process/ChildProcess.h"
#include "base/process/CommandLine.h"
#include "base/process/XEvent.h"
#include "base/settings/XRegistry.h"
#include "base/files/XTempFile.h"
#include "base/tests/TestSupport.h"

using cztest::IsolatedEnv;

namespace {

std::string U8(const XStr& s)
{
    return s.UTF8();
}

XStr W(const std::string& utf8)
{
    return XStr::FromUTF8(utf8.c_str());
}

} // namespace

TEST(WorkerLaunch, WorkerReceivesItsArgumentsByteForByte)
{
    IsolatedEnv env;
    XEvent done;
    // The event has a name so that the worker, a separate process, can open it and report back.
    XStr eventName = done.CreateUnique(L"evt-");
    ASSERT_FALSE(eventName.IsEmpty());

    // Quotes, a backslash, blanks and a character beyond 16 bits test the quoting. The command
    // substitutions would create files called pwned if any shell got to interpret the text.
    std::string outDir = env.dir / "out dir \"q\" \\b $(touch pwned) `id` 'ß€😀'";
    ASSERT_EQ(mkdir(outDir.c_str(), 0700), 0);
    std::string outFile = outDir + "/report \\\" $HOME.txt";
    std::string tricky = "a \"b\" \\c\\ $(touch pwned2) `id` ü€😀 ";

    XStr argText(L" --Event=");
    argText.Append(eventName.p);
    argText.Append(L" --OutFile=");
    argText.Append(QuoteArgument(W(outFile).p).p);
    argText.Append(L" --Tricky=");
    argText.Append(QuoteArgument(W(tricky).p).p);
    // The quoted empty string must arrive as an option that is present with an empty value.
    argText.Append(L" --Empty=");
    argText.Append(QuoteArgument(L"").p);

    pid_t pid = LaunchWorkerProcess(L"CZTestEcho", argText.p);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(done.Wait(30000)) << "worker never set the event";
    EXPECT_TRUE(cztest::WaitUntilReaped(pid)); // detached, yet no zombie

    // Read only after the worker has been reaped, so the report cannot be caught half written.
    std::string report = cztest::ReadFile(outFile);
    std::string expected = "Event=" + U8(eventName) + "\nOutFile=" + outFile + "\nTricky=" + tricky +
                           "\nEmpty=\nfds:0 1 2\nexisted:1\n";
    EXPECT_EQ(report, expected);
    EXPECT_FALSE(cztest::Exists("pwned"));
    EXPECT_FALSE(cztest::Exists("pwned2"));
    XEvent::DeleteNamed(eventName.p);
}

TEST(WorkerSwitch, ArgumentsThatAreNoWorkerRequestReturn)
{
    struct Case {
        std::vector<const char*> argv;
    } cases[] = {
        {{"prog"}},
        {{"prog", "--czworker"}},          // the switch alone starts normally
        {{"prog", "--CZWORKER", "CZTestEcho"}}, // case matters
        {{"prog", "-czworker", "CZTestEcho"}},
        {{"prog", "other", "--czworker"}},
    };
    for (Case& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.argv)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        // A worker request ends in exit instead of returning, so getting through all the cases is
        // itself the check.
        RunWorkerIfRequested(static_cast<int>(c.argv.size()), argv.data());
    }
    SUCCEED();
}

TEST(WorkerSwitch, UnknownWorkerTypeExitsWithZero)
{
    const char* argv[] = {"prog", "--czworker", "NoSuchWorker.exe", "--x=1", nullptr};
    // The call runs in a child process of the test framework, since the exit would otherwise end
    // the whole test run. The count of 4 leaves out the closing null, as in main.
    EXPECT_EXIT(RunWorkerIfRequested(4, const_cast<char**>(argv)), testing::ExitedWithCode(0), "");
}

TEST(WorkerSwitch, NewestRegistrationOfANameWins)
{
    XListElementValue args;
    // The result is what the worker that ran returned, here 2 from the registration that wins; 0
    // is the answer for a name that is not found.
    EXPECT_EQ(FindAndRunWorkerType(XStr(L"CZTestTwin"), args), 2);
    EXPECT_EQ(FindAndRunWorkerType(XStr(L"cztesttwin"), args), 0); // names are case-sensitive
    EXPECT_EQ(FindAndRunWorkerType(XStr(L""), args), 0);
}

TEST(Startup, OpenFileLimitIsRaisedOnlyWhenTheHardLimitAllows)
{
    IsolatedEnv env;
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    // The child may lower limits but not raise the hard limit above ours.
    std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 5000)
        GTEST_SKIP() << "hard open-file limit too low to test";
    // The soft limit is raised to 4096 if it is lower and the hard limit permits. So 4095 becomes
    // 4096, and 256:4096 just reaches it. With 256:1024 the goal is out of reach, and the soft
    // limit stays at 256 instead of going up to 1024.
    struct Case {
        std::string limits;  // prlimit --nofile=SOFT:HARD
        std::string expected;
    } cases[] = {
        {"256:" + hard, "4096:" + hard},  // raised, hard limit untouched
        {"256:1024", "256:1024"},         // hard limit too low: unchanged
        {"256:4096", "4096:4096"},
        {"4095:5000", "4096:5000"},
        {"4096:5000", "4096:5000"},
        {"5000:5000", "5000:5000"},       // already above: unchanged
    };
    XStr exe;
    GetExecutablePath(exe);
    for (const Case& c : cases) {
        std::string out = env.dir / ("limits-" + c.limits);
        ChildProcess child;
        // prlimit sets the limits and then turns into this same test program, started as a worker
        // that writes the limits it ends up with to the given file.
        std::vector<std::string> args = {"prlimit", "--nofile=" + c.limits, "--", exe.UTF8(),
                                         "--czworker", "CZTestLimits", "--OutFile=" + out};
        // prlimit is given as a bare name, so this call has to find it along PATH.
        ASSERT_TRUE(SpawnProcessArgv(child, args, -1, -1, 2, true));
        int code = -5;
        WaitProcessOrKill(child, kWaitForever, &code);
        EXPECT_EQ(code, 0) << c.limits;
        EXPECT_EQ(cztest::ReadFile(out), c.expected) << c.limits;
    }
}

TEST(Startup, ApplicationDataRootAndProfileFolder)
{
    IsolatedEnv env;
    XStr out;
    {
        // The override lasts only for this block. It has no slash at the end, and the root must
        // come back with one.
        cztest::EnvScope over("_APPDATA_OVERRIDE", "/tmp/x");
        GetAppDataRoot(out);
        EXPECT_EQ(U8(out), "/tmp/x/");
        AppDataFolderFor(out, L"Cadenzio");
        EXPECT_EQ(U8(out), "/tmp/x/Cadenzio/");
    }
    // An empty override and a missing or empty HOME never put the profile
    // at the root: the account's home folder stands in.
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir);
    // A home folder of "/" must give "/Library/", not "//Library/".
    std::string account = std::string(pw->pw_dir) + (std::string(pw->pw_dir) == "/" ? "" : "/") + "Library/";
    // The order of choice is a non-empty override, then a non-empty HOME plus "Library/", then the
    // account's home plus "Library/". A null here means that the variable is unset, which must act
    // just like an empty one.
    struct Case {
        const char* over;
        const char* home;
        std::string expected;
    } cases[] = {
        {"", "/h", "/h/Library/"},
        {nullptr, "/h", "/h/Library/"},
        {nullptr, nullptr, account},
        {"", "", account},
    };
    for (const Case& c : cases) {
        cztest::EnvScope over("_APPDATA_OVERRIDE", c.over);
        cztest::EnvScope home("HOME", c.home);
        GetAppDataRoot(out);
        EXPECT_EQ(U8(out), c.expected) << (c.over ? "override empty" : "no override") << ", HOME "
                                      << (c.home ? c.home : "unset");
    }

    // The scopes of the loop have ended, so the root is again the one inside the scratch
    // directory.
    std::string root = env.dir / "appdata";
    EXPECT_TRUE(SetProfileFolder(L"Cadenzio"));
    GetProfileFolder(out);
    EXPECT_EQ(U8(out), root + "/Cadenzio/");
    EXPECT_EQ(cztest::ModeOf(root + "/Cadenzio") & 0777, 0700u);
    EXPECT_EQ(cztest::ModeOf(root) & 0777, 0700u); // missing parents too
    ProfileFilePath(out, L"AppLog.txt");
    EXPECT_EQ(U8(out), root + "/Cadenzio/AppLog.txt");
    EXPECT_TRUE(SetProfileFolder(L"Cadenzio")); // existing folder is fine
}

TEST(Startup, RunStartupPreparesProfileAndSettingsLocation)
{
    IsolatedEnv env;
    char prog[] = "prog";
    char* argv[] = {prog, nullptr};
    // Without a worker switch in the arguments, start-up runs through and returns here.
    RunStartup(1, argv);
    std::string profile = env.dir / "appdata/Cadenzio/";
    XStr out;
    GetProfileFolder(out);
    EXPECT_EQ(U8(out), profile);
    EXPECT_EQ(cztest::ModeOf(profile) & 0777, 0700u);
    // The settings file lies inside the profile folder, so its location can only be set once that
    // folder is known.
    EXPECT_STREQ(getenv("VORODO_XREGISTRY_LOCATION"), (profile + "XRegistry").c_str());
}

TEST(Startup, FirstRunDefaultsAreWrittenOnceAndUserChangesKept)
{
    IsolatedEnv env;
    char prog[] = "prog";
    char* argv[] = {prog, nullptr};
    const wchar_t* family = L"Software\\Velmora\\Sonalto";
    const wchar_t* tagging = L"Software\\Velmora\\Sonalto\\Tagging";
    RunStartup(1, argv);
    EXPECT_EQ(XRegistry::GetDWORD(L"InstalledDefault", L"HKCU", family), 1u);
    EXPECT_EQ(XRegistry::GetDWORD(L"Mp3TagDefault", L"HKCU", tagging), 3u);
    EXPECT_EQ(XRegistry::GetDWORD(L"Mp3ID3v2UnicodeEncode", L"HKCU", tagging), 1u);

    // The user changes one value and removes the other: a second start
    // leaves both as they are.
    XRegistry::SetDWORD(5, L"Mp3TagDefault", L"HKCU", tagging);
    XRegistry::DeleteValue(L"Mp3ID3v2UnicodeEncode", L"HKCU", tagging);
    // Filling in whatever is absent would bring the removed value back, so the second start has to
    // know that the defaults were already written.
    RunStartup(1, argv);
    EXPECT_EQ(XRegistry::GetDWORD(L"Mp3TagDefault", L"HKCU", tagging), 5u);
    EXPECT_FALSE(XRegistry::ValueExists(L"Mp3ID3v2UnicodeEncode", L"HKCU", tagging));

    // Looks at the raw file to show that the settings reached the disk in the profile folder and
    // not just memory.
    std::string file = cztest::ReadFile(env.dir / "appdata/Cadenzio/XRegistry");
    EXPECT_NE(file.find("InstalledDefault"), std::string::npos);
}

TEST(Startup, SettingsIdentifiers)
{
    EXPECT_EQ(U8(XStr(SettingsRootHKCU())), "HKCU");
    struct Case {
        const wchar_t* subkey;
        const char* expected;
    } cases[] = {
        {L"\\Tagging", "Software\\Velmora\\Sonalto\\Tagging"},
        {nullptr, "Software\\Velmora\\Sonalto"},
        {L"", "Software\\Velmora\\Sonalto"},
    };
    for (const Case& c : cases) {
        // The old text shows whether the call replaces its output or appends to it. The subkey
        // brings its own leading backslash; null and empty both give the family key itself.
        XStr key(L"stale");
        SettingsFamilyKey(key, c.subkey);
        EXPECT_EQ(U8(key), c.expected);
    }
}

TEST(Startup, KnownFolders)
{
    IsolatedEnv env;
    std::string home = env.dir / "home";
    // The fallback counts only for an id without a folder of its own: 5 ignores it, while 7 uses
    // it and expands a leading "~/" to the home folder. With no fallback the result is empty, not
    // the previous content of out.
    struct Case {
        int id;
        const wchar_t* fallback;
        std::string expected;
    } cases[] = {
        {1, nullptr, home},
        {2, nullptr, home + "/Music"},
        {3, nullptr, home + "/Movies"},
        {4, nullptr, home + "/Pictures"},
        {5, L"/ignored", home + "/Library"},
        {7, L"~/fallback", home + "/fallback"},
        {7, L"/abs", "/abs"},
        {7, nullptr, ""},
        {-1, nullptr, ""},
    };
    for (const Case& c : cases) {
        XStr out(L"stale");
        GetKnownFolder(out, c.id, c.fallback);
        EXPECT_EQ(U8(out), c.expected) << c.id;
    }
    XStr temp;
    GetKnownFolder(temp, 0, nullptr);
    EXPECT_EQ(U8(temp), env.TempFolder());
}

TEST(Startup, ExecutableFolderAndCommandLine)
{
    XStr exe, folder, line;
    GetExecutablePath(exe);
    GetAppFolder(folder);
    std::string e = U8(exe), f = U8(folder);
    EXPECT_NE(e.find("base_tests"), std::string::npos);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back(), '/');
    // The folder must be a prefix of the program path, and the next check finds no further slash
    // after it. Together they prove that it is exactly the directory part.
    EXPECT_EQ(e.rfind(f, 0), 0u);
    EXPECT_EQ(e.find('/', f.size()), std::string::npos);

    GetCommandLine(line);
    std::string l = U8(line);
    EXPECT_NE(l.find("base_tests"), std::string::npos);
    // The arguments after the program path (gtest's own, under ctest).
    XStr args = GetCommandLineArguments();
    // Checked first because the subtraction below is unsigned and would wrap round if the
    // arguments were longer than the whole line.
    EXPECT_TRUE(l.size() >= U8(args).size());
    EXPECT_EQ(l.substr(l.size() - U8(args).size()), U8(args));
}

TEST(Startup, ShellFreeCommandsKeepFileNamesIntact)
{
    cztest::ScratchDir dir;
    std::string weird = dir / "a 'b' \"c\" $(touch pwned) `touch pwned2`; rm -rf x";
    std::string marker = dir / "pwned";
    XStr w = W(weird);
    // The name is passed as a single argument and no shell reads it, so touch creates one file
    // with precisely this odd name. The three checks below look for files that the embedded
    // commands would have made.
    EXPECT_EQ(RunShellCommandArgs({L"touch", w.p}), 0);
    EXPECT_TRUE(cztest::Exists(weird));
    EXPECT_FALSE(cztest::Exists(marker));
    EXPECT_FALSE(cztest::Exists("pwned"));
    EXPECT_FALSE(cztest::Exists("pwned2"));

    EXPECT_EQ(RunShellCommandArgs({L"sh", L"-c", L"exit 5"}), 5);
    // -1 means that the program could not be started, which no exit code can be confused with.
    EXPECT_EQ(RunShellCommandArgs({L"/nonexistent/tool"}), -1);

    // TouchLikeFile copies both times to the nanosecond.
    std::string ref = dir / "reference";
    cztest::WriteFile(ref, "r");
    // Access and modification time differ in both seconds and nanoseconds, so times that were
    // swapped, rounded or copied only in part would be noticed.
    timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, ref.c_str(), times, 0), 0);
    XStr r = W(ref);
    EXPECT_TRUE(TouchLikeFile(r.p, w.p));
    struct stat st;
    ASSERT_EQ(stat(weird.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    XStr missing = W(dir / "missing");
    EXPECT_FALSE(TouchLikeFile(missing.p, w.p));
    EXPECT_FALSE(TouchLikeFile(r.p, missing.p));
}

TEST(Startup, RunCommandLineWaitsOrDetaches)
{
    cztest::ScratchDir dir;
    std::string made = dir / "made";
    // Once split, the script is: echo hi > "$0", with the path as $0. The inner quotes need a
    // backslash to survive the splitting and reach the shell.
    XStr args = W("-c \"echo hi > \\\"$0\\\"\" \"" + made + "\"");
    EXPECT_TRUE(RunCommandLine(L"/bin/sh", args.p, true));
    EXPECT_EQ(cztest::ReadFile(made), "hi\n");
    EXPECT_TRUE(RunCommandLine(L"/bin/true", L"", false));
    EXPECT_FALSE(RunCommandLine(L"/nonexistent", L"", true));
}

TEST(CommandLine, QuoteArgumentRoundTrips)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* quoted;
    } cases[] = {
        {L"", L"\"\""},
        {L"/a b/c", L"\"/a b/c\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"C:\\dir\\", L"\"C:\\\\dir\\\\\""},
        {L"$(x) `y` 'z' ü€😀", L"\"$(x) `y` 'z' ü€😀\""},
    };
    for (const Case& c : cases) {
        XStr q = QuoteArgument(c.text);
        EXPECT_EQ(U8(q), U8(XStr(c.quoted)));
        XStrList back;
        back.AddCommandLine(q.p);
        // Blanks inside the quotes must not split the text, and even the empty text has to come
        // back as one item.
        ASSERT_EQ(back.Count(), 1);
        EXPECT_EQ(U8(back[0]), U8(XStr(c.text)));
    }
}

TEST(CommandLine, OptionListConstructors)
{
    const char* argv[] = {"prog", "--czworker", "Type", "--EventQuit=ab", "-x", "5", nullptr};
    // Parsing starts at index 3, past the program, the switch and the type. "--EventQuit=ab" holds
    // its value itself, while "-x" takes it from the next argument, 5.
    XListElementValue fromArgv(6, const_cast<char**>(argv), 3);
    XStr name, value;
    ASSERT_TRUE(fromArgv.GetAt(0, name, value));
    EXPECT_EQ(U8(name), "EventQuit");
    EXPECT_EQ(U8(value), "ab");
    ASSERT_TRUE(fromArgv.GetAt(1, name, value));
    EXPECT_EQ(U8(name), "x");
    EXPECT_EQ(U8(value), "5");

    // The start equals the count, so nothing is left to parse and the list is empty.
    XListElementValue none(3, const_cast<char**>(argv), 3);
    EXPECT_FALSE(none.GetAt(0, name, value));

    // A quoted program path is skipped, so the options after it are found. "-b" has no value but
    // still counts as present.
    XListElementValue quoted(L"\"/Apps/My Prog\" --a=1 -b");
    EXPECT_TRUE(quoted.GetValue(L"a", value, false));
    EXPECT_EQ(U8(value), "1");
    EXPECT_TRUE(quoted.Contains(L"b", false));

    // An unquoted program path is the first argument, which stops parsing.
    XListElementValue unquoted(L"/bin/prog --a=1");
    EXPECT_FALSE(unquoted.Contains(L"a", false));
}

TEST(CommandLine, BundleResourceFallsBackBesideTheExecutable)
{
    XStr folder;
    GetAppFolder(folder);
    XStr p = BundleResourcePath(L"no-such-resource.png");
    std::string parent = U8(folder);
    parent.pop_back();
    // Goes one level up: "/x/bin/" loses its slash and then its last part, which leaves "/x/".
    parent = parent.substr(0, parent.rfind('/') + 1);
    // The expected path depends on where the tests run: the shared folder is used if it exists,
    // otherwise the executable's own folder.
    bool shared = cztest::Exists(parent + "share/cadenzio");
    EXPECT_EQ(U8(p), shared ? parent + "share/cadenzio/no-such-resource.png"
                            : U8(folder) + "no-such-resource.png");
    // A file that is beside the executable wins.
    XStr exe;
    GetExecutablePath(exe);
    // The test program is the one file sure to lie beside the executable, so its own name serves
    // as the resource to look up.
    std::string exeName = U8(exe).substr(U8(folder).size());
    EXPECT_EQ(U8(BundleResourcePath(W(exeName).p)), U8(exe));
}
