// The tag writers of this library killed at random moments while they write
// real files: afterwards each file is byte for byte the old or the new one,
// whether the write moved the audio or fitted into the tag's room.
#include "base/files/tests/KillHarness.h"
#include "tags/ape/TagAPEv2.h"
#include "tags/id3v2/TagID3v2.h"
#include "tags/tests/TagsTestSupport.h"
#include "tags/vorbis/OggUpdate.h"

using namespace tagtest;

namespace {

std::string gDir;

enum class Writer { ID3v2, APEv2, Opus };

struct KillCase {
    const char* name;
    Writer writer;
    const char* fixture;
    const char* field;
    int length;      // of the value written ('k' repeated), or 0 for `value`
    const char* value;
    bool moves;      // the write must replace the file (bytes move), or stay in place
    int prepareLength = 0;  // a value of that many 'k's written first (unkilled)
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

bool WriteTag(const KillCase& c, const std::string& path, int length)
{
    NTag t;
    const std::wstring value = length ? std::wstring(size_t(length), L'k') : std::wstring(XStr(c.value).p);
    t.Add(XStr(c.field).p, value.c_str());
    const XStr p(path.c_str(), true);
    switch (c.writer) {
    case Writer::ID3v2: {
        TagID3v2 tag(p.p, true, 0);
        tag.MaxPadding = 4096;  // room that is left stays padding
        return tag.Write(t, 0);
    }
    case Writer::APEv2: {
        TagAPEv2 tag(p.p, true);
        return tag.Write(t, 1);
    }
    case Writer::Opus: {
        clOpusUpdate u(p.p);
        u.tags = t;
        return u.Run();
    }
    }
    return false;
}

class WriterKill : public ToolFixture, public testing::WithParamInterface<KillCase>
{
protected:
    static void SetUpTestSuite()
    {
        // Tags made by other programs: mutagen leaves padding in its ID3v2 tag.
        gDir = SharedFixtureDir(
            "writerkill",
            "ffmpeg -v error -f lavfi -i sine=f=440:d=1 -ac 1 -c:a pcm_s16le a.wav && "
            "ffmpeg -v error -i a.wav -c:a libmp3lame -id3v2_version 0 a.mp3 && " +
                std::string(Python()) + " -c " +
                Q("import sys\nfrom mutagen.id3 import ID3, TIT2\n"
                  "t = ID3()\nt.add(TIT2(encoding=3, text='Mutagen Title'))\nt.save(sys.argv[1])") +
                " a.mp3 && "
                "wavpack -q -w 'Artist=Wv Artist' -w 'Title=Wv Title' a.wav -o a.wv && "
                "opusenc --quiet --title 'Opus Title' a.wav a.opus");
    }

    cztest::ScratchDir scratch;
};

// Each write on a copy alone in its folder, killed at random moments.
TEST_P(WriterKill, LeavesTheOldOrTheNewFile)
{
    const KillCase& c = GetParam();
    const std::string path = scratch / c.fixture;
    WriteFile(path, ReadFile(gDir + "/" + c.fixture));
    if (c.prepareLength) {
        ASSERT_TRUE(WriteTag(c, path, c.prepareLength));
    }
    killtest::Options o;
    o.seed = unsigned(std::hash<std::string>()(c.name));
    o.replaces = c.moves;
    const std::string error =
        killtest::CheckKilledWrites(path, [&c](const std::string& p) { return WriteTag(c, p, c.length); }, o);
    EXPECT_EQ(error, "");
}

INSTANTIATE_TEST_SUITE_P(
    Tags, WriterKill,
    testing::Values(KillCase{"ID3v2Grows", Writer::ID3v2, "a.mp3", "Comment", 20000, "", true},
                    KillCase{"ID3v2FitsInPadding", Writer::ID3v2, "a.mp3", "Title", 0, "Our Title", false},
                    KillCase{"APEv2Grows", Writer::APEv2, "a.wv", "Comment", 20000, "", true},
                    KillCase{"APEv2SameSize", Writer::APEv2, "a.wv", "Title", 0, "Xy Title", false},
                    KillCase{"APEv2Shrinks", Writer::APEv2, "a.wv", "Comment", 0, "Short", true, 3000},
                    KillCase{"OpusRewrite", Writer::Opus, "a.opus", "Comment", 20000, "", true}),
    [](const testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

}  // namespace
