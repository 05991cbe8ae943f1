// Real M4A files: items written by mutagen and AtomicParsley read by both tag
// readers; our writes in every path read back by mutagen, AtomicParsley and
// ffprobe with the decoded audio unchanged; a kill at every step of the
// in-place paths and a full disk leave a file that plays.
#include "base/tests/ForkAlone.h"
#include "base/files/tests/SyscallSteps.h"
#include "mp4/atoms/MP4AtomHandler.h"
#include "mp4/model/Mp4File.h"
#include "mp4/tests/Mp4TestSupport.h"
#include "mp4/tests/Mp4ToolSupport.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/writer/Mp4FileIO.h"
#include "mp4/writer/Mp4Layout.h"
#include "mp4/writer/Mp4TagWriter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace lib4pm;
using namespace mp4test;

namespace {

std::string g_dir;   // fixtures, made once
std::string g_md5;   // decoded audio of the untagged file

std::string Fixture(const char* name) { return g_dir + "/" + name; }

// The decoded audio's MD5 and what ffmpeg complained about while decoding
// every sample.
struct Decoded {
    std::string md5, errors;
};

Decoded Decode(const std::string& path)
{
    Decoded d;
    Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"}, g_dir, &d.md5, &d.errors);
    return d;
}

std::string AudioMd5(const std::string& path) { return Decode(path).md5; }

// Title as three other readers see it.
std::string MutagenTitle(const std::string& path)
{
    std::string out;
    Run({"/usr/bin/python3", "-c",
         "import sys, mutagen.mp4\n"
         "t = mutagen.mp4.MP4(sys.argv[1]).tags\n"
         "sys.stdout.write(t['\\xa9nam'][0] if t and '\\xa9nam' in t else '')",
         path},
        g_dir, &out);
    return out;
}

std::string AtomicParsleyTitle(const std::string& path)
{
    std::string out;
    Run({"AtomicParsley", path, "-t"}, g_dir, &out);
    const std::string mark = "nam\" contains: ";
    size_t at = out.find(mark);
    if (at == std::string::npos)
        return "";
    size_t end = out.find('\n', at);
    return out.substr(at + mark.size(), end - at - mark.size());
}

std::string FfprobeTitle(const std::string& path)
{
    std::string out;
    Run({"ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of", "default=nw=1:nk=1", path}, g_dir, &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The file as a player reads it: the first "moov" counts.  (Between two
// steps of an in-place write the file holds the new and the old "moov", both
// complete and pointing at the same media.)
std::string FirstMoovOnly(const std::string& path)
{
    std::string bytes = ReadWhole(path);
    mem_file probe(bytes);
    bool first = true;
    for (const top_box& b : scan_layout(probe).boxes) {
        if (b.type != fourcc("moov"))
            continue;
        if (!first)
            memcpy(&bytes[b.position + 4], "free", 4);
        first = false;
    }
    return bytes;
}

// Every audio sample's bytes, as the file's (first) "moov" finds them.
std::string Samples(const std::string& path)
{
    mem_file f(FirstMoovOnly(path));
    return TrackSampleBytes(f);
}

// Our own readers: the atom view into an NTag, the file model's tag map.
NTag ReadNTag(const std::string& path, MP4AtomList* unknown = nullptr)
{
    mem_file f(FirstMoovOnly(path));
    std::vector<uint8_t> udta = extract_udta(f, true);
    MP4TagReader r;
    r.Initialize2(udta.data(), udta.size(), nullptr, unknown, 0);
    return r.tags;
}

std::string Value(NTag t, const wchar_t* name) { return t.GetValue(name).UTF8(); }

std::map<std::string, std::string> ModelTags(const std::string& path, size_t* pictures = nullptr)
{
    fd_file f(path);
    mp4file m;
    m.open(f, true, load_everything);
    std::map<std::string, std::string> out;
    for (const auto& [key, item] : m.file_tags()) {
        std::string v;
        for (const shared_string& s : item.values)
            v += (v.empty() ? "" : "|") + *s;
        out[*key] = v;
    }
    if (pictures)
        *pictures = m.cover_art.size();
    return out;
}

// The new "udta" payload with `changes` over the file's tags, built as the
// M4A module builds it: the old atom's unknown items and other children kept.
std::string NewUdta(const std::string& path, const NTag& changes, uint32_t padding)
{
    fd_file f(path);
    std::vector<uint8_t> old = extract_udta(f, true);
    MP4TagReader r;
    MP4AtomList unknown;
    r.Initialize2(old.data(), old.size(), nullptr, &unknown, 0);
    NTag tags = r.tags;
    for (int64_t i = 0; i < changes.Count(); i++)
        tags.RemoveAll(changes.GetAt(i)->Name.p);
    for (int64_t i = 0; i < changes.Count(); i++)
        tags.Append(*changes.GetAt(i));
    XMem kept, udta;
    CopyUdtaChildrenExceptMeta(old.data(), old.size(), kept, false);
    EXPECT_TRUE(BuildUdtaAtom(tags, udta, old.empty() ? 0 : old.size() + 8, kept, padding, &unknown, 0));
    return std::string(reinterpret_cast<const char*>(udta.ptr) + 8, udta.dataLength - 8);
}

NTag Titled(const std::string& title)
{
    NTag t;
    t.Add(L"Title", XStr(title).p);
    t.Add(L"Artist", L"Ann\rBob");
    t.Add(L"Comment", std::wstring(300, L'c').c_str());
    t.Add(L"Grouping", L"Set");
    t.Add(L"Track", L"3/12");
    const std::string png = ReadWhole(Fixture("cover.png"));
    t.AddBytes(L"_albumart_1", png.data(), int64_t(png.size()));
    return t;
}

void Write(const std::string& path, const std::string& title, bool in_place, uint32_t padding = 0)
{
    const std::string udta = NewUdta(path, Titled(title), padding);
    rewrite_options o;
    o.padding = padding;
    update_tags_file(XStr(path).p, reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), in_place, &o);
}

ino_t Inode(const std::string& path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_ino;
}

std::string Copy(const char* from, const std::string& to)
{
    // Each in a folder of its own: tests that run side by side look for
    // each other's leftovers nowhere.
    const std::string folder = g_dir + "/" + to + ".d";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::string path = folder + "/" + to;
    WriteWhole(path, ReadWhole(Fixture(from)));
    return path;
}

class Mp4WriterFiles : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Made once for all test processes (ctest runs them side by side):
        // under a lock, in a folder of their own, moved into place when done.
        const std::string final_dir = std::string(CZ_BINARY_DIR) + "/mp4-writer-fixtures-1";
        int lock = ::open((final_dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_TRUE(lock >= 0 && flock(lock, LOCK_EX) == 0) << "cannot lock the fixture folder";
        struct Unlock {
            int fd;
            ~Unlock() { ::close(fd); }
        } unlock{lock};
        g_dir = final_dir;
        if (!std::filesystem::exists(final_dir + "/complete"))
            MakeFixtures(final_dir);
        g_md5 = AudioMd5(final_dir + "/last.m4a");
    }

    static void MakeFixtures(const std::string& final_dir)
    {
        const std::string dir = final_dir + ".tmp" + std::to_string(getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(final_dir);
        std::filesystem::create_directories(dir);
        const std::vector<std::string> sine = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                               "sine=frequency=440:duration=2:sample_rate=44100", "-ac", "2",
                                               "-c:a", "aac", "-b:a", "64k"};
        auto with = [&](std::vector<std::string> extra) {
            std::vector<std::string> a = sine;
            a.insert(a.end(), extra.begin(), extra.end());
            return a;
        };
        mp4test::Run(with({dir + "/last.m4a"}), dir);                              // "moov" after "mdat"
        mp4test::Run(with({"-movflags", "+faststart", dir + "/first.m4a"}), dir);  // "moov" first, no room
        mp4test::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=red:s=16x16", "-frames:v", "1",
             dir + "/cover.png"},
            dir);
        WriteWhole(dir + "/mutagen.m4a", ReadWhole(dir + "/last.m4a"));
        mp4test::Run({"/usr/bin/python3", "-c",
             "import sys\n"
             "from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm\n"
             "f = MP4(sys.argv[1])\n"
             "f['\\xa9nam'] = ['Mutagen Title']\n"
             "f['\\xa9ART'] = ['Ann', 'Bob']\n"
             "f['\\xa9cmt'] = ['c' * 300]\n"
             "f['trkn'] = [(3, 12)]\n"
             "f['disk'] = [(1, 2)]\n"
             "f['tmpo'] = [120]\n"
             "f['cpil'] = True\n"
             "f['rtng'] = [4]\n"
             "f['pcst'] = True\n"
             "f['covr'] = [MP4Cover(open(sys.argv[2], 'rb').read(), MP4Cover.FORMAT_PNG)]\n"
             "f['----:com.apple.iTunes:MOOD'] = [MP4FreeForm(b'calm')]\n"
             "f['----:com.apple.iTunes:Stimmung \\xfc'] = [MP4FreeForm(b'gut')]\n"
             "f.save()\n",
             dir + "/mutagen.m4a", dir + "/cover.png"},
            dir);
        WriteWhole(dir + "/ap.m4a", ReadWhole(dir + "/last.m4a"));
        mp4test::Run({"AtomicParsley", dir + "/ap.m4a", "--title", "AP Title", "--artist", "Ann", "--genre", "Jazz",
             "--tracknum", "3/12", "--disk", "1/2", "--bpm", "120", "--compilation", "true", "--advisory", "explicit",
             "--grouping", "Set", "--artwork", dir + "/cover.png", "--rDNSatom", "calm", "name=MOOD",
             "domain=com.apple.iTunes", "--overWrite"},
            dir);
        WriteWhole(dir + "/complete", "");
        ASSERT_EQ(rename(dir.c_str(), final_dir.c_str()), 0) << "cannot move the fixtures into place";
    }
};

// What the tag reader and the file model read of a file another tool tagged.
struct ToolTaggedCase {
    const char* file;
    std::vector<std::pair<const wchar_t*, std::string>> fields;   // the tag reader's fields
    std::vector<std::pair<std::string, std::string>> model;       // the file model's items
    bool coverBytesKept;   // the picture comes back byte for byte
};

TEST_F(Mp4WriterFiles, ToolTaggedItemsReadIntoBothReaders)
{
    ASSERT_FALSE(g_md5.empty());
    const ToolTaggedCase cases[] = {
        {"mutagen.m4a",
         {{L"Title", "Mutagen Title"},
          {L"Artist", "Ann\rBob"},
          {L"Comment", std::string(300, 'c')},
          {L"Track", "3/12"},
          {L"Disc", "1/2"},
          {L"Tempo", "120 BPM"},
          {L"Compilation", "1"},
          {L"Content Rating", "Explicit"},
          {L"MOOD", "calm"},
          {L"Stimmung \xFC", "gut"}},
         {{"title", "Mutagen Title"},
          {"artist", "Ann|Bob"},   // one item of two "data" children
          {"track", "3"},
          {"totaltracks", "12"},
          {"disc", "1"},
          {"totaldiscs", "2"},
          {"tempo", "00120 BPM"},
          {"itunescompilation", "1"},
          {"itunesadvisory", "4"},
          {"MOOD", "calm"}},
         true},
        {"ap.m4a",
         {{L"Title", "AP Title"},
          {L"Genre", "Jazz"},
          {L"Track", "3/12"},
          {L"Disc", "1/2"},
          {L"Tempo", "120 BPM"},
          {L"Compilation", "1"},
          {L"Content Rating", "Explicit"},
          {L"Style", "Set"},
          {L"MOOD", "calm"}},
         {{"title", "AP Title"},
          {"genre", "Jazz"},
          {"track", "3"},
          {"totaltracks", "12"},
          {"tempo", "00120 BPM"},
          {"itunescompilation", "1"},
          {"itunesadvisory", "4"},
          {"grouping", "Set"},
          {"MOOD", "calm"}},
         false},
    };
    for (const ToolTaggedCase& c : cases) {
        SCOPED_TRACE(c.file);
        NTag t = ReadNTag(Fixture(c.file));
        for (const auto& [field, value] : c.fields)
            EXPECT_EQ(Value(t, field), value) << XStr(field).UTF8();
        STInternalTag* art = t.Find(L"_albumart_1");
        ASSERT_NE(art, nullptr);
        if (c.coverBytesKept) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(art->Data.ptr), art->Data.size),
                      ReadWhole(Fixture("cover.png")));
        }

        size_t pictures = 0;
        auto m = ModelTags(Fixture(c.file), &pictures);
        for (const auto& [item, value] : c.model)
            EXPECT_EQ(m[item], value) << item;
        EXPECT_EQ(pictures, 1u);
    }
}

struct PathCase {
    const char* name;
    const char* source;
    bool in_place;
    bool trailing_tag;   // an ID3v1 block after the last box
    bool rewrites;       // a write that outgrows the room goes through a temporary file
                         // (and so does every move of a trailing tag)
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class WritePaths : public Mp4WriterFiles, public testing::WithParamInterface<PathCase> {};

TEST_P(WritePaths, OtherReadersAgreeAndTheAudioIsUnchanged)
{
    const PathCase& c = GetParam();
    const std::string path = Copy(c.source, std::string(c.name) + ".m4a");
    const std::string id3v1 = "TAG" + std::string(125, 'v');
    if (c.trailing_tag)
        WriteWhole(path, ReadWhole(path) + id3v1);
    ASSERT_NO_THROW(Write(path, "First", c.in_place, 1024));
    for (const std::string& title : {std::string("Second"), "A longer third title " + std::string(3000, '3')}) {
        const ino_t before = Inode(path);
        ASSERT_NO_THROW(Write(path, title, c.in_place, 1024)) << title;
        // Bytes after the tag that must move (a trailing ID3v1 block behind
        // a "moov" put after the media) move through a replacement of the
        // file, as a rewrite does; a "moov" that fits its room before the
        // media is written over the old one in place and moves nothing.
        const bool fits = !c.in_place && title == "Second";
        EXPECT_EQ(Inode(path) != before, (c.rewrites && !fits) || (c.trailing_tag && !fits)) << title;
        EXPECT_EQ(MutagenTitle(path), title);
        EXPECT_EQ(AtomicParsleyTitle(path), title);
        EXPECT_EQ(FfprobeTitle(path), title);
        const Decoded d = Decode(path);
        EXPECT_EQ(d.md5, g_md5);
        EXPECT_EQ(d.errors, "");
        NTag t = ReadNTag(path);
        EXPECT_EQ(Value(t, L"Title"), title);
        EXPECT_EQ(Value(t, L"Artist"), "Ann\rBob");
        EXPECT_EQ(Value(t, L"Comment"), std::string(300, 'c'));
        EXPECT_EQ(Value(t, L"Grouping"), "Set");
        EXPECT_EQ(Value(t, L"Track"), "3/12");
        if (c.trailing_tag) {
            const std::string bytes = ReadWhole(path);
            EXPECT_EQ(bytes.substr(bytes.size() - 128), id3v1);
        }
    }
}

// Before the media, the first write of a "moov"-last file rewrites it; the
// second then finds the padding in front of the media (a hole) and stays in
// place, the third outgrows it and rewrites again.
INSTANTIATE_TEST_SUITE_P(Mp4Writer, WritePaths,
                         testing::Values(PathCase{"AtEndMoovLast", "last.m4a", true, false, false},
                                         PathCase{"AtEndMoovFirst", "first.m4a", true, false, false},
                                         PathCase{"AtEndTrailingTag", "first.m4a", true, true, false},
                                         PathCase{"RewriteThenHole", "last.m4a", false, false, true},
                                         PathCase{"RewriteTrailingTag", "mutagen.m4a", false, true, true}));

TEST_F(Mp4WriterFiles, FullRewriteKeepsModeAndUnknownItems)
{
    const std::string path = Copy("mutagen.m4a", "rewrite.m4a");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const ino_t before = Inode(path);
    ASSERT_NO_THROW(Write(path, "New", false));
    EXPECT_NE(Inode(path), before);   // a temporary file took its place
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(AudioMd5(path), g_md5);
    EXPECT_EQ(MutagenTitle(path), "New");
    // Elements not changed stay, and so does, byte for byte, an item the tag
    // model has no element for ("pcst").
    auto m = ModelTags(path);
    EXPECT_EQ(m["MOOD"], "calm");
    EXPECT_EQ(m["itunesadvisory"], "4");
    EXPECT_EQ(m["itunespodcast"], "1");
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        if (e.path().string().find(".rewrite.tmp") != std::string::npos)
            left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{});
}

// Kills itself at its n-th change of the file: a crash at that moment.
class killing_rw : public file_reader_writer {
public:
    file_reader_writer& in;
    int countdown;
    killing_rw(file_reader_writer& f, int n) : in(f), countdown(n) {}
    void step()
    {
        if (countdown-- == 0)
            raise(SIGKILL);
    }
    uint64_t read(void* b, uint64_t n) override { return in.read(b, n); }
    uint64_t tell() override { return in.tell(); }
    void seek(uint64_t p) override { in.seek(p); }
    uint64_t size() override { return in.size(); }
    void write(const void* d, uint64_t n) override
    {
        step();
        in.write(d, n);
    }
    using stream_writer::write;
    void truncate(uint64_t n) override
    {
        step();
        in.truncate(n);
    }
    void flush() override
    {
        step();
        in.flush();
    }
    void shift_contents(uint64_t offset, int64_t delta) override
    {
        step();
        in.shift_contents(offset, delta);
    }
};

// Runs `write` in a child; returns its wait status.
template <class F>
int InChild(F write)
{
    pid_t pid = cztest::ForkAlone();
    if (pid == 0) {
        int code = 0;
        try {
            write();
        } catch (...) {
            code = 1;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

struct KillCase {
    const char* name;
    const char* source;
    bool at_end;
    bool trailing_tag;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KillAtEveryStep : public Mp4WriterFiles, public testing::WithParamInterface<KillCase> {};

TEST_P(KillAtEveryStep, LeavesAPlayableFile)
{
    const KillCase& c = GetParam();
    const std::string path = Copy(c.source, std::string("kill-") + c.name + ".m4a");
    if (c.trailing_tag)
        WriteWhole(path, ReadWhole(path) + "TAG" + std::string(125, 'k'));
    // "Old" with room in front of the media, or after it.
    ASSERT_NO_THROW(Write(path, "Old", !c.at_end ? false : true, c.at_end ? 0 : 4096));
    const std::string original = ReadWhole(path);
    const std::string samples = Samples(path);
    const std::string udta = NewUdta(path, Titled("New " + std::string(200, 'n')), 0);
    int steps = 0;
    for (; steps < 200; steps++) {
        WriteWhole(path, original);
        int status = InChild([&] {
            XFile file;
            if (!open_for_tag_write(file, XStr(path).p))
                throw exception("open");
            xfile_reader_writer io(file);
            killing_rw k(io, steps);
            if (c.at_end) {
                update_tags_in_place(k, reinterpret_cast<const uint8_t*>(udta.data()), udta.size());
            } else {
                rewrite_file_server server(XStr(path).p);
                update_tags_rewrite(k, server, reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), nullptr);
                if (server.made())
                    _exit(3);   // meant to stay in place
            }
        });
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "step " << steps << " status " << status;
        const std::string title = Value(ReadNTag(path), L"Title");
        EXPECT_TRUE(title == "Old" || title.rfind("New ", 0) == 0) << "step " << steps << ": " << title;
        EXPECT_EQ(Samples(path), samples) << "step " << steps;
        // ffmpeg decodes a few of them too (it takes a while).
        if (steps % 16 == 5 || WIFEXITED(status)) {
            EXPECT_EQ(AudioMd5(path), g_md5) << "step " << steps;
        }
        if (WIFEXITED(status))
            break;   // the write finished before the n-th change
    }
    EXPECT_GE(steps, 4);
    EXPECT_LT(steps, 200);
}

INSTANTIATE_TEST_SUITE_P(Mp4Writer, KillAtEveryStep,
                         testing::Values(KillCase{"AtEnd", "first.m4a", true, false},
                                         KillCase{"AtEndMovingATag", "first.m4a", true, true},
                                         KillCase{"Hole", "last.m4a", false, false}));

// The copy of a rewrite's temporary goes in pieces that are handed to the
// disk as they are done: the same bytes at the same places as one copy,
// for copies that end short of, on and past a piece's end.
TEST_F(Mp4WriterFiles, CopyInPiecesWritesWhatOneCopyWrites)
{
    const uint64_t piece = xfile_reader_writer::write_behind_piece;
    std::string source(2 * piece + 4099, '\0');
    for (size_t i = 0; i < source.size(); i++)
        source[i] = char((i * 2654435761u) >> 13);
    const std::string folder = g_dir + "/pieces.d";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    WriteWhole(folder + "/source", source);
    XFile in;
    ASSERT_TRUE(in.OpenReadMedia(XStr(folder + "/source").p));
    xfile_reader_writer from(in);
    const struct {
        uint64_t at, n;
    } copies[] = {{0, 0}, {5, 1}, {3, piece - 1}, {0, piece}, {7, piece + 1}, {1, 2 * piece + 3}};
    for (const auto& c : copies) {
        SCOPED_TRACE(c.n);
        std::string made[2];
        for (bool behind : {false, true}) {
            const std::string path = folder + "/out";
            WriteWhole(path, "");
            XFile f;
            ASSERT_TRUE(open_for_tag_write(f, XStr(path).p));
            xfile_reader_writer out(f);
            out.write_behind = behind;
            out.reserve(13 + c.n + 4);
            EXPECT_EQ(out.size(), 0u);
            out.write("head of file.", 13);
            ASSERT_TRUE(out.copy_range_from(from, c.at, c.n));
            EXPECT_EQ(out.tell(), 13 + c.n);
            out.write("tail", 4);
            out.seek(0);
            out.write("HEAD", 4);
            EXPECT_EQ(out.size(), 13 + c.n + 4);
            out.flush();
            made[behind] = ReadWhole(path);
        }
        // (Not printed when they differ: megabytes.)
        EXPECT_TRUE(made[0] == "HEAD of file." + source.substr(c.at, c.n) + "tail");
        EXPECT_TRUE(made[1] == made[0]);
    }
}

TEST_F(Mp4WriterFiles, FullDiskLeavesTheFileAsItWas)
{
    // After the media; before it by a full rewrite; before it into the room
    // a rewrite left, written over the old "moov" under the journal, which
    // finds no room for the old bytes.
    for (int way : {0, 1, 2}) {
        const bool in_place = way == 0;
        const std::string path =
            Copy("last.m4a", way == 0 ? "full-at-end.m4a" : way == 1 ? "full-rewrite.m4a" : "full-room.m4a");
        ASSERT_NO_THROW(Write(path, "Old", in_place));
        const std::string original = ReadWhole(path);
        const std::string udta = NewUdta(path, Titled(way == 2 ? "New" : "New " + std::string(5000, 'n')), 0);
        int status = InChild([&] {
            signal(SIGXFSZ, SIG_IGN);
            const rlim_t most = way == 2 ? 1024 : original.size() + 100;
            struct rlimit limit = {most, most};
            setrlimit(RLIMIT_FSIZE, &limit);
            rewrite_options o;
            update_tags_file(XStr(path).p, reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), in_place, &o);
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1) << "the write must report the failure (in place: " << in_place << ")";
        EXPECT_EQ(ReadWhole(path), original) << in_place;
        EXPECT_EQ(Decode(path).errors, "");
        for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
            EXPECT_EQ(e.path().string().find(".rewrite.tmp"), std::string::npos) << e.path();
        if (way == 2) {
            // With room on the disk the same write stays in the file.
            const ino_t before = Inode(path);
            update_tags_file(XStr(path).p, reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), false, nullptr);
            EXPECT_EQ(Inode(path), before);
            EXPECT_EQ(ReadWhole(path).size(), original.size());
        }
    }
}

// Callers that pass no options get the order a power loss needs: the new
// "moov" is flushed before the old one is turned into free space, so a
// flush comes before the last write (with only the final flush, a disk that
// stores the freeing first would leave a file without tags' "moov").
TEST_F(Mp4WriterFiles, InPlaceWritesWithoutOptionsFlushBeforeTheOldMoovIsFreed)
{
    for (const bool model : {false, true}) {
        SCOPED_TRACE(model ? "file model" : "new udta");
        const std::string path = Copy("first.m4a", model ? "order-model.m4a" : "order-udta.m4a");
        const std::string udta = NewUdta(path, Titled("New"), 0);
        const steptest::Outcome o = steptest::Run(std::filesystem::path(path).parent_path().string(), [&] {
            try {
                if (model) {
                    mp4test::fd_file f(path);
                    mp4file m;
                    m.open(f, true, load_everything);
                    m.file_tags().insert_or_assign(make_shared_string("title"), single_value_item("New"));
                    write_model_file(XStr(path).p, m, model_write::in_place,
                                     mp4file::edit_refill | mp4file::edit_file_tags);
                } else {
                    update_tags_file(XStr(path).p, reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), true,
                                     nullptr);
                }
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
        ASSERT_TRUE(o.started) << o.trouble;
        ASSERT_EQ(o.exitCode, 0);
        size_t lastWrite = 0, firstFlush = o.steps.size();
        for (size_t i = 0; i < o.steps.size(); i++) {
            if (o.steps[i].isWrite || o.steps[i].call == "pwritev" || o.steps[i].call == "writev")
                lastWrite = i;
            if ((o.steps[i].call == "fdatasync" || o.steps[i].call == "fsync") && firstFlush == o.steps.size())
                firstFlush = i;
        }
        EXPECT_LT(firstFlush, lastWrite) << "no flush between the new moov and the freeing of the old one";
        EXPECT_EQ(Value(ReadNTag(path), L"Title"), "New");
    }
}

// A "moov" that fits the room in front of the media (where a rewrite left
// it with padding) goes there under the file's journal in one write of the
// span that changes, whose bytes the journal keeps with those it
// overwrites: the journal is flushed once, before the file changes, instead
// of once for each box header and block the room's new bytes change. So for
// a "moov" of the same size, one that grows into the padding, and the file
// model's write.
TEST_F(Mp4WriterFiles, AWriteIntoTheRoomFlushesTheJournalOnce)
{
    const struct {
        const char* name;
        std::string title;  // "Old" before
        bool model;
    } cases[] = {
        {"same size", "New", false},
        {"grown into the padding", "New " + std::string(500, 'n'), false},
        {"file model", "New", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Copy("last.m4a", std::string("room-once-") + (c.model ? "model" : "udta") +
                                                      std::to_string(c.title.size()) + ".m4a");
        ASSERT_NO_THROW(Write(path, "Old", false, 4096));
        const ino_t before = Inode(path);
        const std::string udta = NewUdta(path, Titled(c.title), 0);
        const steptest::Outcome o = steptest::Run(std::filesystem::path(path).parent_path().string(), [&] {
            try {
                if (c.model) {
                    mp4file m;
                    {
                        fd_file f(path);
                        m.open(f, true, load_everything);
                    }
                    m.file_tags().insert_or_assign(make_shared_string("title"), single_value_item(c.title));
                    write_model_file(XStr(path).p, m, model_write::rewrite,
                                     mp4file::edit_refill | mp4file::edit_file_tags);
                } else {
                    update_tags_file(XStr(path).p, reinterpret_cast<const uint8_t*>(udta.data()), udta.size(),
                                     false, nullptr);
                }
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
        ASSERT_TRUE(o.started) << o.trouble;
        ASSERT_EQ(o.exitCode, 0);
        int journalFlushes = 0, fileWrites = 0;
        for (const steptest::Step& s : o.steps) {
            journalFlushes += (s.call == "fdatasync" || s.call == "fsync") && s.target.ends_with(".rewrite.journal");
            fileWrites += s.isWrite && s.target == path;
        }
        EXPECT_EQ(journalFlushes, 1);
        EXPECT_EQ(fileWrites, 1);
        EXPECT_EQ(Inode(path), before);
        EXPECT_EQ(Value(ReadNTag(path), L"Title"), c.title);
        EXPECT_EQ(MutagenTitle(path), c.title);
        EXPECT_EQ(AudioMd5(path), g_md5);
    }
}

} // namespace
