// Every format's tag writer, driven through the decoder host as the program
// drives it, killed before each step of its write (and in the middle of each
// write call) where the file cannot be replaced and must be changed in
// place: a file with a second name, another user's file, a volume with room
// for the grown file but not for a copy. After each kill the file, opened
// through the program's open (which applies the dead writer's journal), must
// be byte for byte the old or the new one. The same writes with each step
// made to fail instead must answer what the file becomes. Among them tags
// that grow by more than all that follows them (a short file with a long
// comment), where the move of what follows writes only past the old end
// and the tag then covers the bytes it moved.
#include "base/files/tests/InPlaceConditions.h"
#include "base/files/tests/KillHarness.h"
#include "codecs/dsd/tests/DsdTestSupport.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "codecs/frame/tests/KillSweepSupport.h"
#include "tags/tests/TagsTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using codectest::SetTaggingOption;
using sweeptest::Tone;
using sweeptest::WriteComment;
using tagtest::ReadFile;
using tagtest::WriteFile;

std::string gDir;

using inplace::Condition;
using inplace::kFullVolume;
using inplace::kLinks;
using inplace::kOtherUser;

struct SweepCase {
    const char* name;
    const char* fixture;
    int comment;          // length of the comment written ('k's); negative: delete every tag
    int prepared;         // a comment of this length written first, unkilled (0: none)
    unsigned conditions;
    int rounds;           // kills at most with a second name (0: before every step); the other conditions are sampled
    uint32_t mp3Kinds = 0;  // Mp3TagDefault for a file without tags
    // The writer makes two edits, each whole (the DSF header is patched
    // after the tag is written): a file with the header of one and the
    // rest of the other is counted apart.
    bool twoEdits = false;
    // Killed before every step and failed at every step under every
    // condition, not a spread of them; the new file read back by mutagen and
    // ffprobe, its audio decoded to the same samples.
    bool everyStep = false;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

const SweepCase kCases[] = {
    {"WaveChunkGrows", "a.wav", 20000, 0, kLinks | kFullVolume | kOtherUser, 10},
    {"WaveFitsItsPadding", "a.wav", 100, 3000, kLinks, 10},
    {"AiffChunkGrows", "a.aiff", 20000, 0, kLinks, 10},
    {"CafChunkGrows", "a.caf", 20000, 0, kLinks, 10},
    {"Wave64ChunkGrows", "a.w64", 20000, 0, kLinks, 10},
    {"Mp3Id3v2Grows", "a.mp3", 20000, 100, kLinks | kFullVolume | kOtherUser, 0, 3},
    {"Mp3Id3v2FitsItsPadding", "a.mp3", 50, 100, kLinks | kOtherUser, 0, 3},
    {"Mp3ApeGrows", "a.mp3", 20000, 100, kLinks, 10, 1},
    {"Mp3Id3v1", "a.mp3", 20, 0, kLinks, 10, 2},
    // Several kinds in one change set: one edit, never a file with some
    // kinds new and others old (the comment first written is short enough
    // for ID3v1 to change too).
    {"Mp3Id3v2AndId3v1", "a.mp3", 20000, 10, kLinks, 0, 4},
    {"Mp3ApeAndId3v1", "a.mp3", 3000, 10, kLinks, 0},  // the default kinds
    {"M4aTagGrows", "a.m4a", 20000, 0, kLinks | kOtherUser, 10},
    {"M4aFitsItsRoom", "a.m4a", 2000, 1000, kLinks | kOtherUser, 0},
    {"FlacFitsItsPadding", "a.flac", 3000, 0, kLinks | kOtherUser, 0},
    {"FlacGrows", "a.flac", 20000, 0, kLinks | kOtherUser, 10},
    {"OggVorbis", "a.ogg", 3000, 0, kLinks, 10},
    {"Opus", "a.opus", 3000, 0, kLinks, 10},
    {"Musepack", "a.mpc", 3000, 0, kLinks, 10},
    {"WavPackGrows", "a.wv", 20000, 100, kLinks | kFullVolume | kOtherUser, 10},
    {"MonkeysAudio", "a.ape", 3000, 0, kLinks, 10},
    {"DsfGrows", "a.dsf", 20000, 100, kLinks | kFullVolume, 10},
    {"DsfTagsDeleted", "a.dsf", -1, 3000, kLinks, 10},
    // Tags in front of the audio that grow by more than all of it.
    {"Mp3Id3v2GrowsPastTheAudio", "short.mp3", 60000, 0, kLinks | kFullVolume | kOtherUser, 0, 3, false, true},
    {"WaveListGrowsPastTheAudio", "short.wav", 60000, 0, kLinks | kFullVolume | kOtherUser, 0, 0, false, true},
    {"FlacGrowsPastTheAudio", "short.flac", 60000, 0, kLinks | kOtherUser, 0, 0, false, true},
};

class TagWriteKillSweep : public tagtest::ToolFixture, public testing::WithParamInterface<SweepCase>
{
protected:
    static void SetUpTestSuite()
    {
        // Some noise, so that the lossless encoders keep the files large
        // enough for the small volume to hold no copy of them.
        const std::string tone = "ffmpeg -v error -f lavfi -i "
                                 "'aevalsrc=0.4*sin(2*PI*330*t)+0.1*random(0)|0.4*sin(2*PI*441*t)+0.1*random(1)"
                                 ":s=44100:d=1.5' ";
        gDir = tagtest::SharedFixtureDir(
            "tagwritekillsweep",
            tone + "-c:a pcm_s16le a.wav && " + tone + "-c:a pcm_s16be a.aiff && " + tone +
                "-c:a pcm_s16le a.caf && " + tone + "-c:a pcm_s16le a.w64 && "
                "ffmpeg -v error -f lavfi -i 'sine=f=440:d=12' -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 "
                "-write_xing 0 a.mp3 && "
                "ffmpeg -v error -f lavfi -i 'sine=f=440:d=8' -ac 2 -c:a aac -b:a 128k a.m4a && "
                "flac -s -f a.wav -o a.flac && oggenc -Q a.wav -o a.ogg && opusenc --quiet a.wav a.opus && "
                "mpcenc --silent a.wav a.mpc && wavpack -q a.wav -o a.wv && "
                // Short files whose tags come first: an ID3v2 tag without
                // padding, a LIST chunk before the samples, FLAC metadata.
                "ffmpeg -v error -f lavfi -i 'sine=f=440:d=1' -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 3 "
                "-write_xing 0 -metadata title=Old short.mp3 && "
                "ffmpeg -v error -f lavfi -i 'sine=f=440:d=0.1' -ac 2 -c:a pcm_s16le -metadata title=Old short.wav && "
                "ffmpeg -v error -f lavfi -i 'sine=f=440:d=0.5' -ac 2 -c:a pcm_s16le short-src.wav && "
                "flac -s -f short-src.wav -o short.flac && rm short-src.wav");
        // Monkey's Audio has no encoder among the tools: its tags are written
        // by the same APE tag writer whatever the frames hold. DSF is made
        // by the DSD tests' own builder.
        tagtest::AddSharedFixture(gDir + "/a.ape", [] {
            const std::vector<uint8_t> frames = Tone(150000, 3);
            return "MAC " + std::string(frames.begin(), frames.end());
        });
        tagtest::AddSharedFixture(gDir + "/a.dsf",
                                  [] { return dsdtest::Dsf({Tone(80000, 1), Tone(80000, 2)}, 2822400); });
    }

    void SetUp() override
    {
        tagtest::ToolFixture::SetUp();
        // The writers (another user among them) reach the scratch folders
        // and read the settings.
        chmod(env.dir.path.c_str(), 0755);
    }

    // The settings the writers read come from a store of this test's own.
    cztest::IsolatedEnv env;
};

// One sweep: the fixture at `path` (alone in its folder), prepared, then
// its write killed at every step (or a spread of them).
std::string Sweep(const SweepCase& c, const std::string& path, Condition condition, killtest::Options::Counts& counts)
{
    killtest::Options o;
    if (c.twoEdits) {
        // What an unkilled write makes, from a copy elsewhere.
        const std::string old = ReadFile(path);
        const std::string fresh = sweeptest::AfterAWrite(c.fixture, old, c.comment);
        constexpr size_t kHeader = 28;
        o.between = [old, fresh](const std::string& p) -> std::string {
            const std::string now = ReadFile(p);
            if (now.size() < kHeader)
                return "shorter than a header";
            const std::string head = now.substr(0, kHeader), rest = now.substr(kHeader);
            if (head != old.substr(0, kHeader) && head != fresh.substr(0, kHeader))
                return "a header that is neither";
            if (rest != old.substr(kHeader) && rest != fresh.substr(kHeader))
                return "a tag or audio that is neither";
            return "";
        };
    }
    o.seed = unsigned(std::hash<std::string>()(c.name));
    o.replaces = 0;
    o.cutWritesShort = true;
    // Every step for the core paths with a second name; a spread of steps
    // for the rest and the other conditions, which take the same paths.
    o.maxRounds = c.everyStep ? 100000 : condition != kLinks ? 8 : c.rounds > 0 ? c.rounds : 100000;
    o.counts = &counts;
    o.keepGoing = true;
    return killtest::CheckKilledWrites(
        path,
        [&c, condition](const std::string& p) { return inplace::BecomeWriter(condition) && WriteComment(p, c.comment); },
        o);
}

// The file as two readers other than ours see it: mutagen and ffprobe find
// the comment of that length, and the audio decodes to `audioMd5`. "" when
// they do.
std::string ReadersAgree(const std::string& path, int comment, const std::string& audioMd5)
{
    const std::string mutagen = tagtest::Capture(
        std::string(tagtest::Python()) +
        " -c 'import sys, mutagen\n"
        "f = mutagen.File(sys.argv[1])\n"
        "assert f is not None and f.info.length > 0\n"
        "n = -1\n"
        "for k, v in (f.tags.items() if f.tags else []):\n"
        "    if k.upper().startswith(\"COMM\") or k.upper() == \"COMMENT\":\n"
        "        n = len(str(v.text[0]) if hasattr(v, \"text\") else v[0])\n"
        "print(\"length\", n)' " +
        cztest::Q(path));
    // mutagen reads no LIST chunk: of a Wave file it checks the layout alone.
    const bool list = path.ends_with(".wav");
    if (mutagen.find(list ? "length " : "length " + std::to_string(comment) + "\n") == std::string::npos)
        return "mutagen: " + mutagen;
    const std::string ffprobe = tagtest::Capture("ffprobe -v error -show_entries format_tags=comment -of "
                                                 "default=nw=1:nk=1 " +
                                                 cztest::Q(path));
    if (ffprobe != std::string(size_t(comment), 'k') + "\n")
        return "ffprobe read a comment of " + std::to_string(ffprobe.size()) + " bytes";
    if (tagtest::AudioMd5(path) != audioMd5)
        return "the audio decodes otherwise";
    return "";
}

TEST_P(TagWriteKillSweep, LeavesTheOldOrTheNewFile)
{
    const SweepCase& c = GetParam();
    if (c.mp3Kinds)
        SetTaggingOption(L"Mp3TagDefault", c.mp3Kinds);
    const std::string original = ReadFile(gDir + "/" + c.fixture);
    ASSERT_FALSE(original.empty());
    const std::string prepared = c.prepared > 0 ? sweeptest::AfterAWrite(c.fixture, original, c.prepared) : original;
    ASSERT_FALSE(prepared.empty()) << "the unkilled write that prepares the file failed";
    const std::string audioMd5 = c.everyStep ? tagtest::AudioMd5(gDir + "/" + c.fixture) : "";
    // The small volume's room beyond the file: for its growth and a journal.
    // Short files get little more, or a copy of them would fit.
    const size_t room = size_t(std::max(c.comment, 0)) + (c.everyStep ? 16 << 10 : 64 << 10);
    for (Condition condition : {kLinks, kOtherUser, kFullVolume}) {
        if (!(c.conditions & condition))
            continue;
        const char* conditionName = inplace::ConditionName(condition);
        SCOPED_TRACE(conditionName);
        const std::string got = inplace::Under(
            condition, c.fixture, prepared, room, [&](const std::string& path) {
                killtest::Options::Counts counts;
                std::string error = Sweep(c, path, condition, counts);
                // Once per case, the new file the sweep leaves, by other readers.
                if (error.empty() && c.everyStep && condition == kLinks)
                    error = ReadersAgree(path, c.comment, audioMd5);
                return std::to_string(counts.kills) + " " + std::to_string(counts.old) + " " +
                       std::to_string(counts.fresh) + " " + std::to_string(counts.between) + " " +
                       std::to_string(counts.broken) + " " + error;
            });
        if (got.starts_with("SKIP: ")) {
            std::printf("[ sweep    ] %s, %s: skipped (%s)\n", c.name, conditionName, got.c_str() + 6);
            continue;
        }
        killtest::Options::Counts counts;
        char rest[4096] = {};
        if (std::sscanf(got.c_str(), "%d %d %d %d %d %4095[^\n]", &counts.kills, &counts.old, &counts.fresh,
                        &counts.between, &counts.broken, rest) < 5) {
            ADD_FAILURE() << "the sweep ended without a result: " << got;
            continue;
        }
        std::printf("[ sweep    ] %s, %s: %d kills, %d old, %d new, %d between its two edits, %d neither\n", c.name,
                    conditionName, counts.kills, counts.old, counts.fresh, counts.between, counts.broken);
        EXPECT_EQ(std::string(rest), "");
        EXPECT_EQ(counts.broken, 0);
    }
}

// Each step of the write made to fail in turn (a full disk, a flush that
// fails), with the file alone (where the writers replace it) and with a
// second name (where they change it in place): the answer the tag editor
// gets is what the file becomes, through the program's next open too.
TEST_P(TagWriteKillSweep, AFailedStepIsAnsweredAsTheFileEnds)
{
    if (!steptest::CanChangeCalls())
        GTEST_SKIP() << "system calls cannot be made to fail on this machine";
    const SweepCase& c = GetParam();
    if (c.mp3Kinds)
        SetTaggingOption(L"Mp3TagDefault", c.mp3Kinds);
    const std::string original = ReadFile(gDir + "/" + c.fixture);
    ASSERT_FALSE(original.empty());
    const std::string prepared = c.prepared > 0 ? sweeptest::AfterAWrite(c.fixture, original, c.prepared) : original;
    ASSERT_FALSE(prepared.empty()) << "the unkilled write that prepares the file failed";
    {
        SCOPED_TRACE("the file alone");
        inplace::MemoryScratch scratch;
        ASSERT_FALSE(scratch.path.empty());
        const std::string folder = scratch / "album", path = folder + "/" + c.fixture;
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        WriteFile(path, prepared);
        EXPECT_EQ(killtest::CheckFailedSteps(path, [&c](const std::string& p) { return WriteComment(p, c.comment); }),
                  "");
    }
    // In place: with a second name, and for the tags that grow past all
    // that follows them under every condition.
    for (Condition condition : {kLinks, kOtherUser, kFullVolume}) {
        if (!(c.conditions & condition) || (condition != kLinks && !c.everyStep))
            continue;
        SCOPED_TRACE(inplace::ConditionName(condition));
        const std::string got =
            inplace::Under(condition, c.fixture, prepared, size_t(std::max(c.comment, 0)) + (16 << 10),
                           [&](const std::string& p) {
                return killtest::CheckFailedSteps(p, [&c, condition](const std::string& q) {
                    return inplace::BecomeWriter(condition) && WriteComment(q, c.comment);
                });
            });
        if (got.starts_with("SKIP: ")) {
            std::printf("[ failures ] %s, %s: skipped (%s)\n", c.name, inplace::ConditionName(condition), got.c_str() + 6);
            continue;
        }
        EXPECT_EQ(got, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, TagWriteKillSweep, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SweepCase>& i) { return std::string(i.param.name); });

}  // namespace
