// A whole rip-verification run (album loading, pre-checks, lookups from the
// caches, every track decoded and summed at its candidate pressing offsets)
// over four CD-quality FLAC albums with 1 to 4 album workers (albums of six
// 25 s tracks, where the work done once a track weighs most, then albums of
// ten 200 s tracks, as a CD holds them), against
// decoding every file once with our own decoders on as many threads (the
// limit for work that must hear all the audio; the goal is at least 0.85 of
// it with one worker), and against libFLAC's decoder doing what `flac -t`
// does (MD5 check, no output) on as many threads in this process, all in the
// same run. Prints seconds per album for each and the ratios (above 1: ours
// is faster).
//
// The run needs no server: the lookup answers and the database files are
// planted in their caches, and the result cache is removed before every run
// so that every album is decoded. Every track has 16 database entries whose
// offset-finding checksums are those of its own audio at 16 offsets, so the
// search finds 16 candidates and every track is summed at all of them; the
// track checksums match none, so every album ends "not present".
#include "bench/BenchCompare.h"
#include "library/database/DatabaseFiles.h"
#include "library/text/LibraryText.h"
#include "tags/model/NTag.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"
#include "verify/trueprint/TrueprintAlbums.h"
#include "verify/trueprint/TrueprintCheck.h"
#include "verify/trueprint/TrueprintDatabase.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAlbums = 4;
constexpr int kRepetitions = 3;

// The albums checked: short tracks, where what is done once a track weighs
// most, and albums as a CD holds them.
struct Shape {
    const char* folder;
    int tracks;
    int trackSeconds;
};
constexpr Shape kShapes[] = {{"music", 6, 25}, {"music-cd", 10, 200}};
const char* kDiscID = "006-0000000a-0000000b-0000000c";

void WriteBytes(const std::string& path, const void* data, size_t size)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- libFLAC in process, as flac -t drives it ----

FLAC__StreamDecoderWriteStatus DiscardFrame(const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[],
                                            void*)
{
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void IgnoreError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

bool TestWithLibFlac(const std::string& path)
{
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    if (!d)
        return false;
    FLAC__stream_decoder_set_md5_checking(d, true);
    bool ok = FLAC__stream_decoder_init_file(d, path.c_str(), DiscardFrame, nullptr, IgnoreError, nullptr) ==
                  FLAC__STREAM_DECODER_INIT_STATUS_OK &&
              FLAC__stream_decoder_process_until_end_of_stream(d);
    ok = FLAC__stream_decoder_finish(d) && ok;  // false on an MD5 mismatch
    FLAC__stream_decoder_delete(d);
    return ok;
}

// Every file tested once by `workers` threads taking the next file in turn.
bool TestAllWithLibFlac(const std::vector<std::string>& files, uint32_t workers)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < files.size();)
                if (!TestWithLibFlac(files[i]))
                    ok = false;
        });
    for (std::thread& t : threads)
        t.join();
    return ok;
}

// ---- our decoders, once over every file ----

// Decodes the whole file with the decoder the checks use; the samples go to
// keep when given. False when it cannot be decoded to its end.
bool DecodeOnce(clSnDecoder& decoder, const std::string& path, std::vector<uint32_t>* keep)
{
    static const STNStdReport silent{0, 0, 0};
    const XStr name(path);
    if (!decoder.LoadFor(name.p, &silent))
        return false;
    STDecoderOpen request{};
    request.Path = name.p;
    request.Flags = kOpenDecode | kOpenInfo;
    bool ok = decoder.Open(&request) != 0;
    while (ok) {
        STDecodeBlock block{};
        if (!decoder.DecodeBlock(&block)) {
            ok = false;
            break;
        }
        if (keep && block.Data)
            keep->insert(keep->end(), reinterpret_cast<const uint32_t*>(block.Data),
                         reinterpret_cast<const uint32_t*>(block.Data) + block.Size / 4);
        if (block.EndOfStream)
            break;
    }
    decoder.DeleteInstance();
    return ok;
}

bool DecodeAllOnce(const std::vector<std::string>& files, uint32_t workers)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            clSnDecoder decoder;
            for (size_t i; (i = next++) < files.size();)
                if (!DecodeOnce(decoder, files[i], nullptr))
                    ok = false;
        });
    for (std::thread& t : threads)
        t.join();
    return ok;
}

} // namespace

// Checks four albums of the shape against decoding them once and against
// libFLAC's test, with 1 to 4 workers, and prints the ratios; false when
// something could not be done.
bool CompareShape(const std::string& root, const Shape& shape)
{
    // The albums: one source of music-like noise cut into tracks, copied
    // into four album folders.
    const uint64_t trackSamples = uint64_t(shape.trackSeconds) * 44100 / 588 * 588;
    std::vector<std::string> files;
    for (int a = 0; a < kAlbums; ++a)
        for (int t = 0; t < shape.tracks; ++t)
            files.push_back(root + "/" + shape.folder + "/album" + std::to_string(a) + "/" + std::to_string(t + 1) +
                            ".flac");
    if (!std::filesystem::exists(files.back())) {
        const std::string source = root + "/source.wav";
        const std::string total = std::to_string(trackSamples * shape.tracks) + "s";
        if (!bench::RunTool({"sox", "-R", "-r", "44100", "-c", "2", "-n", "-b", "16", source, "synth", total,
                             "pinknoise", "sine", "220-880", "vol", "0.5"})) {
            std::fprintf(stderr, "sox failed\n");
            return false;
        }
        for (int a = 0; a < kAlbums; ++a) {
            std::filesystem::create_directories(root + "/" + shape.folder + "/album" + std::to_string(a));
            for (int t = 0; t < shape.tracks; ++t) {
                const std::string& out = files[size_t(a * shape.tracks + t)];
                if (a == 0) {
                    if (!bench::RunTool({"sox", source, out, "trim", std::to_string(trackSamples * uint64_t(t)) + "s",
                                         std::to_string(trackSamples) + "s"})) {
                        std::fprintf(stderr, "sox failed\n");
                        return false;
                    }
                } else {
                    std::filesystem::copy_file(files[size_t(t)], out, std::filesystem::copy_options::overwrite_existing);
                }
            }
        }
        std::filesystem::remove(source);
    }

    // The library index, written with the library's own writers.
    std::string index;
    XMem infos;
    FileNameEntryList names;
    for (size_t i = 0; i < files.size(); ++i) {
        FileIndexRecord r{};
        r.FileKey = uint32_t(100 + i);
        r.FingerPrintPos = ~uint64_t(0);
        STSnAudioInfo info{};
        info.WFXEx.Format.nChannels = 2;
        info.WFXEx.Format.wBitsPerSample = 16;
        info.WFXEx.Format.nSamplesPerSec = 44100;
        NTag props, tags;
        props.Add(L"Sample Count", std::to_wstring(trackSamples).c_str());
        props.Add(L"Audio Quality", L"Lossless");
        tags.Add(L"album artist", L"Bench");
        tags.Add(L"album", (L"Album " + std::to_wstring(i / shape.tracks)).c_str());
        tags.Add(L"track", std::to_wstring(i % shape.tracks + 1).c_str());
        r.InfoPos = infos.size;
        uint32_t propsSize = 0, tagsSize = 0;
        AppendInfoBlock(infos, info, &props, &tags, propsSize, tagsSize);
        r.PropsSize = propsSize;
        r.TagsSize = tagsSize;
        index.append(reinterpret_cast<const char*>(&r), sizeof r);
        FileNameEntry* n = names.AddNew();
        n->FileKey = r.FileKey;
        n->FileModTime = n->FileCreateTime = 1000 + i;
        n->Path = XStr(files[i]);
    }
    WriteBytes(FileIndexPath().UTF8(), index.data(), index.size());
    WriteBytes(AlbumArtsPath().UTF8(), "", 0);
    WriteBytes(AlbumArtsIdxPath().UTF8(), "", 0);
    WriteBytes(InfPropsNTagsPath().UTF8(), infos.ptr, size_t(infos.size));
    XMem list;
    BuildFileNameList(names, 1000, list);
    WriteBytes(FileNameListPath().UTF8(), list.ptr, size_t(list.dataLength));

    // The lookup answer (every album has the same lengths) and the database
    // file, both fresh in their caches.
    XList lengths;
    std::wstring answer = XStr(kDiscID).p;
    for (int t = 0; t < shape.tracks; ++t) {
        lengths.Add(trackSamples / 588);
        answer += L";" + std::to_wstring(trackSamples / 588);
    }
    {
        TPTocLookupCache toc;
        toc.Add(AlbumLengthsKey(lengths), XStr(answer.c_str()));
        toc.Save();
    }
    // The database: 16 pressings, each one chunk of one entry per track whose
    // offset-finding checksum is the track's own frame 450 moved by that
    // pressing's offset.
    const int32_t offsets[16] = {0,   7,    -7,   100,   -100, 333,   -333, 588,
                                 -588, 1000, -1000, 1500, -1500, 2000, -2000, 2351};
    std::vector<std::vector<uint32_t>> decoded(shape.tracks);
    {
        clSnDecoder decoder;
        for (int t = 0; t < shape.tracks; ++t)
            if (!DecodeOnce(decoder, files[size_t(t)], &decoded[size_t(t)]) ||
                decoded[size_t(t)].size() < 460 * kTPFrameSamples) {
                std::fprintf(stderr, "our decoder cannot read %s\n", files[size_t(t)].c_str());
                return false;
            }
    }
    std::string database;
    for (int32_t offset : offsets) {
        database += char(shape.tracks);
        database += std::string(12, '\0');
        for (int t = 0; t < shape.tracks; ++t) {
            const uint32_t frame450 = FrameChecksum588(decoded[size_t(t)].data() + 450 * kTPFrameSamples + offset);
            const uint32_t crc = 0x01020300u + uint32_t(t);
            uint8_t entry[9] = {5};
            std::memcpy(entry + 1, &crc, 4);
            std::memcpy(entry + 5, &frame450, 4);
            database.append(reinterpret_cast<const char*>(entry), sizeof entry);
        }
    }
    WriteBytes(TrueprintCachePath(XStr(kDiscID)).UTF8(), database.data(), database.size());

    std::printf("%d albums of %d tracks x %d s, %d repetitions, median seconds per album\n", kAlbums, shape.tracks,
                shape.trackSeconds, kRepetitions);
    for (uint32_t workers = 1; workers <= 4; ++workers) {
        std::vector<double> ours, decodeOnce, library;
        bool allDecoded = true;
        for (int r = 0; r < kRepetitions; ++r) {
            std::filesystem::remove(TPResultCachePath().UTF8());
            clTrueprintCommon engine;
            engine.WorkerLimit = workers;
            auto start = Clock::now();
            engine.CheckAlbums(100, nullptr);
            ours.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kAlbums);
            allDecoded = allDecoded && engine.NotPresent.size() == size_t(kAlbums) &&
                         engine.Albums[0].ResultLines.Count() == shape.tracks;

            start = Clock::now();
            if (!DecodeAllOnce(files, workers)) {
                std::fprintf(stderr, "our decoders failed\n");
                return false;
            }
            decodeOnce.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kAlbums);

            start = Clock::now();
            if (!TestAllWithLibFlac(files, workers)) {
                std::fprintf(stderr, "libFLAC's test failed\n");
                return false;
            }
            library.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kAlbums);
        }
        const double o = Median(ours), d = Median(decodeOnce), l = Median(library);
        const double pcm = double(shape.tracks) * double(trackSamples) * 4.0 / 1e6;  // MB per album
        std::printf("%u workers: ours %.3f s/album (%.0f MB/s of PCM); decoding once %.3f s/album: ratio %.2fx "
                    "(goal 0.85); libFLAC testing in process (flac -t's work) %.3f s/album: ratio %.2fx%s\n",
                    workers, o, pcm / o, d, d / o, l, l / o,
                    allDecoded ? "" : " (not every album was decoded!)");
    }
    return true;
}

int main()
{
    const std::string root = std::string(CZ_BENCH_BINARY_DIR) + "/trueprint-check";
    const std::string home = root + "/home";
    std::filesystem::create_directories(root + "/appdata/Cadenzio");
    std::filesystem::create_directories(home);
    setenv("_APPDATA_OVERRIDE", (root + "/appdata").c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("VORODO_XREGISTRY_LOCATION", (root + "/XRegistry").c_str(), 1);
    RegisterCodecModules();

    for (const Shape& shape : kShapes)
        if (!CompareShape(root, shape))
            return 1;
    bench::PrintDifference("ours also reads each file ahead once, decodes the head of the next track, searches 4703 "
                           "shifts of frame 450 and sums two checksums at 16 candidate offsets; decoding once does "
                           "only the decoding; libFLAC also checks the MD5 of the audio");
    return 0;
}
