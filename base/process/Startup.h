// The start-up sequence from main to the worker switch, the worker registry,
// and the functions that tell the program where it lives and start other
// programs.
#pragma once

#include <initializer_list>
#include <sys/types.h>

#include "base/text/XList.h"
#include "base/text/XStr.h"

// A kind of worker process.  Each worker type is an object with static
// storage duration; its constructor links it into the registry before main.
class CZWorkerProcess {
public:
    CZWorkerProcess* next;  // the type registered before this one

    CZWorkerProcess();
    virtual const wchar_t* GetName() = 0;
    // The worker's main routine; the process ends when it returns.
    virtual int Run(XListElementValue& args) = 0;

protected:
    ~CZWorkerProcess() = default;
};

// Open files, profile folder, settings location, first-run defaults, then the
// worker switch (which does not return in a worker process).
void RunStartup(int argc, char** argv);
// With argv[1] == "--czworker": runs the worker type argv[2] with the
// options from argv[3] on, then exits with status 0.  Otherwise returns.
void RunWorkerIfRequested(int argc, char** argv);
// Runs the newest registered worker type of that name; 0 when none matches.
int FindAndRunWorkerType(const XStr& name, XListElementValue& args);
// Raises the soft open-file limit to 4096 when it is lower and the hard
// limit allows it.
void RaiseOpenFileLimit();

// Starts this program as a worker of `type` with the options in `argText`
// (one command line, quoted with QuoteArgument).  Returns the child's process
// id, 0 when it cannot be started.  The child is detached.
pid_t LaunchWorkerProcess(const wchar_t* type, const wchar_t* argText);
// The same start, but the child stays the caller's: nothing reaps it in the
// background, and *pidfd receives a close-on-exec process descriptor of it
// (pidfd_open), through which it can be signalled and waited for without
// the risk of a process id that was reused meanwhile. The caller reaps the
// child (waitpid) and closes the descriptor. The child writes its standard
// error where this process does; its other streams are "/dev/null".
// Returns 0 (and *pidfd -1) when it cannot be started or no descriptor can
// be had for it (the child is then ended and reaped).
pid_t StartOwnedWorkerProcess(const wchar_t* type, const wchar_t* argText, int* pidfd);

void GetAppDataRoot(XStr& out);
void AppDataFolderFor(XStr& out, const wchar_t* name);
bool SetProfileFolder(const wchar_t* productName);
void GetProfileFolder(XStr& out);
void ProfileFilePath(XStr& out, const wchar_t* fileName);
// 0 temporary files, 1 home, 2 ~/Music, 3 ~/Movies, 4 ~/Pictures,
// 5 ~/Library; other ids give the fallback (or nothing).
void GetKnownFolder(XStr& out, int id, const wchar_t* fallback);

void GetExecutablePath(XStr& out);
void GetAppFolder(XStr& out);
void GetCommandLine(XStr& out);
void QuitApplication();

// Starts `program` with the arguments split from `argText`; with `wait`
// waits for it to end, else lets it run detached.  True when it started.
bool RunCommandLine(const wchar_t* program, const wchar_t* argText, bool wait);
// Runs the program args[0] (looked up along PATH when it has no '/') with
// the other items as its arguments, directly (no shell), and waits.  Returns
// its exit code, -1 when it could not be started or was killed.
int RunShellCommand(XStrList& args);
int RunShellCommandArgs(std::initializer_list<const wchar_t*> args);
// The settings root of the user's values, "HKCU".
const wchar_t* SettingsRootHKCU();
// "Software\Velmora\Sonalto", followed by `subkey` as given (callers pass
// it with its leading backslash, as in "\Tagging") when not null or empty.
void SettingsFamilyKey(XStr& out, const wchar_t* subkey);

// Gives `target` the access and modification times of `reference`.
bool TouchLikeFile(const wchar_t* reference, const wchar_t* target);
