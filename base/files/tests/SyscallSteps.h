// Runs a piece of work in a child process traced with ptrace and counts its
// steps: the system calls that change something in one folder (writes, size
// changes, flushes, renames, creations, removals, owner, mode and attribute
// changes of files there). A plan acts on one step: the child is killed
// before it, the call fails with an error, or a write is cut short (where a
// kill or a power cut can cut it) and the child killed after it. Since the steps come from the child itself, the
// same plan acts at the same point of the work however loaded the machine
// is. Shared by the tests of the writers of users' files (header only).
#pragma once

#include "base/files/XFileJournal.h"
#include "base/tests/ForkAlone.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <string>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <cstddef>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace steptest {

enum class Act {
    None,
    Kill,              // SIGKILL before the step's call runs
    Fail,              // the call does nothing and answers the plan's error
    CutShortThenKill,  // a write (or copy) stops at a block boundary of the file past its middle, then SIGKILL
    Run,               // the plan's function runs (in the tracer) first, then the call
};

struct Plan {
    Plan() = default;
    Plan(int s, Act a, int e = ENOSPC, int c = 1, std::function<void()> r = {})
        : step(s), act(a), error(e), count(c), run(std::move(r))
    {
    }

    int step = -1;  // index of the counted call to act on (0 = the first)
    Act act = Act::None;
    int error = ENOSPC;
    int count = 1;  // Fail and Run: on this many counted calls from `step` on
    std::function<void()> run;  // Run: while the child waits before the call
};

struct Step {
    std::string call;    // the system call's name
    std::string target;  // the file or folder it changes
    bool isWrite = false;  // write or pwrite64 (which can be cut short)
    bool isCopy = false;   // copy_file_range (which can be cut short too)
    bool CanBeCutShort() const { return isWrite || isCopy; }
};

struct Outcome {
    bool started = false;  // the child ran under the tracer
    bool acted = false;    // the plan's step was reached
    bool killed = false;   // SIGKILL ended the child
    int exitCode = -1;     // when it ended by itself: 0 when the work answered true
    std::vector<Step> steps;
    std::string trouble;   // why tracing failed, when it did
};

// Whether the plan's Fail and CutShortThenKill can be done here (they
// change the call's registers).
inline bool CanChangeCalls()
{
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

namespace detail {

inline std::string ReadLinkAt(const std::string& link)
{
    char buf[PATH_MAX + 1];
    ssize_t n = readlink(link.c_str(), buf, PATH_MAX);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

inline std::string ReadTraceeString(pid_t pid, uint64_t address)
{
    std::string out;
    char buf[256];
    while (out.size() < PATH_MAX) {
        iovec local{buf, sizeof buf}, remote{reinterpret_cast<void*>(address + out.size()), sizeof buf};
        ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) {
            // The block may cross into an unmapped page: byte by byte then.
            remote.iov_len = local.iov_len = 1;
            n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
            if (n <= 0)
                break;
        }
        const void* end = memchr(buf, 0, size_t(n));
        if (end) {
            out.append(buf, size_t(static_cast<const char*>(end) - buf));
            return out;
        }
        out.append(buf, size_t(n));
    }
    return out;
}

// The path a call names, with the folder of a relative one and the links
// of its folder resolved.
inline std::string TraceePath(pid_t pid, int64_t dirfd, uint64_t address)
{
    std::string p = ReadTraceeString(pid, address);
    if (p.empty())
        return p;
    if (p[0] != '/') {
        const std::string base = int32_t(dirfd) == AT_FDCWD
                                     ? ReadLinkAt("/proc/" + std::to_string(pid) + "/cwd")
                                     : ReadLinkAt("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(int32_t(dirfd)));
        p = base + "/" + p;
    }
    const size_t slash = p.rfind('/');
    const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    if (char* real = realpath(parent.c_str(), nullptr)) {
        p = std::string(real) + (std::string(real) == "/" ? "" : "/") + p.substr(slash + 1);
        free(real);
    }
    return p;
}

// A 64-bit value of the tracee's memory; -1 when it cannot be read.
inline int64_t ReadTraceeInt64(pid_t pid, uint64_t address)
{
    int64_t value = 0;
    iovec local{&value, sizeof value}, remote{reinterpret_cast<void*>(address), sizeof value};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == ssize_t(sizeof value) ? value : -1;
}

inline std::string TraceeFd(pid_t pid, int64_t fd)
{
    return ReadLinkAt("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(int32_t(fd)));
}

// Where a write() of the tracee's descriptor lands in its file: the
// descriptor's position, or the file's end when it appends. -1: unknown.
inline int64_t TraceeWriteOffset(pid_t pid, int64_t fd)
{
    const std::string name = "/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(int32_t(fd));
    const int info = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (info < 0)
        return -1;
    char buf[512];
    const ssize_t n = read(info, buf, sizeof buf - 1);
    close(info);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char* pos = strstr(buf, "pos:");
    const char* flags = strstr(buf, "flags:");
    if (!pos || !flags)
        return -1;
    if (strtoull(flags + 6, nullptr, 8) & O_APPEND) {
        struct stat st{};
        const std::string file = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(int32_t(fd));
        return stat(file.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
    }
    return int64_t(strtoll(pos + 4, nullptr, 10));
}

// How much of a write of `count` bytes at `at` a kill in its middle lets
// through: the kernel copies a write into a regular file page by page and
// a fatal signal stops it between pages, and a disk that loses its power
// tears it between sectors; so the write stops at the first boundary of
// the file's 512-byte blocks past its middle. A write within one block is
// not cut.
inline uint64_t BytesBeforeTheCut(int64_t at, uint64_t count)
{
    constexpr int64_t kBlock = 512;
    if (at < 0 || count < 2)
        return count;
    const int64_t middle = at + int64_t(count / 2);
    const int64_t boundary = std::max((middle + kBlock - 1) / kBlock * kBlock, (at / kBlock + 1) * kBlock);
    return boundary >= at + int64_t(count) ? count : uint64_t(boundary - at);
}

inline bool Within(const std::string& path, const std::string& folder)
{
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// Whether the call changes something in the folder; its step when it does.
inline bool Counted(pid_t pid, uint64_t nr, const uint64_t* a, const std::string& folder, Step& step)
{
    struct FdCall { long nr; const char* name; int fdArg; };
    static const FdCall fdCalls[] = {
        {SYS_write, "write", 0}, {SYS_pwrite64, "pwrite64", 0}, {SYS_writev, "writev", 0},
        {SYS_pwritev, "pwritev", 0}, {SYS_pwritev2, "pwritev2", 0}, {SYS_ftruncate, "ftruncate", 0},
        {SYS_fallocate, "fallocate", 0}, {SYS_fsync, "fsync", 0}, {SYS_fdatasync, "fdatasync", 0},
        {SYS_sync_file_range, "sync_file_range", 0}, {SYS_fchmod, "fchmod", 0}, {SYS_fchown, "fchown", 0},
        {SYS_fsetxattr, "fsetxattr", 0}, {SYS_fremovexattr, "fremovexattr", 0},
        {SYS_copy_file_range, "copy_file_range", 2}, {SYS_sendfile, "sendfile", 0}, {SYS_splice, "splice", 2},
    };
    for (const FdCall& c : fdCalls) {
        if (uint64_t(c.nr) != nr)
            continue;
        const std::string t = TraceeFd(pid, int64_t(a[c.fdArg]));
        if (!Within(t, folder))
            return false;
        step = Step{c.name, t, nr == uint64_t(SYS_write) || nr == uint64_t(SYS_pwrite64),
                    nr == uint64_t(SYS_copy_file_range)};
        return true;
    }
    // Path calls: (dirfd argument or -1, path argument), up to two paths.
    struct PathCall { long nr; const char* name; int dir1, path1, dir2, path2, flagsArg; };
    static const PathCall pathCalls[] = {
#ifdef SYS_open
        {SYS_open, "open", -1, 0, -1, -1, 1},
        {SYS_creat, "creat", -1, 0, -1, -1, -1},
        {SYS_rename, "rename", -1, 0, -1, 1, -1},
        {SYS_unlink, "unlink", -1, 0, -1, -1, -1},
        {SYS_rmdir, "rmdir", -1, 0, -1, -1, -1},
        {SYS_mkdir, "mkdir", -1, 0, -1, -1, -1},
        {SYS_link, "link", -1, 1, -1, -1, -1},
        {SYS_symlink, "symlink", -1, 1, -1, -1, -1},
        {SYS_chmod, "chmod", -1, 0, -1, -1, -1},
        {SYS_chown, "chown", -1, 0, -1, -1, -1},
        {SYS_lchown, "lchown", -1, 0, -1, -1, -1},
#endif
        {SYS_openat, "openat", 0, 1, -1, -1, 2},
        {SYS_renameat, "renameat", 0, 1, 2, 3, -1},
        {SYS_renameat2, "renameat2", 0, 1, 2, 3, -1},
        {SYS_unlinkat, "unlinkat", 0, 1, -1, -1, -1},
        {SYS_mkdirat, "mkdirat", 0, 1, -1, -1, -1},
        {SYS_linkat, "linkat", 2, 3, -1, -1, -1},
        {SYS_symlinkat, "symlinkat", 1, 2, -1, -1, -1},
        {SYS_truncate, "truncate", -1, 0, -1, -1, -1},
        {SYS_fchmodat, "fchmodat", 0, 1, -1, -1, -1},
        {SYS_fchownat, "fchownat", 0, 1, -1, -1, -1},
        {SYS_setxattr, "setxattr", -1, 0, -1, -1, -1},
        {SYS_lsetxattr, "lsetxattr", -1, 0, -1, -1, -1},
        {SYS_removexattr, "removexattr", -1, 0, -1, -1, -1},
        {SYS_lremovexattr, "lremovexattr", -1, 0, -1, -1, -1},
        {SYS_mknodat, "mknodat", 0, 1, -1, -1, -1},
    };
    for (const PathCall& c : pathCalls) {
        if (uint64_t(c.nr) != nr)
            continue;
        // An open changes nothing unless it creates or empties the file.
        if (c.flagsArg >= 0 && !(a[c.flagsArg] & (O_CREAT | O_TRUNC)))
            return false;
        const int64_t cwd = AT_FDCWD;
        std::string t = TraceePath(pid, c.dir1 < 0 ? cwd : int64_t(a[c.dir1]), a[c.path1]);
        if (!Within(t, folder) && c.path2 >= 0)
            t = TraceePath(pid, c.dir2 < 0 ? cwd : int64_t(a[c.dir2]), a[c.path2]);
        if (!Within(t, folder))
            return false;
        step = Step{c.name, t, false};
        return true;
    }
    return false;
}

// The calls the tracer must see stop the child (a seccomp filter sends them
// to the tracer); every other call runs without a stop, so a traced write
// takes little longer than an untraced one. Opens stop only when they create
// or empty a file.
inline bool StopOnlyAtChanges()
{
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    static const long traced[] = {
        SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2, SYS_ftruncate, SYS_fallocate, SYS_fsync,
        SYS_fdatasync, SYS_sync_file_range, SYS_fchmod, SYS_fchown, SYS_fsetxattr, SYS_fremovexattr,
        SYS_copy_file_range, SYS_sendfile, SYS_splice, SYS_renameat, SYS_renameat2, SYS_unlinkat, SYS_mkdirat,
        SYS_linkat, SYS_symlinkat, SYS_truncate, SYS_fchmodat, SYS_fchownat, SYS_setxattr, SYS_lsetxattr,
        SYS_removexattr, SYS_lremovexattr, SYS_mknodat,
#ifdef SYS_open
        SYS_creat, SYS_rename, SYS_unlink, SYS_rmdir, SYS_mkdir, SYS_link, SYS_symlink, SYS_chmod, SYS_chown,
        SYS_lchown,
#endif
    };
    struct OpenCall { long nr; int flagsArg; };
    static const OpenCall opens[] = {
        {SYS_openat, 2},
#ifdef SYS_open
        {SYS_open, 1},
#endif
    };
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const OpenCall& o : opens) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(o.nr), 0, 4));
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(offsetof(seccomp_data, args) + 8 * o.flagsArg)));
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, uint32_t(O_CREAT | O_TRUNC), 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    for (long nr : traced) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{uint16_t(f.size()), f.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The child and the threads it started are alone in their process group:
// waiting on the group hears every traced thread and no other child of the
// test.
inline void KillAndReap(pid_t pid, Outcome& out)
{
    kill(pid, SIGKILL);
    int st = 0;
    for (;;) {
        const pid_t who = waitpid(-pid, &st, __WALL);
        if (who < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (who == pid && (WIFEXITED(st) || WIFSIGNALED(st)))
            break;
    }
    out.killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
}

}  // namespace detail

// Runs work() in a traced child (its answer is the exit code: 0 for true)
// and counts the calls that change something in the folder, made by any of
// its threads; the plan acts on one of them. Every thread is traced: the
// filter that sends the calls to the tracer is inherited by each thread, and
// a thread nobody traces would have each of those calls fail.
inline Outcome Run(const std::string& folderPath, const std::function<bool()>& work, const Plan& plan = {})
{
    Outcome out;
    std::string folder = folderPath;
    if (char* real = realpath(folderPath.c_str(), nullptr)) {
        folder = real;
        free(real);
    }
    const pid_t pid = cztest::ForkAlone();
    if (pid < 0) {
        out.trouble = "fork failed";
        return out;
    }
    if (pid == 0) {
        if (setpgid(0, 0) != 0 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(120);
        raise(SIGSTOP);
        if (!detail::StopOnlyAtChanges())
            _exit(121);
        alarm(120);  // a work that hangs must not hang the test
        const bool ok = work();
        // As the program's exit does: edits ending in the background end.
        WaitForEditEnds();
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFSTOPPED(st)) {
        out.trouble = "the child did not stop for the tracer";
        out.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }
    const long options =
        PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE;
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(options)) != 0) {
        out.trouble = std::string("PTRACE_SETOPTIONS: ") + strerror(errno);
        detail::KillAndReap(pid, out);
        return out;
    }
    out.started = true;
    std::vector<pid_t> known{pid};  // threads whose first stop was seen
    pid_t cutShort = 0;             // the thread to be killed at its call's end
    pid_t stopped = pid;            // the thread to resume, 0 for none
    int deliver = 0;
    for (;;) {
        if (stopped) {
            // To the next change (a seccomp stop), or to the end of the call
            // that is to be followed by a kill.
            const auto resume = stopped == cutShort ? PTRACE_SYSCALL : PTRACE_CONT;
            // ESRCH: the thread left its stop on its own, as when another
            // thread ended the process; waiting tells how it ended.
            if (ptrace(resume, stopped, nullptr, reinterpret_cast<void*>(intptr_t(deliver))) != 0 &&
                errno != ESRCH) {
                out.trouble = std::string("ptrace resume: ") + strerror(errno);
                detail::KillAndReap(pid, out);
                return out;
            }
        }
        stopped = 0;
        deliver = 0;
        const pid_t who = waitpid(-pid, &st, __WALL);
        if (who < 0) {
            if (errno == EINTR)
                continue;
            out.trouble = "waitpid failed";
            return out;
        }
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (who != pid)
                continue;  // one of its threads ended
            if (WIFEXITED(st)) {
                out.exitCode = WEXITSTATUS(st);
                if (out.exitCode == 121)
                    out.trouble = "the child cannot install its seccomp filter";
            } else {
                out.killed = WTERMSIG(st) == SIGKILL;
                if (!out.killed)
                    out.trouble = std::string("the child ended by signal ") + strsignal(WTERMSIG(st));
            }
            return out;
        }
        if (!WIFSTOPPED(st))
            continue;
        stopped = who;
        const int sig = WSTOPSIG(st);
        const int event = st >> 16;
        if (sig == (SIGTRAP | 0x80)) {
            // The end of the call cut short: the kill.
            if (who == cutShort) {
                detail::KillAndReap(pid, out);
                return out;
            }
            continue;
        }
        if (sig == SIGTRAP && event == PTRACE_EVENT_CLONE)
            continue;  // the new thread is traced; its own first stop follows
        if (std::find(known.begin(), known.end(), who) == known.end()) {
            known.push_back(who);
            if (sig == SIGSTOP)
                continue;  // a new thread's first stop, not a signal to give it
        }
        if (sig != SIGTRAP || event != PTRACE_EVENT_SECCOMP) {
            deliver = sig;  // a signal for the thread: it gets it
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, who, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_SECCOMP)
            continue;
        Step step;
        if (!detail::Counted(who, info.seccomp.nr, info.seccomp.args, folder, step))
            continue;
        const int index = int(out.steps.size());
        out.steps.push_back(step);
        if (index < plan.step || index - plan.step >= std::max(plan.count, 1) || plan.act == Act::None)
            continue;
        out.acted = true;
        if (plan.act == Act::Run) {
            if (plan.run)
                plan.run();
            continue;
        }
        if (plan.act == Act::Kill) {
            detail::KillAndReap(pid, out);
            return out;
        }
#if defined(__x86_64__)
        user_regs_struct regs{};
        ptrace(PTRACE_GETREGS, who, nullptr, &regs);
        if (plan.act == Act::Fail) {
            // Skipped, answering the error.
            regs.orig_rax = uint64_t(-1);
            regs.rax = uint64_t(-int64_t(plan.error));
        } else {
            if (step.isWrite) {
                const int64_t at = info.seccomp.nr == uint64_t(SYS_pwrite64)
                                       ? int64_t(regs.r10)
                                       : detail::TraceeWriteOffset(who, int64_t(regs.rdi));
                regs.rdx = detail::BytesBeforeTheCut(at, regs.rdx);
            } else if (step.isCopy) {
                // The kernel copies page by page too, and a fatal signal
                // stops it between them: where the copy lands is the
                // destination's offset argument, or its position.
                const int64_t at = regs.r10 != 0 ? detail::ReadTraceeInt64(who, regs.r10)
                                                 : detail::TraceeWriteOffset(who, int64_t(regs.rdx));
                regs.r8 = detail::BytesBeforeTheCut(at, regs.r8);
            }
            cutShort = who;
        }
        ptrace(PTRACE_SETREGS, who, nullptr, &regs);
#else
        out.trouble = "calls cannot be changed on this machine";
        detail::KillAndReap(pid, out);
        return out;
#endif
    }
}

}  // namespace steptest
