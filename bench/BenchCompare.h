// What every benchmark program shares: it runs the registered benchmarks with
// the usual console output, keeps each run's throughput and time, and hands
// back the pair "<name>_Ours" / "<name>_<Peer>" from which it prints ratios.
#pragma once

#include <benchmark/benchmark.h>

#include "base/process/ChildProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Runs a peer tool or fixture maker (argv form, stderr kept) and says
// whether it exited 0; with out, what it printed on stdout (through a
// private temporary file).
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

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> bytesPerSecond;
    std::map<std::string, double> nsPerIteration;     // wall time, in the benchmark's unit
    std::map<std::string, double> cpuPerIteration;    // CPU time, in the benchmark's unit

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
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

    // Bytes per second of the first run whose name starts with `prefix`
    // (runs of a fixed number of iterations carry it in their name).
    bool ThroughputByPrefix(const std::string& prefix, double& out) const
    {
        for (const auto& [name, bytes] : bytesPerSecond)
            if (name.rfind(prefix, 0) == 0 && bytes > 0) {
                out = bytes;
                return true;
            }
        return false;
    }

private:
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

// The line every benchmark ends with: what differs between the work of the
// two sides, or that nothing does.
inline void PrintDifference(const char* what)
{
    std::printf("differs: %s\n", what);
}

// Runs the benchmarks selected on the command line, reporting to `reporter`.
inline void RunBenchmarks(int* argc, char** argv, RatioReporter& reporter)
{
    benchmark::Initialize(argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

}  // namespace bench
