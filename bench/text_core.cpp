// UTF-8 decoding into wide text (and encoding back) against glibc's iconv in
// the same run; prints the ratio ours / iconv and our throughput in GB/s of
// UTF-8 text.
#include "base/text/XStr.h"
#include "bench/BenchCompare.h"

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// A floor, not an exact size: the generators below append whole pieces until it is reached, so a
// text ends a few bytes past 1 MiB and no multi-byte sequence is cut.
constexpr size_t kBytes = 1 << 20;

// Tag- and path-like text: mostly ASCII words with an accented letter, a
// typographic quote or a symbol now and then.
const std::string& AsciiHeavy()
{
    // Built on the first call, which the wrappers make before the timed loop starts; both sides
    // then read the same bytes.
    static std::string text = [] {
        const char* pieces[] = {"Track ", "01 ", "The ", "Artist", " - ", "Album/", "Song",
                                ".flac", "Caf\xC3\xA9 ", "\xE2\x80\x99", "Live ", "(Remaster) "};
        // The fixed seed gives the same text in every run, so results of separate runs can be
        // compared.
        std::mt19937 rng(7);
        std::string t;
        while (t.size() < kBytes) {
            size_t i = rng() % 100;
            // 92 draws in 100 take one of the first eight pieces, which are pure ASCII; 92 to 95
            // and 96 to 99 map to pieces 8 to 11. Two of those four hold a non-ASCII character, so
            // about 4 draws in 100 leave ASCII.
            t += pieces[i < 92 ? i % 8 : 8 + i % 4];
        }
        return t;
    }();
    return text;
}

// Text that is mostly outside ASCII (two- and three-byte sequences).
const std::string& NonAscii()
{
    static std::string text = [] {
        const char* pieces[] = {"\xC3\xA9t\xC3\xA9 ", "\xD0\x9C\xD1\x83\xD0\xB7", "\xE6\x97\xA5\xE6\x9C\xAC",
                                "\xE2\x82\xAC"};
        std::mt19937 rng(9);
        std::string t;
        while (t.size() < kBytes)
            t += pieces[rng() % 4];
        return t;
    }();
    return text;
}

void Decode_Ours(benchmark::State& state, const std::string& in)
{
    // A UTF-8 sequence takes at least one byte per character, so valid input cannot decode to more
    // characters than it has bytes: the 6 bytes of "\xC3\xA9t\xC3\xA9 " become 4.
    std::vector<wchar_t> out(in.size() + 1);
    for (auto _ : state) {
        size_t n = Utf8ToWideN(in.data(), in.size(), out.data());
        // Without these two uses the compiler could treat the conversion as dead work and drop it.
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the UTF-8 bytes read, not the wide bytes written, as the iconv side does, so the two
    // rates divide directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void Decode_Iconv(benchmark::State& state, const std::string& in)
{
    std::vector<wchar_t> out(in.size() + 1);
    iconv_t cd = iconv_open("WCHAR_T", "UTF-8");
    if (cd == (iconv_t)-1) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    for (auto _ : state) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv moves these pointers and counts as it converts, so they are set again on each
        // pass; left alone, the second pass would find no input.
        char* ip = const_cast<char*>(in.data());
        size_t il = in.size();
        char* op = reinterpret_cast<char*>(out.data());
        // iconv counts room in bytes, not in characters.
        size_t ol = out.size() * sizeof(wchar_t);
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void DecodeAsciiHeavy_Ours(benchmark::State& s) { Decode_Ours(s, AsciiHeavy()); }
void DecodeAsciiHeavy_Iconv(benchmark::State& s) { Decode_Iconv(s, AsciiHeavy()); }
void DecodeNonAscii_Ours(benchmark::State& s) { Decode_Ours(s, NonAscii()); }
void DecodeNonAscii_Iconv(benchmark::State& s) { Decode_Iconv(s, NonAscii()); }

// Wide text back to UTF-8 (the way text reaches POSIX calls).
const std::wstring& WideAsciiHeavy()
{
    static std::wstring text = [] {
        XStr s = XStr::FromUTF8Bytes(AsciiHeavy().data(), AsciiHeavy().size());
        // The last counted character is left out, so that iconv, which is given a length, converts
        // the same text as WideToUtf8, which gets just a pointer.
        return std::wstring(s.p, s.NumChars - 1);
    }();
    return text;
}

void EncodeAsciiHeavy_Ours(benchmark::State& state)
{
    const std::wstring& in = WideAsciiHeavy();
    // One character needs at most 4 bytes in UTF-8; the extra byte leaves room for a terminator.
    std::vector<char> out(in.size() * 4 + 1);
    for (auto _ : state) {
        size_t n = WideToUtf8(in.c_str(), out.data());
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    // The rate is in bytes of UTF-8 produced; the wide input is larger, and counting it would
    // inflate the figure against decoding.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(AsciiHeavy().size()));
}

void EncodeAsciiHeavy_Iconv(benchmark::State& state)
{
    const std::wstring& in = WideAsciiHeavy();
    std::vector<char> out(in.size() * 4 + 1);
    iconv_t cd = iconv_open("UTF-8", "WCHAR_T");
    if (cd == (iconv_t)-1) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    for (auto _ : state) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* ip = reinterpret_cast<char*>(const_cast<wchar_t*>(in.data()));
        size_t il = in.size() * sizeof(wchar_t);
        char* op = out.data();
        size_t ol = out.size();
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(AsciiHeavy().size()));
}

// The whole construction of a string, allocation included.
void XStrFromUTF8_Ours(benchmark::State& state)
{
    const std::string& in = AsciiHeavy();
    for (auto _ : state) {
        // The string dies at the end of each pass, so its release is timed too.
        XStr s = XStr::FromUTF8Bytes(in.data(), in.size());
        benchmark::DoNotOptimize(s.p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// The functions' names become the benchmarks' names, which main looks up as text: rename both
// together, or the row is lost.
BENCHMARK(DecodeAsciiHeavy_Ours);
BENCHMARK(DecodeAsciiHeavy_Iconv);
BENCHMARK(DecodeNonAscii_Ours);
BENCHMARK(DecodeNonAscii_Iconv);
BENCHMARK(EncodeAsciiHeavy_Ours);
BENCHMARK(EncodeAsciiHeavy_Iconv);
BENCHMARK(XStrFromUTF8_Ours);

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    // Must come before the lookups below, which read what the reporter gathered during the run.
    bench::RunBenchmarks(&argc, argv, reporter);

    std::printf("\nUTF-8 conversion, ratio ours / iconv and our GB/s of UTF-8 text"
                " (aim: decoding >= 1 GB/s ASCII-heavy)\n");
    for (const char* name : {"DecodeAsciiHeavy", "DecodeNonAscii", "EncodeAsciiHeavy"}) {
        double ours, peer;
        // Both values are read just when this succeeds; otherwise the row is left out. With ours
        // at 3e9 and the peer at 1.5e9 bytes per second it prints ratio 2.00 and 3.00 GB/s.
        if (reporter.Throughputs(name, "Iconv", ours, peer))
            std::printf("%-18s ratio %6.2f   %.2f GB/s\n", name, ours / peer, ours / 1e9);
    }
    auto whole = reporter.bytesPerSecond.find("XStrFromUTF8_Ours");
    if (whole != reporter.bytesPerSecond.end())
        std::printf("%-18s %.2f GB/s\n", "XStr::FromUTF8Bytes", whole->second / 1e9);
    bench::PrintDifference("nothing in the work: the same valid UTF-8 into 32-bit wchar_t and back, into buffers "
                           "made before the timing; iconv is reset before each call; the FromUTF8Bytes row "
                           "has no peer (it includes the allocation)");
    // The aim is printed but not enforced: a lower rate does not change the exit status.
    return 0;
}
