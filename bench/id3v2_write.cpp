// Writing an ID3v2 tag that changes size at the start of a 50 MB MP3 file, so
// that the whole file moves: our tag class against mutagen's ID3 load and
// save() in the same run. Each round adds a 500 KB front cover to a tag and
// takes it away again (two writes, each moving 50 MB), both writers without
// padding so that every write moves the audio. The file lives in /dev/shm
// when it exists; our writer also flushes the file after each move, which
// costs little there but more on a disk; the peer's saves are followed by an
// fsync each, for the same durability. The peer runs in this process through
// the embedded interpreter, imported once before the clock runs.
#include "bench/BenchCompare.h"
#include "bench/PythonPeer.h"
#include "tags/id3v2/TagID3v2.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kFileSize = 50u << 20;
constexpr size_t kPictureSize = 500u << 10;
constexpr int kWritesPerIteration = 2;

std::string Folder()
{
    static const std::string dir = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(base) + "/cz-bench-id3w-" + std::to_string(getpid());
    }();
    return dir;
}

// A file of 50 MB: a small tag, then bytes standing for MPEG audio.
std::string MakeFile(const char* name)
{
    const std::string dir = Folder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::string();
    const std::string path = dir + "/" + name;
    std::string bytes("ID3\x03\x00\x00\x00\x00\x00\x0f" "TIT2\x00\x00\x00\x05\x00\x00\x00Song", 25);
    bytes.resize(kFileSize);
    uint32_t seed = 99;
    for (size_t i = 25; i < bytes.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(seed >> 24);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

void Write_Ours(benchmark::State& state)
{
    const std::string path = MakeFile("ours.mp3");
    std::vector<char> picture(kPictureSize, 'p');
    picture[1] = 'P', picture[2] = 'N', picture[3] = 'G';
    NTag cover;
    cover.AddBytes(L"_albumart_1_Front Album Cover", picture.data(), int64_t(picture.size()));
    const XStr wide(path.c_str(), true);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int flags : {0, 1}) {
            TagID3v2 tag(wide.p, true, 0);
            if (!tag.Write(cover, flags)) {
                state.SkipWithError("write failed");
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWritesPerIteration * int64_t(kFileSize));
    std::remove(path.c_str());
}

// One round of the peer: the cover added and saved, the tag read again, the
// cover removed and saved; each save flushed, as ours is.
const char* const kMutagen = R"(
import os
from mutagen.id3 import ID3, APIC
def flush(path):
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
def write(path, size):
    picture = b"\x89PNG" + b"p" * (int(size) - 4)
    tags = ID3(path)
    tags.add(APIC(encoding=0, mime="image/png", type=3, desc="", data=picture))
    tags.save(path, v2_version=3, v1=0, padding=lambda info: 0)
    flush(path)
    tags = ID3(path)
    tags.delall("APIC")
    tags.save(path, v2_version=3, v1=0, padding=lambda info: 0)
    flush(path)
)";

void Write_Mutagen(benchmark::State& state)
{
    static bench::PythonPeer python;
    static const bool loaded = python.Load(kMutagen);
    if (!loaded) {
        state.SkipWithError("mutagen could not be loaded (python3-mutagen)");
        return;
    }
    const std::string path = MakeFile("mutagen.mp3");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!python.Call("write", path, std::to_string(kPictureSize))) {
            state.SkipWithError("mutagen failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWritesPerIteration * int64_t(kFileSize));
    std::remove(path.c_str());
}

BENCHMARK(Write_Ours)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);
BENCHMARK(Write_Mutagen)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    // The runs are named with their options ("Write_Ours/min_time:3.000/...").
    auto throughput = [&reporter](const std::string& name) {
        for (const auto& [run, bytes] : reporter.bytesPerSecond)
            if (run.rfind(name + "/", 0) == 0)
                return bytes;
        return 0.0;
    };
    const double ours = throughput("Write_Ours"), peer = throughput("Write_Mutagen");
    if (ours > 0 && peer > 0)
        std::printf("Tag write with a 50 MB move: ours %.0f MB/s, mutagen %.0f MB/s, ratio ours/mutagen %.2f\n",
                    ours / 1e6, peer / 1e6, ours / peer);
    bench::PrintDifference("both flush the file after each save; ours takes the file's lock first and makes each "
                           "move all-or-nothing (a kill leaves the old or the new file), mutagen moves the bytes in "
                           "place without one; each moves the audio its own way (ours in blocks through its file "
                           "class, mutagen in Python); mutagen's time includes parsing the tag again before the "
                           "second save, ours opens the file again");
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return ec ? 1 : 0;
}
