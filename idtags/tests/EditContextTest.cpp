// The editing context's reading of its inputs (folders walked in numeric
// name order, hidden entries and link loops left out, a cancel that drops
// everything) and the writer's list of files it could not update.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/files/XPath.h"
#include "idtags/edit/SNCEditTagsCtx.h"
#include "idtags/edit/SNCEditTagsStd.h"
#include "idtags/edit/SNCEditTagsWrite.h"
#include "idtags/tests/IDTagsTestSupport.h"

using namespace idtest;

namespace {

// Answers every file as read; can raise the abort flag at the n-th file.
class RecordingDelegate : public SNCEditTagsDelegateStd {
public:
    SNMediaFileInfoRef getInfo(const XURL& url) override
    {
        read.push_back(url.path());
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
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << XStr(c.a).UTF8() << " vs " << XStr(c.b).UTF8();
    }
}

TEST(EditContext, FoldersAreWalkedInNumericOrder)
{
    cztest::ScratchDir d;
    const std::string root = d.path + "/in";
    const std::string bad = "\xff.x";  // not UTF-8
    ASSERT_TRUE(libtest::Run("mkdir -p " + Q(root + "/sub") + " && cd " + Q(root) +
                             " && touch 'Track 10.flac' 'Track 2.flac' 'track 3.flac' 1.x 10.x 2.x .hidden " +
                             Q(bad) + " sub/a && ln -s .. sub/up && ln -s . sub/self && mkdir empty"));
    const std::vector<std::string> expected = {
        root + "/1.x", root + "/2.x", root + "/10.x", root + "/Track 2.flac", root + "/Track 10.flac",
        root + "/sub/a", root + "/track 3.flac", root + "/" + bad,
    };
    auto delegate = std::make_shared<RecordingDelegate>();
    const std::string single = root + "/2.x";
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
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(unlink((dir + "/3.flac").c_str()), 0);
    ASSERT_EQ(chmod((dir + "/2.flac").c_str(), 0666), 0);

    // Written by a user who may not write the read-only file (root may).
    const int listed = cztest::InChildWithin(60, [&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 100;
        auto writer = std::make_shared<SNCEditTagsWrite>();
        writer->assign(records, ctx, false);
        writer->performUpdates();
        int bits = 0;
        for (const XURL& url : writer->failedFiles())
            bits |= 1 << (url.path()[url.path().size() - 6] - '1');
        if (SNCEditTagsWrite::failureMessage(writer->failedFiles()) !=
            "Some of the files could not be updated:\n" + dir + "/1.flac\n" + dir + "/3.flac")
            bits |= 8;
        return bits;
    });
    EXPECT_EQ(listed, 1 | 4) << "1: read-only listed, 2: writable listed, 4: removed listed, 8: wrong message";
    EXPECT_TRUE(cztest::ReadFile(readOnly) == before);
    EXPECT_EQ(Shell("metaflac --show-tag=TITLE " + Q(dir + "/2.flac") + " | cut -d= -f2"), "New\n");
}

}  // namespace
