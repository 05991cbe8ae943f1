// MD5 and Base64 throughput against OpenSSL's in the same run; prints the
// ratio ours / OpenSSL for each.
#include "base/text/Base64.h"
#include "base/text/Md5.h"
#include "bench/BenchCompare.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Measures MD5, Base64 encoding and Base64 decoding, each through our code and through OpenSSL,
// over one shared 1 MiB buffer. The decoders read a text that OpenSSL encoded once from that
// buffer, so neither side depends on our encoder. The timed functions report bytes per second to a
// reporter, from which main forms the ratios once the benchmarks have run.
constexpr size_t kBytes = 1 << 20;

const std::vector<unsigned char>& Input()
{
    static std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kBytes);
        // The fixed seed gives the same bytes on every run, so results from different runs stay
        // comparable.
        std::mt19937 rng(5);
        for (auto& b : d)
            b = static_cast<unsigned char>(rng());
        return d;
    }();
    return data;
}

const std::string& Encoded()
{
    static std::string text = [] {
        const auto& in = Input();
        // Four characters for each started group of three bytes, plus one for the NUL that
        // EVP_EncodeBlock appends: 1048576 bytes make 349526 groups, hence 1398104 characters and
        // a buffer of 1398105.
        std::string t(4 * ((in.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(t.data()), in.data(),
                                static_cast<int>(in.size()));
        // The returned length leaves out the NUL, so this drops it and the decoders see Base64
        // characters only.
        t.resize(static_cast<size_t>(n));
        return t;
    }();
    return text;
}

void Md5_Ours(benchmark::State& state)
{
    const auto& in = Input();
    unsigned char d[16];
    for (auto _ : state) {
        Md5Context ctx;
        Md5Init(&ctx);
        Md5Update(&ctx, in.data(), in.size());
        Md5Final(d, &ctx);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void Md5_OpenSSL(benchmark::State& state)
{
    const auto& in = Input();
    unsigned char d[16];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(in.data(), in.size(), d, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void Base64Encode_Ours(benchmark::State& state)
{
    const auto& in = Input();
    std::vector<char> out(Base64EncodedSize(in.size(), Base64NoLineBreaks) + 1);
    for (auto _ : state) {
        // Set afresh in each round because the call takes its address and may change it.
        size_t len = out.size();
        Base64Encode(in.data(), in.size(), out.data(), &len, Base64NoLineBreaks, true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void Base64Encode_OpenSSL(benchmark::State& state)
{
    const auto& in = Input();
    std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
    for (auto _ : state) {
        EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void Base64Decode_Ours(benchmark::State& state)
{
    const std::string& text = Encoded();
    std::vector<unsigned char> out(text.size());
    for (auto _ : state) {
        size_t len = out.size();
        Base64Decode(text.data(), static_cast<int64_t>(text.size()), out.data(), &len);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the characters read, not the bytes produced; the OpenSSL side counts the same, so the
    // ratio holds.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void Base64Decode_OpenSSL(benchmark::State& state)
{
    const std::string& text = Encoded();
    // EVP_DecodeBlock writes three bytes for every four characters, padding included: 1048578
    // here, two more than the original input, which still fits.
    std::vector<unsigned char> out(text.size());
    for (auto _ : state) {
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The part before the underscore must match a name in main's pairs, or that ratio cannot be found.
BENCHMARK(Md5_Ours);
BENCHMARK(Md5_OpenSSL);
BENCHMARK(Base64Encode_Ours);
BENCHMARK(Base64Encode_OpenSSL);
BENCHMARK(Base64Decode_Ours);
BENCHMARK(Base64Decode_OpenSSL);

} // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);

    // The aims are only printed beside the ratios; missing one does not change the exit code.
    const struct { const char* name; double aim; } pairs[] = {
        {"Md5", 0.6}, {"Base64Encode", 1.0}, {"Base64Decode", 1.0}};
    std::printf("\nratio ours / OpenSSL (aim in brackets)\n");
    for (const auto& p : pairs) {
        // Left unset until Throughputs succeeds, so they may be read only inside the if.
        double ours, peer;
        if (reporter.Throughputs(p.name, "OpenSSL", ours, peer))
            std::printf("%-14s %6.2f  (>= %.1f)\n", p.name, ours / peer, p.aim);
    }
    bench::PrintDifference("nothing in the work: the same 1 MiB, Base64 without line breaks on both sides; "
                           "OpenSSL's one-shot calls include its per-call set-up, ours too");
    return 0;
}
