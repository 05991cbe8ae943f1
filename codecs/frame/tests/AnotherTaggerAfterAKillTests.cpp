// A tag write of ours killed at every step (and in the middle of every
// write call) where it changes the file in place, and then, before our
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
using sweeptest::Tone;
using sweeptest::WriteComment;
using tagtest::ReadFile;
using tagtest::WriteFile;

std::string gDir;

enum class Save { SameLength, Growing };

struct TaggerCase {
    const char* name;
    const char* fixture;
    int ours;          // the length of the comment our write sets ('k's)
    int prepared;      // a comment of this length written first, unkilled (0: none)
    uint32_t mp3Kinds;  // Mp3TagDefault (0: as it is)
    bool secondName;   // a second name keeps our writer in place
    Save save;         // mutagen's save
    bool anotherBoot;  // the journal as an earlier boot left it
};

void PrintTo(const TaggerCase& c, std::ostream* os) { *os << c.name; }

const TaggerCase kCases[] = {
    // The comment fits the padding: written in place on the default path
    // (the MP3 writer replaces a file it can, so a second name keeps it in
    // place).
    {"FlacSameLength", "a.flac", 3000, 0, 0, false, Save::SameLength, false},
    {"FlacGrowing", "a.flac", 3000, 0, 0, false, Save::Growing, false},
    {"Mp3Id3v2SameLength", "a.mp3", 50, 100, 3, true, Save::SameLength, false},
    {"Mp3Id3v2Growing", "a.mp3", 50, 100, 3, true, Save::Growing, false},
    // A tag far longer than 64 KB at the end of the file, whose comment
    // mutagen changes near its end only.
    {"DsfSameLengthFarIntoTheTag", "a.dsf", 70000, 0, 0, true, Save::SameLength, false},
    // A "moov" that fits the room an earlier write left in front of the
    // media: written over the old one in place.
    {"M4aSameLength", "a.m4a", 2000, 1000, 0, false, Save::SameLength, false},
    {"M4aGrowing", "a.m4a", 2000, 1000, 0, false, Save::Growing, false},
    // After a crash of the system.
    {"FlacGrowingAfterACrash", "a.flac", 3000, 0, 0, false, Save::Growing, true},
    {"Mp3Id3v2GrowingAfterACrash", "a.mp3", 50, 100, 3, true, Save::Growing, true},
};

// mutagen over every file named, in one process: a same-length save
// changes the last ten characters of the comment (or sets a short one where
// there is none), which the padding takes; a growing one sets a comment
// longer than any padding. "saved <path>" or "skipped <path> <why>" for
// each, one a line.
std::string RunMutagen(Save save, const std::vector<std::string>& paths)
{
    std::string cmd = std::string(tagtest::Python()) +
                      " -c '\n"
                      "import sys, mutagen, mutagen.mp4\n"
                      "from mutagen.id3 import COMM\n"
                      "growing = sys.argv[1] == \"growing\"\n"
                      "def comment(v):\n"
                      "    if growing:\n"
                      "        return \"m\" * 300000\n"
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
                      (save == Save::Growing ? "growing" : "same");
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
            "-c:a pcm_s16le a.wav && flac -s -f a.wav -o a.flac && rm a.wav && "
            "ffmpeg -v error -f lavfi -i 'sine=f=440:d=6' -ac 2 -c:a aac -b:a 128k a.m4a");
        tagtest::AddSharedFixture(gDir + "/a.dsf",
                                  [] { return dsdtest::Dsf({Tone(80000, 1), Tone(80000, 2)}, 2822400); });
    }

    cztest::IsolatedEnv env;
};

// One killed write: where it ran and what it left.
struct Killed {
    std::string where, path, journal;
    bool journalLeft = false;
    bool changed = false;  // the file is no longer the old one
};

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
    inplace::MemoryScratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    // Each write in a folder of its own, the file alone in it (with a
    // second name elsewhere when the case asks).
    int folders = 0;
    const auto place = [&](std::string& folder) {
        const std::string root = scratch / std::to_string(folders++);
        folder = root + "/album";
        const std::string path = folder + "/" + c.fixture;
        if (mkdir(root.c_str(), 0700) != 0 || mkdir(folder.c_str(), 0700) != 0 || !fstest::WriteBytes(path, old))
            return std::string();
        if (c.secondName && (mkdir((root + "/other").c_str(), 0700) != 0 ||
                             link(path.c_str(), (root + "/other/second name").c_str()) != 0))
            return std::string();
        return path;
    };
    std::string folder;
    const std::string plainPath = place(folder);
    ASSERT_FALSE(plainPath.empty());
    const steptest::Outcome plain = steptest::Run(folder, [&] { return WriteComment(plainPath, c.ours); });
    ASSERT_TRUE(plain.started) << plain.trouble;
    ASSERT_EQ(plain.exitCode, 0);
    const std::string fresh = ReadFile(plainPath);
    ASSERT_NE(fresh, old);

    std::vector<steptest::Plan> plans;
    for (size_t k = 0; k < plain.steps.size(); ++k) {
        plans.push_back({int(k), steptest::Act::Kill});
        if (plain.steps[k].isWrite && steptest::CanChangeCalls())
            plans.push_back({int(k), steptest::Act::CutShortThenKill});
    }
    std::vector<Killed> killed;
    for (const steptest::Plan& plan : plans) {
        Killed k;
        k.where = std::string(plan.act == steptest::Act::Kill ? "killed before" : "killed in") + " step " +
                  std::to_string(plan.step + 1) + " of " + std::to_string(plain.steps.size()) + " (" +
                  plain.steps[size_t(plan.step)].call + " " + plain.steps[size_t(plan.step)].target + ")";
        k.path = place(folder);
        ASSERT_FALSE(k.path.empty());
        const steptest::Outcome r = steptest::Run(folder, [&] { return WriteComment(k.path, c.ours); }, plan);
        ASSERT_TRUE(r.started) << r.trouble;
        ASSERT_TRUE(r.killed || r.exitCode == 0) << k.where;
        k.journal = JournalPathOf(k.path);
        k.journalLeft = access(k.journal.c_str(), F_OK) == 0;
        k.changed = ReadFile(k.path) != old;
        if (k.journalLeft && c.anotherBoot) {
            ASSERT_TRUE(killtest::MakeFromAnotherBoot(k.journal));
        }
        killed.push_back(k);
    }

    std::vector<std::string> paths;
    for (const Killed& k : killed)
        paths.push_back(k.path);
    std::set<std::string> saved;
    std::istringstream lines(RunMutagen(c.save, paths));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("saved ", 0) == 0)
            saved.insert(line.substr(6));

    int keptAside = 0;
    for (const Killed& k : killed) {
        SCOPED_TRACE(k.where);
        const std::string theirs = ReadFile(k.path);
        testing::internal::CaptureStderr();
        const std::string opened = killtest::ReadThroughOpen(k.path);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(access(k.journal.c_str(), F_OK) == 0) << "the journal is still beside the file";
        const bool aside = access((k.journal + kKeptAsideJournalSuffix).c_str(), F_OK) == 0;
        if (!saved.count(k.path)) {
            // mutagen could not read what the kill left: our open finishes
            // or undoes our edit.
            EXPECT_TRUE(opened == old || opened == fresh) << killtest::Describe(opened, old, fresh);
            continue;
        }
        EXPECT_TRUE(opened == theirs) << "not mutagen's file: " << killtest::Describe(opened, old, fresh);
        // A kill after our edit changed the file leaves a journal that
        // holds what the edit changed: it goes aside, and the open says why.
        if (k.journalLeft && k.changed) {
            EXPECT_TRUE(aside) << "the journal is not kept aside";
            EXPECT_NE(said.find("was changed by another program"), std::string::npos) << said;
        }
        keptAside += aside ? 1 : 0;
    }
    std::printf("[ tagger   ] %s: %zu kills, %zu saved by mutagen, %d journals kept aside\n", c.name, killed.size(),
                saved.size(), keptAside);
    // Kills inside our edit: mutagen saved those files, and their journals
    // went aside.
    EXPECT_GT(keptAside, 0);
    EXPECT_GT(saved.size(), killed.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AnotherTaggerAfterAKill, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TaggerCase>& i) { return std::string(i.param.name); });

}  // namespace
