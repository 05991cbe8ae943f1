// A tag change that fits the room the tag has (an ID3v2 tag's padding in a
// 3-minute MP3, the padding block of a FLAC file): our module through the
// decoder host, as the tag-write queue calls it, with the journal that makes
// the change in place all-or-nothing, against two peers in this process on
// the same file in the same run: mutagen's load, save() and os.fsync through
// the embedded interpreter, and TagLib's load, save() and fsync through its
// C++ library. All are timed the same way: from the load of the file's tags
// to the end of the durable write (ours ends the file's own flush and the
// journal's removal on a thread of its own: they are not timed, and each
// write waits for the last one's end before its copy is made). The files
// live on the disk of the build folder (a flush there costs what it costs a
// user), each write on a fresh copy already on disk. Prints the ratios of
// the writes per second.
#include "bench/BenchCompare.h"
#include "bench/PythonPeer.h"
#include "base/files/XFileJournal.h"
#include "base/settings/XRegistry.h"
#include "codecs/frame/CodecModule.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"

#include <benchmark/benchmark.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/xiphcomment.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

double Ours(const std::string& path, int n);

struct Fixtures {
    std::string dir, mp3, flac;
    bool ok = false;

    Fixtures()
    {
        dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/tag-room-bench-fixtures";
        std::filesystem::create_directories(dir);
        mp3 = dir + "/song.mp3";
        flac = dir + "/song.flac";
        const std::string wav = dir + "/song.wav";
        if (!std::filesystem::exists(wav) &&
            !bench::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "aevalsrc=0.4*sin(2*PI*330*t)+0.05*random(0)|0.4*sin(2*PI*441*t)+0.05*random(1)"
                             ":s=44100:d=180",
                             "-c:a", "pcm_s16le", wav}))
            return;
        // Tags with room behind them: an ID3v2 tag with the padding our
        // writer leaves (mutagen's save keeps a tag in place when the change
        // fits it too), flac's padding block.
        if (!std::filesystem::exists(mp3)) {
            if (!bench::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a",
                                 "192k", "-id3v2_version", "0", dir + "/tmp.mp3"}) ||
                Ours(dir + "/tmp.mp3", -1) < 0)
                return;
            std::filesystem::rename(dir + "/tmp.mp3", mp3);
        }
        if (!std::filesystem::exists(flac)) {
            if (!bench::RunTool({"flac", "-s", "-f", "-T", "TITLE=Start", "-T", "ARTIST=Someone", wav, "-o",
                                 dir + "/tmp.flac"}))
                return;
            std::filesystem::rename(dir + "/tmp.flac", flac);
        }
        ok = true;
    }
};

Fixtures& Files()
{
    static Fixtures f;
    return f;
}

double Ours(const std::string& path, int n)
{
    NTag changes;
    changes.Add(L"Title", XStr(("Title " + std::to_string(n + 1000)).c_str(), true).p);
    if (n < 0)
        changes.Add(L"Artist", L"Someone");
    XMem raw;
    if (!changes.ToRaw(raw))
        return -1;
    auto t = std::chrono::steady_clock::now();
    clSnDecoder host;
    const XStr wpath(path.c_str(), true);
    if (!host.LoadFor(wpath.p, nullptr))
        return -1;
    STDecoderQuery q{};
    q.Text1 = wpath.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.dataLength);
    if (host.Set(L"IDTags", &q) != 1)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// mutagen's save() ends without a flush; the fsync after it gives its write
// the durability of ours.  The module is imported once, before the clock
// runs, as our modules are registered once.
const char* const kMutagen = "import os\n"
                             "from mutagen.id3 import ID3, TIT2\n"
                             "from mutagen.flac import FLAC\n"
                             "def flush(path):\n"
                             "    fd = os.open(path, os.O_RDONLY)\n"
                             "    os.fsync(fd)\n"
                             "    os.close(fd)\n"
                             "def mp3(path, title):\n"
                             "    f = ID3(path)\n"
                             "    f.add(TIT2(encoding=3, text=title))\n"
                             "    f.save()\n"
                             "    flush(path)\n"
                             "def flac(path, title):\n"
                             "    f = FLAC(path)\n"
                             "    f['title'] = [title]\n"
                             "    f.save()\n"
                             "    flush(path)\n";

bench::PythonPeer& Python()
{
    static bench::PythonPeer peer;
    return peer;
}

double Mutagen(const std::string& path, int n)
{
    const auto t = std::chrono::steady_clock::now();
    if (!Python().Call(path.ends_with(".flac") ? "flac" : "mp3", path, "Title " + std::to_string(n + 1000)))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// TagLib's save() ends without a flush, as mutagen's does: the fsync after
// it gives its write the durability of ours.
double TagLibWrite(const std::string& path, int n)
{
    const TagLib::String title("Title " + std::to_string(n + 1000), TagLib::String::UTF8);
    const auto t = std::chrono::steady_clock::now();
    bool saved = false;
    if (path.ends_with(".flac")) {
        TagLib::FLAC::File f(path.c_str(), false);
        if (f.isValid() && f.xiphComment(true)) {
            f.xiphComment(true)->setTitle(title);
            saved = f.save();
        }
    } else {
        TagLib::MPEG::File f(path.c_str(), false);
        if (f.isValid() && f.ID3v2Tag(true)) {
            f.ID3v2Tag(true)->setTitle(title);
            saved = f.save();
        }
    }
    if (!saved || !bench::FlushFile(path, false))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

template <double (*Write)(const std::string&, int), bool Flac>
void TagWrite(benchmark::State& state)
{
    Fixtures& f = Files();
    if (!f.ok) {
        state.SkipWithError("the fixtures could not be made (ffmpeg, flac, mutagen)");
        return;
    }
    const std::string work = f.dir + (Flac ? "/work.flac" : "/work.mp3");
    int n = 0;
    for (auto _ : state) {
        WaitForEditEnds();  // the last write's background end is not left to weigh on this one
        if (!bench::CopyToDisk(Flac ? f.flac : f.mp3, work)) {
            state.SkipWithError("the copy could not be made");
            return;
        }
        const double seconds = Write(work, n++);
        if (seconds < 0) {
            state.SkipWithError("the write failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

// One write per repetition, compared by the median: a flush that waits on
// the other work of a loaded machine would weigh on a mean of a few writes.
#define CZ_TAG_WRITE(fn, flac, name)                                                                         \
    BENCHMARK(TagWrite<fn, flac>)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1) \
        ->Repetitions(15)
CZ_TAG_WRITE(Ours, false, "Mp3_Ours");
CZ_TAG_WRITE(Mutagen, false, "Mp3_Mutagen");
CZ_TAG_WRITE(TagLibWrite, false, "Mp3_TagLib");
CZ_TAG_WRITE(Ours, true, "Flac_Ours");
CZ_TAG_WRITE(Mutagen, true, "Flac_Mutagen");
CZ_TAG_WRITE(TagLibWrite, true, "Flac_TagLib");

} // namespace

int main(int argc, char** argv)
{
    // The modules' settings at their defaults; MP3 files get an ID3v2 tag.
    const std::string dir =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/tag-room-bench-fixtures";
    std::filesystem::create_directories(dir);
    setenv("VORODO_XREGISTRY_LOCATION", (dir + "/XRegistry").c_str(), 1);
    XRegistry::SetDWORD(3, L"Mp3TagDefault", L"HKCU", kCodecTaggingKey);
    XRegistry::SetDWORD(2048, L"Mp3TagPadding", L"HKCU", kCodecTaggingKey);
    RegisterCodecModules();
    if (!Python().Load(kMutagen)) {
        std::fprintf(stderr, "mutagen could not be loaded (python3-mutagen)\n");
        return 1;
    }
    Files();
    bench::RatioReporter reporter;
    // Interleaved: the disk's other work on a shared machine drifts over the
    // seconds of a run, and would otherwise weigh on one side only.
    bench::RunBenchmarks(&argc, argv, reporter, true);
    std::printf("\nTag change that fits its room, ratio ours / peer in writes per second from the median write "
                "(aim: mutagen >= 1)\n");
    for (const char* name : {"Mp3", "Flac"}) {
        for (const char* peer : {"Mutagen", "TagLib"}) {
            const std::string a = std::string(name) + "_Ours", b = std::string(name) + "_" + peer;
            double ratio = 0, ours = 0, other = 0;
            if (reporter.MedianRatio(a, b, ratio) && reporter.MedianTime(a, ours) && reporter.MedianTime(b, other))
                std::printf("%-5s vs %-8s ratio %6.2f   ours %.2f ms, %s %.2f ms\n", name, peer, ratio, ours, peer,
                            other);
        }
    }
    bench::PrintDifference("each write is durable when it returns. Ours first flushes a journal beside the file with "
                           "the bytes it overwrites and the new ones (only the span that changes), then writes the "
                           "file and returns: from the journal's flush on, the edit is complete (recovery writes "
                           "the new bytes again rather than take it back), and the file's flush and the journal's "
                           "removal follow on a thread of its own, which keeps the file locked until then. So a kill "
                           "or a power cut at any moment leaves the old or the new file; mutagen and TagLib "
                           "overwrite the tag in place and flush once (TagLib rewrites the whole FLAC metadata and "
                           "ID3v2 tag, padding included), and a kill inside their write can leave a torn tag. Ours "
                           "also reads the file's tags through the module first and checks its structure");
    return 0;
}
