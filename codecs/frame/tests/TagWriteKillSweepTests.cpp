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
using tagtest::ReadFile;
using tagtest::WriteFile;

std::string gDir;

using inplace::Condition;
using inplace::kAlone;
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
    // A tagging setting set first (where a format puts a new chunk).
    const wchar_t* option = nullptr;
    uint32_t optionValue = 0;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

using sweeptest::Tone;
using sweeptest::WriteComment;

// An AIFF file with its "ID3 " chunk moved in front of its samples (of a
// FORM whose chunks all hold their sizes).
std::string Id3ChunkBeforeTheSamples(const std::string& aiff)
{
    constexpr size_t kForm = 12;
    std::vector<std::string> chunks;
    std::string id3;
    for (size_t at = kForm; at + 8 <= aiff.size();) {
        const size_t size = size_t(uint8_t(aiff[at + 4])) << 24 | size_t(uint8_t(aiff[at + 5])) << 16 |
                            size_t(uint8_t(aiff[at + 6])) << 8 | uint8_t(aiff[at + 7]);
        const size_t end = std::min(aiff.size(), at + 8 + size + (size & 1));
        if (aiff.compare(at, 4, "ID3 ") == 0)
            id3 = aiff.substr(at, end - at);
        else
            chunks.push_back(aiff.substr(at, end - at));
        at = end;
    }
    std::string out = aiff.substr(0, kForm);
    for (const std::string& chunk : chunks)
        out += (chunk.compare(0, 4, "SSND") == 0 ? id3 : "") + chunk;
    return out;
}

const SweepCase kCases[] = {
    {"WaveChunkGrows", "a.wav", 20000, 0, kLinks | kFullVolume | kOtherUser, 10},
    {"WaveFitsItsPadding", "a.wav", 100, 3000, kLinks, 10},
    {"AiffChunkGrows", "a.aiff", 20000, 0, kLinks | kFullVolume | kOtherUser, 10},
    {"CafChunkGrows", "a.caf", 20000, 0, kLinks | kFullVolume | kOtherUser, 10},
    {"Wave64ChunkGrows", "a.w64", 20000, 0, kLinks | kFullVolume | kOtherUser, 10},
    {"Mp3Id3v2Grows", "a.mp3", 20000, 100, kLinks | kFullVolume | kOtherUser, 0, 3},
    {"Mp3Id3v2FitsItsPadding", "a.mp3", 50, 100, kLinks | kOtherUser, 0, 3},
    {"Mp3ApeGrows", "a.mp3", 20000, 100, kLinks | kFullVolume | kOtherUser, 10, 1},
    {"Mp3Id3v1", "a.mp3", 20, 0, kLinks | kOtherUser, 10, 2},
    // Several kinds in one change set: one edit, never a file with some
    // kinds new and others old (the comment first written is short enough
    // for ID3v1 to change too).
    {"Mp3Id3v2AndId3v1", "a.mp3", 20000, 10, kLinks | kOtherUser, 0, 4},
    {"Mp3ApeAndId3v1", "a.mp3", 3000, 10, kLinks | kOtherUser, 0},  // the default kinds
    {"M4aTagGrows", "a.m4a", 20000, 0, kLinks | kOtherUser, 10},
    {"M4aFitsItsRoom", "a.m4a", 2000, 1000, kLinks | kOtherUser, 0},
    {"FlacFitsItsPadding", "a.flac", 3000, 0, kLinks | kOtherUser, 0},
    {"FlacGrows", "a.flac", 20000, 0, kLinks | kOtherUser, 10},
    {"OggVorbis", "a.ogg", 3000, 0, kLinks | kOtherUser, 10},
    {"Opus", "a.opus", 3000, 0, kLinks | kOtherUser, 10},
    {"Musepack", "a.mpc", 3000, 0, kLinks | kOtherUser, 10},
    {"WavPackGrows", "a.wv", 20000, 100, kLinks | kFullVolume | kOtherUser, 10},
    {"MonkeysAudio", "a.ape", 3000, 0, kLinks | kFullVolume | kOtherUser, 10},
    {"DsfGrows", "a.dsf", 20000, 100, kLinks | kFullVolume | kOtherUser, 10},
    {"DsfTagsDeleted", "a.dsf", -1, 3000, kLinks | kOtherUser, 10},
    // Tags in front of the audio that grow by more than all of it.
    {"Mp3Id3v2GrowsPastTheAudio", "short.mp3", 60000, 0, kLinks | kFullVolume | kOtherUser, 0, 3, false, true},
    {"WaveListGrowsPastTheAudio", "short.wav", 60000, 0, kLinks | kFullVolume | kOtherUser, 0, 0, false, true},
    {"FlacGrowsPastTheAudio", "short.flac", 60000, 0, kLinks | kOtherUser, 0, 0, false, true},
    {"AiffId3GrowsPastTheAudio", "short.aiff", 60000, 0, kLinks | kFullVolume | kOtherUser, 0, 0, false, true},
    // A new chunk in front of the audio, where the settings put it.
    {"CafInfoGrowsPastTheAudio", "short.caf", 60000, 0, kLinks | kFullVolume | kOtherUser, 0, 0, false, true,
     L"CAFInfoPos", 1},
    {"Wave64ListGrowsPastTheAudio", "short.w64", 60000, 0, kLinks | kFullVolume | kOtherUser, 0, 0, false, true,
     L"Wave64LISTPos", 1},
    // A "moov" in front of the media that grows by more than all of it
    // (rewritten whole: with no room for a copy the write is refused).
    {"M4aMoovGrowsPastTheMedia", "short.m4a", 60000, 0, kLinks | kOtherUser, 0, 0, false, true},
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
                "flac -s -f short-src.wav -o short.flac && rm short-src.wav && "
                // Short files whose tags the settings put in front: an AIFF
                // ID3 chunk (ffmpeg's, moved in front of the samples below),
                // a CAF info chunk, a Wave64 LIST chunk; a "moov" in front.
                "ffmpeg -v error -f lavfi -i 'sine=f=440:d=0.1' -ac 2 -c:a pcm_s16be -write_id3v2 1 "
                "-metadata title=Old short-id3last.aiff && "
                "ffmpeg -v error -f lavfi -i 'sine=f=440:d=0.1' -ac 2 -c:a pcm_s16le short.caf && "
                "ffmpeg -v error -f lavfi -i 'sine=f=440:d=0.1' -ac 2 -c:a pcm_s16le short.w64 && "
                "ffmpeg -v error -f lavfi -i 'sine=f=440:d=2' -ac 2 -c:a aac -b:a 128k -movflags +faststart "
                "short.m4a");
        tagtest::AddSharedFixture(gDir + "/short.aiff",
                                  [] { return Id3ChunkBeforeTheSamples(ReadFile(gDir + "/short-id3last.aiff")); });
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
        inplace::MemoryScratch copy;
        WriteFile(copy / c.fixture, old);
        const std::string fresh = WriteComment(copy / c.fixture, c.comment) ? ReadFile(copy / c.fixture) : "";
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
// they do. Of the formats a reader does not know (mutagen: CAF and Wave64;
// ffprobe: the tags of Wave64) it checks the layout alone or nothing.
std::string ReadersAgree(const std::string& path, int comment, const std::string& audioMd5)
{
    const std::string ext = path.substr(path.rfind('.'));
    if (ext != ".caf" && ext != ".w64") {
        const std::string mutagen = tagtest::Capture(
            std::string(tagtest::Python()) +
            " -c 'import sys, mutagen\n"
            "f = mutagen.File(sys.argv[1])\n"
            "assert f is not None and f.info.length > 0\n"
            "n = -1\n"
            "for k, v in (f.tags.items() if f.tags else []):\n"
            "    if k.upper().startswith(\"COMM\") or k.upper() == \"COMMENT\" or k == \"\\xa9cmt\":\n"
            "        n = len(str(v.text[0]) if hasattr(v, \"text\") else v[0])\n"
            "print(\"length\", n)' " +
            cztest::Q(path));
        // mutagen reads no LIST chunk: of a Wave file it checks the layout alone.
        const bool list = ext == ".wav";
        if (mutagen.find(list ? "length " : "length " + std::to_string(comment) + "\n") == std::string::npos)
            return "mutagen: " + mutagen;
    }
    if (ext != ".w64") {
        const std::string ffprobe = tagtest::Capture("ffprobe -v error -show_entries format_tags=comment -of "
                                                     "default=nw=1:nk=1 " +
                                                     cztest::Q(path));
        // ffmpeg reads the first 1023 bytes of a CAF info value.
        const size_t shown = ext == ".caf" ? std::min<size_t>(size_t(comment), 1023) : size_t(comment);
        if (ffprobe != std::string(shown, 'k') + "\n")
            return "ffprobe read a comment of " + std::to_string(ffprobe.size()) + " bytes";
    }
    if (tagtest::AudioMd5(path) != audioMd5)
        return "the audio decodes otherwise";
    return "";
}

// A case's fixture as its write finds it (after the write it is prepared
// with, under the settings it names), and the room a small volume gives
// beyond it: for the write's growth and a journal; for short files little
// more, or a copy of them would fit.
struct Prepared {
    std::string bytes;
    std::string fresh;  // what the write makes of them
    size_t room = 0;
};

Prepared Prepare(const SweepCase& c)
{
    if (c.mp3Kinds)
        SetTaggingOption(L"Mp3TagDefault", c.mp3Kinds);
    if (c.option)
        SetTaggingOption(c.option, c.optionValue);
    Prepared p;
    p.bytes = ReadFile(gDir + "/" + c.fixture);
    inplace::MemoryScratch copy;
    if (p.bytes.empty() || copy.path.empty())
        return {};
    WriteFile(copy / c.fixture, p.bytes);
    if (c.prepared > 0) {
        if (!WriteComment(copy / c.fixture, c.prepared))
            return {};
        p.bytes = ReadFile(copy / c.fixture);
    }
    // The growth as a write makes it (a text of two bytes a character in
    // some formats).
    if (!WriteComment(copy / c.fixture, c.comment))
        return {};
    p.fresh = ReadFile(copy / c.fixture);
    const size_t grown = p.fresh.size();
    p.room = (grown > p.bytes.size() ? grown - p.bytes.size() : 0) + (c.everyStep ? 16 << 10 : 64 << 10);
    return p;
}

TEST_P(TagWriteKillSweep, LeavesTheOldOrTheNewFile)
{
    const SweepCase& c = GetParam();
    const Prepared p = Prepare(c);
    ASSERT_FALSE(p.bytes.empty());
    const std::string& prepared = p.bytes;
    const std::string audioMd5 = c.everyStep ? tagtest::AudioMd5(gDir + "/" + c.fixture) : "";
    const size_t room = p.room;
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
// fails), with the file alone (where the writers replace it) and under each
// condition that keeps them in place: the answer the tag editor
// gets is what the file becomes, through the program's next open too.
TEST_P(TagWriteKillSweep, AFailedStepIsAnsweredAsTheFileEnds)
{
    if (!steptest::CanChangeCalls())
        GTEST_SKIP() << "system calls cannot be made to fail on this machine";
    const SweepCase& c = GetParam();
    const Prepared p = Prepare(c);
    ASSERT_FALSE(p.bytes.empty());
    const std::string& prepared = p.bytes;
    // The file alone, and in place under every condition the case names.
    for (Condition condition : {kAlone, kLinks, kOtherUser, kFullVolume}) {
        if (condition != kAlone && !(c.conditions & condition))
            continue;
        SCOPED_TRACE(inplace::ConditionName(condition));
        const std::string got =
            inplace::Under(condition, c.fixture, prepared, p.room, [&](const std::string& path) {
                return killtest::CheckFailedSteps(path, [&c, condition](const std::string& q) {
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

// The writes the sweeps do not take to a volume short of room (those that
// write a whole new copy, those that set room aside for the worst growth
// of several tags, a copy that fits): there the write may be refused, but
// its answer is what the file is: the new file, or the old one byte for
// byte with nothing left beside it, as the next open finds it too.
class TagWriteShortOfRoom : public TagWriteKillSweep {};

TEST_P(TagWriteShortOfRoom, TheAnswerIsTheFile)
{
    const SweepCase& c = GetParam();
    const Prepared p = Prepare(c);
    ASSERT_FALSE(p.bytes.empty());
    const std::string got = inplace::Under(kFullVolume, c.fixture, p.bytes, p.room, [&](const std::string& path) {
        const bool done = WriteComment(path, c.comment);
        const std::string& expected = done ? p.fresh : p.bytes;
        const std::string answer = done ? "answered success" : "answered failure";
        std::string folder, name;
        if (ReadFile(path) != expected)
            return answer + ", but the file is not the " + (done ? "new" : "old") + " one";
        if (!killtest::AloneInItsFolder(path, folder, name).empty())
            return answer + ", but the file is not alone in its folder";
        if (killtest::ReadThroughOpen(path) != expected)
            return answer + ", but the next open changed the file";
        return std::string(done ? "written" : "refused");
    });
    if (got.starts_with("SKIP: "))
        GTEST_SKIP() << got.substr(6);
    std::printf("[ no room  ] %s: %s\n", c.name, got.c_str());
    EXPECT_TRUE(got == "written" || got == "refused") << got;
}

INSTANTIATE_TEST_SUITE_P(Codecs, TagWriteKillSweep, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SweepCase>& i) { return std::string(i.param.name); });

std::vector<SweepCase> NotSweptShortOfRoom()
{
    std::vector<SweepCase> out;
    for (const SweepCase& c : kCases)
        if (!(c.conditions & kFullVolume))
            out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Codecs, TagWriteShortOfRoom, testing::ValuesIn(NotSweptShortOfRoom()),
                         [](const testing::TestParamInfo<SweepCase>& i) { return std::string(i.param.name); });

}  // namespace
