// Writing an ID3v2 tag that changes size at the start of a 50 MB MP3 file, so
// that the whole file moves: our tag class against mutagen's ID3 load and
// save() in the same run. Each round adds a 500 KB front cover to a tag and
// takes it away again (two writes, each moving 50 MB), both writers without
// padding so that every write moves the audio. The file lives in /dev/shm
// when it exists; our writer also flushes the file after each move, which
// costs little there but more on a disk. The peer runs in one Python process
// per benchmark iteration and times its own load and save calls, so its
// start-up is not counted.
#include "bench/BenchCompare.h"
#include "tags/id3v2/TagID3v2.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    const std::string cmd = "mkdir -p '" + dir + "'";
    if (std::system(cmd.c_str()) != 0)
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

const char* const kMutagen = R"(
import sys, time
from mutagen.id3 import ID3, APIC
path = sys.argv[1]
picture = b"\x89PNG" + b"p" * (%zu - 4)
start = time.perf_counter()
tags = ID3(path)
tags.add(APIC(encoding=0, mime="image/png", type=3, desc="", data=picture))
tags.save(path, v2_version=3, v1=0, padding=lambda info: 0)
tags = ID3(path)
tags.delall("APIC")
tags.save(path, v2_version=3, v1=0, padding=lambda info: 0)
print(time.perf_counter() - start)
)";

void Write_Mutagen(benchmark::State& state)
{
    const std::string path = MakeFile("mutagen.mp3");
    char script[1024];
    std::snprintf(script, sizeof script, kMutagen, kPictureSize);
    const std::string scriptPath = Folder() + "/save.py";
    std::ofstream(scriptPath) << script;
    const std::string cmd = "/usr/bin/python3 '" + scriptPath + "' '" + path + "'";
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        double seconds = -1;
        if (!p || std::fscanf(p, "%lf", &seconds) != 1 || pclose(p) != 0 || seconds <= 0) {
            state.SkipWithError("mutagen failed");
            return;
        }
        state.SetIterationTime(seconds);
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
    bench::PrintDifference("ours flushes the file after each move, mutagen does not; ours takes the file's lock "
                           "first; each moves the audio its own way (ours in blocks through its file class, mutagen "
                           "in Python); mutagen's "
                           "time includes parsing the tag again before the second save, ours opens the file again; "
                           "mutagen's interpreter start-up is not counted");
    const std::string cmd = "rm -rf '" + Folder() + "'";
    if (std::system(cmd.c_str()) != 0)
        return 1;
    return 0;
}
