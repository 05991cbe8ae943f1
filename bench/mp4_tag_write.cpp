// Writing new tags into a 50 MB M4A file, as the tag-write queue does
// (through the MP4 library directly, and through the M4A module's "IDTags"
// setting as the queue calls it, which reads the file's tags, checks its
// structure and merges the change first): once
// with room before the media (free space from an earlier write), once with
// none (the "moov" packed in front of the media, so the media must move),
// against mutagen's save() followed by os.fdatasync, TagLib's save()
// followed by fdatasync, and AtomicParsley's library (the calls its program
// makes for --title ... --overWrite, followed by fdatasync and, when it
// replaced the file, an fsync of the folder), all called in this process, in
// the same run, all on the disk of the build folder.
// Each write starts from a fresh copy of the file; only the write is timed
// (each side's load, save and flush; ours with room ends the file's flush
// and the journal's removal on a thread of its own: they are not timed, and
// each write waits for the last one's end before its copy is made).  Prints
// the ratios of the times per write.
#include "bench/BenchCompare.h"
#include "bench/PythonPeer.h"
#include "base/files/XFileJournal.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"
#include "mp4/atoms/MP4AtomHandler.h"
#include "mp4/model/Mp4File.h"
#include "mp4/tests/Mp4TestSupport.h"
#include "mp4/writer/Mp4FileIO.h"

#include <benchmark/benchmark.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <chrono>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// AtomicParsley's code as a library: Debian's libatomicparsley (gtkpod's
// build of AtomicParsley 0.9.0) ships no header, so the calls its program
// makes for a tag set with --overWrite are declared here as the library
// exports them (C++ names).
void APar_ScanAtoms(const char* path, bool scanForTreeOnly);
short APar_MetaData_atom_Init(const char* atomPath, const char* payload, uint32_t atomFlags);
void APar_Unified_atom_Put(short atom, const char* text, uint8_t textStyle, uint32_t ancillary, uint8_t ancillaryBits);
void APar_DetermineAtomLengths();
FILE* openSomeFile(const char* path, bool open);
void APar_WriteFile(const char* path, const char* outputPath, bool overwrite);
void APar_FreeMemory();
extern int metadata_style;

namespace {

// The M4A module's write: the file's tags with a new title, the unknown items
// and other "udta" children kept.
void WriteOurs(const std::string& path, const std::string& title)
{
    std::vector<uint8_t> old;
    {
        mp4test::fd_file f(path);
        old = lib4pm::extract_udta(f, true);
    }
    MP4TagReader r;
    MP4AtomList unknown;
    r.Initialize2(old.data(), old.size(), nullptr, &unknown, 0);
    r.tags.Set(L"Title", XStr(title).p);
    XMem kept, udta;
    CopyUdtaChildrenExceptMeta(old.data(), old.size(), kept, false);
    BuildUdtaAtom(r.tags, udta, old.size() + 8, kept, 2048, &unknown, 0);
    lib4pm::rewrite_options o;
    o.padding = 2048;
    lib4pm::update_tags_file(XStr(path).p, udta.ptr + 8, udta.dataLength - 8, false, &o);
}

// mutagen's save() ends without a flush; the fdatasync after it gives its
// write the durability of ours, whose steps each end with one.
// Called in this process through the embedded interpreter, timed as ours is;
// the module is imported once, before the clock runs.
const char* const kMutagen = "import os\n"
                             "from mutagen.mp4 import MP4\n"
                             "def write(path, title):\n"
                             "    f = MP4(path)\n"
                             "    f['\\xa9nam'] = [title]\n"
                             "    f.save()\n"
                             "    fd = os.open(path, os.O_RDONLY)\n"
                             "    os.fdatasync(fd)\n"
                             "    os.close(fd)\n";

bench::PythonPeer& Python()
{
    static bench::PythonPeer peer;
    return peer;
}

struct Fixtures {
    std::string dir, room, noroom;
    uint64_t bytes = 0;
    bool ok = false;

    Fixtures()
    {
        dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/mp4-write-bench-fixtures";
        std::filesystem::create_directories(dir);
        room = dir + "/room.m4a";
        noroom = dir + "/noroom.m4a";
        if (!std::filesystem::exists(noroom)) {
            if (!bench::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "sine=frequency=330:duration=60:sample_rate=44100", "-ac", "2", "-c:a", "aac", "-b:a",
                                 "320k", dir + "/minute.m4a"}) ||
                !bench::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "30", "-i",
                                 dir + "/minute.m4a", "-c", "copy", "-metadata", "title=Start", "-metadata",
                                 "artist=Someone", "-movflags", "+faststart", dir + "/tmp.m4a"}))
                return;
            std::filesystem::rename(dir + "/tmp.m4a", noroom);
        }
        if (!std::filesystem::exists(room)) {
            std::filesystem::copy_file(noroom, dir + "/tmp.m4a", std::filesystem::copy_options::overwrite_existing);
            WriteOurs(dir + "/tmp.m4a", "Room");
            std::filesystem::rename(dir + "/tmp.m4a", room);
        }
        bytes = std::filesystem::file_size(noroom);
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
    auto t = std::chrono::steady_clock::now();
    WriteOurs(path, "Title " + std::to_string(n));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The M4A module's write through the decoder host, as the tag-write queue
// makes it: a set of changes holding the new title.
double Module(const std::string& path, int n)
{
    NTag changes;
    changes.Add(L"Title", XStr(("Title " + std::to_string(n)).c_str(), true).p);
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

double Mutagen(const std::string& path, int n)
{
    const auto t = std::chrono::steady_clock::now();
    if (!Python().Call("write", path, "Title " + std::to_string(n)))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// TagLib's save() ends without a flush: the fdatasync after it gives its
// write the durability mutagen's and ours have.
double TagLibWrite(const std::string& path, int n)
{
    const TagLib::String title("Title " + std::to_string(n), TagLib::String::UTF8);
    const auto t = std::chrono::steady_clock::now();
    TagLib::MP4::File f(path.c_str(), false);
    if (!f.isValid() || !f.tag())
        return -1;
    f.tag()->setTitle(title);
    if (!f.save() || !bench::FlushFile(path, true))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// AtomicParsley's values (AtomicParsley.h) for an iTunes-style file, a text
// "data" atom and UTF-8 text (iTunes' own style, 255 glyphs at most).
constexpr int kApItunesStyle = 100;
constexpr uint32_t kApTextFlags = 1;
constexpr uint8_t kApUtf8Style = 0;

// The library keeps its state in static variables, and its free function
// resets only part of it: a flag set once the first scan passed the media
// stays set, so that every later scan takes the media to start at 0 and the
// write moves every chunk offset by the media's old place (the audio of the
// second file written in a process is broken).  Its writable data is taken
// as it is at load, before the first call, and put back after every write,
// as a new run of the program finds it.  (The names of the atoms it scanned
// stay allocated, some 0.7 KB a write, as in the program, which exits.)
class LibraryData {
public:
    // The writable data of the library that holds `code` (past the part
    // made read-only after relocation).
    explicit LibraryData(const void* code) : code(reinterpret_cast<uintptr_t>(code))
    {
        dl_iterate_phdr(Take, this);
    }

    bool Taken() const { return !spans.empty(); }

    void Restore() const
    {
        for (const Span& s : spans)
            std::memcpy(reinterpret_cast<void*>(s.at), s.bytes.data(), s.bytes.size());
    }

private:
    struct Span {
        uintptr_t at;
        std::vector<unsigned char> bytes;
    };
    uintptr_t code;
    std::vector<Span> spans;

    static int Take(dl_phdr_info* info, size_t, void* data)
    {
        LibraryData& self = *static_cast<LibraryData*>(data);
        bool holds = false;
        uintptr_t relroEnd = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& p = info->dlpi_phdr[i];
            const uintptr_t at = info->dlpi_addr + p.p_vaddr;
            if (p.p_type == PT_LOAD && (p.p_flags & PF_X) && self.code >= at && self.code < at + p.p_memsz)
                holds = true;
            if (p.p_type == PT_GNU_RELRO)
                relroEnd = at + p.p_memsz;
        }
        if (!holds)
            return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& p = info->dlpi_phdr[i];
            if (p.p_type != PT_LOAD || !(p.p_flags & PF_W))
                continue;
            uintptr_t from = info->dlpi_addr + p.p_vaddr;
            const uintptr_t to = from + p.p_memsz;
            if (relroEnd > from && relroEnd <= to)
                from = relroEnd;
            const auto* bytes = reinterpret_cast<const unsigned char*>(from);
            self.spans.push_back({from, std::vector<unsigned char>(bytes, bytes + (to - from))});
        }
        return 1;
    }
};

// Taken at the first use, which main makes before any write.
LibraryData& Ap()
{
    static LibraryData data(reinterpret_cast<const void*>(&APar_WriteFile));
    return data;
}

// The library prints its progress on stdout, as its program does (to
// /dev/null when run by a benchmark): it goes to /dev/null here too.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
        const int null = saved >= 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
        if (null >= 0) {
            ::dup2(null, 1);
            ::close(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        if (saved >= 0) {
            ::dup2(saved, 1);
            ::close(saved);
        }
    }

private:
    int saved = -1;
};

std::string TitleOf(const std::string& path)
{
    TagLib::MP4::File f(path.c_str(), false);
    return f.isValid() && f.tag() ? f.tag()->title().to8Bit(true) : std::string();
}

// What AtomicParsley's program runs for "FILE --title TITLE --overWrite":
// scan, the title's data atom set, the lengths worked out, the file opened
// as the source of the write (openSomeFile: APar_WriteFile reads from the
// file it opened) and written over the original, the memory freed.  The
// library flushes nothing (nor does the program): the fdatasync, and the
// folder's fsync when the file was replaced by a rename, give its write the
// durability of ours.
double AtomicParsley(const std::string& path, int n)
{
    const std::string title = "Title " + std::to_string(n);
    struct stat before{}, after{};
    if (::stat(path.c_str(), &before) != 0)
        return -1;
    double seconds = 0;
    bool ok;
    {
        QuietStdout quiet;
        const auto t = std::chrono::steady_clock::now();
        APar_ScanAtoms(path.c_str(), false);
        ok = metadata_style == kApItunesStyle;
        if (ok) {
            const short atom = APar_MetaData_atom_Init("moov.udta.meta.ilst.\xA9nam.data", title.c_str(), kApTextFlags);
            APar_Unified_atom_Put(atom, title.c_str(), kApUtf8Style, 0, 0);
            APar_DetermineAtomLengths();
            ok = openSomeFile(path.c_str(), true) != nullptr;
            if (ok)
                APar_WriteFile(path.c_str(), nullptr, true);
        }
        APar_FreeMemory();
        ok = ok && ::stat(path.c_str(), &after) == 0 && bench::FlushFile(path, true) &&
             (after.st_ino == before.st_ino || bench::FlushFolder(path));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }
    Ap().Restore();
    // APar_WriteFile says nothing of a failure: the title read back does.
    return ok && TitleOf(path) == title ? seconds : -1;
}

template <double (*Write)(const std::string&, int), bool Room>
void TagWrite(benchmark::State& state)
{
    Fixtures& f = Files();
    if (!f.ok) {
        state.SkipWithError("the ffmpeg fixtures could not be made");
        return;
    }
    const std::string work = f.dir + "/work.m4a";
    int n = 0;
    for (auto _ : state) {
        WaitForEditEnds();  // the last write's background end is not left to weigh on this one
        if (!bench::CopyToDisk(Room ? f.room : f.noroom, work)) {
            state.SkipWithError("the copy could not be made");
            return;
        }
        double seconds = Write(work, n++);
        if (seconds < 0) {
            state.SkipWithError("the write failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
}

// One write per repetition, compared by the median: a flush that waits on
// the other work of a loaded machine would weigh on a mean of a few writes.
#define CZ_TAG_WRITE(fn, room, name)                                                                          \
    BENCHMARK(TagWrite<fn, room>)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)    \
        ->Repetitions(9)
CZ_TAG_WRITE(Ours, true, "Room_Ours");
CZ_TAG_WRITE(Module, true, "Room_Module");
CZ_TAG_WRITE(Mutagen, true, "Room_Mutagen");
CZ_TAG_WRITE(TagLibWrite, true, "Room_TagLib");
CZ_TAG_WRITE(AtomicParsley, true, "Room_AtomicParsley");
CZ_TAG_WRITE(Ours, false, "NoRoom_Ours");
CZ_TAG_WRITE(Module, false, "NoRoom_Module");
CZ_TAG_WRITE(Mutagen, false, "NoRoom_Mutagen");
CZ_TAG_WRITE(TagLibWrite, false, "NoRoom_TagLib");
CZ_TAG_WRITE(AtomicParsley, false, "NoRoom_AtomicParsley");

} // namespace

int main(int argc, char** argv)
{
    Files();
    // The module's settings (layout and padding) at their defaults.
    setenv("VORODO_XREGISTRY_LOCATION", (Files().dir + "/XRegistry").c_str(), 1);
    RegisterCodecModules();
    if (!Python().Load(kMutagen)) {
        std::fprintf(stderr, "mutagen could not be loaded (python3-mutagen)\n");
        return 1;
    }
    if (!Ap().Taken()) {
        std::fprintf(stderr, "the writable data of AtomicParsley's library was not found\n");
        return 1;
    }
    bench::RatioReporter reporter;
    // Interleaved: the disk's other work on a shared machine drifts over
    // the seconds of a run, and would otherwise weigh on one side only.
    bench::RunBenchmarks(&argc, argv, reporter, true);
    std::printf("\nTag write into a %.0f MB M4A, ratio ours / peer in writes per second from the median write "
                "(aim: mutagen >= 1)\n",
                double(Files().bytes) / 1e6);
    for (const char* side : {"Ours", "Module"}) {
        for (const char* name : {"Room", "NoRoom"}) {
            for (const char* peer : {"Mutagen", "TagLib", "AtomicParsley"}) {
                const std::string a = std::string(name) + "_" + side, b = std::string(name) + "_" + peer;
                double ratio = 0, ours = 0, other = 0;
                if (reporter.MedianRatio(a, b, ratio) && reporter.MedianTime(a, ours) && reporter.MedianTime(b, other))
                    std::printf("%-6s %-7s vs %-13s ratio %8.2f   ours %.1f ms, %s %.1f ms\n", side, name, peer, ratio,
                                ours, peer, other);
            }
        }
    }
    bench::PrintDifference("every side ends with its file on disk (fdatasync; ours, and AtomicParsley through the "
                           "bench, also fsync the folder after a rename). With room, ours writes the new moov and the free box after it over "
                           "the old ones in place, as one write of the span that differs, under a journal that keeps "
                           "the bytes it overwrites and the new ones (one flush, before the write: the edit is "
                           "complete then, and a kill or a power cut leaves the old or the new file; the file's "
                           "flush and the journal's removal end it on a thread of its own); mutagen and TagLib "
                           "overwrite the moov in place. Without room, ours copies the file anew beside it in the kernel (the "
                           "disk started on each 4 MiB piece as it is copied), flushes and renames it, and leaves "
                           "the release of the replaced file (its blocks, freed at the last close) to a thread of "
                           "its own; mutagen and TagLib move the media inside the file and free nothing. AtomicParsley "
                           "runs in this process through Debian's libatomicparsley (gtkpod's build of AtomicParsley "
                           "0.9.0; the program installed is a later version), whose flushes the bench adds (it makes "
                           "none); the library leaves its padding preferences at 0, "
                           "so that, unlike the program, it never writes into the room: with room or without, it "
                           "writes the whole file anew beside the old one through stdio and renames it over it; its "
                           "writable data is put back as it was at load after each write (not timed), since it keeps "
                           "state its free function does not reset");
    return 0;
}
