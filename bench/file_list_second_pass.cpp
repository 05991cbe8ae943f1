// The ID tags file list's load of a folder of 1,000 tagged files (a third
// each FLAC, MP3 and M4A, made once beside the program with ffmpeg, lame,
// flac and mutagen): its two passes as the view runs them, the second
// reading every file's tags and audio information from the file (no
// library holds them), against exiftool's library (Image::ExifTool, fast
// scan, in this process through an embedded Perl) and mutagen (in this
// process through the embedded Python), each reading the tags and audio
// properties of every file of the same folder. Prints the ratios ours / peer in files per second, and what still
// differs between the sides.
#include "bench/BenchCompare.h"
#include "bench/PythonPeer.h"
#include "bench/peers/PerlPeer.h"
#include "codecs/frame/CodecModules.h"
#include "idtags/files/CZFileList.h"
#include "idtags/model/IDTagsModel.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <filesystem>
#include <functional>
#include <string>

namespace {

using bench::RunTool;

constexpr int kFiles = 1000;

const char* kMakeScript = R"PY(
import sys, shutil, mutagen
from mutagen.easyid3 import EasyID3
from mutagen.easymp4 import EasyMP4
from mutagen.flac import FLAC
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    ext = ('flac', 'mp3', 'm4a')[i % 3]
    path = '%s/list/%04d track.%s' % (d, i, ext)
    shutil.copyfile('%s/base.%s' % (d, ext), path)
    if ext == 'mp3':
        try:
            t = EasyID3(path)
        except Exception:
            t = mutagen.File(path, easy=True); t.add_tags()
    elif ext == 'm4a':
        t = EasyMP4(path)
    else:
        t = FLAC(path)
    t['title'] = 'Title %d' % i
    t['artist'] = 'Artist %d' % (i % 40)
    t['album'] = 'Album %d' % (i // 12)
    t['tracknumber'] = str(i % 12 + 1)
    t['genre'] = 'Genre'
    t['date'] = '2001'
    t.save()
)PY";

const char* kReadScript = R"PY(
import os, mutagen
def readall(folder, _):
    n = 0
    for name in sorted(os.listdir(folder)):
        if name.startswith('.'):
            continue
        f = mutagen.File(os.path.join(folder, name))
        if f is None:
            continue
        n += len(f.tags or {})
        i = f.info
        n += int(i.length * 1000) + i.sample_rate + i.channels + getattr(i, 'bitrate', 0)
    return n
)PY";

struct Fixtures {
    std::string folder;
    bool ok = false;
    Fixtures()
    {
        const std::string dir =
            std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/file-list-fixtures";
        folder = dir + "/list";
        if (!std::filesystem::exists(dir + "/done")) {
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(folder);
            const std::string sine = "sine=frequency=440:duration=3:sample_rate=44100";
            auto ffmpeg = [&](std::vector<std::string> args, const std::string& out) {
                std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", sine,
                                                "-ac", "2", "-map_metadata", "-1"};
                cmd.insert(cmd.end(), args.begin(), args.end());
                cmd.push_back(dir + "/" + out);
                return RunTool(cmd);
            };
            if (!ffmpeg({"-c:a", "pcm_s16le"}, "base.wav") || !ffmpeg({"-c:a", "aac", "-b:a", "128k"}, "base.m4a") ||
                !RunTool({"lame", "--quiet", "-b", "128", dir + "/base.wav", dir + "/base.mp3"}) ||
                !RunTool({"flac", "--silent", "-f", "-o", dir + "/base.flac", dir + "/base.wav"}) ||
                !RunTool({"/usr/bin/python3", "-c", kMakeScript, dir, std::to_string(kFiles)}))
                return;
            RunTool({"touch", dir + "/done"});
        }
        ok = true;
    }
};

Fixtures& Files()
{
    static Fixtures f;
    return f;
}

// The view's main thread, played by the benchmark's own.
std::deque<std::function<void()>> gPosted;
std::mutex gPostedLock;
std::condition_variable gWake;

void RunPosted(const std::function<bool()>& done)
{
    while (!done()) {
        std::unique_lock<std::mutex> hold(gPostedLock);
        gWake.wait(hold, [] { return !gPosted.empty(); });
        auto block = std::move(gPosted.front());
        gPosted.pop_front();
        hold.unlock();
        block();
    }
}

void Ours(benchmark::State& state)
{
    if (!Files().ok) {
        state.SkipWithError("the fixtures could not be made");
        return;
    }
    RegisterCodecModules();
    auto list = std::make_shared<CZFileList>([](std::function<void()> block) {
        std::lock_guard<std::mutex> hold(gPostedLock);
        gPosted.push_back(std::move(block));
        gWake.notify_all();
    });
    list->setModel(std::make_shared<IDTagsModel>());
    size_t tagged = 0;
    for (auto _ : state) {
        list->setCurrentFolder(Files().folder);
        RunPosted([&] { return list->allLoaded() && !list->loading(); });
        tagged = 0;
        for (const auto& row : list->rows())
            tagged += row.fileTag ? 1 : 0;
    }
    if (tagged != size_t(kFiles))
        state.SkipWithError("not every file's tags were read");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles);
}

// What `exiftool -fast` does for each file of a folder, without the
// process, the interpreter's start-up and the JSON printing: every tag it
// knows, read into one hash per file. The library is loaded once, before
// the clock runs, as our modules are registered once.
const char* kExifToolScript = R"PL(
use strict;
use Image::ExifTool;
my $exiftool = Image::ExifTool->new;
$exiftool->Options(FastScan => 1);
sub readall {
    my ($folder) = @_;
    opendir(my $d, $folder) or die "cannot list $folder";
    my @names = sort grep { !/^\./ } readdir($d);
    closedir($d);
    my $read = 0;
    for my $name (@names) {
        my $info = $exiftool->ImageInfo("$folder/$name");
        $read++ if $info && !$info->{Error} && exists $info->{Title};
    }
    die "exiftool read the tags of $read files of " . scalar(@names) . "\n" if $read != @names;
}
)PL";

void ExifTool(benchmark::State& state)
{
    static bench::PerlPeer peer;
    if (!Files().ok || !peer.Load(kExifToolScript)) {
        state.SkipWithError("the fixtures or Image::ExifTool are missing");
        return;
    }
    for (auto _ : state)
        if (!peer.Call("readall", Files().folder)) {
            state.SkipWithError("exiftool failed");
            return;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles);
}

void Mutagen(benchmark::State& state)
{
    static bench::PythonPeer peer;
    if (!Files().ok || !peer.Load(kReadScript)) {
        state.SkipWithError("the fixtures or mutagen are missing");
        return;
    }
    for (auto _ : state)
        if (!peer.Call("readall", Files().folder, "")) {
            state.SkipWithError("mutagen failed");
            return;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles);
}

}  // namespace

int main(int argc, char** argv)
{
    Files();
    benchmark::RegisterBenchmark("FileList_Ours", Ours)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FileList_ExifTool", ExifTool)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FileList_Mutagen", Mutagen)->UseRealTime()->Unit(benchmark::kMillisecond);
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    auto filesPerSecond = [&](const std::string& run, double& out) {
        return reporter.ThroughputByPrefix(run + "/", out);
    };
    double ours = 0, exif = 0, mutagen = 0;
    std::printf("\nFile list load of %d tagged files (FLAC, MP3, M4A), ratio ours / peer in files per second "
                "(aim: faster than exiftool)\n",
                kFiles);
    if (filesPerSecond("FileList_Ours", ours) && filesPerSecond("FileList_ExifTool", exif))
        std::printf("exiftool  ratio %6.2f  ours %.0f files/s, Image::ExifTool (fast) in process %.0f files/s\n",
                    ours / exif, ours, exif);
    if (filesPerSecond("FileList_Ours", ours) && filesPerSecond("FileList_Mutagen", mutagen))
        std::printf("mutagen   ratio %6.2f  ours %.0f files/s, mutagen in process %.0f files/s\n", ours / mutagen, ours,
                    mutagen);
    std::printf("          differs: ours lists the folder (stat, type, sorted) and reads every file through its "
                "decoder module (tags, properties, audio information) on the loader's thread, handing the rows to "
                "the view's thread in batches; exiftool's library reads every tag it knows of each file into "
                "a hash (its program would also print them as JSON); mutagen reads tags and stream information only, without the listing's "
                "properties or the hand-over\n");
    return 0;
}
