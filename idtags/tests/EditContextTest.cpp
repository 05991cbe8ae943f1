// The editing context's reading of its inputs (folders walked in numeric
// name order, hidden entries and link loops left out, a cancel that drops
// everything) and the writer's list of files it could not update.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/files/XPath.h"
#include "idtags/edit/SNCEditTagsCZ.h"
#include "idtags/edit/SNCEditTagsCtx.h"
#include "idtags/edit/SNCEditTagsStd.h"
#include "idtags/edit/SNCEditTagsWrite.h"
#include "idtags/tests/IDTagsTestSupport.h"

using namespace idtest;

namespace {

// Answers every file as read; can raise the abort flag at the n-th file.
class RecordingDelegate : public SNCEditTagsDelegateStd {
public:
    // The path is recorded before the flag is raised, so the file that triggers the cancel still
    // counts as read. The info returned carries an empty tag and no file is opened here, which
    // lets the walk be tested on files made with touch.
    SNMediaFileInfoRef getInfo(const XURL& url) override
    {
        read.push_back(url.path());
        // Zero leaves the flag alone, since the size is at least 1 after the push. A test that
        // sets abortAt must set abort too, because the pointer is followed without a check.
        if (abortAt && read.size() == abortAt)
            abort->store(true);
        return SNMediaFileInfo::infoWithIDTag(std::make_shared<SNTag>(), url);
    }
    std::vector<std::string> read;
    size_t abortAt = 0;
    std::atomic<bool>* abort = nullptr;
};

TEST(EditContext, NamesCompareByTheValueOfTheirDigitRuns)
{
    // The rows fix more than digit order. Case counts, so "Track 10" sorts before "track 3" on the
    // capital T, before any number is reached. Leading zeros do not count, so "a007" and "a7"
    // compare equal though they are different names. The last pair has 20 and 21 digits, both
    // beyond 64 bits, so the runs cannot be compared by converting them to ordinary integers.
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int sign;
    } cases[] = {
        {L"Track 2.flac", L"Track 10.flac", -1}, {L"Track 10.flac", L"track 3.flac", -1},
        {L"1", L"2", -1},                         {L"10", L"9", 1},
        {L"a007", L"a7", 0},                      {L"a7b", L"a7a", 1},
        {L"x", L"x1", -1},                        {L"", L"", 0},
        {L"99999999999999999999", L"100000000000000000000", -1},
    };
    for (const Case& c : cases) {
        const int r = CompareNamesNumeric(XStr(c.a), XStr(c.b));
        // Only the sign of the result is promised, so any value is reduced to -1, 0 or 1: 7 gives
        // 1 - 0 = 1, and -3 gives 0 - 1 = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << XStr(c.a).UTF8() << " vs " << XStr(c.b).UTF8();
    }
}

TEST(EditContext, FoldersAreWalkedInNumericOrder)
{
    cztest::ScratchDir d;
    const std::string root = d.path + "/in";
    // The byte 0xff occurs in no valid UTF-8 text, so this name survives only if the path is
    // carried as bytes and not rebuilt from converted text.
    const std::string bad = "\xff.x";  // not UTF-8
    // Both links lead back into the tree: sub/up to the root and sub/self to sub. Following either
    // would list the same files again and descend without end.
    ASSERT_TRUE(libtest::Run("mkdir -p " + Q(root + "/sub") + " && cd " + Q(root) +
                             " && touch 'Track 10.flac' 'Track 2.flac' 'track 3.flac' 1.x 10.x 2.x .hidden " +
                             Q(bad) + " sub/a && ln -s .. sub/up && ln -s . sub/self && mkdir empty"));
    // Folders are sorted among the files, and their contents appear at the folder's own place:
    // "sub" falls after "Track 10.flac" and before "track 3.flac", because capitals sort before
    // small letters and s before t.
    const std::vector<std::string> expected = {
        root + "/1.x", root + "/2.x", root + "/10.x", root + "/Track 2.flac", root + "/Track 10.flac",
        root + "/sub/a", root + "/track 3.flac", root + "/" + bad,
    };
    auto delegate = std::make_shared<RecordingDelegate>();
    const std::string single = root + "/2.x";
    // 2.x is given by itself and found again under the root, and both readings are expected:
    // inputs keep the order given and duplicates are not merged. The empty folder adds nothing, so
    // 1 + 8 = 9 files are read.
    auto ctx = std::make_shared<SNCEditTagsCtx>(
        delegate, std::vector<XURL>{NSURLFromXStr(PathFromBytes(single.c_str())),
                                    NSURLFromXStr(PathFromBytes(root.c_str())),
                                    NSURLFromXStr(PathFromBytes((root + "/empty").c_str()))});
    std::atomic<bool> abort{false};
    ASSERT_TRUE(ctx->getInfoLoop(abort));
    std::vector<std::string> all = {single};
    all.insert(all.end(), expected.begin(), expected.end());
    EXPECT_EQ(delegate->read, all);
    ASSERT_EQ(ctx->fileInfos().size(), all.size());
    // Every name, the one that is not UTF-8 too, names the file it came from.
    for (const SNMediaFileInfoRef& info : ctx->fileInfos())
        EXPECT_TRUE(cztest::Exists(info->url().path())) << info->url().path();
    EXPECT_TRUE(ctx->IDTagsReadOnly() == false);

    // A cancel during the walk drops everything found.
    auto stopping = std::make_shared<RecordingDelegate>();
    std::atomic<bool> abort2{false};
    // The delegate must raise the same flag that is handed to getInfoLoop, or the walk would run
    // to its end.
    stopping->abort = &abort2;
    stopping->abortAt = 3;
    auto cancelled = std::make_shared<SNCEditTagsCtx>(stopping, std::vector<XURL>{NSURLFromXStr(PathFromBytes(root.c_str()))});
    EXPECT_FALSE(cancelled->getInfoLoop(abort2));
    EXPECT_EQ(stopping->read.size(), 3u) << "no file is read after the cancel";
    EXPECT_FALSE(cancelled->hasFileInfos());
    EXPECT_TRUE(cancelled->fileInfos().empty());
}

// A read-only file and a file removed between reading and writing are both
// listed; the writable file between them is written and not listed.
TEST(EditContext, FilesThatCouldNotBeUpdatedAreListed)
{
    cztest::ScratchDir d;
    const std::string dir = d.path + "/m";
    // The child below may run under another user id and needs search permission on this folder to
    // reach the files inside.
    ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
    ASSERT_TRUE(libtest::Run("mkdir -p " + Q(dir) + " && cd " + Q(dir) +
                             " && sox -q -n -r 44100 -c 2 -b 16 tone.wav synth 0.3 sine 440"
                             " && for n in 1 2 3; do ffmpeg -v error -y -i tone.wav -metadata title=Old $n.flac; done"));
    auto delegate = std::make_shared<SNCEditTagsDelegateStd>();
    std::vector<XURL> urls;
    for (const char* n : {"1.flac", "2.flac", "3.flac"})
        urls.push_back(NSURLFromXStr(XStr((dir + "/" + n).c_str())));
    auto ctx = std::make_shared<SNCEditTagsCtx>(delegate, urls);
    std::atomic<bool> abort{false};
    // All three files are read while they still exist and are readable, so that each has a record
    // to write when the permissions change and the third file goes.
    ASSERT_TRUE(ctx->getInfoLoop(abort));
    ASSERT_EQ(ctx->fileInfos().size(), 3u);
    std::vector<SNCEditTagsIntermediateRef> records;
    for (const auto& info : ctx->fileInfos()) {
        records.push_back(SNCEditTagsIntermediate::fromInfo(info));
        records.back()->metadata()->setTagValue("New", "TITLE");
    }
    const std::string readOnly = dir + "/1.flac";
    const std::string before = cztest::ReadFile(readOnly);
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    // With the folder open to everyone, the read-only file's own mode is what stands in the way,
    // not a folder in which the other user cannot create files.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(unlink((dir + "/3.flac").c_str()), 0);
    ASSERT_EQ(chmod((dir + "/2.flac").c_str(), 0666), 0);

    // Written by a user who may not write the read-only file (root may).
    const int listed = cztest::InChildWithin(60, [&] {
        // The group is changed first, because after setuid the process may no longer change it.
        // The value 100 cannot be mistaken for a result, as the bits below add up to 15 at most.
        // Doing this in a child leaves the test process its own rights for the checks that follow.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 100;
        auto writer = std::make_shared<SNCEditTagsWrite>();
        writer->assign(records, ctx, false);
        writer->performUpdates();
        int bits = 0;
        // ".flac" is five characters, so the sixth from the end is the file's digit: "1.flac" sets
        // bit 1, "2.flac" bit 2 and "3.flac" bit 4.
        for (const XURL& url : writer->failedFiles())
            bits |= 1 << (url.path()[url.path().size() - 6] - '1');
        if (SNCEditTagsWrite::failureMessage(writer->failedFiles()) !=
            "Some of the files could not be updated:\n" + dir + "/1.flac\n" + dir + "/3.flac")
            bits |= 8;
        return bits;
    });
    EXPECT_EQ(listed, 1 | 4) << "1: read-only listed, 2: writable listed, 4: removed listed, 8: wrong message";
    EXPECT_TRUE(cztest::ReadFile(readOnly) == before);
    // A single line also shows that the old title was replaced and no second one added beside it.
    EXPECT_EQ(Shell("metaflac --show-tag=TITLE " + Q(dir + "/2.flac") + " | cut -d= -f2"), "New\n");
}

// What the writer asks of a session, recorded.
class RecordingSession : public SNCEditTagsSession {
public:
    bool writeTags(const SNTagRef& tags) override
    {
        // The call is recorded before the outcome is chosen, so a failing write leaves its entry
        // too.
        calls.push_back("write:" + Names(tags));
        return !failWrite;
    }
    bool deleteTags(const std::vector<std::string>& names) override
    {
        std::string all;
        for (const std::string& n : names)
            all += (all.empty() ? "" : ",") + n;
        calls.push_back("delete:" + all);
        return true;
    }
    bool deleteAllTags() override
    {
        calls.push_back("deleteAll");
        return true;
    }
    void close() override {}
    SNTagRef readBack() override { return nullptr; }
    // Binary values are given by name alone. A null tag and an empty one both give an empty
    // string, so "write:" in an expected list stands for either.
    static std::string Names(const SNTagRef& tags)
    {
        std::string all;
        for (int64_t i = 0; tags && i < tags->tagCount(); ++i)
            all += (all.empty() ? "" : ",") + tags->tagNameAt(i) +
                   (tags->isTagBinary(i) ? std::string() : "=" + tags->tagValueAt(i));
        return all;
    }
    std::vector<std::string> calls;
    bool failWrite = false;
};

// The session calls of one record: fields and pictures the user removed go
// on the remove list as the file spells them, other internal elements
// never; fields left at "<different>" are neither written nor removed.
TEST(EditContext, RecordsBecomeSessionCalls)
{
    auto fileTags = std::make_shared<SNTag>();
    NTag* t = fileTags->tag();
    t->Add(L"Title", L"Old");
    t->Add(L"COMMENT", L"c");
    t->Add(L"ARTIST", L"a");
    // This element is in the file but in none of the expected lists, so writing it or naming it
    // for removal would fail a case.
    t->Add(L"_cdtoc", L"1+96+3000");
    XMem pic;
    pic.Set("\x89PNG", 4);
    t->AddData(L"_albumart_1_Front Album Cover", pic);
    auto info = SNMediaFileInfo::infoWithIDTag(fileTags, NSURLFromXStr(XStr(L"/m/a.flac")));

    // The calls are compared as a whole, order included: a removal comes before the write, and a
    // write follows even when no field is left.
    struct Case {
        const char* name;
        std::function<void(SNCEditTagsIntermediate&)> edit;
        std::vector<std::string> calls;
    } cases[] = {
        {"untouched: written again", [](SNCEditTagsIntermediate&) {},
         {"write:Title=Old,COMMENT=c,ARTIST=a,_albumart_1_Front Album Cover"}},
        {"a field and the picture removed",
         [](SNCEditTagsIntermediate& r) {
             r.metadata()->removeTagByName("COMMENT");
             r.setArtwork({});
         },
         {"delete:COMMENT,_albumart_1_Front Album Cover", "write:Title=Old,ARTIST=a"}},
        {"everything removed: delete, then an empty write",
         [](SNCEditTagsIntermediate& r) {
             r.clearMeta();
             r.setArtwork({});
         },
         {"delete:Title,COMMENT,ARTIST,_albumart_1_Front Album Cover", "write:"}},
        {"delete all", [](SNCEditTagsIntermediate& r) { r.deleteAll(); }, {"deleteAll", "write:"}},
        {"left at <different>",
         [](SNCEditTagsIntermediate& r) {
             r.metadata()->setTagValue("<different>", "ARTIST");
             // The file spells this field "Title". Had the name been matched by exact case, the
             // old title would still stand beside the new entry and show up in the write.
             r.metadata()->setTagValue("<different>", "TITLE");
             r.setArtwork({SNArtworkElem::differentArtworksElemV2()});
         },
         {"write:COMMENT=c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new record over the same info, so an edit that reached the info
        // itself would upset the cases after it.
        auto record = SNCEditTagsIntermediate::fromInfo(info);
        c.edit(*record);
        RecordingSession session;
        EXPECT_TRUE(SNCEditTagsWrite::processUpdate(&session, *record));
        EXPECT_EQ(session.calls, c.calls);
    }
    RecordingSession failing;
    failing.failWrite = true;
    EXPECT_FALSE(SNCEditTagsWrite::processUpdate(&failing, *SNCEditTagsIntermediate::fromInfo(info)));
    // A null session must be reported as a failed update, not followed.
    EXPECT_FALSE(SNCEditTagsWrite::processUpdate(nullptr, *SNCEditTagsIntermediate::fromInfo(info)));
}

// The direct delegate leaves out what no module reads (a picture file
// beside the music); the queue delegate keeps every file it was given.
TEST(EditContext, DirectDelegateLeavesOutWhatNoModuleReads)
{
    cztest::ScratchDir d;
    ASSERT_TRUE(libtest::Run("cd " + Q(d.path) +
                             " && sox -q -n -r 44100 -c 2 -b 16 a.flac synth 0.2 sine 440"
                             " && ffmpeg -v error -y -f lavfi -i color=red:s=8x8 -frames:v 1 cover.png"));
    const XURL folder = NSURLFromXStr(XStr(d.path.c_str()));
    for (const bool queue : {false, true}) {
        SNCEditTagsDelegateRef delegate;
        if (queue)
            delegate = std::make_shared<SNCEditTagsDelegateCZ>();
        else
            delegate = std::make_shared<SNCEditTagsDelegateStd>();
        auto ctx = std::make_shared<SNCEditTagsCtx>(delegate, std::vector<XURL>{folder});
        std::atomic<bool> abort{false};
        ASSERT_TRUE(ctx->getInfoLoop(abort));
        // The folder holds one FLAC and one PNG: the queue delegate keeps both, the direct one
        // only the FLAC.
        EXPECT_EQ(ctx->fileInfos().size(), queue ? 2u : 1u) << (queue ? "queue" : "direct");
    }
}

}  // namespace
