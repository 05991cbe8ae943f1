/*
 * Writes UTF-8 log text to a file in the profile folder, opened on the first write. Wide,
 * formatted and list writes all end in AppLogWriteUTF8, which holds the mutex guarding the shared
 * descriptor and the opened flag. A main process moves the old log aside and starts an empty one,
 * while a worker appends to whatever file is there. OpenNamedLog stands apart: it rotates its own
 * file and hands the descriptor to the caller, who must close it.
 */
#include "base/system/AppLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "base/process/Startup.h"
#include "base/files/XPath.h"
#include "base/system/XSystem.h"
#include "base/files/XTempFile.h"
#include "platform/ProcessEnv.h"

namespace {

// Lives until the very end, so that writes from late threads stay safe.
std::recursive_mutex& LogMutex() {
    static auto* m = new std::recursive_mutex;
    return *m;
}

bool gOpened = false;
int gLogFd = -1;

void OpenLog() {
    XStr folder;
    GetProfileFolder(folder);
    // The descriptor stays -1 here, so this and later writes are silently dropped until
    // AppLogReopenForTests clears the flag.
    if (folder.IsEmpty())
        return;
    const XStr current = MakeFilePath(folder, L"AppLog.txt");
    const std::string path = PathUtf8(current);
    if (AppLogIsWorkerProcess()) {
        gLogFd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        struct stat st;
        // The byte order mark belongs only at the start, so a worker joining a log that already
        // has text must not add one.
        if (gLogFd >= 0 && fstat(gLogFd, &st) == 0 && st.st_size == 0)
            WriteAllToDescriptor(gLogFd, "\xEF\xBB\xBF", 3);
        return;
    }
    // Replaces any older previous log. Failure is ignored because a first run has nothing to move,
    // and O_TRUNC below empties the file anyway.
    rename(path.c_str(), PathUtf8(MakeFilePath(folder, L"AppLog-previous.txt")).c_str());
    // Appending, so that lines of worker processes are never overwritten.
    gLogFd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (gLogFd < 0) {
        fprintf(stderr, "cannot open the application log %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    WriteAllToDescriptor(gLogFd, "\xEF\xBB\xBF", 3);
}

}  // namespace

bool AppLogIsWorkerProcess() {
    const std::vector<std::string> args = czplatform::ProcessArguments();
    return args.size() > 1 && args[1] == "--czworker";
}

void AppLogWriteUTF8(const char* text) {
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    if (!gOpened) {
        gOpened = true;  // one attempt per process; a failed open is not retried
        OpenLog();
    }
    if (gLogFd >= 0 && text)
        WriteAllToDescriptor(gLogFd, text, strlen(text));
}

// The next write opens the log again, which in a main process also rotates it again.
void AppLogReopenForTests() {
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    if (gLogFd >= 0)
        close(gLogFd);
    gLogFd = -1;
    gOpened = false;
}

void AppLogWrite(const wchar_t* text) {
    AppLogWriteUTF8(text ? XStr(text).UTF8() : "");
}

void AppLogWriteF(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    XStr text;
    XStr::FormatV(text, format, args);
    va_end(args);
    AppLogWriteUTF8(text.UTF8());
}

// Holding the lock across the loop keeps other threads' lines out of the list. Each AppLogWriteF
// call locks again, which is why the mutex must be recursive.
void AppLogWriteList(const XStrList& lines) {
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    for (int64_t i = 0; i < lines.Count(); ++i)
        AppLogWriteF(L"%s\n", lines[i].p);
}

int OpenNamedLog(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    XStr folder;
    AppDataFolderFor(folder, L"Sonalto");
    const XStr ansiName = XStr::FromAnsi(name ? name : "");
    XStr path = folder;
    path.Append(ansiName.p);
    path.Append(L".txt");
    if (FileExists(path)) {
        XStr previous = folder;
        previous.Append(ansiName.p);
        previous.Append(L"-prev.txt");
        rename(PathUtf8(path).c_str(), PathUtf8(previous).c_str());
    }
    return open(PathUtf8(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

void AppLog::Write(const std::string& utf8) {
    AppLogWriteUTF8(utf8.c_str());
}

void AppLog::WriteF(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Measuring consumes a va_list, so it runs on a copy and leaves args intact for the real
    // formatting.
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // For "PID: 42\n" n is 8: the string holds 8 characters, and the size of 9 passed below lets
    // the terminator land on the string's own.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    Write(text);
}

void AppLog::Startup(const std::string& name, const std::string& version) {
    WriteF("%s starting up, PID: %u\n", name.c_str(), static_cast<unsigned>(getpid()));
    WriteF("Version: %s\n", version.c_str());
    WriteF("Temp path: %s\n", GetTempFolder().UTF8());
    struct utsname u;
    if (uname(&u) == 0)
        WriteF("OS: %s %s %s\n", u.sysname, u.release, u.version);
    else
        WriteF("OS: unknown\n");
#if defined(__aarch64__)
    WriteF("CPU: arm64\n");
#elif defined(__x86_64__)
    WriteF("CPU: x86_64\n");
#else
    WriteF("CPU: unknown\n");
#endif
}
