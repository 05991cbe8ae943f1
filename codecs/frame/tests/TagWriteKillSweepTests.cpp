// Every format's tag writer, driven through the decoder host as the program
// drives it, killed before each step of its write (and in the middle of each
// write call) where the file cannot be replaced and must be changed in
// place: a file with a second name, another user's file, a volume with room
// for the grown file but not for a copy. After each kill the file, opened
// through the program's open (which applies the dead writer's journal), must
// be byte for byte the old or the new one. The same writes with each step
// made to fail instead must answer what the file becomes.
#include "base/tests/ForkAlone.h"
#include "base/files/tests/KillHarness.h"
#include "codecs/dsd/tests/DsdTestSupport.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "tags/tests/TagsTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using codectest::SetTaggingOption;
using tagtest::ReadFile;
using tagtest::WriteFile;

std::string gDir;

enum Condition : unsigned { kLinks = 1, kOtherUser = 2, kFullVolume = 4 };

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
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

bool WriteComment(const std::string& path, int length)
{
    if (length < 0)
        return containertest::HostDeleteTags(path, {}) == 1;
    NTag t;
    t.Add(L"Comment", std::wstring(size_t(length), L'k').c_str());
    return containertest::HostWriteTags(path, t) == 1;
}

std::vector<uint8_t> Tone(size_t n, int seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t((i * 37 + size_t(seed) * 11) ^ (i >> 7));
    return v;
}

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
    {"FlacFitsItsPadding", "a.flac", 3000, 0, kLinks | kOtherUser, 0},
    {"FlacGrows", "a.flac", 20000, 0, kLinks | kOtherUser, 10},
    {"OggVorbis", "a.ogg", 3000, 0, kLinks, 10},
    {"Opus", "a.opus", 3000, 0, kLinks, 10},
    {"Musepack", "a.mpc", 3000, 0, kLinks, 10},
    {"WavPackGrows", "a.wv", 20000, 100, kLinks | kFullVolume | kOtherUser, 10},
    {"MonkeysAudio", "a.ape", 3000, 0, kLinks, 10},
    {"DsfGrows", "a.dsf", 20000, 100, kLinks | kFullVolume, 10},
    {"DsfTagsDeleted", "a.dsf", -1, 3000, kLinks, 10},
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
                "mpcenc --silent a.wav a.mpc && wavpack -q a.wav -o a.wv");
        // Monkey's Audio has no encoder among the tools: its tags are written
        // by the same APE tag writer whatever the frames hold. DSF is made
        // by the DSD tests' own builder.
        if (!std::filesystem::exists(gDir + "/a.ape")) {
            const std::vector<uint8_t> frames = Tone(150000, 3);
            WriteFile(gDir + "/a.ape", "MAC " + std::string(frames.begin(), frames.end()));
        }
        if (!std::filesystem::exists(gDir + "/a.dsf"))
            WriteFile(gDir + "/a.dsf", dsdtest::Dsf({Tone(80000, 1), Tone(80000, 2)}, 2822400));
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

constexpr uid_t kWriter = 61031, kOwner = 61032;

// A folder in memory when there is one: the writers' flushes cost nothing
// there, and a kill loses nothing that a flush would keep.
struct MemoryScratch {
    std::string path;
    MemoryScratch()
    {
        std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/cz-sweep-XXXXXX";
        if (mkdtemp(tmpl.data()))
            path = tmpl;
        chmod(path.c_str(), 0755);
    }
    ~MemoryScratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// One sweep: the fixture at `path` (alone in its folder), prepared, then
// its write killed at every step (or a spread of them).
std::string Sweep(const SweepCase& c, const std::string& path, Condition condition, killtest::Options::Counts& counts)
{
    killtest::Options o;
    if (c.twoEdits) {
        // What an unkilled write makes, from a copy elsewhere.
        const std::string old = ReadFile(path);
        MemoryScratch copy;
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
    o.maxRounds = condition != kLinks ? 8 : c.rounds > 0 ? c.rounds : 100000;
    o.counts = &counts;
    o.keepGoing = true;
    return killtest::CheckKilledWrites(
        path,
        [&c, condition](const std::string& p) {
            if (condition == kOtherUser && (setgroups(0, nullptr) != 0 || setresgid(kWriter, kWriter, kWriter) != 0 ||
                                            setresuid(kWriter, kWriter, kWriter) != 0))
                return false;
            return WriteComment(p, c.comment);
        },
        o);
}

TEST_P(TagWriteKillSweep, LeavesTheOldOrTheNewFile)
{
    const SweepCase& c = GetParam();
    if (c.mp3Kinds)
        SetTaggingOption(L"Mp3TagDefault", c.mp3Kinds);
    const std::string original = ReadFile(gDir + "/" + c.fixture);
    ASSERT_FALSE(original.empty());
    for (Condition condition : {kLinks, kOtherUser, kFullVolume}) {
        if (!(c.conditions & condition))
            continue;
        const char* conditionName = condition == kLinks       ? "a second name"
                                    : condition == kOtherUser ? "another user's file"
                                                              : "a volume short of room";
        SCOPED_TRACE(conditionName);
        if (condition == kOtherUser && geteuid() != 0) {
            std::printf("[ sweep    ] %s, %s: skipped (needs root)\n", c.name, conditionName);
            continue;
        }
        MemoryScratch scratch;
        ASSERT_FALSE(scratch.path.empty());
        const std::string folder = scratch / "album", path = folder + "/" + c.fixture;
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        chmod(folder.c_str(), 0777);
        WriteFile(path, original);
        if (c.prepared > 0) {
            ASSERT_TRUE(WriteComment(path, c.prepared));
        }
        killtest::Options::Counts counts;
        std::string error;
        if (condition == kLinks) {
            ASSERT_EQ(mkdir((scratch / "other").c_str(), 0777), 0);
            ASSERT_EQ(link(path.c_str(), (scratch / "other/second name").c_str()), 0);
            error = Sweep(c, path, condition, counts);
        } else if (condition == kOtherUser) {
            ASSERT_EQ(chown(path.c_str(), kOwner, kOwner), 0);
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
            error = Sweep(c, path, condition, counts);
        } else {
            // A small volume of its own: room for the file, its growth and a
            // journal, not for a copy beside it.
            const std::string prepared = ReadFile(path);
            const std::string mnt = scratch / "mnt";
            ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
            int out[2];
            ASSERT_EQ(pipe(out), 0);
            const pid_t pid = cztest::ForkAlone();
            if (pid == 0) {
                close(out[0]);
                alarm(600);
                std::string result;
                const size_t room =
                    (prepared.size() + size_t(std::max(c.comment, 0)) + (64 << 10) + 4095) / 4096 * 4096;
                const std::string size = "size=" + std::to_string(room);
                if ((unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", mnt.c_str(), "tmpfs", 0, size.c_str()) != 0) {
                    result = "SKIP";
                } else {
                    mkdir((mnt + "/album").c_str(), 0777);
                    const std::string p = mnt + "/album/" + c.fixture;
                    WriteFile(p, prepared);
                    result = Sweep(c, p, condition, counts);
                }
                result = std::to_string(counts.kills) + " " + std::to_string(counts.old) + " " +
                         std::to_string(counts.fresh) + " " + std::to_string(counts.between) + " " +
                         std::to_string(counts.broken) + " " + result;
                (void)!write(out[1], result.data(), result.size());
                _exit(0);
            }
            close(out[1]);
            std::string got;
            char buf[4096];
            ssize_t n;
            while ((n = read(out[0], buf, sizeof buf)) > 0)
                got.append(buf, size_t(n));
            close(out[0]);
            int status = 0;
            waitpid(pid, &status, 0);
            int skipped = 0;
            char rest[2048] = {};
            if (std::sscanf(got.c_str(), "%d %d %d %d %d %2047[^\n]", &counts.kills, &counts.old, &counts.fresh,
                            &counts.between, &counts.broken, rest) < 5) {
                ADD_FAILURE() << "the sweep on a small volume ended without a result";
                continue;
            }
            error = rest;
            skipped = error == "SKIP";
            if (skipped) {
                std::printf("[ sweep    ] %s, %s: skipped (no tmpfs can be mounted here)\n", c.name, conditionName);
                continue;
            }
        }
        std::printf("[ sweep    ] %s, %s: %d kills, %d old, %d new, %d between its two edits, %d neither\n", c.name,
                    conditionName, counts.kills, counts.old, counts.fresh, counts.between, counts.broken);
        EXPECT_EQ(error, "");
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
    for (bool secondName : {false, true}) {
        SCOPED_TRACE(secondName ? "a second name" : "the file alone");
        MemoryScratch scratch;
        ASSERT_FALSE(scratch.path.empty());
        const std::string folder = scratch / "album", path = folder + "/" + c.fixture;
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        WriteFile(path, original);
        if (c.prepared > 0) {
            ASSERT_TRUE(WriteComment(path, c.prepared));
        }
        if (secondName) {
            ASSERT_EQ(mkdir((scratch / "other").c_str(), 0777), 0);
            ASSERT_EQ(link(path.c_str(), (scratch / "other/second name").c_str()), 0);
        }
        EXPECT_EQ(killtest::CheckFailedSteps(path, [&c](const std::string& p) { return WriteComment(p, c.comment); }),
                  "");
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, TagWriteKillSweep, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SweepCase>& i) { return std::string(i.param.name); });

}  // namespace
