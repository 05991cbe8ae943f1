// What every benchmark program shares: it runs the registered benchmarks with
// the usual console output, keeps each run's throughput and time, and hands
// back the pair "<name>_Ours" / "<name>_<Peer>" from which it prints ratios.
#pragma once

#include <benchmark/benchmark.h>

#include "base/process/ChildProcess.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The counter a benchmark whose work runs in child processes sets to their
// CPU time per run, in the unit of its wall time.
inline constexpr const char* kChildCpuCounter = "child_cpu";

// Runs a program (argv form, stderr kept) and says whether it exited 0;
// with out, what it printed on stdout (through a private temporary file).
// For four uses only: making a fixture before any clock runs; a peer that
// is a program only, with no library to call (its row then runs ours as a
// process too, so both pay start-up, and says so); this benchmark started
// again for a measurement that needs a process of its own; a further row of
// the program of a peer whose library this benchmark also calls in process,
// saying that it includes start-up. A peer with a library is called in this
// process, never through its command-line tool alone.
inline bool RunTool(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::string path = std::filesystem::temp_directory_path().string() + "/cz-bench-tool-XXXXXX";
    int fd = -1;
    if (out) {
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0)
            return false;
        unlink(path.c_str());
    }
    ChildProcess child;
    const bool started = SpawnProcessArgv(child, args, -1, fd, 2, true);
    int code = -1;
    if (started)
        WaitProcessOrKill(child, 600000, &code);
    if (out) {
        out->clear();
        char buffer[4096];
        ssize_t n;
        lseek(fd, 0, SEEK_SET);
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            out->append(buffer, size_t(n));
        close(fd);
    }
    return started && code == 0;
}

// Processor seconds used so far by `who`: RUSAGE_SELF (every thread of
// this process) or RUSAGE_CHILDREN (the children waited for, with their own
// waited-for children).
inline double ProcessorSeconds(int who)
{
    rusage use{};
    getrusage(who, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Runs each of `sides` sides `runs` times, the sides taking turns and run
// r starting with side r % sides, so that a change of the machine's load
// falls on every side alike and no side always follows the same other one:
// run(side, r) measures one; false as soon as one fails.
inline bool InTurns(int runs, int sides, const std::function<bool(int side, int run)>& run)
{
    for (int r = 0; r < runs; ++r)
        for (int k = 0; k < sides; ++k)
            if (!run((r + k) % sides, r))
                return false;
    return true;
}

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> bytesPerSecond;
    std::map<std::string, double> nsPerIteration;     // wall time, in the benchmark's unit
    std::map<std::string, double> cpuPerIteration;    // CPU time, in the benchmark's unit
    // The wall and CPU times of every repetition that measured something, by
    // the name the benchmark was given (no "/…" settings).
    std::map<std::string, std::vector<double>> repetitionTimes;
    std::map<std::string, std::vector<double>> repetitionCpuTimes;
    // The user counters of every such repetition, by name, then counter.
    std::map<std::string, std::map<std::string, std::vector<double>>> repetitionCounters;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
            {
                repetitionTimes[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
                repetitionCpuTimes[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
                for (const auto& [counter, value] : r.counters)
                    repetitionCounters[r.run_name.function_name][counter].push_back(value.value);
            }
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end())
                bytesPerSecond[r.benchmark_name()] = it->second.value;
            nsPerIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
            cpuPerIteration[r.benchmark_name()] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Bytes per second of "<name>_Ours" and "<name>_<peerSuffix>" (with
    // whatever a MinTime or Iterations setting adds after a '/'); false when
    // either did not run (filtered out) or the peer measured nothing, so that
    // no ratio is printed from a missing or zero divisor.
    bool Throughputs(const std::string& name, const char* peerSuffix, double& ours, double& peer) const
    {
        return Throughput(name + "_Ours", ours) && Throughput(name + "_" + peerSuffix, peer);
    }

    // Bytes per second of the run whose name starts with `prefix` (runs of
    // a fixed number of iterations carry it in their name): the median of
    // its repetitions when it was repeated, else the first such run.
    bool ThroughputByPrefix(const std::string& prefix, double& out) const
    {
        return ByPrefix(bytesPerSecond, prefix, out);
    }

    // The same for the CPU time per iteration.
    bool CpuTimeByPrefix(const std::string& prefix, double& out) const
    {
        return ByPrefix(cpuPerIteration, prefix, out);
    }

    // The median wall (or CPU) time of the repetitions of the benchmark
    // named `name` (as given, without "/…" settings); false when none
    // measured anything.
    bool MedianTime(const std::string& name, double& out, bool cpu = false) const
    {
        const auto& times = cpu ? repetitionCpuTimes : repetitionTimes;
        auto it = times.find(name);
        return it != times.end() && Median(it->second, out) && out > 0;
    }

    // The median of a user counter over the repetitions of `name`.
    bool MedianCounter(const std::string& name, const std::string& counter, double& out) const
    {
        auto it = repetitionCounters.find(name);
        if (it == repetitionCounters.end())
            return false;
        auto c = it->second.find(counter);
        return c != it->second.end() && Median(c->second, out);
    }

    // Runs per second of `ours` over those of `peer` from the median wall
    // (or CPU) times (above 1: ours is faster); false when either did not run.
    bool MedianRatio(const std::string& ours, const std::string& peer, double& ratio, bool cpu = false) const
    {
        double a, b;
        if (!MedianTime(ours, a, cpu) || !MedianTime(peer, b, cpu))
            return false;
        ratio = b / a;
        return true;
    }

private:
    static bool ByPrefix(const std::map<std::string, double>& values, const std::string& prefix, double& out)
    {
        out = 0;
        const double* first = nullptr;
        for (const auto& [name, value] : values) {
            if (name.rfind(prefix, 0) != 0 || value <= 0)
                continue;
            if (name.size() > 7 && name.compare(name.size() - 7, 7, "_median") == 0) {
                out = value;
                return true;
            }
            const bool aggregate = name.size() > 5 && (name.compare(name.size() - 5, 5, "_mean") == 0 ||
                                                       name.compare(name.size() - 3, 3, "_cv") == 0 ||
                                                       name.compare(name.size() - 7, 7, "_stddev") == 0);
            if (!first && !aggregate)
                first = &value;
        }
        if (first)
            out = *first;
        return first != nullptr;
    }

    static bool Median(std::vector<double> v, double& out)
    {
        if (v.empty())
            return false;
        std::sort(v.begin(), v.end());
        out = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        return true;
    }

    // The run named `name`, or `name` followed by "/…" settings.
    bool Throughput(const std::string& name, double& out) const
    {
        auto it = bytesPerSecond.find(name);
        if (it == bytesPerSecond.end())
            it = bytesPerSecond.lower_bound(name + "/");
        if (it == bytesPerSecond.end() || it->second <= 0 ||
            (it->first != name && it->first.rfind(name + "/", 0) != 0))
            return false;
        out = it->second;
        return true;
    }
};

// Puts a peer's write on disk as ours is (fdatasync when only the data must
// be there, fsync when the times too): a library's save ends without it.
inline bool FlushFile(const std::string& path, bool dataOnly)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0;
    ::close(fd);
    return ok;
}

// Puts the folder holding `path` on disk (fsync), as ours does after it
// renames a file into it: a peer that replaced the file by a rename gets it.
inline bool FlushFolder(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return FlushFile(folder.empty() ? "." : folder, false);
}

// Copies a fixture over the file a write is timed on and puts the copy on
// disk before the clock runs: a user's file is on disk already, and the
// first flush of a side would otherwise time the copy's writeback.
inline bool CopyToDisk(const std::string& from, const std::string& to)
{
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec && FlushFile(to, false);
}

// The line every benchmark ends with: what differs between the work of the
// two sides, or that nothing does.
inline void PrintDifference(const char* what)
{
    std::printf("differs: %s\n", what);
}

// Runs the benchmarks selected on the command line, reporting to `reporter`.
// With interleave, the repetitions of all benchmarks run in a random order
// (unless the command line says otherwise), so that a change of the
// machine's load while they run falls on ours and the peers alike.
inline void RunBenchmarks(int* argc, char** argv, RatioReporter& reporter, bool interleave = false)
{
    std::vector<char*> args(argv, argv + *argc);
    static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
    if (interleave) {
        args.insert(args.begin() + (args.empty() ? 0 : 1), kInterleave);
        int count = int(args.size());
        args.push_back(nullptr);
        benchmark::Initialize(&count, args.data());
    } else {
        benchmark::Initialize(argc, argv);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

}  // namespace bench
