// What the decode benchmarks share: a fixture file with the audio bytes a
// whole decode gives, a decode through the decoder host into nothing, and
// the benchmark body that counts only a decode of the whole audio.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "decode/host/SnDecoder.h"

namespace bench {

struct Fixture {
    std::string path;
    uint64_t pcmBytes = 0;
    bool ok = false;
};

// The file through the decoder host to its end; the audio bytes, 0 on failure.
inline uint64_t DecodeOurs(const std::string& path)
{
    STNStdReport none{0, 0, 0};
    clSnDecoder dec;
    const XStr p(path.c_str(), true);
    if (!dec.LoadFor(p.p, &none))
        return 0;
    STDecoderOpen r{};
    r.Path = p.p;
    r.Flags = kOpenDecode;
    if (!dec.Open(&r))
        return 0;
    uint64_t total = 0;
    for (;;) {
        STDecodeBlock b{};
        if (!dec.DecodeBlock(&b))
            return 0;
        total += b.Size;
        if (b.EndOfStream)
            break;
    }
    return dec.Close(nullptr) ? total : 0;
}

template <Fixture& (*File)(), uint64_t (*Decode)(const std::string&)>
void Run(benchmark::State& state)
{
    Fixture& f = File();
    if (!f.ok) {
        state.SkipWithError("the fixture could not be made");
        return;
    }
    for (auto _ : state) {
        const uint64_t done = Decode(f.path);
        benchmark::DoNotOptimize(done);
        // A decode that stopped early would look fast: only the whole audio counts.
        if (done != f.pcmBytes) {
            state.SkipWithError("decoding failed or stopped early");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.pcmBytes));
}

}  // namespace bench
