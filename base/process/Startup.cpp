/*
 * Prepares the process at start-up, decides whether it runs as a worker, and answers where its
 * folders and executable are. Worker types link themselves into a list during static
 * initialisation; a process started with the worker switch looks its type up there, runs it and
 * exits. WorkerArguments builds the command line that RunWorkerIfRequested reads back, so the two
 * must agree on the order of arguments. The profile folder is kept in one mutex-guarded string,
 * which has to be set before the functions that read it are of use.
 */
#include "base/process/Startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/process/ChildProcess.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/files/XTempFile.h"
#include "platform/ProcessEnv.h"

namespace {

// Written by static initialisers only; read-only once main runs.
CZWorkerProcess* g_workerHead = nullptr;

// The mutex and the folder text are local statics, built at first use, so they are ready even for
// a caller that runs during static initialisation.
std::mutex& ProfileMutex()
{
    static std::mutex m;
    return m;
}

XStr& ProfileFolderStore()
{
    static XStr folder;
    return folder;
}

} // namespace

CZWorkerProcess::CZWorkerProcess() : next(g_workerHead)
{
    // Each object goes in front of the list, so the search meets the latest one first. The head is
    // a constant-initialised null pointer and thus valid before any constructor runs, whatever the
    // order of the source files.
    g_workerHead = this;
}

int FindAndRunWorkerType(const XStr& name, XListElementValue& args)
{
    for (CZWorkerProcess* w = g_workerHead; w; w = w->next) {
        if (XStrCompare(w->GetName(), name.p, 0, false) == 0)
            return w->Run(args);
    }
    return 0;
}

void RunWorkerIfRequested(int argc, char** argv)
{
    // A type name must follow the switch. With fewer than three arguments the program carries on
    // as a normal start.
    if (argc < 3 || strcmp(argv[1], "--czworker") != 0)
        return;
    XStr type = XStr::FromUTF8(argv[2]);
    XListElementValue args(argc, argv, 3);
    // The result is dropped: the exit status is 0 even when no worker type has that name.
    FindAndRunWorkerType(type, args);
    fflush(nullptr);
    exit(0);
}

void RaiseOpenFileLimit()
{
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    uint64_t soft = lim.rlim_cur, hard = lim.rlim_max;
    // A soft limit of 1024 under a hard limit of 8192 becomes 4096; under a hard limit of 2048 it
    // stays at 1024. An unlimited value is the largest number and passes the comparison as well.
    if (soft < 4096 && hard >= 4096) {
        lim.rlim_cur = 4096;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

void RunStartup(int argc, char** argv)
{
    // The order matters: the profile folder must be set before it is read back, and the settings
    // location before the defaults are set. The worker switch comes last, so that workers run with
    // the same limit, folder and settings.
    RaiseOpenFileLimit();
    SetProfileFolder(L"Cadenzio");
    XStr profile;
    GetProfileFolder(profile);
    CreateFolderTree(profile.p, 0700);
    XStr settings(profile.p);
    AppendPath(settings, L"XRegistry");
    SetSettingsFileLocation(settings.p, true);
    SetFirstRunDefaults();
    RunWorkerIfRequested(argc, argv);
}

namespace {

XStrList WorkerArguments(const wchar_t* type, const wchar_t* argText)
{
    XStr exe;
    GetExecutablePath(exe);
    XStrList args;
    args.Add(exe.p);
    args.Add(L"--czworker");
    // A null type is passed as an empty argument, which keeps the options at argv[3] and later,
    // where RunWorkerIfRequested expects them.
    args.Add(type ? type : L"");
    args.AddCommandLine(argText ? argText : L"");
    return args;
}

} // namespace

pid_t LaunchWorkerProcess(const wchar_t* type, const wchar_t* argText)
{
    XStrList args = WorkerArguments(type, argText);
    ChildProcess child;
    if (!SpawnProcessWithPipes(child, args, 0))
        return 0;
    // The id is copied first because Detach makes the object forget its child.
    pid_t pid = static_cast<pid_t>(child.pid);
    child.Detach();
    return pid;
}

pid_t StartOwnedWorkerProcess(const wchar_t* type, const wchar_t* argText, int* pidfd)
{
    *pidfd = -1;
    XStrList args = WorkerArguments(type, argText);
    ChildProcess child;
    if (!SpawnProcess(child, args, -1, -1, 2))
        return 0;
    const pid_t pid = static_cast<pid_t>(child.pid);
    // The child is ours and not reaped yet, so its id cannot have been
    // given to another process before the descriptor is taken.
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // Without a descriptor the caller could not own the child, and no background waiter exists
        // for it. It is therefore ended and reaped here, and the id is cleared so that the
        // destructor finds no child.
        kill(pid, SIGKILL);
        czplatform::ReapChild(pid);
        child.pid = 0;
        return 0;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    child.pid = 0;  // handed over: the destructor must not wait for it
    *pidfd = fd;
    return pid;
}

// ------------------------------------------------------------- folders

void GetAppDataRoot(XStr& out)
{
    // An empty override counts as unset, and a missing HOME is looked up in
    // the account entry: either would otherwise put the profile at "/".
    const char* over = getenv("_APPDATA_OVERRIDE");
    if (over && *over) {
        // The override is the root itself; "Library" is added only below the home folder, as in
        // /home/u/Library/.
        out = PathFromBytes(over);
    } else {
        out = PathFromBytes(czplatform::HomeFolder().c_str());
        AppendPath(out, L"Library");
    }
    AddTrailingSlash(out);
}

void AppDataFolderFor(XStr& out, const wchar_t* name)
{
    GetAppDataRoot(out);
    AppendPath(out, name);
    AddTrailingSlash(out);
}

bool SetProfileFolder(const wchar_t* productName)
{
    XStr folder;
    AppDataFolderFor(folder, productName);
    {
        // The path is worked out before the lock is taken, which then covers just the assignment.
        // GetProfileFolder copies under the same mutex and so never sees a half-written text. The
        // folder is stored even if creating it fails below.
        std::lock_guard<std::mutex> lock(ProfileMutex());
        ProfileFolderStore() = folder;
    }
    if (FileExists(folder.p))
        return true;
    return CreateFolderTree(folder.p, 0700);
}

void GetProfileFolder(XStr& out)
{
    std::lock_guard<std::mutex> lock(ProfileMutex());
    out = ProfileFolderStore();
}

void ProfileFilePath(XStr& out, const wchar_t* fileName)
{
    XStr folder;
    GetProfileFolder(folder);
    out = MakeFilePath(folder.p, fileName);
}

void GetKnownFolder(XStr& out, int id, const wchar_t* fallback)
{
    static const wchar_t* const kHomeFolders[] = {L"~", L"~/Music", L"~/Movies", L"~/Pictures", L"~/Library"};
    out.Empty();
    if (id == 0)
        out = GetTempFolder();
    else if (id >= 1 && id <= 5)
        out = XStr(kHomeFolders[id - 1]);
    // The fallback serves for an unlisted id as well as for an empty temporary folder, and a
    // leading "~" in it is expanded below like the others.
    if (out.NumChars <= 1 && fallback)
        out = XStr(fallback);
    ExpandHomeFolder(out);
}

// --------------------------------------------------- executable and others

void GetExecutablePath(XStr& out)
{
    out = PathFromBytes(czplatform::ExecutablePath().c_str());
}

void GetAppFolder(XStr& out)
{
    XStr exe;
    GetExecutablePath(exe);
    out = GetFolderPath(exe.p);
    // A program started through "./" can have such a path: /opt/app/./ loses its slash, then its
    // ".", and becomes /opt/app/.
    while (out.EndsWith(L"/./", false)) {
        RemoveTrailingSlashes(out);
        out = GetFolderPath(out.p);
    }
}

void GetCommandLine(XStr& out)
{
    XStrList list;
    for (const std::string& a : czplatform::ProcessArguments()) {
        XStr item = PathFromBytes(a.c_str());
        list.Add(item.p);
    }
    out = list.ToCommandLine();
}

void QuitApplication()
{
    czplatform::RequestApplicationQuit();
}

bool RunCommandLine(const wchar_t* program, const wchar_t* argText, bool wait)
{
    return RunProcessDetached(program, argText ? argText : L"", wait);
}

int RunShellCommand(XStrList& args)
{
    // The arguments go to the program as they are: no shell ever sees them,
    // so a file name holding $(...), quotes or backticks stays a file name.
    ChildProcess child;
    // All three streams are "/dev/null", so the exit code is the only thing the caller learns from
    // the program.
    if (!SpawnProcessArgv(child, XStrListToUtf8(args), -1, -1, -1, true))
        return -1;
    int code = -1;
    WaitProcessOrKill(child, kWaitForever, &code);
    return code;
}

int RunShellCommandArgs(std::initializer_list<const wchar_t*> args)
{
    XStrList list;
    for (const wchar_t* a : args)
        list.Add(a ? a : L"");
    // A null item was added as an empty argument, not skipped, so the arguments after it keep
    // their positions.
    return RunShellCommand(list);
}

bool TouchLikeFile(const wchar_t* reference, const wchar_t* target)
{
    XStr ref(reference), dst(target);
    struct stat st;
    if (stat(PathUtf8(ref).c_str(), &st) != 0)
        return false;
    // The timespec values are passed on unchanged, which keeps the fractions of a second.
    timespec times[2] = {st.st_atim, st.st_mtim};
    return utimensat(AT_FDCWD, PathUtf8(dst).c_str(), times, 0) == 0;
}

const wchar_t* SettingsRootHKCU()
{
    return L"HKCU";
}

void SettingsFamilyKey(XStr& out, const wchar_t* subkey)
{
    out = XStr(L"Software\\Velmora\\Sonalto");
    if (subkey && *subkey)
        out.Append(subkey);
}
