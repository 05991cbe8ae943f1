// Kills a writer of a user's file at every moment of its write: one real
// write runs in a child process, which is killed just before one of its
// steps (each call that changes the file's folder: see SyscallSteps.h),
// and afterwards the file must be byte for byte the old file or the one an
// unkilled write makes. The kills are placed by the child's own progress,
// never by a clock, so a loaded machine kills at the same moments. After a
// kill the file is read as the program reads it: through its open, which
// first applies what the dead writer's journal describes. Shared by the
// tests of every tag writer (header only: each test executable includes it).
#pragma once

#include "base/files/XFile.h"
#include "base/files/tests/SyscallSteps.h"
#include "base/tests/FsTestDir.h"
#include "base/text/Crc32.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace killtest {

using fstest::ReadBytes;
using fstest::WriteBytes;

// What a write of the file is: run in a child on the path, true when it
// reports success.
using Write = std::function<bool(const std::string& path)>;

struct Options {
    // Kill points at most: a write with more steps is killed before the
    // first and last few and before others spread at random over the rest.
    int maxRounds = 60;
    unsigned seed = 1;
    // Whether the unkilled write must replace the file (a new inode: the
    // bytes moved through a replacement) or change it in place; -1: either.
    int replaces = -1;
    // Also kill in the middle of every write call and every copy between
    // files (stopped at a block boundary of the file past its middle), as a
    // kill or a power cut during a long write can.
    bool cutWritesShort = false;
    // For a writer whose steps change the file in place by design: judges a
    // file that is neither the old nor the new one ("" when it is a complete
    // file all the same). Unset: such a file fails.
    std::function<std::string(const std::string& path)> between;
    // Counts of what the kills left, when given.
    struct Counts {
        int kills = 0, old = 0, fresh = 0, between = 0, broken = 0;
    }* counts = nullptr;
    // Goes on after a file that is neither old nor new (counted as broken),
    // and fails at the end, saying how many there were.
    bool keepGoing = false;
    // Done to the file after each kill, before it is read (another program
    // that touches it, say).
    std::function<void(const std::string& path)> afterKill;
};

// An edit of the file by a writer that dies without ending it (no commit,
// no close): what it wrote is in the file and its journal beside it.
inline bool DeadEdit(const std::string& path, const std::function<bool(XFile&)>& edit)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        XFile f;
        _exit(f.OpenUpdateMedia(XStr(path.c_str(), true).p) && edit(f) ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where a journal's header ends before the file's name, and where its boot
// is; the name's length is at 12, the header's CRC after the name.
inline constexpr size_t kJournalHeaderFixed = 96, kJournalBootAt = 88;

// Makes the header's CRC again after a test changed bytes of the header:
// false when the bytes hold no whole header.
inline bool ResealJournalHeader(std::string& journal)
{
    if (journal.size() < kJournalHeaderFixed + 4)
        return false;
    uint32_t nameLen = 0;
    for (int i = 3; i >= 0; --i)
        nameLen = (nameLen << 8) | uint8_t(journal[12 + size_t(i)]);
    if (journal.size() < kJournalHeaderFixed + nameLen + 4)
        return false;
    const uint32_t crc = Crc32(journal.data(), kJournalHeaderFixed + nameLen);
    for (size_t i = 0; i < 4; ++i)
        journal[kJournalHeaderFixed + nameLen + i] = char(crc >> (8 * i));
    return true;
}

// A journal's bytes as a crash of the system leaves them for the next boot:
// the boot in its header is not this one (the header's CRC made again), so
// its unflushed notes of the file's state are not asked.
inline std::string FromAnotherBoot(const std::string& journal)
{
    std::string turned = journal;
    if (turned.size() < kJournalHeaderFixed)
        return journal;
    for (size_t i = 0; i < 8; ++i)
        turned[kJournalBootAt + i] = 0;
    return ResealJournalHeader(turned) ? turned : journal;
}

// Makes the journal at `path` one of an earlier boot as a crash leaves it:
// its header rewritten where it lies, its times kept, since a crash writes
// nothing into a journal (a journal changed after it was made counts as
// damaged later). True when it is so, or has no header to change.
inline bool MakeFromAnotherBoot(const std::string& path)
{
    const std::string before = fstest::ReadBytes(path);
    const std::string after = FromAnotherBoot(before);
    if (after == before)
        return true;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0)
        return false;
    size_t at = 0;
    while (at < after.size() && after[at] == before[at])
        ++at;
    const size_t end = after.size();
    const bool ok = fstat(fd, &st) == 0 && pwrite(fd, after.data() + at, end - at, off_t(at)) == ssize_t(end - at);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    const bool timed = ok && futimens(fd, times) == 0;
    close(fd);
    return timed;
}

// The file's bytes as a reader of the program gets them: opened through
// the program's open (a dead writer's journal applied first).
inline std::string ReadThroughOpen(const std::string& path)
{
    XFile f;
    if (!f.OpenReadMedia(XStr(path.c_str(), true).p))
        return "<cannot be opened>";
    f.Close();
    return ReadBytes(path);
}

inline std::string Describe(const std::string& now, const std::string& old, const std::string& fresh)
{
    auto firstDiff = [&](const std::string& a) {
        size_t i = 0;
        while (i < a.size() && i < now.size() && a[i] == now[i])
            ++i;
        return i;
    };
    std::ostringstream s;
    s << now.size() << " bytes (old " << old.size() << ", new " << fresh.size() << "), first difference at "
      << firstDiff(old) << " from the old and " << firstDiff(fresh) << " from the new";
    return s.str();
}

// The folder and the name of the file at `path`: "" when the file is alone
// in that folder, else why not.
inline std::string AloneInItsFolder(const std::string& path, std::string& folder, std::string& name)
{
    folder = path.substr(0, path.rfind('/'));
    name = path.substr(path.rfind('/') + 1);
    return fstest::Names(folder) == std::vector<std::string>{name} ? "" : "the file is not alone in its folder";
}

// Removes everything beside the file `name` in the folder: what a write
// stopped or failed left there.
inline void ClearBeside(const std::string& folder, const std::string& name)
{
    for (const std::string& n : fstest::Names(folder))
        if (n != name)
            unlink((folder + "/" + n).c_str());
}

// The property for one write on the file at `path` (alone in its folder):
// "" when it holds, else what went wrong.  The file is left as the new one.
inline std::string CheckKilledWrites(const std::string& path, const Write& write, Options o = {})
{
    std::string folder, name;
    if (const std::string trouble = AloneInItsFolder(path, folder, name); !trouble.empty())
        return trouble;
    const std::string old = ReadBytes(path);
    const auto work = [&] { return write(path); };

    // Two unkilled writes: the new file (the same both times, or the
    // comparison would mean nothing) and the steps of the write.
    std::string fresh;
    std::vector<steptest::Step> steps;
    for (int i = 0; i < 2; ++i) {
        if (!WriteBytes(path, old))
            return "cannot restore the old file";
        struct stat was{}, is{};
        stat(path.c_str(), &was);
        const steptest::Outcome r = steptest::Run(folder, work);
        if (!r.started)
            return "the write cannot be traced: " + r.trouble;
        if (r.exitCode != 0)
            return "the unkilled write failed (exit " + std::to_string(r.exitCode) + ")";
        stat(path.c_str(), &is);
        if (o.replaces >= 0 && (was.st_ino != is.st_ino) != (o.replaces == 1))
            return o.replaces ? "the write changed the file in place" : "the write replaced the file";
        std::string now = ReadBytes(path);
        if (now == old)
            return "the write changed nothing";
        if (i == 1 && now != fresh)
            return "two unkilled writes made different files";
        fresh = now;
        if (r.steps.size() > steps.size())
            steps = r.steps;
    }
    if (steps.empty())
        return "the write changed the file without a step the tracer sees";

    // Where to kill: before every step, or before the first and last few
    // and a spread of the others.
    std::vector<steptest::Plan> plans;
    const int count = int(steps.size());
    std::set<int> at;
    if (count <= o.maxRounds) {
        for (int k = 0; k < count; ++k)
            at.insert(k);
    } else {
        std::mt19937 rng(o.seed);
        for (int k = 0; k < 4; ++k) {
            at.insert(k);
            at.insert(count - 1 - k);
        }
        while (int(at.size()) < o.maxRounds)
            at.insert(int(rng() % unsigned(count)));
    }
    for (int k : at) {
        plans.push_back({k, steptest::Act::Kill});
        if (o.cutWritesShort && steps[size_t(k)].CanBeCutShort() && steptest::CanChangeCalls())
            plans.push_back({k, steptest::Act::CutShortThenKill});
    }

    // Each kill starts from the old file alone in its folder, so that its
    // steps are those of the unkilled write (a killed writer's leftovers
    // would add steps for their removal).
    const auto clearLeftovers = [&] { ClearBeside(folder, name); };
    int oldCount = 0, freshCount = 0, betweenCount = 0, brokenCount = 0;
    std::string firstBroken;
    bool leftoversChecked = false;
    for (const steptest::Plan& plan : plans) {
        clearLeftovers();
        if (!WriteBytes(path, old))
            return "cannot restore the old file";
        const steptest::Outcome r = steptest::Run(folder, work, plan);
        const steptest::Step& step = steps[size_t(plan.step)];
        const std::string where = std::string(plan.act == steptest::Act::Kill ? "killed before" : "killed in") +
                                  " step " + std::to_string(plan.step + 1) + " of " + std::to_string(count) + " (" +
                                  step.call + " " + step.target + ")";
        if (!r.started)
            return where + ": the write cannot be traced: " + r.trouble;
        // A write that took fewer steps this time ends by itself.
        if (!r.killed && r.exitCode != 0)
            return where + ": the write failed on its own (exit " + std::to_string(r.exitCode) + ")";
        if (o.afterKill)
            o.afterKill(path);
        const std::string now = ReadThroughOpen(path);
        if (now == old) {
            ++oldCount;
        } else if (now == fresh) {
            ++freshCount;
        } else {
            const std::string why = o.between ? o.between(path) : "neither file";
            if (!why.empty()) {
                const std::string what = where + ": " + why + ": " + Describe(now, old, fresh);
                if (!o.keepGoing)
                    return what;
                if (brokenCount++ == 0)
                    firstBroken = what;
                continue;
            }
            ++betweenCount;
        }
        // Whatever the first killed writer that left something behind left
        // is gone after the next write.
        if (!leftoversChecked && fstest::Names(folder).size() > 1) {
            leftoversChecked = true;
            if (!WriteBytes(path, old))
                return "cannot restore the old file";
            const steptest::Outcome next = steptest::Run(folder, work);
            if (next.exitCode != 0)
                return where + ": the next write failed";
            if (ReadBytes(path) != fresh)
                return where + ": the next write made another file";
            std::vector<std::string> names = fstest::Names(folder);
            if (names != std::vector<std::string>{name}) {
                std::string left;
                for (const std::string& n : names)
                    if (n != name)
                        left += " " + n;
                return where + ": left behind after the next write:" + left;
            }
        }
    }
    if (o.counts)
        *o.counts = {int(plans.size()), oldCount, freshCount, betweenCount, brokenCount};
    if (brokenCount > 0)
        return std::to_string(brokenCount) + " of " + std::to_string(plans.size()) +
               " kills left a file that is neither old nor new; the first " + firstBroken;
    // The file ends as the new one, alone.
    clearLeftovers();
    if (!WriteBytes(path, old) || steptest::Run(folder, work).exitCode != 0 || ReadBytes(path) != fresh)
        return "the last unkilled write failed";
    // Kills before the first step leave the old file and those after the
    // replacement took the file's place the new one: a write whose kills
    // never found the new file never made it in one step.
    if (oldCount == 0 || (freshCount == 0 && o.replaces == 1)) {
        std::ostringstream counts;
        counts << plans.size() << " kills over " << count << " steps: " << oldCount << " old, " << freshCount
               << " new, " << betweenCount << " between";
        return "the kills did not find both files: " + counts.str();
    }
    return "";
}

// Each step of one write made to fail in turn (the call does nothing and
// answers `error`, as a full disk or a failing flush does). The write's
// answer must match what the file becomes: after a failure the old file
// byte for byte, with no journal beside it, and the next open leaves it so;
// after a success the new file, as it is and as the next open leaves it,
// with no journal beside it then. (A temporary whose removal was the step
// that failed may stay: the next rewrite in the folder removes it.) "" when
// that holds for every step, else how many steps broke it and what the
// first left. The file (alone in its folder) is left as the old one.
inline std::string CheckFailedSteps(const std::string& path, const Write& write, int error = ENOSPC)
{
    std::string folder, name;
    if (const std::string trouble = AloneInItsFolder(path, folder, name); !trouble.empty())
        return trouble;
    const std::string old = ReadBytes(path);
    const auto work = [&] { return write(path); };
    const auto journals = [&] {
        std::string left;
        for (const std::string& n : fstest::Names(folder))
            if (IsJournalName(n))
                left += " " + n;
        return left;
    };
    const auto clearLeftovers = [&] { ClearBeside(folder, name); };

    const steptest::Outcome plain = steptest::Run(folder, work);
    if (!plain.started)
        return "the write cannot be traced: " + plain.trouble;
    if (plain.exitCode != 0)
        return "the undisturbed write failed (exit " + std::to_string(plain.exitCode) + ")";
    const std::string fresh = ReadBytes(path);
    if (fresh == old)
        return "the write changed nothing";
    if (plain.steps.empty())
        return "the write changed the file without a step the tracer sees";

    int broken = 0;
    std::string first;
    for (size_t k = 0; k < plain.steps.size(); ++k) {
        clearLeftovers();
        if (!WriteBytes(path, old))
            return "cannot restore the old file";
        const steptest::Outcome r = steptest::Run(folder, work, {int(k), steptest::Act::Fail, error});
        const std::string where = "step " + std::to_string(k + 1) + " of " + std::to_string(plain.steps.size()) +
                                  " (" + plain.steps[k].call + " " + plain.steps[k].target + ") failed";
        if (!r.started)
            return where + ": the write cannot be traced: " + r.trouble;
        std::string problem;
        const bool done = r.exitCode == 0;
        const std::string& expected = done ? fresh : old;
        const std::string answer = done ? "answered success" : "answered failure";
        std::string left;
        if (r.exitCode != 0 && r.exitCode != 1) {
            problem = "the write ended with " + std::to_string(r.exitCode) + (r.killed ? " (killed)" : "");
        } else if (const std::string now = ReadBytes(path); now != expected) {
            problem = answer + ", but the file is not the " + (done ? "new" : "old") + " one: " +
                      Describe(now, old, fresh);
        } else if (!done && !(left = journals()).empty()) {
            problem = answer + ", but left beside the file:" + left;
        } else if (const std::string opened = ReadThroughOpen(path); opened != expected) {
            problem = answer + ", but the next open made " +
                      (opened == "<cannot be opened>" ? opened : Describe(opened, old, fresh));
        } else if (!(left = journals()).empty()) {
            problem = answer + ", and the next open left beside the file:" + left;
        }
        if (!problem.empty() && broken++ == 0)
            first = where + ": " + problem;
    }
    clearLeftovers();
    if (!WriteBytes(path, old))
        return "cannot restore the old file";
    if (broken > 0)
        return std::to_string(broken) + " of " + std::to_string(plain.steps.size()) +
               " failed steps were answered otherwise than the file ended; the first: " + first;
    return "";
}

}  // namespace killtest
