// The tag-write queue through every format module that writes tags: a
// change set (a field removed, another set, more bytes than the disk has
// room for) and an undo that must grow the file each reach the file as one
// write, so that on a full disk they fail, are reported, and leave the file
// byte for byte as it was; with room, both take effect whole.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/files/XPath.h"
#include "base/files/tests/InPlaceConditions.h"
#include "base/files/tests/KillHarness.h"
#include "codecs/dsd/tests/DsdTestSupport.h"
#include "library/database/DatabaseFiles.h"
#include "library/tagwrite/FixTags.h"
#include "library/tagwrite/UndoTagJournal.h"
#include "library/tests/LibraryTestSupport.h"

namespace {

using cztest::Q;

// One format: the file's name and how it is made from "tone.wav" (empty:
// the test writes it itself).
struct Format {
    const char* name;
    const char* file;
    const char* make;
};

const Format kFormats[] = {
    {"FLAC", "a.flac", "ffmpeg -v error -y -i tone.wav a.flac"},
    {"Wave", "a.wav", "cp tone.wav a.wav"},
    {"MP3", "a.mp3", "ffmpeg -v error -y -i tone.wav -c:a libmp3lame -b:a 64k a.mp3"},
    {"M4A", "a.m4a", "ffmpeg -v error -y -i tone.wav -c:a aac -b:a 64k a.m4a"},
    {"Ogg Vorbis", "a.ogg", "ffmpeg -v error -y -i tone.wav -c:a libvorbis a.ogg"},
    {"Opus", "a.opus", "ffmpeg -v error -y -i tone.wav -c:a libopus a.opus"},
    {"Musepack", "a.mpc", "mpcenc --silent tone.wav a.mpc"},
    {"WavPack", "a.wv", "wavpack -q -y tone.wav -o a.wv"},
    {"DSD", "a.dsf", ""},
    {"AIFF", "a.aif", "ffmpeg -v error -y -i tone.wav a.aif"},
    {"CAF", "a.caf", "ffmpeg -v error -y -i tone.wav -c:a pcm_s16be a.caf"},
    {"Wave64", "a.w64", "ffmpeg -v error -y -i tone.wav -f w64 a.w64"},
};

// The room a small volume has beyond the file: less than any of the writes
// below adds, and far less than a copy of the file.
constexpr uint64_t kRoom = 16384;
const std::string kBig(150000, 'c');

NTag Set(std::initializer_list<std::pair<const wchar_t*, std::wstring>> fields)
{
    NTag t;
    for (const auto& [n, v] : fields)
        t.Add(n, v.c_str());
    return t;
}

std::string Value(const std::string& path, const wchar_t* name)
{
    NTag tags;
    if (!ReadFileTags(XStr(path.c_str()).p, tags))
        return "<unreadable>";
    return XStr(tags.GetValue(name).p).UTF8();
}

// What a disturbed write did, as the child that ran it tells.
enum Outcome { kFailedUnchanged = 0, kSucceeded = 1, kFailedChanged = 2, kNoVolume = 50 };

// Runs the write in a child on a full disk: on a small volume mounted over
// the file's folder (the file copied onto it, under the same path) when one
// can be mounted, else with files unable to grow past their size.
template <class Write>
int OnAFullDisk(const std::string& path, Write write)
{
    const std::string before = cztest::ReadFile(path);
    const std::string folder = path.substr(0, path.rfind('/'));
    const int volume = cztest::InChildWithin(120, [&] {
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return int(kNoVolume);
        const std::string size = "size=" + std::to_string((before.size() + 4095) / 4096 * 4096 + kRoom);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0)
            return int(kNoVolume);
        cztest::WriteFile(path, before);
        if (cztest::ReadFile(path) != before)
            return int(kNoVolume);
        if (write())
            return int(kSucceeded);
        return int(cztest::ReadFile(path) == before ? kFailedUnchanged : kFailedChanged);
    });
    if (volume != kNoVolume)
        return volume;
    const int limited = cztest::InChildOnFullDisk(before.size(), [&] { return write() ? 1 : 0; });
    if (limited != 0)
        return limited == 1 ? int(kSucceeded) : -1;
    return cztest::ReadFile(path) == before ? int(kFailedUnchanged) : int(kFailedChanged);
}

class FixTagsModules : public ::testing::TestWithParam<Format> {
protected:
    libtest::Profile profile;
    std::string dir;

    void SetUp() override
    {
        ASSERT_TRUE(libtest::Run("mkdir -p " + Q(profile.Folder())));
        dir = profile.dir.path + "/music";
        ASSERT_TRUE(libtest::Run("mkdir -p " + Q(dir)));
        UndoFileIndexForget();
    }
    void TearDown() override { UndoFileIndexForget(); }

    // The file of the format, tagged through the queue with a title, an
    // artist and a comment too large for the small volume's room.
    std::string Make(const Format& f)
    {
        const std::string path = MakeWith(f, Set({{L"TITLE", L"Old Title"}, {L"ARTIST", L"Old Artist"},
                                                  {L"COMMENT", XStr(kBig.c_str()).p}}));
        EXPECT_EQ(Value(path, L"TITLE"), "Old Title");
        EXPECT_EQ(Value(path, L"COMMENT").size(), kBig.size());
        return path;
    }
    // The file made anew, with these tags.
    std::string MakeWith(const Format& f, const NTag& tags)
    {
        const std::string path = dir + "/" + f.file;
        if (*f.make) {
            EXPECT_TRUE(libtest::Run("cd " + Q(dir) + " && rm -f " + Q(f.file) +
                                     " && sox -q -n -r 44100 -c 2 -b 16 tone.wav synth 0.5 sine 440 && " + f.make +
                                     " >/dev/null 2>&1 && rm tone.wav"))
                << f.make;
        } else {
            const std::vector<std::vector<uint8_t>> ch{dsdtest::SigmaDelta(1000, 0.5, 2822400, 0.05),
                                                       dsdtest::SigmaDelta(1500, 0.5, 2822400, 0.05)};
            cztest::WriteFile(path, dsdtest::Dsf(ch, 2822400));
        }
        clFixTags queue;
        FixTagsItem item;
        item.path = XStr(path.c_str());
        item.changes = tags;
        EXPECT_TRUE(queue.WriteItem(item));
        return path;
    }
};

// A change set that removes the artist, sets a title and makes the large
// comment twice as large: on a full disk the write fails, is reported, and the file keeps
// every byte (a removal and a write in two steps would leave the artist
// gone and the title old), and no undo record stays for it; with room it
// takes effect whole.
TEST_P(FixTagsModules, ChangeSetOnAFullDiskLeavesTheFile)
{
    const Format& f = GetParam();
    const std::string path = Make(f);
    ASSERT_FALSE(HasFailure());
    const std::string before = cztest::ReadFile(path);
    FixTagsItem item;
    item.path = XStr(path.c_str());
    item.removals.Add(L"ARTIST");
    item.changes = Set({{L"TITLE", L"New Title"},
                        {L"COMMENT", XStr((kBig + kBig).c_str()).p}});
    item.saveUndo = true;
    const int outcome = OnAFullDisk(path, [&] {
        clFixTags queue;
        return queue.WriteItem(item);
    });
    EXPECT_EQ(outcome, kFailedUnchanged) << "1: reported success, 2: failed with the file changed";
    EXPECT_TRUE(cztest::ReadFile(path) == before);
    // The record journalled for the write went with it: Undo would have
    // nothing to put back.
    EXPECT_EQ(libtest::LiveUndoRecords(), 0u) << "an undo record stands for a write that failed";

    clFixTags queue;
    ASSERT_TRUE(queue.WriteItem(item));
    EXPECT_EQ(libtest::LiveUndoRecords(), 1u);
    EXPECT_EQ(Value(path, L"TITLE"), "New Title");
    EXPECT_EQ(Value(path, L"ARTIST"), "");
    EXPECT_EQ(Value(path, L"COMMENT").size(), 2 * kBig.size());
}

// Undo of a write after which the file is small (made anew, without the
// room the old tags left as padding): on a full disk the undo fails,
// the path goes to the error list, and the file keeps every byte (the old
// way removed every tag first and left the file bare); with room the old
// tags come back whole.
TEST_P(FixTagsModules, UndoOnAFullDiskLeavesTheFile)
{
    const Format& f = GetParam();
    const std::string path = Make(f);
    ASSERT_FALSE(HasFailure());
    ClearUndoFiles();
    {
        clFixTags queue;
        FixTagsItem item;
        item.path = XStr(path.c_str());
        item.changes = Set({{L"TITLE", L"Short"}});
        item.removeAll = true;
        item.saveUndo = true;
        ASSERT_TRUE(queue.WriteItem(item));
    }
    MakeWith(f, Set({{L"TITLE", L"Short"}}));
    ASSERT_EQ(Value(path, L"COMMENT"), "");
    const auto records = ReadUndoTagJournal(UndoTagPath().p);
    ASSERT_EQ(records.size(), 1u);
    const std::string before = cztest::ReadFile(path);
    const int outcome = OnAFullDisk(path, [&] {
        clFixTags queue;
        XStrList errors;
        const bool ok = queue.Undo(records[0].undoIndex);
        queue.TakeErrors(errors);
        return ok || errors.Count() != 1;
    });
    EXPECT_EQ(outcome, kFailedUnchanged) << "1: reported success (or no error listed), 2: failed with the file changed";
    EXPECT_TRUE(cztest::ReadFile(path) == before);

    clFixTags queue;
    ASSERT_TRUE(queue.Undo(records[0].undoIndex));
    EXPECT_EQ(Value(path, L"TITLE"), "Old Title");
    EXPECT_EQ(Value(path, L"ARTIST"), "Old Artist");
    EXPECT_EQ(Value(path, L"COMMENT").size(), kBig.size());
}

INSTANTIATE_TEST_SUITE_P(Modules, FixTagsModules, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format>& i) {
                             std::string n = i.param.name;
                             for (char& c : n)
                                 if (c == ' ')
                                     c = '_';
                             return n;
                         });

// The queue's write of a title far longer than the audio of a short file
// whose tags come first (an ID3v2 tag without padding, a Wave LIST chunk
// before the samples) where the file must be changed in place: killed
// before every step (and in every write call) it leaves the old or the new
// file, as the program's next open makes it; each step made to fail, it
// answers as the file ends. The new file decodes to the old samples. One
// case per file and way of being in place, each sweep being long.
struct InPlaceCase {
    const char* name;
    const char* make;  // the ffmpeg arguments that make it, after the input
    inplace::Condition condition;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name << ", " << inplace::ConditionName(c.condition); }

class FixTagsQueueInPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(FixTagsQueueInPlace, TitleLongerThanTheAudioLeavesTheOldOrTheNewFile)
{
    const InPlaceCase& c = GetParam();
    libtest::Profile profile;
    // Writers of another user read the settings too.
    chmod(profile.dir.path.c_str(), 0755);
    cztest::ScratchDir made;
    const std::string d = made.path + "/";
    ASSERT_TRUE(libtest::Run("cd " + Q(d) + " && ffmpeg -v error " + c.make + " " + c.name));
    const std::wstring title(60000, L't');
    const std::string original = cztest::ReadFile(d + c.name);
    ASSERT_LT(original.size(), title.size());
    const std::string audio = cztest::Output("ffmpeg -v error -i " + Q(d + c.name) + " -map 0:a -f md5 -");
    const inplace::Condition condition = c.condition;
    const auto write = [&title, condition](const std::string& p) {
        if (!inplace::BecomeWriter(condition))
            return false;
        clFixTags queue;
        FixTagsItem item;
        item.path = XStr(p.c_str());
        item.changes = Set({{L"TITLE", title}});
        return queue.WriteItem(item);
    };
    const std::string got = inplace::Under(condition, c.name, original, title.size() + (16 << 10), [&](const std::string& p) {
        std::string error = killtest::CheckFailedSteps(p, write);
        if (!error.empty())
            return "failed steps: " + error;
        killtest::Options o;
        o.replaces = 0;
        o.cutWritesShort = true;
        o.maxRounds = 100000;
        error = killtest::CheckKilledWrites(p, write, o);
        if (!error.empty())
            return "kills: " + error;
        if (Value(p, L"TITLE").size() != title.size())
            return std::string("the new file's title is not the one written");
        if (cztest::Output("ffmpeg -v error -i " + Q(p) + " -map 0:a -f md5 -") != audio)
            return std::string("the new file's audio decodes otherwise");
        return std::string();
    });
    if (got.starts_with("SKIP: "))
        GTEST_SKIP() << got.substr(6);
    EXPECT_EQ(got, "");
}

constexpr const char* kShortMp3 = "-f lavfi -i sine=f=440:d=1 -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 3"
                                  " -write_xing 0 -metadata title=Old";
constexpr const char* kShortWav = "-f lavfi -i sine=f=440:d=0.1 -ac 2 -c:a pcm_s16le -metadata title=Old";

INSTANTIATE_TEST_SUITE_P(Queue, FixTagsQueueInPlace,
                         testing::Values(InPlaceCase{"short.mp3", kShortMp3, inplace::kLinks},
                                         InPlaceCase{"short.mp3", kShortMp3, inplace::kOtherUser},
                                         InPlaceCase{"short.mp3", kShortMp3, inplace::kFullVolume},
                                         InPlaceCase{"short.wav", kShortWav, inplace::kLinks},
                                         InPlaceCase{"short.wav", kShortWav, inplace::kOtherUser},
                                         InPlaceCase{"short.wav", kShortWav, inplace::kFullVolume}),
                         [](const testing::TestParamInfo<InPlaceCase>& i) {
                             std::string n = i.param.name;
                             n = n.substr(n.find('.') + 1) + "_";
                             for (const char* ch = inplace::ConditionName(i.param.condition); *ch; ++ch)
                                 n += std::isalnum(static_cast<unsigned char>(*ch)) ? *ch : '_';
                             return n;
                         });

} // namespace
