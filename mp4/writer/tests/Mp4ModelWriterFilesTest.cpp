// The model-based writer on files ffmpeg, mutagen and AtomicParsley made
// (M4A and M4B, with chapters in "chpl" and a chapter track): what it writes
// is read back by mutagen, ffprobe and exiftool, every audio packet stays
// the same, what was read and written back unchanged reads the same, and a
// full disk leaves the file as it was.
#include "base/tests/ForkAlone.h"
#include "base/tests/FsTestDir.h"
#include "mp4/model/Mp4File.h"
#include "mp4/tests/Mp4TestSupport.h"
#include "mp4/writer/Mp4FileIO.h"
#include "tags/tests/TagsTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace lib4pm;
using namespace tagtest;

namespace {

// Folder of the shared fixtures, set once in SetUpTestSuite. The tests read from it and write only
// to their own copies, made by Copy.
std::string gDir;

// Refill from the model with the file's own tags taken as edited. Without edit_file_tags the file
// tags come from what the chapters have in common, as EditedChaptersReadBackByOtherReaders shows.
constexpr uint32_t kFileTags = mp4file::edit_refill | mp4file::edit_file_tags;

// The stream is closed when this returns, so the model lives on without the file it was read from.
// WriteModel opens the path again by itself.
std::unique_ptr<mp4file> Open(const std::string& path)
{
    mp4test::fd_file f(path);
    auto m = std::make_unique<mp4file>();
    m->open(f, true, load_everything);
    return m;
}

// Replaces the whole item under `key`, so values from the fixture do not survive beside the new
// ones. The values keep their order, and a single value is stored in the same multi form as
// several.
void Set(tag_map& map, const char* key, std::initializer_list<const char*> values)
{
    tag_item item;
    item.multi = 1;
    for (const char* v : values)
        item.values.push_back(make_shared_string(v));
    map.insert_or_assign(make_shared_string(key), item);
}

// The audio packets as ffmpeg copies them, and every sample our reader finds.
std::string Packets(const std::string& path)
{
    // With "-c copy" nothing is decoded, so one changed byte in a packet changes the MD5. "-map
    // 0:a" leaves out the chapter track and cover pictures, which a write may change.
    return Shell("ffmpeg -v error -i " + Q(path) + " -map 0:a -c copy -f md5 -");
}

// Finds the samples through this library's reader, where Packets relies on ffmpeg's, so a sample
// table that only one of the two reads wrongly still shows up.
std::string OurSamples(const std::string& path)
{
    mp4test::fd_file f(path);
    return mp4test::TrackSampleBytes(f);
}

// What mutagen reads: the tags (sorted, with their value types) and the
// "chpl" chapters.
std::string MutagenTags(const std::string& path)
{
    // A file without tags has None in f.tags, and "or {}" turns that into empty output instead of
    // a Python error. The repr of each value shows its type, so a picture whose format flag
    // changed compares as different.
    return Shell(std::string(Python()) + " -c " +
                 Q("import sys, mutagen.mp4\n"
                   "f = mutagen.mp4.MP4(sys.argv[1])\n"
                   "for k in sorted(f.tags or {}):\n"
                   "    print(repr(k), repr(f.tags[k]))\n") +
                 " " + Q(path));
}

// Gives lines such as "1.000 Changed". A file whose chapters are only in a chapter track gives an
// empty string here, while FfprobeChapters still lists them.
std::string MutagenChapters(const std::string& path)
{
    return Shell(std::string(Python()) + " -c " +
                 Q("import sys, mutagen.mp4\n"
                   "for c in mutagen.mp4.MP4(sys.argv[1]).chapters or []:\n"
                   "    print('%.3f %s' % (c.start, c.title))\n") +
                 " " + Q(path));
}

// ffprobe's title and chapters ("start title" lines).
std::string FfprobeTitle(const std::string& path)
{
    // Prints the bare value and a newline, so a title reads "Test Book\n" and a file without one
    // gives an empty string.
    return Shell("ffprobe -v error -show_entries format_tags=title -of default=nw=1:nk=1 " + Q(path));
}

std::string FfprobeChapters(const std::string& path)
{
    // A comma separates the two fields and the start has six decimals: a chapter at 2250 ms reads
    // "2.250000,End".
    return Shell("ffprobe -v error -show_entries chapter=start_time:chapter_tags=title -of csv=p=0 " + Q(path));
}

// Three "-s" leave only the value and its newline, the same form FfprobeTitle gives.
std::string ExiftoolTitle(const std::string& path) { return Shell("exiftool -s -s -s -Title " + Q(path)); }

// Throws when the write fails; the tests and WithFileSizeLimit rely on that. The temporary XStr
// lives until the call has returned, so its pointer stays valid throughout.
void WriteModel(const std::string& path, mp4file& m, model_write how, uint32_t flags)
{
    write_model_file(XStr(path.c_str(), true).p, m, how, flags);
}

class Mp4ModelWriterFiles : public ToolFixture {
protected:
    // Builds the fixtures with one shell command joined by "&&", so a tool that fails stops the
    // steps after it.
    static void SetUpTestSuite()
    {
        // The shell's printf turns each \\n into a line break. With a time base of 1/1000 the
        // chapters start at 0, 1000 and 2250 ms, which the tests expect as 0.000, 1.000 and 2.250.
        // The non-ASCII title checks that UTF-8 passes through every reader.
        const std::string chapters = "printf ';FFMETADATA1\\ntitle=Test Book\\nartist=Reader\\n"
                                     "[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=0\\nEND=1000\\ntitle=Intro\\n"
                                     "[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=1000\\nEND=2250\\ntitle=Middle \xC3\xA4\\n"
                                     "[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=2250\\nEND=3000\\ntitle=End\\n' > ch.txt";
        // Three seconds of sound, which is where the last chapter ends.
        const std::string sine = "ffmpeg -nostdin -v error -f lavfi -i sine=f=440:d=3 ";
        // Audio comes from input 0, tags and chapters from input 1, the text file. That gives each
        // book the title "Test Book" and the artist "Reader".
        const std::string book = sine + "-i ch.txt -map 0:a -map_metadata 1 -map_chapters 1 -ac 2 ";
        // Includes items with several values (two artists, two pictures of different formats, two
        // free-form values), so a writer that kept only the first value would fail the WriteBack
        // comparison.
        const std::string tag =
            "import sys\n"
            "from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm\n"
            "f = MP4(sys.argv[1])\n"
            "f['\\xa9nam'] = ['Mutagen Title']\n"
            "f['\\xa9ART'] = ['Ann', 'Bob']\n"
            "f['trkn'] = [(3, 12)]\n"
            "f['disk'] = [(1, 2)]\n"
            "f['tmpo'] = [120]\n"
            "f['cpil'] = True\n"
            "f['rtng'] = [4]\n"
            "f['covr'] = [MP4Cover(open(sys.argv[2], 'rb').read(), MP4Cover.FORMAT_PNG),\n"
            "             MP4Cover(open(sys.argv[3], 'rb').read(), MP4Cover.FORMAT_JPEG)]\n"
            "f['----:com.apple.iTunes:MOOD'] = [MP4FreeForm(b'calm'), MP4FreeForm(b'warm')]\n"
            "f.save()\n";
        // book.m4b has its "moov" after the media and book_first.m4b before it, while
        // track_chapters.m4a has a chapter track but no "chpl". The two tagged files start as
        // copies of plain.m4a, each then edited by its own tool.
        gDir = SharedFixtureDir(
            "mp4modelwriter",
            chapters + " && " + book + "-c:a aac -b:a 64k book.m4b && " + book +
                "-c:a aac -b:a 64k -movflags +faststart book_first.m4b && " + book +
                "-c:a alac -movflags +disable_chpl track_chapters.m4a && " + sine +
                "-ac 2 -c:a aac -b:a 64k plain.m4a && ffmpeg -nostdin -v error -f lavfi -i color=red:s=16x16 "
                "-frames:v 1 cover.png && ffmpeg -nostdin -v error -f lavfi -i color=blue:s=16x16 -frames:v 1 cover.jpg && "
                "cp plain.m4a mutagen.m4a && " +
                Python() + " -c " + Q(tag) + " mutagen.m4a cover.png cover.jpg && cp plain.m4a ap.m4a && "
                "AtomicParsley ap.m4a --title 'AP Title' --artist Ann --genre Jazz --tracknum 3/12 --disk 1/2 "
                "--bpm 120 --compilation true --advisory explicit --grouping Set --artwork cover.png "
                "--rDNSatom calm name=MOOD domain=com.apple.iTunes --overWrite > /dev/null");
    }

    // Overwrites an earlier copy of the same name, so a test that loops over one fixture starts
    // each pass from the unchanged bytes.
    std::string Copy(const std::string& name)
    {
        const std::string path = scratch / name;
        WriteFile(path, ReadFile(gDir + "/" + name));
        return path;
    }

    // Belongs to the fixture object, which googletest makes anew for each test, so no test sees
    // another's files.
    cztest::ScratchDir scratch;
};

struct EditCase {
    const char* name;
    const char* fixture;
    model_write how;
};

// Makes googletest print the case's name instead of the raw bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class ModelEdits : public Mp4ModelWriterFiles, public testing::WithParamInterface<EditCase> {};

// New tags and a picture set in the model, twice in a row with the same
// model: the other readers see them, the chapters stay, no packet changes.
TEST_P(ModelEdits, OtherReadersAgreeAndThePacketsStay)
{
    const EditCase& c = GetParam();
    const std::string path = Copy(c.fixture);
    // Taken before the first write, so both passes are compared with the fixture and not with the
    // result of the pass before.
    const std::string packets = Packets(path), samples = OurSamples(path);
    const std::string chapters = FfprobeChapters(path), chpl = MutagenChapters(path);
    const std::string png = ReadFile(gDir + "/cover.png");
    // Opened once for both passes: the second write works only if the model's positions followed
    // the first one. The longer second title also changes the size of the "moov".
    auto m = Open(path);
    for (const char* title : {"Our Title", "A second, longer title of ours"}) {
        SCOPED_TRACE(title);
        Set(m->file_tags(), "title", {title});
        Set(m->file_tags(), "artist", {"Ann", "Bob"});
        // assign drops all pictures the fixture had. For mutagen.m4a, the PNG and the JPEG become
        // one PNG.
        m->cover_art.assign(1, {picture_kind("front cover", 0), std::vector<uint8_t>(png.begin(), png.end())});
        ASSERT_NO_THROW(WriteModel(path, *m, c.how, kFileTags));
        const std::string mutagen = MutagenTags(path);
        // The bracket right after the title shows that it is the only value left.
        EXPECT_NE(mutagen.find("'\xC2\xA9nam' ['" + std::string(title) + "']"), std::string::npos) << mutagen;
        // The literal is split because "A" is a hex digit and would otherwise be read as part of
        // the escape before it.
        EXPECT_NE(mutagen.find("'\xC2\xA9" "ART' ['Ann', 'Bob']"), std::string::npos) << mutagen;
        EXPECT_NE(mutagen.find("'covr' [MP4Cover(b'\\x89PNG"), std::string::npos) << mutagen;
        // The closing bracket after the PNG type shows that the list ends with a PNG, so the JPEG
        // that came second in mutagen.m4a is gone.
        EXPECT_NE(mutagen.find("<AtomDataType.PNG: 14>)]"), std::string::npos) << mutagen;
        EXPECT_EQ(FfprobeTitle(path), std::string(title) + "\n");
        EXPECT_EQ(ExiftoolTitle(path), std::string(title) + "\n");
        EXPECT_EQ(FfprobeChapters(path), chapters);
        // Chapters the model read from a chapter track alone go into "chpl" too.
        EXPECT_EQ(MutagenChapters(path),
                  chpl.empty() && !chapters.empty() ? "0.000 Intro\n1.000 Middle \xC3\xA4\n2.250 End\n" : chpl);
        EXPECT_EQ(Packets(path), packets);
        EXPECT_EQ(OurSamples(path), samples);
        auto again = Open(path);
        EXPECT_EQ(*again->file_tags().find(std::string_view("title"))->second.values[0], title);
        EXPECT_EQ(again->chapter_count(), m->chapter_count());
    }
}

// The names become the ends of test names, so they must be distinct and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Mp4, ModelEdits,
                         testing::Values(EditCase{"BookInPlace", "book.m4b", model_write::in_place},
                                         EditCase{"BookRewrite", "book.m4b", model_write::rewrite},
                                         EditCase{"BookFirstRewrite", "book_first.m4b", model_write::rewrite},
                                         EditCase{"TrackChaptersInPlace", "track_chapters.m4a", model_write::in_place},
                                         EditCase{"MutagenRewrite", "mutagen.m4a", model_write::rewrite},
                                         EditCase{"AtomicParsleyInPlace", "ap.m4a", model_write::in_place}),
                         [](const testing::TestParamInfo<EditCase>& i) { return std::string(i.param.name); });

class WriteBack : public Mp4ModelWriterFiles, public testing::WithParamInterface<const char*> {};

// Read and written back without a change, with or without refilling from
// the model: the other readers see every tag and chapter as before.
TEST_P(WriteBack, ChangesNothingForOtherReaders)
{
    // With 0 nothing is refilled from the model; with kFileTags the tags are built again from it,
    // and both must read the same.
    for (uint32_t flags : {0u, kFileTags}) {
        SCOPED_TRACE(flags);
        const std::string path = Copy(GetParam());
        const std::string tags = MutagenTags(path), chapters = FfprobeChapters(path), chpl = MutagenChapters(path),
                          packets = Packets(path);
        auto m = Open(path);
        ASSERT_NO_THROW(WriteModel(path, *m, model_write::rewrite, flags));
        EXPECT_EQ(MutagenTags(path), tags);
        EXPECT_EQ(MutagenChapters(path), chpl);
        EXPECT_EQ(FfprobeChapters(path), chapters);
        EXPECT_EQ(Packets(path), packets);
    }
}

// track_chapters.m4a would not pass here: a refilled write puts its chapters into "chpl" as well,
// and MutagenChapters would no longer be empty.
INSTANTIATE_TEST_SUITE_P(Mp4, WriteBack, testing::Values("mutagen.m4a", "ap.m4a", "book.m4b", "book_first.m4b"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             // A test name may not hold a dot, so "book.m4b" becomes "bookM4b".
                             // The ending keeps names apart that differ only in extension.
                             std::string n = i.param;
                             return n.substr(0, n.find('.')) + (n.find(".m4b") != std::string::npos ? "M4b" : "M4a");
                         });

// Chapter titles edited in the model: with the chapter track left out
// ("chpl" holds them then), every reader shows the new titles, also for a
// file that had only a chapter track.
TEST_F(Mp4ModelWriterFiles, EditedChaptersReadBackByOtherReaders)
{
    for (const char* fixture : {"book.m4b", "track_chapters.m4a"}) {
        SCOPED_TRACE(fixture);
        const std::string path = Copy(fixture);
        const std::string packets = Packets(path);
        auto m = Open(path);
        ASSERT_EQ(m->chapter_count(), 3u);
        // Chapters count from 0, so this is the middle one, at 1000 ms.
        Set(m->chapter_tags(1), "title", {"Changed"});
        // Must come before the write. A chapter track that was kept would still carry the old
        // title beside the new one in "chpl".
        m->track_chapters.items.clear();
        // Without edit_file_tags the file tags are gathered from the chapters: their titles
        // differ, so no file title is left, while the artist "Reader" is common to all three and
        // stays.
        ASSERT_NO_THROW(WriteModel(path, *m, model_write::in_place, mp4file::edit_refill));
        EXPECT_EQ(FfprobeChapters(path), "0.000000,Intro\n1.000000,Changed\n2.250000,End\n");
        EXPECT_EQ(MutagenChapters(path), "0.000 Intro\n1.000 Changed\n2.250 End\n");
        EXPECT_EQ(Packets(path), packets);
        // The file tags are what every chapter shared.
        EXPECT_EQ(FfprobeTitle(path), "");
        EXPECT_NE(MutagenTags(path).find("'\xC2\xA9" "ART' ['Reader']"), std::string::npos);
    }
}

// The minimal form: no chapters in any reader, the titles' bytes zeroed,
// the audio as it was.
TEST_F(Mp4ModelWriterFiles, MinimalWriteLeavesNoChapters)
{
    const std::string path = Copy("book.m4b");
    const std::string packets = Packets(path);
    auto m = Open(path);
    // A setting of the model, so it has to be made before the write that should follow it.
    m->set_minimal_write();
    ASSERT_NO_THROW(WriteModel(path, *m, model_write::rewrite, kFileTags));
    EXPECT_EQ(FfprobeChapters(path), "");
    EXPECT_EQ(MutagenChapters(path), "");
    EXPECT_EQ(FfprobeTitle(path), "Test Book\n");
    EXPECT_EQ(Packets(path), packets);
    // Searches the whole file and not just its boxes of tags, since a chapter track keeps its
    // titles as samples among the media.
    EXPECT_EQ(ReadFile(path).find("Middle \xC3\xA4"), std::string::npos);
}

// Runs `f` in a child whose files cannot grow past `limit` bytes; its exit
// code (1 for a reported failure).
template <class F>
int WithFileSizeLimit(uint64_t limit, F f)
{
    // The limit is set in a child because it holds for a whole process and, with the hard limit
    // lowered too, could not simply be raised again for the tests that follow.
    pid_t pid = cztest::ForkAlone();
    if (pid == 0) {
        // By default this signal ends the process. Ignored, it lets the write past the limit fail
        // with an error, which the writer can then handle and report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit r = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        int code = 0;
        try {
            f();
        } catch (...) {
            code = 1;
        }
        // Leaves without running the exit handlers and static destructors inherited from the test
        // process, and without flushing its buffered output a second time.
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, so a crash is not taken for a reported failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Mp4ModelWriterFiles, FullDiskLeavesTheFileAsItWas)
{
    for (model_write how : {model_write::in_place, model_write::rewrite}) {
        const std::string path = Copy("book.m4b");
        const std::string original = ReadFile(path);
        // The limit leaves 100 bytes beyond the original size while the new comment needs 5000, so
        // the write starts and then runs out of room partway.
        EXPECT_EQ(WithFileSizeLimit(original.size() + 100,
                                    [&] {
                                        auto m = Open(path);
                                        // The temporary string lives until the end of the
                                        // statement, so the pointer is valid while Set reads it.
                                        Set(m->file_tags(), "comment", {std::string(5000, 'c').c_str()});
                                        WriteModel(path, *m, how, kFileTags);
                                    }),
                  1)
            << "the write must report the failure";
        EXPECT_EQ(ReadFile(path), original);
        // No temporary file or journal may stay beside the file after the failure.
        EXPECT_EQ(fstest::Names(scratch.path), std::vector<std::string>{"book.m4b"});
        std::filesystem::remove(path);
    }
}

} // namespace
