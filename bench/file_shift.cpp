// Making room in a 50 MB file, as a tag writer does: the crash-safe move
// (the moved contents go into a replacement beside the file, which the commit
// renames over it) against the in-place move of the same bytes (a handle on a
// descriptor it does not own always moves in place). Both end flushed to
// disk, so the work waits on the disk: timed by the wall clock. Prints the
// ratio of their speeds.
#include "base/files/XFile.h"
#include "bench/BenchCompare.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int64_t kFileSize = 50 << 20;
constexpr int64_t kOffset = 4096;  // behind a small header, as a tag is
constexpr int64_t kRoom = 16384;

// The 50 MB file in a private temporary folder; removed at exit.
struct BigFile {
    std::string dir, path;
    XStr wide;
    BigFile()
    {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/czbenchXXXXXX";
        if (mkdtemp(tmpl.data()))
            dir = tmpl;
        path = dir + "/song.flac";
        wide = XStr(path.c_str(), true);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char(i * 131 + i / 4099);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int64_t done = 0; fd >= 0 && done < kFileSize; done += int64_t(block.size()))
            if (write(fd, block.data(), block.size()) != ssize_t(block.size()))
                break;
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    ~BigFile()
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

BigFile& File()
{
    static BigFile file;
    return file;
}

// One edit: room made (or taken away again, every other time, so the file
// keeps its size), the gap written, the result flushed.
bool Edit(XFile& f, bool grow)
{
    if (!f.ShiftContents(grow ? kOffset : kOffset + kRoom, grow ? kRoom : -kRoom, true))
        return false;
    if (grow) {
        std::string tag(size_t(kRoom), 'T');
        if (!f.Write(tag.data(), uint32_t(tag.size()), XFILE_POS_CURRENT))
            return false;
    }
    return f.Commit();
}

void Shift_Ours(benchmark::State& state)
{
    BigFile& file = File();
    bool grow = true;
    for (auto _ : state) {
        XFile f;
        if (!f.OpenUpdate(file.wide.p) || !Edit(f, grow)) {
            state.SkipWithError("crash-safe move failed");
            break;
        }
        grow = !grow;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

void Shift_InPlace(benchmark::State& state)
{
    BigFile& file = File();
    bool grow = true;
    for (auto _ : state) {
        int fd = open(file.path.c_str(), O_RDWR | O_CLOEXEC);
        XFile f(fd);
        bool ok = fd >= 0 && Edit(f, grow);
        if (fd >= 0)
            close(fd);
        if (!ok) {
            state.SkipWithError("in-place move failed");
            break;
        }
        grow = !grow;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

BENCHMARK(Shift_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(Shift_InPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

} // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);

    double ours, peer;
    if (reporter.Throughputs("Shift", "InPlace", ours, peer))
        std::printf("\nMaking room in a 50 MB file, ratio crash-safe / in place %.2f   (crash-safe %.0f MB/s, "
                    "in place %.0f MB/s)\n",
                    ours / peer, ours / 1e6, peer / 1e6);
    bench::PrintDifference("the crash-safe side writes the moved bytes into a new file and also flushes the folder "
                "after its rename (what makes it crash-safe); both flush the file's data to disk");
    return 0;
}
