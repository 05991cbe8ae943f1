// Our side of the library benchmarks whose peers are command-line tools
// (fpcalc, find): one process per run, so that both sides pay start-up.
//   library_driver fingerprint FILE   decodes FILE through the decoder host,
//                                     fingerprints it, prints the record in hex
//   library_driver walk FOLDER        walks FOLDER as the library's walker does,
//                                     prints every file with its two times
#include "base/files/XPath.h"
#include "decode/host/SnDecoder.h"
#include "library/fingerprint/FingerPrint.h"
#include "library/watch/WatchedFolderList.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fingerprint(const char* file)
{
    const XStr path = PathFromBytes(file);
    const STNStdReport silent{0, 0, 0};
    clSnDecoder host;
    if (!host.LoadFor(path.p, &silent, 0, 0))
        return 2;
    STDecoderOpen request{};
    request.Path = path.p;
    request.Flags = kOpenDecode | kOpenInfo;
    if (!host.Open(&request))
        return 3;
    const tWAVEFORMATEX& f = request.Info.WFXEx.Format;
    if (f.wBitsPerSample != 16 || f.nChannels == 0)
        return 4;
    FingerPrintState* state = FingerPrintCreate(int32_t(f.nSamplesPerSec), 1);
    if (!state)
        return 5;
    // Each decoded block is mixed to mono and fed at once, so no copy of the
    // whole track is ever made; decoding stops when the fingerprint has all
    // it keeps.
    std::vector<float> mono;
    for (int fed = 1; fed == 1;) {
        STDecodeBlock b{};
        if (!host.DecodeBlock(&b))
            return 6;
        const int16_t* s = reinterpret_cast<const int16_t*>(b.Data);
        const size_t frames = b.Size / (2u * f.nChannels);
        mono.resize(frames);
        for (size_t i = 0; i < frames; ++i) {
            float sum = 0;
            for (unsigned c = 0; c < f.nChannels; ++c)
                sum += float(s[i * f.nChannels + c]);
            mono[i] = sum / (32768.0f * float(f.nChannels));
        }
        fed = FingerPrintFeed(state, mono.data(), int32_t(frames));
        if (fed < 0)
            return 7;
        if (b.EndOfStream)
            break;
    }
    FingerPrint4InOne record{};
    const int32_t seconds = int32_t(request.Info.Lengthmsec / 1000);
    if (FingerPrintFinish(state, seconds * 100, &record) != 0)
        return 8;
    FingerPrintDestroy(state);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    std::string hex;
    char two[3];
    for (size_t i = 0; i < sizeof record; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        hex += two;
    }
    std::printf("FINGERPRINT=%s\n", hex.c_str());
    return 0;
}

int Walk(const char* folder)
{
    std::vector<WalkedFile> found;
    const bool done = WatchedFolderList::WalkFolder(PathFromBytes(folder), ReadableExtensions(), found,
                                                    [] { return false; });
    std::string out;
    out.reserve(found.size() * 96);
    char number[24];
    for (const WalkedFile& f : found) {
        out += f.Path;
        for (uint64_t v : {f.ModTime, f.CreateTime}) {
            out += ' ';
            out.append(number, std::to_chars(number, number + sizeof number, v).ptr);
        }
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return done ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "fingerprint") == 0)
        return Fingerprint(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "walk") == 0)
        return Walk(argv[2]);
    std::fprintf(stderr, "usage: library_driver fingerprint FILE | walk FOLDER\n");
    return 64;
}
