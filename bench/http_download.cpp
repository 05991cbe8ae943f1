// Download throughput of the streaming HTTP client over loopback, plain and
// TLS, against libcurl (built on OpenSSL, as ours is) in the same process,
// both fetching the same 256 MiB file from the same nginx over HTTP/1.1 on
// a new connection each time and reading it in 256 KiB pieces that are then
// dropped; prints the ratio ours / libcurl.
#include "bench/BenchCompare.h"
#include "kz/http/XHTTPClient.h"
#include "kz/tests/WebPeers.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t kFileBytes = 256ll << 20;

struct Server
{
    TempDir dir;
    TestCA ca;
    NginxPeer nginx;
    bool ok = false;

    Server()
    {
        if (!ca.Make(dir.Path() + "/ca"))
            return;
        if (!nginx.Start(dir.Path() + "/nginx", ca, ""))
            return;
        std::vector<char> block(1 << 20);
        std::mt19937 rng(3);
        for (char& c : block)
            c = char(rng());
        std::ofstream out(nginx.Www() + "/big.bin", std::ios::binary);
        for (int64_t i = 0; i < kFileBytes; i += int64_t(block.size()))
            out.write(block.data(), std::streamsize(block.size()));
        ok = bool(out);
    }
};

Server& TheServer()
{
    static Server s;
    return s;
}

void Download(benchmark::State& state, bool tls)
{
    Server& s = TheServer();
    if (!s.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const std::string url = tls ? s.nginx.TlsUrl("/big.bin") : s.nginx.Url("/big.bin");
    std::vector<char> buf(256 * 1024);
    for (auto _ : state) {
        XHTTPClient c(nullptr, 20000);
        c.CAFile = s.ca.CAFile().c_str();
        c.UseHTTP11();
        if (!c.SetURL(XStr(url)) || !c.SendRequest(nullptr)) {
            state.SkipWithError("request failed");
            return;
        }
        int64_t total = 0;
        for (uint32_t n; (n = c.Read(buf.data(), uint32_t(buf.size()), nullptr)) > 0;)
            total += n;
        if (total != kFileBytes || c.BodyError) {
            state.SkipWithError("short download");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}

size_t CountBytes(char*, size_t size, size_t count, void* total)
{
    *static_cast<int64_t*>(total) += int64_t(size * count);
    return size * count;
}

void Curl(benchmark::State& state, bool tls)
{
    Server& s = TheServer();
    if (!s.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const std::string url = tls ? s.nginx.TlsUrl("/big.bin") : s.nginx.Url("/big.bin");
    for (auto _ : state) {
        CURL* c = curl_easy_init();
        int64_t total = 0;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, s.ca.CAFile().c_str());
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CountBytes);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
        const CURLcode r = curl_easy_perform(c);
        curl_easy_cleanup(c);
        if (r != CURLE_OK || total != kFileBytes) {
            state.SkipWithError("libcurl failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}

void Plain_Ours(benchmark::State& state) { Download(state, false); }
void Plain_Curl(benchmark::State& state) { Curl(state, false); }
void Tls_Ours(benchmark::State& state) { Download(state, true); }
void Tls_Curl(benchmark::State& state) { Curl(state, true); }

BENCHMARK(Plain_Ours)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Plain_Curl)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Tls_Ours)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Tls_Curl)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    std::printf("\nratio ours / libcurl (aim >= 0.9)\n");
    const std::string suffix = "/iterations:4/real_time";
    for (const std::string name : {"Plain", "Tls"}) {
        auto ours = reporter.bytesPerSecond.find(name + "_Ours" + suffix);
        auto curl = reporter.bytesPerSecond.find(name + "_Curl" + suffix);
        if (ours != reporter.bytesPerSecond.end() && curl != reporter.bytesPerSecond.end() && curl->second > 0)
            std::printf("%-6s %6.2f   ours %.0f MB/s, libcurl %.0f MB/s\n", name.c_str(),
                        ours->second / curl->second, ours->second / 1e6, curl->second / 1e6);
    }
    bench::PrintDifference("nothing in the work; libcurl negotiates its own TLS cipher with nginx, as ours does");
    curl_global_cleanup();
    return 0;
}
