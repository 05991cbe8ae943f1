// Helpers shared by the tests: scratch folders, environment scopes, a
// private temporary location per test and the shell commands that make
// fixtures.
#pragma once

#include "base/tests/ForkAlone.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cztest {

// A fresh folder, removed with its content afterwards.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t == '/' ? t : "/tmp") + "/czbase-XXXXXX";
        if (char* p = mkdtemp(tmpl.data()))
            path = p;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Sets (or, with null, unsets) a variable for one scope.
struct EnvScope {
    std::string name;
    bool had = false;
    std::string old;
    EnvScope(const char* n, const char* value) : name(n)
    {
        if (const char* o = getenv(n)) {
            had = true;
            old = o;
        }
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    EnvScope(const char* n, const std::string& value) : EnvScope(n, value.c_str()) {}
    ~EnvScope()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Points every location the library derives from the environment (temporary
// folder, profile folder, home) into one scratch folder for this test.
struct IsolatedEnv {
    ScratchDir dir;
    EnvScope runtime{"XDG_RUNTIME_DIR", nullptr};
    EnvScope tmpdir{"TMPDIR", dir.path};
    EnvScope scope{"XTempFolderScope_Location", nullptr};
    EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    EnvScope home{"HOME", dir.path + "/home"};
    EnvScope registry{"VORODO_XREGISTRY_LOCATION", dir.path + "/XRegistry"};
    IsolatedEnv() { mkdir((dir.path + "/home").c_str(), 0700); }
    std::string TempFolder() const { return dir.path + "/cadenzio-" + std::to_string(geteuid()) + "/"; }
};

// The bytes this process has read so far by read calls of any kind
// ("rchar" of /proc/self/io); 0 when that cannot be read.
inline uint64_t BytesReadSoFar()
{
    std::ifstream io("/proc/self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:")
            return value;
    return 0;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// How often `what` stands in the text (a log's lines, say), not overlapping.
inline size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A string as one word of a shell command, whatever quotes it holds.
inline std::string Q(const std::string& s)
{
    std::string r = "'";
    for (char c : s)
        r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// Runs a command line (the tools that make fixtures); true when it succeeded.
inline bool Shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// What a command line writes to its standard output (empty when it cannot start).
inline std::string Output(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Runs `body` in a forked child that has at most `seconds` (a regression
// that blocks fails the test at once instead of hanging it); the child's
// exit status (body's result), or -1 when it was killed or died of a signal.
template <class Body>
int InChildWithin(unsigned seconds, Body body)
{
    pid_t pid = ForkAlone();
    if (pid == 0) {
        alarm(seconds);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same, with files of the child unable to grow past `limit` bytes: a
// full disk as the writer sees it (a write past the limit fails with EFBIG).
template <class Body>
int InChildOnFullDisk(uint64_t limit, Body body)
{
    return InChildWithin(60, [&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{rlim_t(limit), rlim_t(limit)};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 100;
        return body();
    });
}

// State letter of a process from /proc ('Z' for a zombie), 0 when it is gone.
inline char ProcessState(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    return stat[close + 2];
}

// Waits (bounded) until a process has been reaped by whoever owns it.
inline bool WaitUntilReaped(pid_t pid, int maxMs = 10000)
{
    for (int waited = 0; waited < maxMs; waited += 10) {
        char s = ProcessState(pid);
        if (s == 0)
            return true;
        usleep(10000);
    }
    return false;
}

} // namespace cztest
