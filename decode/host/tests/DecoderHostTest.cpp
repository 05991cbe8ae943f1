// The module table, the decoder host and the lists built from the table,
// driven through stand-in modules registered into rows whose real modules
// live in the compressed-format library (not linked into these tests),
// beside the modules of this library that the table registers itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "decode/caf/CAFModule.h"
#include "decode/host/AudioProperties.h"
#include "decode/host/ID3v2OptionOverrides.h"
#include "decode/host/SnDecoder.h"
#include "tags/id3v2/TagID3v2.h"

namespace {

// A report whose three sinks are pipes read back by the test.
class CapturedReport {
public:
    STNStdReport report{};

    CapturedReport()
    {
        // Reaching the three handles through an array keeps sink i paired with read_[i]: 0 is
        // error, 1 info, 2 debug.
        intptr_t* sinks[3] = {&report.hFileError, &report.hFileInfo, &report.hFileDebug};
        for (int i = 0; i < 3; ++i) {
            int fds[2];
            // Drain reads until nothing is left while the write end is still open, so a blocking
            // pipe would hang there.
            if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
                ADD_FAILURE() << "pipe";
            read_[i] = fds[0];
            *sinks[i] = fds[1];
        }
    }
    // Both ends of each pipe close here. The tests declare the capture before the host, so the
    // host and its instance, which logs to this report, are destroyed first.
    ~CapturedReport()
    {
        for (int fd : read_)
            close(fd);
        close(int(report.hFileError));
        close(int(report.hFileInfo));
        close(int(report.hFileDebug));
    }
    // Reading empties the pipe, so a second call returns only what was written after the first.
    std::string Error() { return Drain(0); }
    std::string Debug() { return Drain(2); }

private:
    int read_[3];
    std::string Drain(int i)
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        // Once the pipe is empty, read returns -1 instead of waiting, and that ends the loop.
        while ((n = read(read_[i], buf, sizeof buf)) > 0)
            out.append(buf, size_t(n));
        return out;
    }
};

struct Counters {
    int created = 0;
    int deleted = 0;
    int decodesAsked = 0;
};
Counters gCounts;

// These hold the outcome of the latest DeleteATag call. They are globals because a test works
// through clSnDecoder, which exposes the module object only as a void pointer.
std::vector<std::string> gDeletedNames;
bool gDeletedAll = false;

// The stand-in modules share one class; the row they sit in decides what
// they answer.
template <int Row>
class FakeModule : public clDecoderInstance {
public:
    explicit FakeModule(const STNStdReport* r) : clDecoderInstance(r) { ++gCounts.created; }
    ~FakeModule() override { ++gCounts.deleted; }

    uint32_t Get(const wchar_t* key, STDecoderQuery* q) override
    {
        if (XStrEqualExact(key, L"Decodes")) {
            // Counts each index asked for, the refused one included, so the tests look for a
            // change and not for a fixed number.
            ++gCounts.decodesAsked;
            return AnswerFileTypes(q, kTypes, int(sizeof kTypes / sizeof kTypes[0]));
        }
        if (XStrEqualExact(key, L"StreamingDecodes") && Row == 1) {
            static const STDecoderFileType streams[] = {{L"audio/flac", nullptr}};
            return AnswerFileTypes(q, streams, 1);
        }
        if (XStrEqualExact(key, L"ID Tag Options")) {
            // Each value list ends with a null pointer. The query's Index picks the option and its
            // Number the value, so Index 0 with Number 1 gives "None", while Index 1 with Number 1
            // lands on the end of the second list and is refused.
            static const wchar_t* const writeValues[] = {L"Vorbis comments", L"None", nullptr};
            static const wchar_t* const padValues[] = {L"Off", nullptr};
            static const STDecoderOptionRow rows[] = {
                {L"Write tags", L"Tagging\\FakeWrite", writeValues},
                {L"Padding", L"Tagging\\FakePad", padValues},
            };
            // The 2 is the number of option rows and has to grow when a row is added.
            return AnswerOptionRow(q, rows, 2);
        }
        return 0;
    }
    uint32_t Set(const wchar_t* key, STDecoderQuery* q) override
    {
        if (!XStrEqualExact(key, L"IDTags"))
            return 0;
        // The raw form is unpacked before anything is stored, so a refused query leaves
        // lastWritten as it was.
        NTag tags;
        if (!TagsFromQuery(q, tags))
            return 0;
        lastWritten = tags.GetValue(L"Title");
        return 1;
    }
    uint32_t Open(STDecoderOpen* request) override
    {
        // Both sets are filled whatever flags the request carries. The "contains" property is
        // worked out from the fields in tags, so it has to be added after them; the picture field
        // is what puts "Album Art" into it.
        NTag tags, props;
        tags.Add(L"Title", L"Opened");
        tags.AddBytes(L"_albumart_1_Front Album Cover", "\x89PNG", 4);
        props.Add(kPropSampleCount, SampleCountText(1234567).p);
        AddContainsProperty(props, tags, L"ID3");
        HandOutTags(request, &tags, &props);
        request->Info.Lengthmsec = 1000;
        return 1;
    }
    uint32_t DecodeBlock(STDecodeBlock*) override { throw std::runtime_error("broken stream"); }
    uint32_t DeleteATag(const wchar_t*, const wchar_t* names) override
    {
        XStrList list;
        // The result is true when the argument stands for every tag; otherwise the list receives
        // the single names.
        gDeletedAll = ParseTagNames(names, list);
        gDeletedNames.clear();
        for (int64_t i = 0; i < list.Count(); ++i)
            gDeletedNames.emplace_back(list[i].UTF8());
        return 1;
    }

    XStr lastWritten;
    // The bound is left open because each row has its own number of types. Every row that is
    // turned into a module record needs a specialization below.
    static const STDecoderFileType kTypes[];
};

// The specializations have to come before the records further down, which instantiate the class:
// Get applies sizeof to kTypes, and that needs the array's bounds.
template <>
const STDecoderFileType FakeModule<1>::kTypes[] = {{L".flac", L"FLAC"}, {L".fla", L"FLAC"}, {L".oga", L"FLAC"}};
// The second "MPEG-4 Audio" type stands after ".aac", so the filter list has to bring separated
// rows together. The ".IGNORE" row must neither be listed nor match a path.
template <>
const STDecoderFileType FakeModule<2>::kTypes[] = {
    {L".m4a", L"MPEG-4 Audio"}, {L".IGNORE.m4b", L"MPEG-4 Audio"}, {L".aac", L"AAC"}, {L".mp4", L"MPEG-4 Audio"}};
// ".oga" is also in the row 1 list, which gives the tests a type with two candidates.
template <>
const STDecoderFileType FakeModule<5>::kTypes[] = {{L".ogg", L"Ogg Vorbis"}, {L".oga", L"Ogg Vorbis"}};
template <>
const STDecoderFileType FakeModule<6>::kTypes[] = {{L".opus", L"Opus"}};

// A module whose New fails: the probe goes on with the next row.
void* FailingNew(const STNStdReport*)
{
    return nullptr;
}

const STDecoderModule kFakeFlac = MakeDecoderModule<FakeModule<1>>(L"FLAC");
const STDecoderModule kFakeM4A = MakeDecoderModule<FakeModule<2>>(L"M4A");
const STDecoderModule kFakeOgg = MakeDecoderModule<FakeModule<5>>(L"Ogg Vorbis");
// Starts from a complete record and replaces only New. The row therefore counts as available and
// is probed, yet it gives no instance.
const STDecoderModule kFakeOpus = [] {
    STDecoderModule m = MakeDecoderModule<FakeModule<6>>(L"Opus");
    m.New = &FailingNew;
    return m;
}();
// The name differs from the row name "FLAC" by letter case alone, so registering this record has
// to fail.
const STDecoderModule kUnknown = MakeDecoderModule<FakeModule<1>>(L"flac");

class DecoderHost : public ::testing::Test {
protected:
    // The table belongs to the whole process and has no way to unregister, so this runs once for
    // the suite. A test that puts another record into a row has to restore it afterwards.
    static void SetUpTestSuite()
    {
        for (const STDecoderModule* m : {&kFakeFlac, &kFakeM4A, &kFakeOgg, &kFakeOpus})
            ASSERT_TRUE(RegisterDecoderModule(m));
    }
    // Starting from zero lets a test compare created with deleted for its own instances alone.
    void SetUp() override { gCounts = Counters{}; }
};

TEST_F(DecoderHost, TableRowsAndRegistration)
{
    // The order is part of what is checked, since rows are probed in this order and the earliest
    // match is taken.
    const char* names[] = {"AIFF",    "FLAC",           "M4A",      "MP3-mpeg123", "Musepack",
                           "Ogg Vorbis", "Opus",        "Wave",     "Wave64",      "WavPack",
                           "Monkey's Audio", "DSD-sacd", "CAF"};
    ASSERT_EQ(DecoderModuleCount(), 13);
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(std::string(XStr(DecoderModuleRow(i)->Name).UTF8()), names[i]) << i;
    // One past the last row gives null, not a placeholder record.
    EXPECT_EQ(DecoderModuleRow(13), nullptr);
    EXPECT_EQ(DecoderModuleRow(1), &kFakeFlac);
    EXPECT_EQ(DecoderModuleRow(12), &gDecoderModuleCAF) << "this library's own modules stand in the table";
    EXPECT_TRUE(DecoderModuleAvailable(1));
    // Row 4 is "Musepack", which nothing registers here. It holds its placeholder, which is why
    // the loop above could still read a name from it.
    EXPECT_FALSE(DecoderModuleAvailable(4));
    EXPECT_FALSE(RegisterDecoderModule(&kUnknown)) << "row names match exactly";
    EXPECT_FALSE(RegisterDecoderModule(nullptr));

    XStrList sorted;
    ListDecoderNames(sorted);
    std::vector<std::string> got;
    for (int64_t i = 0; i < sorted.Count(); ++i)
        got.emplace_back(sorted[i].UTF8());
    // Letter case counts in this order: "MP3-mpeg123" precedes "Monkey's Audio" because a capital
    // P sorts before a small o, and "WavPack" precedes "Wave" because P sorts before e.
    EXPECT_EQ(got, (std::vector<std::string>{"AIFF", "CAF", "DSD-sacd", "FLAC", "M4A", "MP3-mpeg123",
                                             "Monkey's Audio", "Musepack", "Ogg Vorbis", "Opus", "WavPack", "Wave",
                                             "Wave64"}));
}

TEST_F(DecoderHost, LoadForPicksByExtensionAndReusesTheRow)
{
    CapturedReport rep;
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"/music/Track.FLAC", &rep.report, 0, 0));
    EXPECT_EQ(std::string(XStr(host.GetName()).UTF8()), "FLAC");
    // The key keeps the letter case of the path; only the comparisons ignore it.
    EXPECT_EQ(std::string(host.GetExtension().UTF8()), ".FLAC");
    EXPECT_TRUE(host.IsLoaded());
    void* first = host.impl->instance;

    int asked = gCounts.decodesAsked;
    ASSERT_TRUE(host.LoadFor(L"/other/b.flac", &rep.report, 0, 0));
    EXPECT_EQ(gCounts.decodesAsked, asked) << "the cached key skips the probe";
    EXPECT_EQ(gCounts.created, gCounts.deleted + 1) << "the old instance went, a fresh one exists";
    (void)first;

    // Claimed by FLAC (row 1) and Ogg Vorbis (row 5): the lower row wins.
    ASSERT_TRUE(host.LoadFor(L"x.oga", &rep.report, 0, 0));
    EXPECT_EQ(std::string(XStr(host.GetName()).UTF8()), "FLAC");
    ASSERT_TRUE(host.LoadFor(L"x.ogg", &rep.report, 0, 0));
    EXPECT_EQ(std::string(XStr(host.GetName()).UTF8()), "Ogg Vorbis");
    // The last argument makes the whole text the key, which row 1 answers through
    // "StreamingDecodes".
    ASSERT_TRUE(host.LoadFor(L"audio/FLAC", &rep.report, 0, 1));
    EXPECT_EQ(std::string(XStr(host.GetName()).UTF8()), "FLAC");

    // Five ways to find nothing: no dot at all, a dot only in a folder name, a type listed only
    // under ".IGNORE", a type that no registered module lists, and a module whose New fails. Each
    // time the earlier selection has to be gone as well.
    for (const wchar_t* path : {L"/music/no-extension", L"/music.d/file", L"x.m4b", L"x.mpc", L"x.opus"}) {
        EXPECT_FALSE(host.LoadFor(path, &rep.report, 0, 0)) << XStr(path).UTF8();
        EXPECT_FALSE(host.IsLoaded());
        EXPECT_STREQ(host.GetName(), L"");
        EXPECT_TRUE(host.GetExtension().IsEmpty());
    }
    // Null and empty stream types both end at the empty-key check in LoadFor, before any probe.
    EXPECT_FALSE(host.LoadFor(L"", &rep.report, 0, 1));
    EXPECT_FALSE(host.LoadFor(nullptr, &rep.report, 0, 1));
    // The modules of this library answer the probes with their trace;
    // a missing module adds nothing.
    EXPECT_EQ(rep.Error(), "") << "a missing module is no error line";
    // This holds although the host is still in scope, because the failed loads left it without an
    // instance.
    EXPECT_EQ(gCounts.created, gCounts.deleted) << "every probe instance was deleted";
}

// Types met before load without a probe, whatever came between them,
// unless a debug report is to see the probes or the table changed since.
TEST_F(DecoderHost, TypesFoundBeforeSkipTheProbe)
{
    const STNStdReport quiet{0, 0, 0};
    CapturedReport traced;
    // Same class and same name, but another address. The cache compares record pointers, so
    // putting this into the row counts as a changed table.
    const STDecoderModule otherFlac = MakeDecoderModule<FakeModule<1>>(L"FLAC");
    struct Step {
        const wchar_t* path;
        const STNStdReport* report;
        const STDecoderModule* flacRow;  // what the FLAC row holds for this step
        const char* module;
        bool probes;
    } steps[] = {
        // Each type differs from the one before, which the host itself keeps.
        // A table unlike the one before: whatever earlier loads found is forgotten.
        {L"a.ogg", &quiet, &otherFlac, "Ogg Vorbis", true},
        {L"b.oga", &quiet, &kFakeFlac, "FLAC", true},
        {L"c.OGG", &quiet, &kFakeFlac, "Ogg Vorbis", true},
        {L"d.oga", &quiet, &kFakeFlac, "FLAC", false},
        {L"e.ogg", &quiet, &kFakeFlac, "Ogg Vorbis", false},
        {L"f.oga", &traced.report, &kFakeFlac, "FLAC", true},
        {L"g.ogg", &quiet, &otherFlac, "Ogg Vorbis", true},
        {L"h.oga", &quiet, &kFakeFlac, "FLAC", true},
        {L"i.ogg", &quiet, &kFakeFlac, "Ogg Vorbis", true},
        {L"j.oga", &quiet, &kFakeFlac, "FLAC", false},
    };
    clSnDecoder host;
    // Step a caches .ogg. At b the FLAC row has changed, so .ogg is forgotten and .oga probed; c
    // then probes .ogg again, and d and e find both types. Step f probes because its report has a
    // debug sink. Steps g and h each change the row and start over, so i has to probe .ogg once
    // more, while j finds the .oga that h stored.
    for (const Step& step : steps) {
        SCOPED_TRACE(XStr(step.path).UTF8());
        ASSERT_TRUE(RegisterDecoderModule(step.flacRow));
        // A load from the cache makes an instance without asking for "Decodes", so only a probe
        // raises this count.
        const int asked = gCounts.decodesAsked;
        ASSERT_TRUE(host.LoadFor(step.path, step.report, 0, 0));
        EXPECT_EQ(std::string(XStr(host.GetName()).UTF8()), step.module);
        EXPECT_EQ(gCounts.decodesAsked > asked, step.probes);
        EXPECT_EQ(DecoderModuleRow(1), step.flacRow);
    }
    // otherFlac is a local of this test, so the row must not be left pointing at it.
    ASSERT_TRUE(RegisterDecoderModule(&kFakeFlac));
    // The host still holds the last step's instance, which has to go before the counts can match.
    host.Unload();
    EXPECT_EQ(gCounts.created, gCounts.deleted);
}

TEST_F(DecoderHost, MissingModuleSaysSoAndEmptyHostAnswersZero)
{
    CapturedReport rep;
    clSnDecoder host;
    STDecoderQuery q{};
    STDecoderOpen open{};
    STDecodeBlock block{};
    // Nothing is selected, so there is neither an instance nor a slot to call, and all seven entry
    // points have to cope with that.
    EXPECT_EQ(host.Get(L"Decodes", &q), 0u);
    EXPECT_EQ(host.Set(L"IDTags", &q), 0u);
    EXPECT_EQ(host.Open(&open), 0u);
    EXPECT_EQ(host.Close(nullptr), 0u);
    EXPECT_EQ(host.DecodeBlock(&block), 0u);
    EXPECT_EQ(host.SetPosition(0), 0u);
    EXPECT_EQ(host.DeleteATag(L"/x", nullptr), 0u);

    // Selection succeeds on the name alone; making the instance is the step that fails and writes
    // the message.
    ASSERT_TRUE(host.SelectModule(L"Musepack", L".mpc"));
    EXPECT_FALSE(host.NewInstance(&rep.report));
    // One message is expected in both sinks, with the "*** Error: " prefix in the debug sink only.
    EXPECT_EQ(rep.Debug(), "*** Error: The decoder module \"Musepack\" is not available.  [New]\r\n");
    EXPECT_EQ(rep.Error(), "The decoder module \"Musepack\" is not available.  [New]\r\n");
    // Module names are matched with letter case, unlike file extensions.
    EXPECT_FALSE(host.SelectModule(L"musepack", L".mpc"));
    EXPECT_FALSE(host.SelectRecord(nullptr, L".x"));

    // Every slot of the record answers 0 (Delete 1) for a null instance.
    EXPECT_EQ(kFakeFlac.Delete(nullptr), 1u);
    EXPECT_EQ(kFakeFlac.Get(nullptr, L"Decodes", &q), 0u);
    EXPECT_EQ(kFakeFlac.Close(nullptr, nullptr), 0u);
}

TEST_F(DecoderHost, QueriesOpenTagsAndFailures)
{
    CapturedReport rep;
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"a.m4a", &rep.report, 0, 0));

    struct Case {
        const wchar_t* key;
        uint32_t index, number, result;
        const char* text3;
    } cases[] = {
        {L"ID Tag Options", 0, 1, 1, "None"},  {L"ID Tag Options", 1, 0, 1, "Off"},
        {L"ID Tag Options", 1, 1, 0, nullptr}, {L"ID Tag Options", 2, 0, 0, nullptr},
        {L"id tag options", 0, 0, 0, nullptr}, {L"decodes", 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh query for each case, because a refused one is expected to leave its text
        // pointers null, and texts from the case before would hide a failure.
        STDecoderQuery q{};
        q.Index = c.index;
        q.Number = c.number;
        EXPECT_EQ(host.Get(c.key, &q), c.result);
        if (c.text3) {
            EXPECT_STREQ(q.Text3, XStr(c.text3, false).p);
            EXPECT_NE(q.Text1, nullptr);
        } else {
            EXPECT_EQ(q.Text1, nullptr);
            EXPECT_EQ(q.Text3, nullptr);
        }
    }

    STDecoderOpen open{};
    open.Path = L"a.m4a";
    open.Flags = kOpenInfo | kOpenTags | kOpenProperties;
    ASSERT_EQ(host.Open(&open), 1u);
    NTag tags, props;
    ASSERT_TRUE(tags.FromRaw(open.TagData, open.TagSize));
    ASSERT_TRUE(props.FromRaw(open.PropData, open.PropSize));
    // The field was added as "Title" and is looked up as "title", so this also checks that field
    // names ignore letter case.
    EXPECT_EQ(std::string(tags.GetValue(L"title").UTF8()), "Opened");
    EXPECT_EQ(std::string(props.GetValue(kPropSampleCount).UTF8()), "1,234,567");
    EXPECT_EQ(std::string(props.GetValue(kPropContains).UTF8()), "Album Art, ID Tag [ID3]");

    // Tags to write arrive as a raw form; missing, empty or broken data is refused.
    NTag change;
    change.Add(L"Title", L"New");
    XMem raw;
    ASSERT_TRUE(change.ToRaw(raw));
    STDecoderQuery set{};
    set.Text1 = L"a.m4a";
    set.Data = raw.ptr;
    set.Number = uint32_t(raw.size);
    EXPECT_EQ(host.Set(L"IDTags", &set), 1u);
    set.Number = uint32_t(raw.size - 1);
    EXPECT_EQ(host.Set(L"IDTags", &set), 0u);
    set.Number = 0;
    EXPECT_EQ(host.Set(L"IDTags", &set), 0u);
    set.Data = nullptr;
    // The full size is put back so that the null pointer is the only thing wrong with this query.
    set.Number = uint32_t(raw.size);
    EXPECT_EQ(host.Set(L"IDTags", &set), 0u);

    // Names to delete: null or empty mean every tag; otherwise a 0-separated list.
    EXPECT_EQ(host.DeleteATag(L"a.m4a", nullptr), 1u);
    EXPECT_TRUE(gDeletedAll);
    EXPECT_EQ(host.DeleteATag(L"a.m4a", L""), 1u);
    EXPECT_TRUE(gDeletedAll);
    // The empty name in the middle has to arrive as an entry of its own and must not end the list
    // early.
    XStrList names{L"Title", L"", L"Comment"};
    XMem multi;
    ASSERT_TRUE(names.ToMultiString(multi, 1));
    EXPECT_EQ(host.DeleteATag(L"a.m4a", reinterpret_cast<const wchar_t*>(multi.ptr)), 1u);
    EXPECT_FALSE(gDeletedAll);
    EXPECT_EQ(gDeletedNames, (std::vector<std::string>{"Title", "", "Comment"}));

    // An exception inside a module ends at its entry point as an error line.
    STDecodeBlock block{};
    EXPECT_EQ(host.DecodeBlock(&block), 0u);
    // This is the first read of the error sink in this test, so equality also shows that none of
    // the refused calls above wrote an error line.
    EXPECT_EQ(rep.Error(), "C++ Exception: broken stream  [DecodeBlock]\r\n");
    // The same instance still answers after the exception.
    EXPECT_EQ(host.Close(nullptr), 1u);
}

TEST_F(DecoderHost, FileTypeListsAndSupportedExtensions)
{
    XStrList exts, names, filters;
    // The fake Opus row adds nothing to these lists because its New fails, and the ".IGNORE" row
    // is left out. ".oga" appears twice, once for each module that claims it.
    ListDecoderFileTypes(true, nullptr, &exts, &names, &filters);
    auto items = [](const XStrList& l) {
        std::vector<std::string> v;
        for (int64_t i = 0; i < l.Count(); ++i)
            v.emplace_back(l[i].UTF8());
        return v;
    };
    // The library's own AIFF, Wave, Wave64 and CAF rows, and the rows this test registers.
    EXPECT_EQ(items(exts), (std::vector<std::string>{".aif", ".aiff", ".aifc", ".flac", ".fla", ".oga", ".m4a", ".aac",
                                                     ".mp4", ".ogg", ".oga", ".wav", ".bwf", ".w64", ".caf"}));
    // Entry i here belongs to entry i of the extensions: ".aac" and "AAC" both stand at index 7.
    EXPECT_EQ(items(names), (std::vector<std::string>{"AIFF", "AIFF", "AIFC", "FLAC", "FLAC", "FLAC", "MPEG-4 Audio",
                                                      "AAC", "MPEG-4 Audio", "Ogg Vorbis", "Ogg Vorbis", "Wave",
                                                      "Broadcast Wave Format", "Wave64", "Core Audio Format"}));
    // The first entry keeps table order and repeats "*.oga". The others go by format name, and
    // "*.m4a" and "*.mp4" share one entry although "AAC" stands between them in the table.
    EXPECT_EQ(items(filters),
              (std::vector<std::string>{
                  "All Audio Files\r*.aif;*.aiff;*.aifc;*.flac;*.fla;*.oga;*.m4a;*.aac;*.mp4;*.ogg;*.oga;*.wav;*.bwf;*.w64;*.caf",
                  "AAC  (*.aac)\r*.aac", "AIFC  (*.aifc)\r*.aifc", "AIFF  (*.aif; *.aiff)\r*.aif;*.aiff",
                  "Broadcast Wave Format  (*.bwf)\r*.bwf", "Core Audio Format  (*.caf)\r*.caf",
                  "FLAC  (*.flac; *.fla; *.oga)\r*.flac;*.fla;*.oga",
                  "MPEG-4 Audio  (*.m4a; *.mp4)\r*.m4a;*.mp4", "Ogg Vorbis  (*.ogg; *.oga)\r*.ogg;*.oga",
                  "Wave  (*.wav)\r*.wav", "Wave64  (*.w64)\r*.w64"}));
    // The stale entry shows that the list is cleared before it is filled, and the two null
    // arguments that each output is optional.
    XStrList onlyExts;
    onlyExts.Add(L"stale");
    ListDecoderFileTypes(false, nullptr, &onlyExts, nullptr, nullptr);
    EXPECT_EQ(items(onlyExts), items(exts));

    SupportedExtensions supported;
    // The 15 rows of the extension list above, with both ".oga" rows kept as entries of their own.
    EXPECT_EQ(supported.Entries().size(), 15u);
    // The second path has the type of the first in other letter case and is answered from lastHit;
    // the third needs a new search.
    EXPECT_TRUE(supported.IsSupported(L"/x/y.OGG"));
    EXPECT_TRUE(supported.IsSupported(L"/x/z.ogg"));
    EXPECT_TRUE(supported.IsSupported(L"/x/z.Aac"));
    // The extension of "y.IGNORE.m4b" is just ".m4b", so the marked row does not make that path
    // supported.
    for (const wchar_t* no : {L"/x/y.mpc", L"/x.flac/y", L"/x/y", L"/x/y.IGNORE.m4b", L"/x/y.m4b"})
        EXPECT_FALSE(supported.IsSupported(no)) << XStr(no).UTF8();
}

TEST(DecoderLists, EncodersAndDSPsAreEmpty)
{
    CapturedReport rep;
    XStrList list;
    // With no modules to list, the stale entry going away is the visible effect of the two calls
    // below.
    list.Add(L"stale");
    ListEncoderNames(list);
    EXPECT_EQ(list.Count(), 0);
    ListDSPNames(list);
    EXPECT_EQ(list.Count(), 0);
    clSnEncoder enc;
    clSnDSP dsp;
    EXPECT_FALSE(LoadEncoder(L"LAME", enc, &rep.report));
    EXPECT_FALSE(LoadDSP(L"Resampler", dsp, &rep.report));
    // Selection finds no row, so no instance is tried and the trace holds only the opening and
    // closing line of each call.
    EXPECT_EQ(rep.Debug(), "->->  [LoadEncoder]\r\n<-<-  [LoadEncoder]\r\n->->  [LoadDSP]\r\n<-<-  [LoadDSP]\r\n");
    EXPECT_FALSE(EncoderExists(L"LAME"));
    EXPECT_TRUE(GetEncoderExtension(L"LAME").IsEmpty());

    XStr app;
    GetAppFolder(app);
    RemoveTrailingSlashes(app);
    std::string path = CodecBinaryPath(L"flac").UTF8();
    std::string parent = GetFolderPath(app).UTF8();
    // The separator is added only when the parent does not already end in a slash, as the root
    // folder does.
    EXPECT_EQ(path, parent + (parent.back() == '/' ? "" : "/") + "Resources/bin/flac");
}

TEST(DecoderLists, TraceAndPropertyLines)
{
    CapturedReport rep;
    {
        // The scopes close in reverse order, "Get" before "Open", and the surrounding braces end
        // both before the sink is read. A scope given a text opens with that text in place of the
        // arrows.
        ReportTraceScope open(&rep.report, "Open");
        ReportTraceScope get(&rep.report, "Get", L"Decodes");
        NTag props;
        props.Add(kPropAudioQuality, kQualityCD);
        // Binary fields are logged as hexadecimal bytes, text fields as they stand.
        props.AddBytes(L"Wave Header", "\x01\xAB", 2);
        LogTagLines(props, &rep.report);
    }
    EXPECT_EQ(rep.Debug(),
              "->->  [Open]\r\nDecodes  [Get]\r\n\tAudio Quality: CD  (Lossless)\r\n\tWave Header:   [DATA] 01 AB\r\n"
              "<-<-  [Get]\r\n<-<-  [Open]\r\n");

    NTag tags;
    // No fields and no tag kind leave nothing to name.
    EXPECT_TRUE(ContainsText(tags, L"").IsEmpty());
    // The result does not follow the order of adding: the ReplayGain field goes in first and is
    // named fourth. Its mixed letter case must not matter.
    tags.Add(L"replaygain_ALBUM_gain", L"-3 dB");
    tags.AddBytes(L"_CDTOC", "x", 1);
    tags.Add(L"_CRC", L"1234");
    tags.AddBytes(L"_albumart_1", "x", 1);
    EXPECT_EQ(std::string(ContainsText(tags, L"LIST & ID3").UTF8()),
              "Album Art, CD TOC, CRC, ReplayGain, ID Tag [LIST & ID3]");
    EXPECT_STREQ(GaplessText(false), L"No");
}

} // namespace

// The module switches of the ID3v2 field names reach every tag object the
// module makes; a switch set off or never set changes nothing.
TEST(ID3v2OptionOverrides, KeysSetTheSwitchesAndApplyThem)
{
    ID3v2OptionOverrides overrides;
    STDecoderQuery on{};
    on.Number = 1;
    // Number stays 0, which SetOption stores as 1. The key still counts as handled, so the call
    // returns true.
    STDecoderQuery off{};
    EXPECT_TRUE(overrides.SetOption(L"TPE2OptionOverride", &on));
    EXPECT_TRUE(overrides.SetOption(L"TIT1OptionOverride", &off));
    // Option keys are compared with letter case, so this one is left for the module's own Set to
    // deal with.
    EXPECT_FALSE(overrides.SetOption(L"tpe2optionoverride", &on));
    EXPECT_FALSE(overrides.SetOption(L"Other", &on));
    EXPECT_EQ(overrides.TPE2, 2u);
    EXPECT_EQ(overrides.TIT1, 1u);

    TagID3v2 tag(-1, 0);
    overrides.Apply(tag);
    EXPECT_EQ(std::string(tag.FieldOverrides.GetValue(L"TPE2").UTF8()), std::string("Orchestra"));
    // The switch is 1 at this point, and Apply passes on only a 2.
    EXPECT_EQ(tag.FieldOverrides.Find(L"TIT1"), nullptr);
    EXPECT_TRUE(overrides.SetOption(L"TIT1OptionOverride", &on));
    overrides.Apply(tag);
    EXPECT_EQ(std::string(tag.FieldOverrides.GetValue(L"TIT1").UTF8()), std::string("Style"));
    // TPE2 was applied twice, so a count of 2 shows that the second time replaced its entry and
    // did not add another.
    EXPECT_EQ(tag.FieldOverrides.Count(), 2);
}
