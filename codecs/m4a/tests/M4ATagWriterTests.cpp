// The M4A module's tag writes on real files: both layouts, with and without
// room, read back by mutagen, AtomicParsley, ffprobe and the module with the
// audio unchanged; removals that keep the gapless item and the items the tag
// model does not know; a trailing ID3v1 block reported and cut; damaged files
// refused; a full disk and a kill at every step leaving a playable file; a
// rewrite whose room or rename is refused for a moment or for good.
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <functional>
#include <map>
#include <sys/stat.h>

#include "base/files/tests/KillHarness.h"
#include "base/files/tests/SyscallSteps.h"
#include "codecs/m4a/MP4StructureCheck.h"
#include "codecs/m4a/tests/M4AModuleTestSupport.h"
#include "decode/host/ModuleFile.h"
#include "mp4/writer/Mp4FileIO.h"
#include "mp4/model/Mp4File.h"
#include "mp4/tests/Mp4TestSupport.h"

using namespace m4atest;
using codectest::SetTaggingOption;
using codectest::Value;

namespace {

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

ino_t Inode(const std::string& path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_ino;
}

class M4ATagWriter : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        dir = Fixtures();
        for (const char* f : {"last.m4a", "first.m4a", "mutagen.m4a"})
            md5[f] = FfmpegDecode(dir + "/" + f).md5;
    }
    void SetUp() override
    {
        tagtest::ToolFixture::SetUp();
        SetTaggingOption(L"M4aFileOrder", 0);
        SetTaggingOption(L"M4aTagPadding", 0);
        SetTaggingOption(L"M4aMultiTagHandling", 0);
    }
    static std::string dir;
    static std::map<std::string, std::string> md5;
    cztest::IsolatedEnv env;   // the settings of this test alone
    cztest::ScratchDir scratch;

    std::string Copy(const char* name, const std::string& as = "")
    {
        const std::string to = scratch / (as.empty() ? std::string(name) : as);
        tagtest::WriteFile(to, tagtest::ReadFile(dir + "/" + name));
        return to;
    }
};
std::string M4ATagWriter::dir;
std::map<std::string, std::string> M4ATagWriter::md5;

NTag Tags(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> fields)
{
    NTag t;
    for (const auto& [n, v] : fields)
        t.Add(n, v);
    return t;
}

struct LayoutCase {
    const char* name;
    const char* source;
    uint32_t fileOrder;     // "M4aFileOrder"
    bool roomFirst;         // a write before leaves room (padding or free space)
    bool replaces;          // the second write goes through a temporary file
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class M4AWriteLayouts : public M4ATagWriter, public testing::WithParamInterface<LayoutCase> {};

TEST_P(M4AWriteLayouts, OtherReadersAgreeAndTheAudioIsUnchanged)
{
    const LayoutCase& c = GetParam();
    SetTaggingOption(L"M4aFileOrder", c.fileOrder);
    const std::string path = Copy(c.source, "song.m4a");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    if (c.roomFirst) {
        ASSERT_EQ(containertest::HostWriteTags(path, Tags({{L"Comment", L"room"}})), 1u);
    }
    const ino_t before = Inode(path);
    const std::string ours = ModuleMd5(path);
    ASSERT_EQ(ours.rfind("MD5=", 0), 0u) << ours;
    const std::string title = "Our Title \xC3\xA9";
    NTag changes = Tags({{L"Title", XStr(title.c_str(), true).p}, {L"Artist", L"Cy\rDee"}, {L"Album", L"Ours"}});
    codectest::CapturedReport report(scratch / "report.txt");
    ASSERT_EQ(containertest::HostWriteTags(path, changes, &report.report), 1u) << report.Text();
    EXPECT_EQ(Inode(path) != before, c.replaces);

    EXPECT_EQ(Mutagen(path, "\xC2\xA9nam"), title);
    EXPECT_EQ(Mutagen(path, "\xC2\xA9" "ART"), "Cy|Dee");
    EXPECT_EQ(AtomicParsleyTitle(path), title);
    EXPECT_EQ(FfprobeTitle(path), title);
    const Decoded d = FfmpegDecode(path);
    EXPECT_EQ(d.md5, md5[c.source]);
    EXPECT_EQ(d.errors, "");
    EXPECT_EQ(ModuleMd5(path), ours);
    NTag back = HostTags(path);
    EXPECT_EQ(Value(back, L"Title"), title);
    EXPECT_EQ(Value(back, L"Artist"), "Cy\rDee");
    if (std::string(c.source) == "mutagen.m4a") {
        // Fields the write did not name stay, pictures and unknown items too.
        EXPECT_EQ(Value(back, L"MOOD"), "calm");
        EXPECT_EQ(Value(back, L"Track"), "3/12");
        EXPECT_NE(back.Find(L"_albumart_1"), nullptr);
        EXPECT_EQ(Mutagen(path, "pcst"), "True");
    }
    if (c.roomFirst) {
        EXPECT_EQ(Value(back, L"Comment"), "room");
    }
    // The mode stays and nothing is left beside the file.
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(Names(scratch.path), (std::vector<std::string>{"report.txt", "song.m4a"}));

    // Writing back what was read changes no tag.
    NTag again = HostTags(path);
    ASSERT_EQ(containertest::HostWriteTags(path, again), 1u);
    EXPECT_EQ(codectest::Fields(HostTags(path)), codectest::Fields(again));
    EXPECT_EQ(FfmpegDecode(path).md5, md5[c.source]);
}

// "moov" first: the default layout puts the new one in front of the media,
// through a temporary file unless a write before left room there. "moov"
// last ("Streaming Incompatible"): the new one goes after the media, in
// place.
INSTANTIATE_TEST_SUITE_P(
    M4A, M4AWriteLayouts,
    testing::Values(LayoutCase{"FastStartNoRoom", "first.m4a", 0, false, true},
                    LayoutCase{"FastStartFromMoovLast", "mutagen.m4a", 0, false, true},
                    LayoutCase{"FastStartWithRoom", "first.m4a", 0, true, false},
                    LayoutCase{"AfterMediaMoovLast", "mutagen.m4a", 1, false, false},
                    LayoutCase{"AfterMediaMoovFirst", "first.m4a", 1, false, false},
                    LayoutCase{"AfterMediaWithRoom", "last.m4a", 1, true, false}),
    [](const testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

TEST_F(M4ATagWriter, RemovingAllKeepsTheGaplessItemAndRemovingNamedKeepsUnknownItems)
{
    const std::string path = Copy("mutagen.m4a");
    EXPECT_EQ(MutagenKeys(path), "----:com.apple.iTunes:MOOD ----:com.apple.iTunes:iTunSMPB covr pcst trkn "
                                 "\xC2\xA9" "ART \xC2\xA9" "alb \xC2\xA9nam \xC2\xA9too");
    ASSERT_EQ(containertest::HostDeleteTags(path, {L"Title", L"MOOD"}), 1u);
    EXPECT_EQ(MutagenKeys(path),
              "----:com.apple.iTunes:iTunSMPB covr pcst trkn \xC2\xA9" "ART \xC2\xA9" "alb \xC2\xA9too");
    ASSERT_EQ(containertest::HostDeleteTags(path, {}), 1u);
    EXPECT_EQ(MutagenKeys(path), "----:com.apple.iTunes:iTunSMPB");
    EXPECT_EQ(Mutagen(path, "----:com.apple.iTunes:iTunSMPB"), " 00000000 00000840 000001C0 0000000000015888");
    EXPECT_EQ(FfmpegDecode(path).md5, md5["mutagen.m4a"]);

    // Without a gapless item nothing is left.
    const std::string plain = Copy("first.m4a");
    ASSERT_EQ(containertest::HostDeleteTags(plain, {}), 1u);
    EXPECT_EQ(MutagenKeys(plain), "");
    EXPECT_EQ(HostTags(plain).Count(), 0);
}

// Two freeform items of one name in two spellings (mutagen keeps them apart,
// the tags hold one field of two elements) both come through a write of
// another field, whether the write names that field alone, as a change set
// or is the set read with it changed, and a removal of another field. A
// write of that field replaces both, through "IDTags" and a change set,
// and a change set replacing every field writes both of its own.
TEST_F(M4ATagWriter, EveryItemOfANameGivenTwiceSurvivesAWriteOfAnother)
{
    const std::string path = Copy("last.m4a", "twice.m4a");
    Shell(std::string(tagtest::Python()) +
          " -c \"import sys\nfrom mutagen.mp4 import MP4, MP4FreeForm\nf = MP4(sys.argv[1])\n"
          "f['\\xa9nam'] = ['Old']\n"
          "f['----:com.apple.iTunes:MOOD'] = [MP4FreeForm(b'calm')]\n"
          "f['----:com.apple.iTunes:mood'] = [MP4FreeForm(b'happy')]\n"
          "f.save()\" " +
          Q(path));
    const NTag read = HostTags(path);
    ASSERT_EQ(Value(read, L"Title"), "Old");
    NTag readWithTitle(read);
    readWithTitle.Find(L"Title")->Value = L"New";
    STTagEdit titleEdit, moodEdit, replaceAll;
    titleEdit.set.Add(L"Title", L"New");
    moodEdit.set.Add(L"mood", L"sad");
    replaceAll.removeAll = true;
    replaceAll.set = Tags({{L"Title", L"New"}, {L"MOOD", L"calm"}, {L"mood", L"happy"}});
    const std::string both = "----:com.apple.iTunes:MOOD=calm\n----:com.apple.iTunes:mood=happy\n";
    const struct Case {
        const char* name;
        std::function<bool(const std::string&)> write;
        std::string expected;
    } cases[] = {
        {"title alone", [&](const std::string& f) { return containertest::HostWriteTags(f, Tags({{L"Title", L"New"}})) == 1u; },
         both + "\xC2\xA9nam=New\n"},
        {"title as a change set", [&](const std::string& f) { return containertest::ModuleEdit(f, titleEdit); },
         both + "\xC2\xA9nam=New\n"},
        {"the set read, title changed",
         [&](const std::string& f) { return containertest::HostWriteTags(f, readWithTitle) == 1u; },
         both + "\xC2\xA9nam=New\n"},
        {"title removed", [&](const std::string& f) { return containertest::HostDeleteTags(f, {L"Title"}) == 1u; },
         both},
        {"mood set", [&](const std::string& f) { return containertest::HostWriteTags(f, Tags({{L"MOOD", L"sad"}})) == 1u; },
         "----:com.apple.iTunes:MOOD=sad\n\xC2\xA9nam=Old\n"},
        {"mood as a change set", [&](const std::string& f) { return containertest::ModuleEdit(f, moodEdit); },
         "----:com.apple.iTunes:mood=sad\n\xC2\xA9nam=Old\n"},
        {"every field replaced", [&](const std::string& f) { return containertest::ModuleEdit(f, replaceAll); },
         both + "\xC2\xA9nam=New\n"},
    };
    std::string expected, args;
    for (const Case& c : cases) {
        const std::string copy = scratch / ("case" + std::to_string(&c - cases) + ".m4a");
        tagtest::WriteFile(copy, tagtest::ReadFile(path));
        EXPECT_TRUE(c.write(copy)) << c.name;
        expected += std::string("== ") + c.name + "\n" + c.expected;
        args += " " + Q(copy) + " " + Q(c.name);
    }
    // mutagen's reading of the title and the freeform items of every copy.
    EXPECT_EQ(Shell(std::string(tagtest::Python()) +
                    " -c \"import sys, mutagen.mp4\n"
                    "for n, what in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                    "    print('== ' + what)\n"
                    "    t = mutagen.mp4.MP4(n).tags\n"
                    "    for k in sorted(t.keys()):\n"
                    "        if 'mood' in k.lower() or k == '\\xa9nam':\n"
                    "            print(k + '=' + '|'.join(bytes(x).decode() if isinstance(x, bytes) else str(x) "
                    "for x in t[k]))\"" +
                    args),
              expected);
    EXPECT_EQ(FfmpegDecode(scratch / "case0.m4a").md5, md5["last.m4a"]);
}

TEST_F(M4ATagWriter, KeepsOtherUdtaChildren)
{
    // A box of another tool beside the tags.
    const std::string path = Copy("first.m4a");
    {
        mp4test::fd_file f(path);
        std::vector<uint8_t> old = lib4pm::extract_udta(f, true);
        std::string udta(old.begin(), old.end());
        udta += mp4test::box("xid ", "tool's own bytes");
        ASSERT_NO_THROW(lib4pm::update_tags_file(XStr(path.c_str(), true).p,
                                                  reinterpret_cast<const uint8_t*>(udta.data()), udta.size(), true,
                                                  nullptr));
    }
    auto chpl = [&] {
        mp4test::fd_file f(path);
        std::vector<uint8_t> u = lib4pm::extract_udta(f, true);
        const std::string s(u.begin(), u.end());
        return s.find("xid tool's own bytes") != std::string::npos;
    };
    ASSERT_TRUE(chpl());
    ASSERT_EQ(containertest::HostWriteTags(path, Tags({{L"Title", L"New"}})), 1u);
    EXPECT_TRUE(chpl());
    ASSERT_EQ(containertest::HostDeleteTags(path, {}), 1u);
    EXPECT_TRUE(chpl());
    EXPECT_EQ(MutagenKeys(path), "");
}

TEST_F(M4ATagWriter, OnlyInternalEntriesWriteNothing)
{
    const std::string path = Copy("first.m4a");
    const std::string before = tagtest::ReadFile(path);
    EXPECT_EQ(containertest::HostWriteTags(path, Tags({{L"_cdtoc", L"1+2+3"}})), 1u);
    EXPECT_EQ(tagtest::ReadFile(path), before);
}

TEST_F(M4ATagWriter, TrailingID3v1BlockIsReportedAndCutOnceTheTagsAreIn)
{
    std::string id3 = "TAG" + std::string(125, '\0');
    id3.replace(3, 12, "Old v1 Title");
    id3.replace(33, 9, "v1 Artist");
    for (uint32_t order : {0u, 1u}) {
        SCOPED_TRACE(order);
        SetTaggingOption(L"M4aFileOrder", order);
        const std::string path = Copy(order ? "last.m4a" : "first.m4a", "id3.m4a");
        const std::string original = tagtest::ReadFile(path);
        tagtest::WriteFile(path, original + id3);
        codectest::CapturedReport report(scratch / "report.txt");
        ASSERT_EQ(containertest::HostWriteTags(path, Tags({{L"Title", L"New"}}), &report.report), 1u)
            << report.Text();
        const std::string now = tagtest::ReadFile(path);
        EXPECT_EQ(now.find("Old v1 Title"), std::string::npos);
        EXPECT_TRUE(report.Has("Old v1 Title")) << report.Text();
        EXPECT_TRUE(report.Has("v1 Artist")) << report.Text();
        mp4test::mem_file f(now);
        std::vector<std::string> messages;
        uint64_t cut = ~uint64_t(0);
        CheckMP4Structure(f, cut, messages);
        EXPECT_EQ(messages, std::vector<std::string>{});
        EXPECT_EQ(Mutagen(path, "\xC2\xA9nam"), "New");
        EXPECT_EQ(FfmpegDecode(path).md5, md5[order ? "last.m4a" : "first.m4a"]);
        unlink(path.c_str());
    }
}

TEST_F(M4ATagWriter, DamagedFilesAreRefusedAndLeftAsTheyWere)
{
    const std::string good = tagtest::ReadFile(dir + "/mutagen.m4a");
    // The last box (the "moov" of a "moov"-last file) claims more than the
    // file holds.
    std::string lastBoxCut = good.substr(0, good.size() - 1);
    // The first "ilst" item claims more than its list holds.
    std::string itemOverrun = good;
    const size_t ilst = itemOverrun.find("ilst");
    ASSERT_NE(ilst, std::string::npos);
    itemOverrun.replace(ilst + 4, 4, mp4test::u32(0x7FFF));
    for (const auto& [name, bytes] : {std::pair{"last box cut", lastBoxCut}, {"ilst item overrun", itemOverrun}}) {
        SCOPED_TRACE(name);
        for (uint32_t order : {0u, 1u}) {
            SetTaggingOption(L"M4aFileOrder", order);
            const std::string path = scratch / "bad.m4a";
            tagtest::WriteFile(path, bytes);
            codectest::CapturedReport report(scratch / "report.txt");
            EXPECT_EQ(containertest::HostWriteTags(path, Tags({{L"Title", L"New"}}), &report.report), 0u);
            EXPECT_TRUE(report.Has("tags not written")) << report.Text();
            EXPECT_EQ(tagtest::ReadFile(path), bytes);
            EXPECT_EQ(containertest::HostDeleteTags(path, {}), 0u);
            EXPECT_EQ(tagtest::ReadFile(path), bytes);
        }
    }
}

TEST_F(M4ATagWriter, FullDiskLeavesTheFileAsItWas)
{
    for (uint32_t order : {0u, 1u}) {
        SCOPED_TRACE(order);
        SetTaggingOption(L"M4aFileOrder", order);
        const std::string path = Copy(order ? "last.m4a" : "first.m4a", "full.m4a");
        std::string id3 = "TAG" + std::string(125, 'f');
        tagtest::WriteFile(path, tagtest::ReadFile(path) + id3);
        const std::string original = tagtest::ReadFile(path);
        const NTag big = Tags({{L"Comment", XStr(std::string(20000, 'c').c_str(), true).p}});
        const int status = containertest::RunWithFileSizeLimit(
            original.size() + 1000, [&] { return containertest::HostWriteTags(path, big) == 1; });
        EXPECT_EQ(status, 1) << "the write must report the failure";
        EXPECT_EQ(tagtest::ReadFile(path), original);
        EXPECT_EQ(Names(scratch.path), std::vector<std::string>{"full.m4a"});
        unlink(path.c_str());
    }
}

// Steps of a full rewrite that fail for a moment or for good: the room
// asked for the temporary file, and the rename over the file, tried six
// times 100 ms apart before the write gives up and deletes the temporary.
struct RewriteFault {
    const char* name;
    const char* call;       // the first counted call of this name is disturbed
    steptest::Act act;
    int error;
    int count;              // calls disturbed from that one on
    bool written;           // the write succeeds with the new title
    size_t renames;         // rename attempts made
};

void PrintTo(const RewriteFault& c, std::ostream* os) { *os << c.name; }

class M4ARewriteFaults : public M4ATagWriter, public testing::WithParamInterface<RewriteFault> {};

TEST_P(M4ARewriteFaults, ReportTheOutcomeAndLeaveNoTemporary)
{
    const RewriteFault& c = GetParam();
    if (!steptest::CanChangeCalls())
        GTEST_SKIP() << "system calls cannot be made to fail on this machine";
    const std::string folder = scratch / "steps";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/song.m4a";
    tagtest::WriteFile(path, tagtest::ReadFile(dir + "/first.m4a"));
    const std::string original = tagtest::ReadFile(path);
    // Longer than the old title: the "moov" in front of the media grows.
    const NTag changes = Tags({{L"Title", L"A new title that needs more room"}});
    codectest::CapturedReport report(scratch / "report.txt");
    auto write = [&] { return containertest::HostWriteTags(path, changes, &report.report) == 1; };

    const steptest::Outcome plain = steptest::Run(folder, write);
    ASSERT_TRUE(plain.started) << plain.trouble;
    ASSERT_EQ(plain.exitCode, 0) << plain.trouble;
    int at = -1;
    for (size_t k = 0; k < plain.steps.size() && at < 0; ++k)
        if (plain.steps[k].call.rfind(c.call, 0) == 0)
            at = int(k);
    std::string seen;
    for (const steptest::Step& s : plain.steps)
        seen += s.call + " " + s.target + "\n";
    ASSERT_GE(at, 0) << "no " << c.call << " in the rewrite:\n" << seen;

    tagtest::WriteFile(path, original);
    report.Reset();
    // A non-empty folder put in the file's place: no rename replaces it.
    const std::string moved = scratch / "moved.m4a";
    steptest::Plan plan{at, c.act, c.error, c.count, [&] {
                            ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
                            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                            tagtest::WriteFile(path + "/inside", "kept");
                        }};
    const steptest::Outcome r = steptest::Run(folder, write, plan);
    // What the disturbed run did, step by step, for a failure to show.
    std::string steps = r.trouble + (r.killed ? " (killed)\n" : "\n");
    for (const steptest::Step& s : r.steps)
        steps += s.call + " " + s.target + "\n";
    ASSERT_TRUE(r.acted) << steps;
    EXPECT_EQ(r.exitCode, c.written ? 0 : 1) << report.Text() << steps;
    EXPECT_EQ(size_t(std::count_if(r.steps.begin(), r.steps.end(),
                                   [](const steptest::Step& s) { return s.call.rfind("rename", 0) == 0; })),
              c.renames)
        << "undisturbed:\n" << seen << "disturbed at step " << at << ":\n" << steps;
    EXPECT_EQ(report.Has("Unable to rewrite file"), !c.written && c.renames > 0) << report.Text();
    if (c.act == steptest::Act::Run) {
        EXPECT_EQ(tagtest::ReadFile(moved), original);
        EXPECT_EQ(tagtest::ReadFile(path + "/inside"), "kept");
        EXPECT_EQ(Names(path), std::vector<std::string>{"inside"});
    } else if (c.written) {
        EXPECT_EQ(Value(HostTags(path), L"Title"), "A new title that needs more room");
        EXPECT_EQ(FfmpegDecode(path).md5, md5["first.m4a"]);
    } else {
        EXPECT_EQ(tagtest::ReadFile(path), original);
    }
    EXPECT_EQ(Names(folder), std::vector<std::string>{"song.m4a"});
}

INSTANTIATE_TEST_SUITE_P(
    M4A, M4ARewriteFaults,
    testing::Values(RewriteFault{"DiskFull", "fallocate", steptest::Act::Fail, ENOSPC, 1, false, 0},
                    RewriteFault{"NoReservationHere", "fallocate", steptest::Act::Fail, EOPNOTSUPP, 1, true, 1},
                    RewriteFault{"RenameBusyFiveTimes", "rename", steptest::Act::Fail, EBUSY, 5, true, 6},
                    RewriteFault{"RenameBusySixTimes", "rename", steptest::Act::Fail, EBUSY, 6, false, 6},
                    RewriteFault{"FolderInTheFilesPlace", "rename", steptest::Act::Run, 0, 1, false, 6}),
    [](const testing::TestParamInfo<RewriteFault>& i) { return std::string(i.param.name); });

struct KillCase {
    const char* name;
    const char* source;
    uint32_t fileOrder;
    bool trailingTag;
    int replaces;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class M4AWriteKilled : public M4ATagWriter, public testing::WithParamInterface<KillCase> {};

// Every sample's bytes, as the file's first "moov" finds them.
std::string Samples(const std::string& path)
{
    mp4test::fd_file f(path);
    return mp4test::TrackSampleBytes(f);
}

TEST_P(M4AWriteKilled, LeavesAPlayableFileWithTheOldOrNewTags)
{
    const KillCase& c = GetParam();
    SetTaggingOption(L"M4aFileOrder", c.fileOrder);
    const std::string folder = scratch / "kill";
    mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/song.m4a";
    tagtest::WriteFile(path, tagtest::ReadFile(dir + "/" + c.source) +
                                 (c.trailingTag ? "TAG" + std::string(125, 'k') : std::string()));
    const std::string samples = Samples(path);
    const NTag changes = Tags({{L"Title", L"Killed"}});
    killtest::Options o;
    o.seed = unsigned(std::hash<std::string>()(c.name));
    o.replaces = c.replaces;
    o.maxRounds = 16;
    if (c.replaces != 1) {
        // Changed in steps by design: a complete file with either title.
        o.between = [&](const std::string& p) -> std::string {
            try {
                if (Samples(p) != samples)
                    return "samples changed";
                const std::string title = Value(HostTags(p), L"Title");
                return title == "Tool" || title == "Killed" ? "" : "neither title: " + title;
            } catch (const std::exception& e) {
                return std::string("the MP4 reader refuses it: ") + e.what();
            }
        };
    }
    EXPECT_EQ(killtest::CheckKilledWrites(
                  path, [&](const std::string& p) { return containertest::HostWriteTags(p, changes) == 1; }, o),
              "");
    EXPECT_EQ(FfmpegDecode(path).errors, "");
}

INSTANTIATE_TEST_SUITE_P(M4A, M4AWriteKilled,
                         testing::Values(KillCase{"Rewrite", "first.m4a", 0, false, 1},
                                         KillCase{"RewriteTrailingTag", "first.m4a", 0, true, 1},
                                         KillCase{"AfterMedia", "last.m4a", 1, false, 0},
                                         KillCase{"AfterMediaTrailingTag", "last.m4a", 1, true, -1}),
                         [](const testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

} // namespace
