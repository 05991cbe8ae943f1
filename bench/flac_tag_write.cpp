// A FLAC tag write that grows a picture past the file's padding (so the
// whole file is rewritten), every side in this process: our FLAC module
// through the decoder host, as the tag-write queue writes a front cover,
// against what metaflac --import-picture-from does, through libFLAC's level
// 2 interface as metaflac calls it, and mutagen's add_picture() and save()
// through the embedded interpreter (the module imported before the clock
// runs). Every side reads the picture from its file and ends with the FLAC
// file and its folder on disk: ours flushes both itself, the peers' writes
// (which flush nothing) are followed by the fdatasync and the folder's fsync
// ours makes. Each write starts from a fresh copy of the file, on disk before
// the clock runs. Prints the ratios of the median writes and what still
// differs.
#include "bench/BenchCompare.h"
#include "bench/PythonPeer.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"

#include <benchmark/benchmark.h>

#include <FLAC/metadata.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::RunTool;

struct Fixture {
    std::string dir, original, picture, work;
    uint64_t bytes = 0;
    bool ok = false;

    // Three minutes of CD audio with a few comments and flac's padding, and
    // a cover of a few hundred kilobytes.
    Fixture()
    {
        dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/flac-bench-fixtures";
        std::filesystem::create_directories(dir);
        original = dir + "/song.flac";
        picture = dir + "/cover.jpg";
        work = dir + "/work/song.flac";
        std::filesystem::create_directories(dir + "/work");
        if (!std::filesystem::exists(picture) &&
            !RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1400x1400",
                      "-frames:v", "1", "-q:v", "2", picture}))
            return;
        if (!std::filesystem::exists(original)) {
            const std::string wav = dir + "/song.tmp.wav";
            if (!RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "aevalsrc=0.4*sin(2*PI*330*t)+0.05*random(0)|0.4*sin(2*PI*441*t)+0.05*random(1)"
                          ":s=44100:d=180",
                          "-c:a", "pcm_s16le", wav}) ||
                !RunTool({"flac", "-s", "-f", "-T", "TITLE=Song", "-T", "ARTIST=Band", "-T", "ALBUM=Record",
                          "-T", "TRACKNUMBER=3", wav, "-o", original + ".tmp"}))
                return;
            std::filesystem::remove(wav);
            std::filesystem::rename(original + ".tmp", original);
        }
        bytes = std::filesystem::file_size(original);
        ok = true;
    }
};

Fixture& File()
{
    static Fixture f;
    return f;
}

std::vector<char> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

// Our side: the picture written as the front cover through the decoder
// host, as the tag-write queue writes it (a new file beside the old one,
// flushed, renamed over it, the folder flushed).
bool WriteOurs(const Fixture& f)
{
    const std::vector<char> bytes = ReadAll(f.picture);
    NTag tags;
    tags.AddBytes(L"_albumart_1_Front Album Cover", bytes.data(), int64_t(bytes.size()));
    XMem raw;
    if (bytes.empty() || !tags.ToRaw(raw))
        return false;
    const XStr path(f.work.c_str(), true);
    STNStdReport none{0, 0, 0};
    clSnDecoder host;
    if (!host.LoadFor(path.p, &none))
        return false;
    STDecoderQuery q{};
    q.Text1 = path.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.size);
    return host.Set(L"IDTags", &q) == 1;
}

// The width, height and bits per pixel of a JPEG picture, from its first
// start-of-frame segment, as metaflac reads them for the PICTURE block.
bool JpegSize(const std::vector<char>& jpeg, uint32_t& width, uint32_t& height, uint32_t& depth)
{
    const auto* b = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (jpeg.size() < 2 || b[0] != 0xFF || b[1] != 0xD8)
        return false;
    for (size_t i = 2; i + 4 <= jpeg.size();) {
        if (b[i] != 0xFF)
            return false;
        const unsigned char marker = b[i + 1];
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length follows
            i += 2;
            continue;
        }
        const size_t length = size_t(b[i + 2]) << 8 | b[i + 3];
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && i + 10 <= jpeg.size()) {
            height = uint32_t(b[i + 5]) << 8 | b[i + 6];
            width = uint32_t(b[i + 7]) << 8 | b[i + 8];
            depth = uint32_t(b[i + 4]) * b[i + 9];
            return true;
        }
        i += 2 + length;
    }
    return false;
}

// metaflac --import-picture-from=FILE: the chain read, a PICTURE block of
// the file (front cover, its MIME type, no description, its width, height
// and depth) appended after the last block, the padding sorted to the end
// and the chain written using padding, the file's times not kept (metaflac's
// defaults). libFLAC replaces the file by a temporary beside it when the
// padding does not take the block.
bool WriteLibFlac(const Fixture& f)
{
    std::vector<char> bytes = ReadAll(f.picture);
    uint32_t width = 0, height = 0, depth = 0;
    if (bytes.empty() || !JpegSize(bytes, width, height, depth))
        return false;
    std::unique_ptr<FLAC__StreamMetadata, decltype(&FLAC__metadata_object_delete)> picture(
        FLAC__metadata_object_new(FLAC__METADATA_TYPE_PICTURE), FLAC__metadata_object_delete);
    if (!picture)
        return false;
    char mime[] = "image/jpeg";
    FLAC__byte description[] = "";
    FLAC__StreamMetadata_Picture& p = picture->data.picture;
    p.type = FLAC__STREAM_METADATA_PICTURE_TYPE_FRONT_COVER;
    p.width = width;
    p.height = height;
    p.depth = depth;
    p.colors = 0;
    const char* illegal = nullptr;
    if (!FLAC__metadata_object_picture_set_mime_type(picture.get(), mime, true) ||
        !FLAC__metadata_object_picture_set_description(picture.get(), description, true) ||
        !FLAC__metadata_object_picture_set_data(picture.get(), reinterpret_cast<FLAC__byte*>(bytes.data()),
                                                FLAC__uint32(bytes.size()), true) ||
        !FLAC__format_picture_is_legal(&p, &illegal))
        return false;

    std::unique_ptr<FLAC__Metadata_Chain, decltype(&FLAC__metadata_chain_delete)> chain(FLAC__metadata_chain_new(),
                                                                                         FLAC__metadata_chain_delete);
    std::unique_ptr<FLAC__Metadata_Iterator, decltype(&FLAC__metadata_iterator_delete)> it(
        FLAC__metadata_iterator_new(), FLAC__metadata_iterator_delete);
    if (!chain || !it || !FLAC__metadata_chain_read(chain.get(), f.work.c_str()))
        return false;
    FLAC__metadata_iterator_init(it.get(), chain.get());
    while (FLAC__metadata_iterator_next(it.get())) {
    }
    if (!FLAC__metadata_iterator_insert_block_after(it.get(), picture.get()))
        return false;
    picture.release();  // the chain owns it now
    FLAC__metadata_chain_sort_padding(chain.get());
    return FLAC__metadata_chain_write(chain.get(), true, false) && bench::FlushFile(f.work, true) &&
           bench::FlushFolder(f.work);
}

// mutagen: the picture as the front cover, add_picture() and save() (which
// moves the audio inside the file to make room); the flushes follow in C++.
const char* const kMutagen = "from mutagen.flac import FLAC, Picture\n"
                             "def write(path, picture):\n"
                             "    f = FLAC(path)\n"
                             "    p = Picture()\n"
                             "    p.type = 3\n"
                             "    p.mime = 'image/jpeg'\n"
                             "    with open(picture, 'rb') as i:\n"
                             "        p.data = i.read()\n"
                             "    f.add_picture(p)\n"
                             "    f.save()\n";

bench::PythonPeer& Python()
{
    static bench::PythonPeer peer;
    return peer;
}

bool WriteMutagen(const Fixture& f)
{
    return Python().Call("write", f.work, f.picture) && bench::FlushFile(f.work, true) && bench::FlushFolder(f.work);
}

template <bool (*Write)(const Fixture&)>
void GrowPicture(benchmark::State& state)
{
    Fixture& f = File();
    if (!f.ok) {
        state.SkipWithError("the fixture could not be made");
        return;
    }
    for (auto _ : state) {
        if (!bench::CopyToDisk(f.original, f.work)) {
            state.SkipWithError("the copy could not be made");
            return;
        }
        const auto t = std::chrono::steady_clock::now();
        const bool written = Write(f);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        // The picture must be in the file, or the write did not happen.
        if (!written || std::filesystem::file_size(f.work) < f.bytes + std::filesystem::file_size(f.picture)) {
            state.SkipWithError("the write failed or left the picture out");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
}

// One write per repetition, compared by the median: a flush that waits on
// the other work of a loaded machine would weigh on a mean of a few writes.
#define CZ_GROW_PICTURE(fn, name)                                                                              \
    BENCHMARK(GrowPicture<fn>)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)     \
        ->Repetitions(9)
CZ_GROW_PICTURE(WriteOurs, "GrowPicture_Ours");
CZ_GROW_PICTURE(WriteLibFlac, "GrowPicture_LibFLAC");
CZ_GROW_PICTURE(WriteMutagen, "GrowPicture_Mutagen");

} // namespace

int main(int argc, char** argv)
{
    File();
    RegisterCodecModules();
    if (!Python().Load(kMutagen)) {
        std::fprintf(stderr, "mutagen could not be loaded (python3-mutagen)\n");
        return 1;
    }
    bench::RatioReporter reporter;
    // Interleaved: the disk's other work on a shared machine drifts over
    // the seconds of a run, and would otherwise weigh on one side only.
    bench::RunBenchmarks(&argc, argv, reporter, true);
    std::printf("\nA FLAC tag write that grows a picture past the padding, ratio ours / peer in writes per second "
                "from the median write (aim: mutagen >= 1)\n");
    for (const char* peer : {"LibFLAC", "Mutagen"}) {
        const std::string theirs = std::string("GrowPicture_") + peer;
        double ratio = 0, ours = 0, other = 0;
        if (reporter.MedianRatio("GrowPicture_Ours", theirs, ratio) && reporter.MedianTime("GrowPicture_Ours", ours) &&
            reporter.MedianTime(theirs, other))
            std::printf("GrowPicture vs %-8s ratio %8.2f   ours %.1f ms, %s %.1f ms\n", peer, ratio, ours, peer, other);
    }
    bench::PrintDifference("ours writes a new file beside the old one, flushes it, renames it over the old one and "
                           "flushes the folder; libFLAC (metaflac's calls) writes its temporary the same way and "
                           "renames it unflushed, the bench's fdatasync and folder fsync coming after the rename; "
                           "mutagen moves the audio inside the file, flushed by the bench after its save. Ours also "
                           "reads the file's tags first to keep the fields it was not given. The files differ in the "
                           "PICTURE block's picture size (libFLAC's, as metaflac's, gives width, height and depth; "
                           "ours width and height; mutagen none, reading no image header) and in mutagen's padding "
                           "(its own size; ours and libFLAC keep the file's)");
    return 0;
}
