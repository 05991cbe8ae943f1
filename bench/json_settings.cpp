// JSON reading and writing against nlohmann/json in the same run, and the
// cost of a cached settings read. Prints the ratios ours / peer (throughput)
// and the time of one cached GetDWORD beside that of one stat call.
#include "base/settings/XJSON.h"
#include "base/settings/XRegistry.h"
#include "bench/BenchCompare.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A web-reply-like document: an array of records with texts, numbers,
// booleans and nested lists, about 1 MB.
const std::string& ReplyText()
{
    static std::string text = [] {
        std::mt19937 rng(11);
        std::string t = "{\"resultCount\":2000,\"results\":[";
        for (int i = 0; i < 2000; i++) {
            if (i)
                t += ",";
            t += "{\"wrapperType\":\"collection\",\"collectionId\":" + std::to_string(100000000 + rng() % 900000000) +
                 ",\"artistName\":\"Artist " + std::to_string(rng() % 1000) +
                 " & The Caf\xC3\xA9 Band\",\"collectionName\":\"Album \\\"Live\\\" " + std::to_string(i) +
                 "\",\"price\":" + std::to_string(rng() % 2000 / 100.0) +
                 ",\"explicit\":false,\"trackCount\":" + std::to_string(rng() % 30) +
                 ",\"artworkUrl100\":\"https://example.invalid/image/thumb/" + std::to_string(rng()) +
                 "/100x100bb.jpg\",\"genres\":[\"Rock\",\"Pop\"],\"discs\":[1,2,3],\"released\":null}";
        }
        t += "]}";
        return t;
    }();
    return text;
}

void Parse_Ours(benchmark::State& state)
{
    const std::string& in = ReplyText();
    for (auto _ : state) {
        std::unique_ptr<XJSON::AnyType> v(XJSON::ParseUTF8(in.data(), in.size()));
        benchmark::DoNotOptimize(v.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void Parse_Nlohmann(benchmark::State& state)
{
    const std::string& in = ReplyText();
    for (auto _ : state) {
        nlohmann::json j = nlohmann::json::parse(in);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void Write_Ours(benchmark::State& state)
{
    const std::string& in = ReplyText();
    std::unique_ptr<XJSON::AnyType> v(XJSON::ParseUTF8(in.data(), in.size()));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = XJSON::ToUTF8(v.get());
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void Write_Nlohmann(benchmark::State& state)
{
    nlohmann::json j = nlohmann::json::parse(ReplyText());
    // Compared on the size of our own output, so both count the same work.
    std::unique_ptr<XJSON::AnyType> v(XJSON::ParseUTF8(ReplyText().data(), ReplyText().size()));
    size_t bytes = XJSON::ToUTF8(v.get()).size();
    for (auto _ : state) {
        std::string out = j.dump(4);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// A settings file in a private temporary folder; removed at exit.
struct SettingsFolder {
    std::string dir;
    SettingsFolder()
    {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/czbenchXXXXXX";
        if (mkdtemp(tmpl.data()))
            dir = tmpl;
        setenv("VORODO_XREGISTRY_LOCATION", (dir + "/XRegistry").c_str(), 1);
        for (int k = 0; k < 20; k++) {
            std::wstring key = L"Software\\Velmora\\Sonalto\\Module" + std::to_wstring(k);
            for (int v = 0; v < 10; v++)
                XRegistry::SetDWORD(static_cast<uint32_t>(v), (L"Option" + std::to_wstring(v)).c_str(), L"HKCU",
                                    key.c_str());
        }
    }
    ~SettingsFolder()
    {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
};

SettingsFolder& Folder()
{
    static SettingsFolder folder;
    return folder;
}

void CachedGetDWORD(benchmark::State& state)
{
    Folder();
    uint32_t sum = 0;
    for (auto _ : state)
        sum += XRegistry::GetDWORD(L"Option7", L"HKCU", L"Software\\Velmora\\Sonalto\\Module13");
    benchmark::DoNotOptimize(sum);
}

// For comparison: one stat of the settings file, what a cached read would
// cost if it looked at the file every time instead of at the shared counter.
void StatOfSettingsFile(benchmark::State& state)
{
    std::string path = Folder().dir + "/XRegistry";
    struct stat st;
    for (auto _ : state)
        benchmark::DoNotOptimize(stat(path.c_str(), &st));
}

BENCHMARK(Parse_Ours);
BENCHMARK(Parse_Nlohmann);
BENCHMARK(Write_Ours);
BENCHMARK(Write_Nlohmann);
BENCHMARK(CachedGetDWORD);
BENCHMARK(StatOfSettingsFile);

} // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);

    std::printf("\nJSON throughput, ratio ours / nlohmann (aim: parse >= 0.5)\n");
    for (const char* name : {"Parse", "Write"}) {
        double ours, peer;
        if (reporter.Throughputs(name, "Nlohmann", ours, peer))
            std::printf("%-6s ratio %6.2f   ours %.1f MB/s, nlohmann %.1f MB/s\n", name, ours / peer, ours / 1e6,
                        peer / 1e6);
    }
    // CPU time: the call waits on nothing, and on a loaded machine the wall
    // clock mostly measures the other processes.
    auto get = reporter.cpuPerIteration.find("CachedGetDWORD");
    auto floor = reporter.cpuPerIteration.find("StatOfSettingsFile");
    if (get != reporter.cpuPerIteration.end())
        std::printf("Cached GetDWORD: %.0f ns CPU per call (aim: at most 500 ns, no system call)\n", get->second);
    if (get != reporter.cpuPerIteration.end() && floor != reporter.cpuPerIteration.end() && floor->second > 0)
        std::printf("  one stat of the settings file: %.0f ns CPU; ratio GetDWORD / stat %.2f\n", floor->second,
                    get->second / floor->second);
    bench::PrintDifference("parsing: nothing; writing: nlohmann puts a space after every ':', the bytes are "
                           "counted on our shorter text; the stat row is a floor for comparison, not a peer");
    return 0;
}
