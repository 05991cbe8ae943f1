/*
 * Runs the Ogg Vorbis comment editor and the Opus updater over files made by command-line
 * encoders, then checks the results with outside tools, byte comparisons and the program's own
 * reader. The suite setup fills one shared folder with sources, and tests that edit an encoded
 * file work on a copy, so the sources stay usable for the next test. Vorbis edits go through
 * vcedit into an XFileRewrite that is committed only after a complete write; Opus edits go through
 * clOpusUpdate::Run. Refused, failed and killed rewrites must leave a file holding either its old
 * bytes or the complete new ones.
 */
#include "tags/model/NTag.h"
#include "tags/tests/TagsTestSupport.h"
#include "tags/vorbis/OggUpdate.h"
#include "tags/vorbis/VcEdit.h"
#include "tags/vorbis/VorbisComments.h"
#include "tags/vorbis/VorbisLimits.h"

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tagtest;

namespace {

// Set in SetUpTestSuite before the first test runs; P and TempFiles depend on it.
std::string gDir;

std::string P(const std::string& name) { return gDir + "/" + name; }
XStr W(const std::string& path) { return XStr(path.c_str(), true); }

// Every check tool must accept the file.
void ExpectValid(const std::string& file, bool opus)
{
    Shell("oggz-validate " + Q(file));
    Shell(std::string(opus ? "opusinfo " : "ogginfo ") + Q(file));
}

// Names of the files in the fixture folder that a rewrite may leave behind.
int TempFiles()
{
    // Counts names holding ".tmp" in the whole shared folder, so a file left by an earlier test
    // counts too. A folder that cannot be opened gives 0.
    int n = 0;
    if (DIR* d = opendir(gDir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).find(".tmp") != std::string::npos)
                ++n;
        closedir(d);
    }
    return n;
}

std::string Copy(const std::string& from, const std::string& to)
{
    WriteFile(P(to), ReadFile(P(from)));
    return P(to);
}

// Takes the comment packet of the first stream and changes nothing.
class PacketGrabber : public clOggUpdate
{
public:
    using clOggUpdate::clOggUpdate;
    XMem packet;
    bool BuildCommentPacket(int64_t packetno, XMem& p) override
    {
        // Packets count from 0: packet 0 is the Opus identification header and packet 1 the
        // OpusTags packet that CommentsOf parses.
        if (packetno != 1)
            return false;
        packet.Set(p.ptr, p.dataLength);
        refused = true;  // nothing to write
        return true;
    }
};

NTag CommentsOf(const std::string& opusFile)
{
    PacketGrabber g(W(opusFile).p);
    g.Run();
    vorbis_comment vc;
    // Initialised before the parse so that the clear below is valid even when the packet does not
    // parse; the returned set is then empty.
    vorbis_comment_init(&vc);
    NTag t;
    if (ParseOpusTagsPacket(g.packet.ptr, size_t(g.packet.dataLength), &vc, kOpusTagsMagic))
        VorbisCommentsToTags(t, &vc);
    vorbis_comment_clear(&vc);
    return t;
}

size_t ReadCb(void* p, size_t s, size_t n, void* f) { return fread(p, s, n, static_cast<FILE*>(f)); }
size_t WriteCb(const void* p, size_t s, size_t n, void* f)
{
    // Turns the success flag of Write into the fwrite convention vcedit expects: n items on
    // success, 0 on failure.
    return static_cast<XFile*>(f)->Write(p, uint32_t(s * n), XFILE_POS_CURRENT) ? n : 0;
}

// Edits a Vorbis file's comments with the editor into a safe rewrite.
std::string EditVorbis(const std::string& file, const std::vector<std::string>& add, const char** error = nullptr)
{
    // The source stays open until after the rewrite, because vcedit_write still copies the audio
    // from it while the new file is being written. An empty return value means success.
    FILE* in = fopen(file.c_str(), "rb");
    if (!in)
        return "cannot open";
    vcedit_state* s = vcedit_new_state();
    std::string result;
    if (vcedit_open_callbacks(s, in, ReadCb, WriteCb) < 0) {
        result = vcedit_error(s);
    } else {
        for (auto& c : add)
            vorbis_comment_add(vcedit_comments(s), c.c_str());
        XFileRewrite out;
        // The short circuit matters: Commit is reached only after Begin and the whole write
        // succeeded, so a partial file never takes the place of the source. A failure in Begin or
        // Commit may leave vcedit without an error text, hence the fallback.
        if (!out.Begin(W(file).p) || vcedit_write(s, &out) < 0 || !out.Commit())
            result = vcedit_error(s) ? vcedit_error(s) : "write failed";
    }
    if (error)
        *error = vcedit_error(s);
    vcedit_clear(s);
    fclose(in);
    return result;
}

NTag BigTags()
{
    // Needs cover.png from the suite setup. The CR in GENRE separates two values, which the Opus
    // test sees as two genre entries.
    NTag t;
    t.Add(L"TITLE", L"Grown title");
    t.Add(L"GENRE", L"Jazz\rSoul");
    std::string png = ReadFile(P("cover.png"));
    t.AddBytes(L"_albumart_1_Front Album Cover", png.data(), int64_t(png.size()));
    return t;
}

class OggRewriteTest : public ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        gDir = FixtureDir("oggrewrite");
        // The commands are joined with && so the first failing one stops the rest. Each chain file
        // is simply one encoded file appended to another, which lets the tests compare its tail
        // with the second file.
        SetupShell("cd " + Q(gDir) + " && "
              "ffmpeg -v error -f lavfi -i sine=f=440:d=2 -ac 1 a.wav && "
              "ffmpeg -v error -f lavfi -i sine=f=660:d=1 -ac 1 b.wav && "
              "oggenc -Q -q 0 -t First -a Artist -o a.ogg a.wav && "
              "oggenc -Q -q 0 -t Second -o b.ogg b.wav && cat a.ogg b.ogg > chain.ogg && "
              "convert -size 300x200 plasma:fractal -depth 8 cover.png && "
              "convert -size 500x500 plasma:fractal -quality 95 back.jpg && "
              "opusenc --quiet --title First --picture cover.png a.wav a.opus && "
              "opusenc --quiet --title Second b.wav b.opus && cat a.opus b.opus > chain.opus");
    }
    static void TearDownTestSuite() { RemoveDir(gDir); }
};

TEST_F(OggRewriteTest, VorbisEditorGrowsTheHeaderAndKeepsTheAudio)
{
    const std::string f = Copy("a.ogg", "edit.ogg");
    const std::string md5 = AudioMd5(f);
    // An Ogg page carries at most 255 * 255 = 65025 bytes of packet data, so 150000 characters
    // force the comment packet over at least three pages.
    std::string big = "DESCRIPTION=" + std::string(150000, 'x');
    ASSERT_EQ(EditVorbis(f, {"MOOD=calm", big}), "");
    ExpectValid(f, false);
    EXPECT_EQ(AudioMd5(f), md5);
    std::string listed = Shell("vorbiscomment -l " + Q(f));
    EXPECT_NE(listed.find("title=First"), std::string::npos);
    EXPECT_NE(listed.find("MOOD=calm"), std::string::npos);
    EXPECT_EQ(Shell(std::string(Python()) + " -c 'import sys,mutagen.oggvorbis as m; f=m.OggVorbis(sys.argv[1]); "
                    "print(f[\"mood\"][0], len(f[\"description\"][0]))' " + Q(f)),
              "calm 150000\n");
}

TEST_F(OggRewriteTest, ChainedVorbisKeepsTheSecondLinkUntouched)
{
    const std::string f = Copy("chain.ogg", "chain-edit.ogg");
    ASSERT_EQ(EditVorbis(f, {"MOOD=" + std::string(9000, 'm')}), "");
    ExpectValid(f, false);
    std::string out = ReadFile(f), second = ReadFile(P("b.ogg"));
    // Guards the subtraction below: with a shorter output the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GT(out.size(), second.size());
    EXPECT_EQ(out.substr(out.size() - second.size()), second);
}

TEST_F(OggRewriteTest, VorbisEditorRefusesWhatIsNoVorbisStream)
{
    const char* error = nullptr;
    // Begins with the Ogg capture pattern but is only 21 bytes long, less than the 27 bytes of a
    // page header. The noise file below is long enough but has no capture pattern, and the Opus
    // file has sound pages but no Vorbis header.
    WriteFile(P("short.ogg"), "OggS but nothing more");
    EXPECT_EQ(EditVorbis(P("short.ogg"), {}, &error), "Input truncated or empty.");
    WriteFile(P("noise.ogg"), std::string(60000, 'n'));
    EXPECT_EQ(EditVorbis(P("noise.ogg"), {}), "Input is not an Ogg bitstream.");
    EXPECT_EQ(EditVorbis(Copy("a.opus", "opus.ogg"), {}), "Ogg bitstream does not contain vorbis data.");
    // The refusal comes from opening the stream, before EditVorbis creates its XFileRewrite, so
    // the file must be untouched.
    EXPECT_EQ(ReadFile(P("opus.ogg")), ReadFile(P("a.opus")));
}

TEST_F(OggRewriteTest, OpusCommentsGrowAndShrinkWithValidPages)
{
    const std::string f = Copy("a.opus", "grow.opus");
    const std::string md5 = AudioMd5(f);
    NTag read = CommentsOf(f);
    EXPECT_STREQ(read.GetValue(L"TITLE").UTF8(), "First");
    // opusenc's picture reads back as the bytes of the file it was given.
    STInternalTag* pic = read.Find(L"_albumart_1_Front Album Cover");
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pic->Data.ptr), pic->Data.size), ReadFile(P("cover.png")));

    // BigTags brings the front cover and the back cover is added here. The count of 2 pictures
    // below therefore also shows that the one opusenc embedded was replaced; kept beside them it
    // would make 3.
    NTag tags = BigTags();
    std::string back = ReadFile(P("back.jpg"));
    tags.AddBytes(L"_albumart_2_Back Album Cover", back.data(), int64_t(back.size()));
    clOpusUpdate grow(W(f).p);
    grow.tags = tags;
    ASSERT_TRUE(grow.Run());
    ExpectValid(f, true);
    EXPECT_EQ(AudioMd5(f), md5);
    EXPECT_EQ(Shell(std::string(Python()) + " -c 'import sys,mutagen.oggopus as m; f=m.OggOpus(sys.argv[1]); "
                    "print(f[\"title\"][0], f[\"genre\"], len(f[\"metadata_block_picture\"]))' " + Q(f)),
              "Grown title ['Jazz', 'Soul'] 2\n");
    // The pictures as an independent reader sees them.
    Shell("exiftool -b -Picture " + Q(f) + " > " + Q(P("exif-pic.png")));
    const std::string exif = ReadFile(P("exif-pic.png"));
    // Either picture is accepted. A failure prints the size only, as the bytes are binary.
    EXPECT_TRUE(exif == ReadFile(P("cover.png")) || exif == back) << exif.size();

    clOpusUpdate removeAll(W(f).p);
    // A name list ends with an empty name, so this one holds no names at all, which asks for every
    // comment to be removed.
    const wchar_t none[] = L"\0";
    removeAll.names = none;
    ASSERT_TRUE(removeAll.Run());
    ExpectValid(f, true);
    EXPECT_EQ(AudioMd5(f), md5);
    EXPECT_EQ(CommentsOf(f).Count(), 0);
    // opusinfo prints the vendor string after "Encoded with": it must survive although every
    // comment is gone.
    EXPECT_NE(Shell("opusinfo " + Q(f)).find("Encoded with libopus"), std::string::npos);
    EXPECT_EQ(TempFiles(), 0);
}

TEST_F(OggRewriteTest, ChainedOpusRenumbersOnlyTheEditedStream)
{
    const std::string f = Copy("chain.opus", "chain-edit.opus");
    clOpusUpdate u(W(f).p);
    u.tags = BigTags();
    ASSERT_TRUE(u.Run());
    ExpectValid(f, true);
    std::string out = ReadFile(f), second = ReadFile(P("b.opus"));
    // The second stream must be identical to the byte, its page numbers and checksums included,
    // even though the first one grew.
    EXPECT_EQ(out.substr(out.size() - second.size()), second);
    // The written \0 ends the name and the literal's own terminator ends the list.
    const wchar_t names[] = L"TITLE\0";
    clOpusUpdate r(W(f).p);
    r.names = names;
    ASSERT_TRUE(r.Run());
    EXPECT_EQ(CommentsOf(f).IndexOf(L"TITLE"), -1);
    EXPECT_STREQ(CommentsOf(f).GetValue(L"GENRE").UTF8(), "Jazz\rSoul");
}

TEST_F(OggRewriteTest, FailuresLeaveTheSourceAsItWas)
{
    WriteFile(P("text.opus"), "not an ogg stream at all");
    clOpusUpdate notOgg(W(P("text.opus")).p);
    notOgg.tags = BigTags();
    EXPECT_FALSE(notOgg.Run());
    EXPECT_EQ(ReadFile(P("text.opus")), "not an ogg stream at all");

    // A comment length running past the packet: the packet is not replaced.
    std::string bad = ReadFile(P("b.opus"));
    size_t at = bad.find("OpusTags");
    ASSERT_NE(at, std::string::npos);
    // The vendor length follows the 8-byte magic as a little-endian 32-bit number. Setting its
    // lowest byte to F0 and its highest to 7F makes it at least 0x7F0000F0, far more than the file
    // holds.
    bad[at + 8] = '\xF0';
    bad[at + 11] = '\x7F';
    WriteFile(P("bad.opus"), bad);
    clOpusUpdate badTags(W(P("bad.opus")).p);
    badTags.tags = BigTags();
    EXPECT_FALSE(badTags.Run());
    EXPECT_EQ(ReadFile(P("bad.opus")), bad);

    clOpusUpdate missing(W(P("missing.opus")).p);
    EXPECT_FALSE(missing.Run());
    // Covers all three failed runs above.
    EXPECT_EQ(TempFiles(), 0);
}

TEST_F(OggRewriteTest, FullDiskAndKillsNeverDamageTheFile)
{
    const std::string f = Copy("a.opus", "fault.opus");
    const std::string old = ReadFile(f);
    // A file-size limit below the new file's size stands for a full disk.
    EXPECT_EQ(cztest::InChildOnFullDisk(old.size() / 2,
                                        [&] {
                                            // Runs in the child process; 3 means that Run itself
                                            // reported the failure.
                                            clOpusUpdate u(W(f).p);
                                            u.tags = BigTags();
                                            return u.Run() ? 0 : 3;
                                        }),
              3);
    EXPECT_EQ(ReadFile(f), old);
    EXPECT_EQ(TempFiles(), 0);

    // The new contents, made once, then rewrites killed at random moments.
    const std::string ref = Copy("a.opus", "ref.opus");
    clOpusUpdate u(W(ref).p);
    u.tags = BigTags();
    ASSERT_TRUE(u.Run());
    const std::string fresh = ReadFile(ref);
    // The fixed seed repeats the same delays of 0 to 3999 microseconds, though what the child has
    // reached by then still varies.
    std::mt19937 rng(24);
    for (int i = 0; i < 12; ++i) {
        WriteFile(f, old);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            clOpusUpdate k(W(f).p);
            k.tags = BigTags();
            // _exit leaves without running the exit handlers and buffer flushes inherited from the
            // test process.
            _exit(k.Run() ? 0 : 3);
        }
        usleep(rng() % 4000);
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting first makes sure the child is gone before the file is read. A child that
        // finished before the kill is reaped here as well.
        waitpid(pid, &status, 0);
        std::string now = ReadFile(f);
        // Comparing with fresh relies on the rewrite giving the same bytes for the same source and
        // tags.
        EXPECT_TRUE(now == old || now == fresh) << "attempt " << i;
    }
}

}  // namespace

namespace {

std::string LE32(uint32_t v)
{
    std::string b;
    for (int i = 0; i < 4; ++i)
        b += char(v >> (8 * i) & 0xFF);
    return b;
}

TEST(OpusTagsPacket, ReaderAndWriterShareTheSizeLimit)
{
    // A packet of the largest size read (and one byte more, which is not
    // read): a write that would grow it is refused with the packet as it was.
    const uint64_t size = kVorbisMaxCommentPacket;
    std::string bytes;
    bytes.reserve(size + 1);
    // The layout is 8 bytes of magic, 4 of vendor length, size - 16 of vendor text and 4 of
    // comment count: 8 + 4 + (size - 16) + 4 = size. The final 'x' is the one byte too many.
    bytes += "OpusTags" + LE32(uint32_t(size - 16));
    bytes.resize(size - 4, 'v');
    bytes += LE32(0);
    bytes += 'x';
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    EXPECT_FALSE(ParseOpusTagsPacket(reinterpret_cast<const uint8_t*>(bytes.data()), size + 1, &vc, kOpusTagsMagic));
    vorbis_comment_clear(&vc);

    XMem packet;
    ASSERT_TRUE(packet.Set(bytes.data(), size));
    NTag title;
    title.Add(L"Title", L"x");
    EXPECT_FALSE(clOpusUpdate::WriteTags(packet, title, kOpusTagsMagic));
    // Stops the test on a changed length, so that memcmp does not read past a shorter packet.
    ASSERT_EQ(packet.dataLength, size);
    EXPECT_EQ(memcmp(packet.ptr, bytes.data(), size), 0);
}

}  // namespace
