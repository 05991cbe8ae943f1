// A tag write of ours killed at every step (and in the middle of every
// write call) where it changes the file in place (its tags fit their room,
// or the file has a second name, is another user's or lies on a volume
// with no room for a copy), and then, before our
// program opens the file again, the file saved in place by another tagger
// (mutagen, which many taggers save with). Its save is the user's
// latest: our next open must leave the file exactly as mutagen left it
// (neither finishing our edit over it nor undoing ours under it), keep the
// dead writer's journal aside and say so. The same after a crash of the
// system (the journal laid out as an earlier boot left it), where the times
// and notes of the file tell nothing.
#include "base/files/XFileJournal.h"
#include "base/files/tests/InPlaceConditions.h"
#include "base/files/tests/KillHarness.h"
#include "codecs/dsd/tests/DsdTestSupport.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "codecs/frame/tests/KillSweepSupport.h"
#include "tags/tests/TagsTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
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

enum class Save { SameLength, Growing };

struct TaggerCase {
    const char* name;
    const char* fixture;
    int ours;          // the length of the comment our write sets ('k's)
    int prepared;      // a comment of this length written first, unkilled (0: none)
    uint32_t mp3Kinds;  // Mp3TagDefault (0: as it is)
    Condition condition;  // what keeps our writer in place, if anything
    Save save;         // mutagen's save
    bool anotherBoot;  // the journal as an earlier boot left it
    // The length of the comment a growing save sets: longer than any
    // padding, and within the room of a small volume.
    int theirs = 300000;
};

void PrintTo(const TaggerCase& c, std::ostream* os) { *os << c.name; }

const TaggerCase kCases[] = {
    // The comment fits the padding: written in place on the default path
    // (the MP3 writer replaces a file it can, so a second name keeps it in
    // place).
    {"FlacSameLength", "a.flac", 3000, 0, 0, kAlone, Save::SameLength, false},
    {"FlacGrowing", "a.flac", 3000, 0, 0, kAlone, Save::Growing, false},
    {"Mp3Id3v2SameLength", "a.mp3", 50, 100, 3, kLinks, Save::SameLength, false},
    {"Mp3Id3v2Growing", "a.mp3", 50, 100, 3, kLinks, Save::Growing, false},
    {"Mp3Id3v2OtherUsersFile", "a.mp3", 50, 100, 3, kOtherUser, Save::Growing, false},
    // A tag far longer than 64 KB at the end of the file, whose comment
    // mutagen changes near its end only.
    {"DsfSameLengthFarIntoTheTag", "a.dsf", 70000, 0, 0, kLinks, Save::SameLength, false},
    // A "moov" that fits the room an earlier write left in front of the
    // media: written over the old one in place.
    {"M4aSameLength", "a.m4a", 2000, 1000, 0, kAlone, Save::SameLength, false},
    {"M4aGrowing", "a.m4a", 2000, 1000, 0, kAlone, Save::Growing, false},
    // Tags that grow where the file must be changed in place: what follows
    // them moved under the journal (the audio of MP3 and Wave files, by
    // more than all of it in the short ones; an APE tag's end), or the
    // whole new file made beside it and copied over it (FLAC, Ogg).
    {"Mp3Id3v2GrowsSameLength", "a.mp3", 20000, 100, 3, kLinks, Save::SameLength, false},
    {"Mp3Id3v2GrowsGrowing", "a.mp3", 20000, 100, 3, kLinks, Save::Growing, false},
    {"Mp3Id3v2GrowsOtherUsersFile", "a.mp3", 20000, 100, 3, kOtherUser, Save::Growing, false},
    {"Mp3Id3v2GrowsOnAFullVolume", "a.mp3", 20000, 100, 3, kFullVolume, Save::SameLength, false},
    {"Mp3Id3v2GrowsPastTheAudio", "short.mp3", 60000, 0, 3, kLinks, Save::Growing, false},
    {"WaveListGrows", "a.wav", 20000, 0, 0, kLinks, Save::SameLength, false},
    {"WaveListGrowsPastTheAudio", "short.wav", 60000, 0, 0, kLinks, Save::Growing, false},
    {"WaveListGrowsOtherUsersFile", "a.wav", 20000, 0, 0, kOtherUser, Save::Growing, false},
    {"WaveListGrowsOnAFullVolume", "a.wav", 20000, 0, 0, kFullVolume, Save::SameLength, false},
    {"AiffGrows", "a.aiff", 20000, 0, 0, kLinks, Save::SameLength, false},
    {"WavPackGrows", "a.wv", 20000, 100, 0, kLinks, Save::SameLength, false},
    {"WavPackGrowsOnAFullVolume", "a.wv", 20000, 100, 0, kFullVolume, Save::SameLength, false},
    {"FlacGrowsSameLength", "a.flac", 20000, 0, 0, kLinks, Save::SameLength, false},
    {"FlacGrowsGrowing", "a.flac", 20000, 0, 0, kLinks, Save::Growing, false},
    {"FlacGrowsOtherUsersFile", "a.flac", 20000, 0, 0, kOtherUser, Save::SameLength, false},
    {"OggVorbisGrows", "a.ogg", 20000, 0, 0, kLinks, Save::SameLength, false},
    {"M4aGrows", "a.m4a", 20000, 0, 0, kLinks, Save::SameLength, false},
    // After a crash of the system.
    {"FlacGrowingAfterACrash", "a.flac", 3000, 0, 0, kAlone, Save::Growing, true},
    {"Mp3Id3v2GrowingAfterACrash", "a.mp3", 50, 100, 3, kLinks, Save::Growing, true},
    {"Mp3Id3v2GrowsAfterACrash", "a.mp3", 20000, 100, 3, kLinks, Save::Growing, true},
    {"FlacGrowsAfterACrash", "a.flac", 20000, 0, 0, kLinks, Save::Growing, true},
};

using sweeptest::Tone;
using sweeptest::WriteComment;

// mutagen over every file named, in one process: a same-length save
// changes the last ten characters of the comment (or sets a short one where
// there is none), which the padding takes; a growing one sets a comment
// of `growing` characters, longer than any padding. "saved <path>" or "skipped <path> <why>" for
// each, one a line.
std::string RunMutagen(Save save, int growing, const std::vector<std::string>& paths)
{
    std::string cmd = std::string(tagtest::Python()) +
                      " -c '\n"
                      "import sys, mutagen, mutagen.mp4\n"
                      "from mutagen.id3 import COMM\n"
                      "growing = int(sys.argv[1])\n"
                      "def comment(v):\n"
                      "    if growing:\n"
                      "        return \"m\" * growing\n"
                      "    return v[:-10] + \"m\" * 10 if v and len(v) >= 10 else \"m\" * 100\n"
                      "for p in sys.argv[2:]:\n"
                      "    try:\n"
                      "        f = mutagen.File(p)\n"
                      "        if f is None:\n"
                      "            raise ValueError(\"not a file mutagen knows\")\n"
                      "        if f.tags is None:\n"
                      "            f.add_tags()\n"
                      "        if hasattr(f.tags, \"getall\"):\n"
                      "            frames = f.tags.getall(\"COMM\")\n"
                      "            if frames:\n"
                      "                for c in frames:\n"
                      "                    c.text = [comment(str(c.text[0]) if c.text else \"\")]\n"
                      "            else:\n"
                      "                f.tags.add(COMM(encoding=1, lang=\"eng\", desc=\"\", text=[comment(\"\")]))\n"
                      "            f.save(v2_version=3 if f.tags.version[1] == 3 else 4)\n"
                      "        else:\n"
                      "            key = \"\\xa9cmt\" if isinstance(f.tags, mutagen.mp4.MP4Tags) else \"comment\"\n"
                      "            v = f.tags.get(key)\n"
                      "            f.tags[key] = [comment(v[0] if v else \"\")]\n"
                      "            f.save()\n"
                      "        print(\"saved\", p)\n"
                      "    except Exception as e:\n"
                      "        print(\"skipped\", p, repr(e).replace(\"\\n\", \" \"))\n"
                      "' " +
                      std::to_string(save == Save::Growing ? growing : 0);
    for (const std::string& p : paths)
        cmd += " " + cztest::Q(p);
    return tagtest::Capture(cmd);
}

class AnotherTaggerAfterAKill : public tagtest::ToolFixture, public testing::WithParamInterface<TaggerCase>
{
protected:
    static void SetUpTestSuite()
    {
        gDir = tagtest::SharedFixtureDir(
            "anothertaggerafterakill",
            "ffmpeg -v error -f lavfi -i 'sine=f=440:d=6' -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 "
            "-write_xing 0 a.mp3 && "
            "ffmpeg -v error -f lavfi -i 'aevalsrc=0.4*sin(2*PI*330*t)+0.1*random(0):s=44100:d=1' -ac 2 "
            "-c:a pcm_s16le noise.wav && flac -s -f noise.wav -o a.flac && oggenc -Q noise.wav -o a.ogg && "
            "wavpack -q noise.wav -o a.wv && rm noise.wav && "
            "ffmpeg -v error -f lavfi -i 'sine=f=440:d=6' -ac 2 -c:a aac -b:a 128k a.m4a && "
            // A LIST chunk in front of the samples, an ID3 chunk of AIFF.
            "ffmpeg -v error -f lavfi -i 'sine=f=440:d=1' -ac 2 -c:a pcm_s16le -metadata title=Old a.wav && "
            "ffmpeg -v error -f lavfi -i 'sine=f=440:d=1' -ac 2 -c:a pcm_s16be -write_id3v2 1 "
            "-metadata title=Old a.aiff && "
            // Short files whose tags come first: an ID3v2 tag without
            // padding, a LIST chunk before the samples.
            "ffmpeg -v error -f lavfi -i 'sine=f=440:d=1' -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 3 "
            "-write_xing 0 -metadata title=Old short.mp3 && "
            "ffmpeg -v error -f lavfi -i 'sine=f=440:d=0.1' -ac 2 -c:a pcm_s16le -metadata title=Old short.wav");
        tagtest::AddSharedFixture(gDir + "/a.dsf",
                                  [] { return dsdtest::Dsf({Tone(80000, 1), Tone(80000, 2)}, 2822400); });
    }

    void SetUp() override
    {
        tagtest::ToolFixture::SetUp();
        // The writers (another user among them) read the settings.
        chmod(env.dir.path.c_str(), 0755);
    }

    cztest::IsolatedEnv env;
};

// One killed write: where it ran and what it left.
struct Killed {
    std::string where, path, journal;
    bool journalLeft = false;
    bool changed = false;  // the file is no longer the old one
};

// Our write of `old` killed at every step (and in every write call), each
// kill on a copy of its own made under the case's condition in `scratch`;
// then mutagen's save of every copy, in one process; then our open of each.
// "<kills> <saved by mutagen> <journals kept aside>" on the first line, and
// a line for each thing that went wrong.
std::string KillsThenTheirSave(const TaggerCase& c, const std::string& old, const inplace::MemoryScratch& scratch)
{
    const Condition condition = c.condition;
    const size_t room = size_t(c.ours) + (64 << 10);
    int folders = 0;
    std::string trouble;
    const auto place = [&] {
        std::string path;
        trouble = inplace::Place(condition, scratch / std::to_string(folders++), c.fixture, old, room, path);
        return trouble.empty() ? path : std::string();
    };
    const auto write = [&c, condition](const std::string& path) {
        return inplace::BecomeWriter(condition) && WriteComment(path, c.ours);
    };
    const std::string plainPath = place();
    if (plainPath.empty())
        return trouble;
    const std::string plainFolder = plainPath.substr(0, plainPath.rfind('/'));
    const steptest::Outcome plain = steptest::Run(plainFolder, [&] { return write(plainPath); });
    if (!plain.started)
        return "the write cannot be traced: " + plain.trouble;
    if (plain.exitCode != 0)
        return "the unkilled write failed";
    const std::string fresh = ReadFile(plainPath);
    if (fresh == old)
        return "the write changed nothing";

    std::vector<steptest::Plan> plans;
    for (size_t k = 0; k < plain.steps.size(); ++k) {
        plans.push_back({int(k), steptest::Act::Kill});
        if (plain.steps[k].CanBeCutShort() && steptest::CanChangeCalls())
            plans.push_back({int(k), steptest::Act::CutShortThenKill});
    }
    std::vector<Killed> killed;
    for (const steptest::Plan& plan : plans) {
        Killed k;
        k.where = std::string(plan.act == steptest::Act::Kill ? "killed before" : "killed in") + " step " +
                  std::to_string(plan.step + 1) + " of " + std::to_string(plain.steps.size()) + " (" +
                  plain.steps[size_t(plan.step)].call + " " + plain.steps[size_t(plan.step)].target + ")";
        k.path = place();
        if (k.path.empty())
            return trouble;
        const std::string folder = k.path.substr(0, k.path.rfind('/'));
        const steptest::Outcome r = steptest::Run(folder, [&] { return write(k.path); }, plan);
        if (!r.started)
            return k.where + ": the write cannot be traced: " + r.trouble;
        if (!r.killed && r.exitCode != 0)
            return k.where + ": the write failed on its own";
        k.journal = JournalPathOf(k.path);
        k.journalLeft = access(k.journal.c_str(), F_OK) == 0;
        k.changed = ReadFile(k.path) != old;
        if (k.journalLeft && c.anotherBoot && !killtest::MakeFromAnotherBoot(k.journal))
            return k.where + ": the journal cannot be made one of an earlier boot";
        killed.push_back(k);
    }

    std::vector<std::string> paths;
    for (const Killed& k : killed)
        paths.push_back(k.path);
    std::set<std::string> saved;
    std::istringstream lines(RunMutagen(c.save, c.theirs, paths));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("saved ", 0) == 0)
            saved.insert(line.substr(6));

    int keptAside = 0;
    std::string problems;
    const auto problem = [&](const Killed& k, const std::string& what) { problems += k.where + ": " + what + "\n"; };
    for (const Killed& k : killed) {
        const std::string theirs = ReadFile(k.path);
        testing::internal::CaptureStderr();
        const std::string opened = killtest::ReadThroughOpen(k.path);
        const std::string said = testing::internal::GetCapturedStderr();
        if (access(k.journal.c_str(), F_OK) == 0)
            problem(k, "the journal is still beside the file");
        const bool aside = access((k.journal + kKeptAsideJournalSuffix).c_str(), F_OK) == 0;
        if (!saved.count(k.path)) {
            // mutagen could not read what the kill left: our open finishes
            // or undoes our edit.
            if (opened != old && opened != fresh)
                problem(k, "neither file: " + killtest::Describe(opened, old, fresh));
            continue;
        }
        if (opened != theirs)
            problem(k, "not mutagen's file: " + killtest::Describe(opened, old, fresh));
        // A kill after our edit changed the file leaves a journal that
        // holds what the edit changed: it goes aside, and the open says why.
        if (k.journalLeft && k.changed) {
            if (!aside)
                problem(k, "the journal is not kept aside");
            else if (said.find("was changed by another program") == std::string::npos)
                problem(k, "the open does not say why the journal went aside: " + said);
        }
        keptAside += aside ? 1 : 0;
    }
    // Kills inside our edit: mutagen saved those files, and their journals
    // went aside.
    if (keptAside == 0)
        problems += "no journal was kept aside\n";
    if (saved.size() <= killed.size() / 2)
        problems += "mutagen saved " + std::to_string(saved.size()) + " of " + std::to_string(killed.size()) +
                    " files\n";
    return std::to_string(killed.size()) + " " + std::to_string(saved.size()) + " " + std::to_string(keptAside) +
           "\n" + problems;
}

TEST_P(AnotherTaggerAfterAKill, TheFileStaysAsTheOtherTaggerSavedIt)
{
    const TaggerCase& c = GetParam();
    if (c.mp3Kinds)
        SetTaggingOption(L"Mp3TagDefault", c.mp3Kinds);
    std::string old = ReadFile(gDir + "/" + c.fixture);
    ASSERT_FALSE(old.empty());
    if (c.prepared > 0) {
        old = sweeptest::AfterAWrite(c.fixture, old, c.prepared);
        ASSERT_FALSE(old.empty()) << "the unkilled write that prepares the file failed";
    }
    const std::string got = inplace::InScratchFor(
        c.condition, [&](const inplace::MemoryScratch& scratch) { return KillsThenTheirSave(c, old, scratch); });
    if (got.starts_with("SKIP: "))
        GTEST_SKIP() << got.substr(6);
    size_t kills = 0, saved = 0;
    int aside = 0, consumed = 0;
    ASSERT_EQ(std::sscanf(got.c_str(), "%zu %zu %d\n%n", &kills, &saved, &aside, &consumed), 3) << got;
    std::printf("[ tagger   ] %s, %s: %zu kills, %zu saved by mutagen, %d journals kept aside\n", c.name,
                inplace::ConditionName(c.condition), kills, saved, aside);
    EXPECT_EQ(got.substr(size_t(consumed)), "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, AnotherTaggerAfterAKill, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TaggerCase>& i) { return std::string(i.param.name); });

}  // namespace
