// The M4A module through the decoder host: what Get answers, which decoder
// an open goes to, the iTunes tags of files other tools tagged, the "udta"
// spellings that are read, the "Atoms" property and the opens that fail.
#include <gtest/gtest.h>

#include "base/text/DisplayText.h"
#include "codecs/m4a/tests/M4AModuleTestSupport.h"
#include "mp4/tests/Mp4TestSupport.h"

using namespace m4atest;
using codectest::Value;

namespace {

// Drives the M4A module through the decoder host and compares what comes back with fixed texts,
// with files tagged by other tools, or with the boxes parsed here by hand. The fixture files are
// made once and shared, so a test that changes a file works on bytes written to its own scratch
// directory. Tests that care only about routing put fake decoders in place for their scope and
// read the shared counters; the real decoding test relies on the normal set being back by then.
// U32At, UdtaOffset and ExpectedAtoms walk the boxes without the module's parser, which keeps the
// expected values independent of it.
class M4AModule : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite() { dir = Fixtures(); }
    static std::string dir;
    cztest::ScratchDir scratch;
    std::string Fixture(const char* name) const { return dir + "/" + name; }
    // Keeps the fixture's name and so its extension, which the module uses to choose a decoder.
    // Copying the same name twice in one test lands on the same path.
    std::string Copy(const char* name)
    {
        const std::string to = scratch / name;
        tagtest::WriteFile(to, tagtest::ReadFile(Fixture(name)));
        return to;
    }
};
// Empty until SetUpTestSuite fills it, so Fixture and Copy work only inside tests of this suite.
std::string M4AModule::dir;

// The texts are compared in order with Text1, Text2 and Text3, so a row can hold three at most; a
// fourth would read past the array in the loop below.
struct GetRow {
    const wchar_t* key;
    uint32_t index, number;
    std::vector<const char*> texts;   // empty: answers 0
};

TEST(M4AModuleGet, AnswersTheTablesOfTheModule)
{
    // This test has no fixture class behind it, so it registers the modules itself before the host
    // looks one up by file name.
    RegisterCodecModules();
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"a.m4a", nullptr));
    // In the option rows the index picks the option and the number one of its choices: "Tag
    // Padding" answers number 7 with "64 KB" and number 8 with 0. Rows just past the end of a
    // table pin its length, such as index 4 of "Decodes".
    const GetRow rows[] = {
        {L"Decodes", 0, 0, {".m4a", "m4a Audio"}},
        {L"Decodes", 1, 0, {".mp4", "mp4"}},
        {L"Decodes", 2, 0, {".m4b", "m4b Audio Book"}},
        {L"Decodes", 3, 0, {".aac", "AAC Audio"}},
        {L"Decodes", 4, 0, {}},
        {L"StreamingDecodes", 0, 0, {"audio/mp4"}},
        {L"StreamingDecodes", 9, 0, {"application/mpeg4"}},
        {L"StreamingDecodes", 11, 0, {"audio/aac"}},
        {L"StreamingDecodes", 12, 0, {}},
        {L"Decoder Description", 0, 0, {"m4a / mp4 Decoder"}},
        {L"Property Elements", 0, 0, {"Audio Quality\rEncoder\rEncoder Settings\rSample Count\rGapless\rID Tag\rContains\rAtoms"}},
        {L"Default Property Elements", 0, 0, {"Audio Quality\rEncoder\rEncoder Settings\rContains"}},
        {L"ID Tag Options", 0, 1, {"M4A Layout", "Tagging\\M4aFileOrder", "Streaming Incompatible"}},
        {L"ID Tag Options", 1, 7, {"Tag Padding", "Tagging\\M4aTagPadding", "64 KB"}},
        {L"ID Tag Options", 1, 8, {}},
        {L"ID Tag Options", 2, 1, {"Compatibility", "Tagging\\M4aTagCompatible", "Sony / Nokia (id3)"}},
        {L"ID Tag Options", 3, 2, {"Multi Tagging", "Tagging\\M4aMultiTagHandling", "As a single tag '/' separated"}},
        {L"ID Tag Options", 4, 0, {}},
        {L"Options", 0, 1,
         {"Corrupt m4a File", "CodecOptions\\m4aIgnoreErrors", "Continue Decoding (show error as information)"}},
        {L"Options", 1, 2, {"Output (AAC)", "CodecOptions\\M4aDecodeTo", "32 bit"}},
        {L"Options", 1, 3, {}},
        {L"CanStreamHTTP", 0, 0, {}},
    };
    for (const GetRow& r : rows) {
        SCOPED_TRACE(std::string(XStr(r.key).UTF8()) + " " + std::to_string(r.index) + "/" + std::to_string(r.number));
        STDecoderQuery q{};
        q.Index = r.index;
        q.Number = r.number;
        const uint32_t answer = host.Get(r.key, &q);
        EXPECT_EQ(answer, r.texts.empty() ? 0u : 1u);
        const wchar_t* got[] = {q.Text1, q.Text2, q.Text3};
        // Only the texts a row lists are checked. A null pointer turns into "(null)", so a missing
        // text fails the comparison instead of crashing the test.
        for (size_t i = 0; i < r.texts.size(); ++i)
            EXPECT_EQ(got[i] ? std::string(XStr(got[i]).UTF8()) : "(null)", r.texts[i]) << i;
    }
}

// Which decoder each entry point goes to, by the path.
TEST_F(M4AModule, DispatchesRawAACToItsDecoderAndTracksToTheTrackDecoder)
{
    FakeDecoders fakes;
    struct Row {
        std::string file;
        bool raw;
    };
    const std::string m4a = Copy("first.m4a");
    // MP4 content under an upper-case AAC extension: the row must go to the raw decoder, which
    // shows that the name decides, whatever the content, and that case does not matter.
    const std::string aacNamed = scratch / "holds-mp4-atoms.AAC";
    tagtest::WriteFile(aacNamed, tagtest::ReadFile(m4a));
    for (const Row& r : {Row{m4a, false}, Row{aacNamed, true}}) {
        SCOPED_TRACE(r.file);
        // The counters are static and FakeDecoders clears them only once, so without this the
        // second row would still see the first row's track calls.
        Calls() = {};
        clSnDecoder host;
        const XStr path(r.file.c_str(), true);
        ASSERT_TRUE(host.LoadFor(path.p, nullptr));
        STDecoderOpen open{};
        open.Path = path.p;
        open.Flags = kOpenDecode | kOpenInfo | kOpenTags;
        EXPECT_EQ(host.Open(&open), 1u);
        // After a raw open every Set is the raw decoder's; the module takes
        // no decode range.
        STDecoderQuery range{};
        // FakeRawAAC::Set returns 7, a value that shows the raw decoder's own answer is handed
        // back unchanged.
        EXPECT_EQ(host.Set(L"Set Decode Range", &range), r.raw ? 7u : 0u);
        STDecodeBlock block{};
        EXPECT_EQ(host.DecodeBlock(&block), 1u);
        EXPECT_EQ(host.SetPosition(10), 1u);
        // Closing comes before the counts are read because rawClose is one of them.
        host.Close(nullptr);
        EXPECT_EQ(Calls().rawOpen, r.raw ? 1 : 0);
        EXPECT_EQ(Calls().rawSet, r.raw ? 1 : 0);
        EXPECT_EQ(Calls().rawDecode, r.raw ? 1 : 0);
        EXPECT_EQ(Calls().rawSeek, r.raw ? 1 : 0);
        EXPECT_EQ(Calls().rawClose, r.raw ? 1 : 0);
        EXPECT_EQ(Calls().trackOpen, r.raw ? 0 : 1);
        EXPECT_EQ(Calls().trackDecode, r.raw ? 0 : 1);
        if (!r.raw) {
            // The track decoder's format, and a length from its frames.
            EXPECT_EQ(open.Info.WFXEx.Format.nChannels, 2);
            EXPECT_EQ(open.Info.WFXEx.Format.nSamplesPerSec, 44100u);
            // FakeTrack reports 88200 frames at 44100 Hz, and 88200 * 1000 / 44100 gives 2000 ms.
            EXPECT_EQ(open.Info.Lengthmsec, 2000);
            EXPECT_EQ(open.Info.bps, 64000);
            // FakeTrack adds no tags, so the title can come only from the module's own reading of
            // the file. This second open follows the counter checks and cannot disturb them.
            EXPECT_EQ(Value(HostTags(r.file), L"Title"), "Tool");
        }
        // DeleteATag decides by the path alone.
        EXPECT_EQ(containertest::HostDeleteTags(r.file, {L"Comment"}), 1u);
        EXPECT_EQ(Calls().rawDelete, r.raw ? 1 : 0);
    }
}

TEST_F(M4AModule, WithoutDecodersTagsStillOpenAndDecodingFails)
{
    // Wanted for its destructor: it saves the registered decoders before the next line clears
    // them, and puts them back even if a check fails. Otherwise later tests would run with no
    // decoders.
    FakeDecoders restoreAfterwards;
    SetM4ADecoders(STM4ADecoders{});
    const std::string m4a = Copy("last.m4a");
    // HostTags asks for tags alone, with decoding off, so no track decoder is needed.
    EXPECT_EQ(Value(HostTags(m4a), L"Title"), "Tool");
    codectest::CapturedReport report(scratch / "report.txt");
    const auto run = codectest::HostDecode(m4a, {}, &report.report);
    EXPECT_EQ(run.opened, 0u);
    EXPECT_TRUE(report.Has("*** Error: ")) << report.Text();
}

TEST_F(M4AModule, ReadsTheItemsOtherToolsWrote)
{
    struct Row {
        const char* file;
        std::vector<std::pair<const wchar_t*, std::string>> fields;
    };
    // Several values of one item come back joined by a carriage return, and the number pair (3,
    // 12) as "3/12". AtomicParsley's grouping is read as "Style", and the leading space of
    // "iTunSMPB" must survive.
    const Row rows[] = {
        {"mutagen.m4a",
         {{L"Title", "Mutagen Title"},
          {L"Artist", "Ann\rBob"},
          {L"Album", "Album"},
          {L"Track", "3/12"},
          {L"MOOD", "calm"},
          {L"iTunSMPB", " 00000000 00000840 000001C0 0000000000015888"}}},
        {"ap.m4a",
         {{L"Title", "AP Title"}, {L"Artist", "Ann"}, {L"Genre", "Jazz"}, {L"Track", "3/12"}, {L"Disc", "1/2"},
          {L"Style", "Set"}}},
        {"first.m4a", {{L"Title", "Tool"}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        NTag tags = HostTags(Fixture(r.file));
        for (const auto& [name, value] : r.fields)
            EXPECT_EQ(Value(tags, name), value) << XStr(name).UTF8();
    }
    // Checks only that the cover became a field, not its picture bytes.
    NTag withArt = HostTags(Fixture("mutagen.m4a"));
    ASSERT_NE(withArt.Find(L"_albumart_1"), nullptr);
}

// Reads a big-endian number: bytes 00 00 01 08 give 264. The casts to uint8_t stop a byte of 0x80
// or more from being sign-extended over the higher bits. The caller must make sure that four bytes
// are there.
uint32_t U32At(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

// The offset of the "udta" box inside the first "moov" (32-bit sizes).
size_t UdtaOffset(const std::string& b)
{
    // A size below 8 cannot cover the box header, so the walk stops there. This also prevents an
    // endless loop on size 0, and ends the walk at size 1, which announces a 64-bit size.
    for (size_t p = 0; p + 8 <= b.size() && U32At(b, p) >= 8; p += U32At(b, p)) {
        if (b.compare(p + 4, 4, "moov") != 0)
            continue;
        // The children start right after the 8-byte header of "moov" and end with it. The offset
        // returned is that of the child's size field, so callers find the type four bytes further
        // on.
        for (size_t c = p + 8; c + 8 <= p + U32At(b, p) && U32At(b, c) >= 8; c += U32At(b, c))
            if (b.compare(c + 4, 4, "udta") == 0)
                return c;
    }
    return std::string::npos;
}

TEST_F(M4AModule, ReadsUdtaInLowerOrUpperCaseOnly)
{
    const std::string bytes = tagtest::ReadFile(Fixture("first.m4a"));
    const size_t udta = UdtaOffset(bytes);
    ASSERT_NE(udta, std::string::npos);
    for (const auto& [spelling, read] : {std::pair{"udta", true}, {"UDTA", true}, {"Udta", false}, {"uDTA", false}}) {
        SCOPED_TRACE(spelling);
        std::string b = bytes;
        // The new spelling has the same length, so no box size or media offset in the file
        // changes.
        b.replace(udta + 4, 4, spelling);
        const std::string path = scratch / "case.m4a";
        tagtest::WriteFile(path, b);
        EXPECT_EQ(Value(HostTags(path), L"Title"), read ? "Tool" : "");
    }
}

// A file another tool tagged in "UDTA": our write adds a "udta" with the
// merged tags, and that is what is read from then on.
TEST_F(M4AModule, WriteOverUpperCaseUdtaIsReadBack)
{
    std::string b = tagtest::ReadFile(Fixture("first.m4a"));
    const size_t udta = UdtaOffset(b);
    ASSERT_NE(udta, std::string::npos);
    b.replace(udta + 4, 4, "UDTA");
    const std::string path = scratch / "upper.m4a";
    tagtest::WriteFile(path, b);
    // Only the album is written, so the title read back below shows that the fields from "UDTA"
    // were not lost.
    NTag album;
    album.Add(L"Album", L"Ours");
    ASSERT_EQ(containertest::HostWriteTags(path, album), 1u);
    const NTag back = HostTags(path);
    EXPECT_EQ(Value(back, L"Album"), "Ours");
    EXPECT_EQ(Value(back, L"Title"), "Tool");
}

// The "Atoms" text built from the file's own boxes.
std::string ExpectedAtoms(const std::string& b)
{
    // Uses the program's own size formatting, so the comparison tests which boxes are listed and
    // their sizes, not how a number is printed.
    auto size = [](uint64_t n) { return std::string(FormatFileSize(n, false).UTF8()); };
    std::string text;
    for (size_t p = 0; p + 8 <= b.size() && U32At(b, p) >= 8; p += U32At(b, p)) {
        if (!text.empty())
            text += ",  ";
        // The size shown leaves out the 8-byte header: a box of 1008 bytes is listed with 1000.
        // Top-level names take single quotes and the children of "moov" double quotes.
        text += "'" + b.substr(p + 4, 4) + "' " + size(U32At(b, p) - 8);
        if (b.compare(p + 4, 4, "moov") == 0) {
            text += "  [";
            for (size_t c = p + 8; c + 8 <= p + U32At(b, p) && U32At(b, c) >= 8; c += U32At(b, c))
                text += std::string(c == p + 8 ? "" : ", ") + "\"" + b.substr(c + 4, 4) + "\" " + size(U32At(b, c) - 8);
            text += "]";
        }
    }
    return text;
}

TEST_F(M4AModule, AtomsPropertyListsTopLevelAndMovieAtoms)
{
    FakeDecoders fakes;
    // One file has "moov" before the media and the other after it, so the bracketed list is tested
    // in both places.
    for (const char* name : {"first.m4a", "last.m4a"}) {
        SCOPED_TRACE(name);
        codectest::Request rq;
        rq.flags = kOpenProperties;
        rq.decode = false;
        const auto run = codectest::HostDecode(Fixture(name), rq);
        ASSERT_EQ(run.opened, 1u);
        const std::string atoms = Value(run.props, L"Atoms");
        EXPECT_EQ(atoms, ExpectedAtoms(tagtest::ReadFile(Fixture(name))));
        // Makes sure the movie's children are really listed, which comparing two texts built alike
        // would not prove if both left them out.
        EXPECT_NE(atoms.find("\"udta\""), std::string::npos) << atoms;
        EXPECT_EQ(Value(run.props, L"Encoder"), "Fake");
    }
}

// The program's own decoders behind the module: Apple Lossless bit for bit
// as ffmpeg decodes it, and of a file with both kinds the AAC track.
TEST_F(M4AModule, DecodesThroughTheTrackDecoders)
{
    EXPECT_EQ(ModuleMd5(Fixture("alac.m4a")), containertest::FfmpegMd5(Fixture("alac.m4a"), "s16le"));
    codectest::CapturedReport report(scratch / "report.txt");
    codectest::Request rq;
    rq.key = L"abc.m4a";
    // The ALAC track comes first in this file, so simply taking the first track would fail the
    // checks below.
    const auto run = codectest::HostDecode(Fixture("both.m4a"), rq, &report.report);
    ASSERT_EQ(run.opened, 1u) << report.Text();
    EXPECT_TRUE(report.Has("AAC Track Found")) << report.Text();
    EXPECT_FALSE(report.Has("ALAC Track Found"));
    EXPECT_TRUE(run.ended);
    // Two seconds of the AAC track, not the one second of the ALAC track.
    EXPECT_NEAR(double(run.info.Lengthmsec), 2000.0, 50.0);
    EXPECT_NE(Value(run.props, L"Atoms").find("'moov'"), std::string::npos);
}

TEST_F(M4AModule, OpensThatFail)
{
    // The fake track decoder's Open always succeeds, so a failure here cannot come from it.
    FakeDecoders fakes;
    using namespace mp4test;
    const std::string noMoov = scratch / "nomoov.m4a";
    tagtest::WriteFile(noMoov, ftyp() + box("mdat", std::string(100, 'x')));
    const std::string empty = scratch / "empty.m4a";
    tagtest::WriteFile(empty, "");
    codectest::Request tagsOnly;
    tagsOnly.flags = kOpenTags;
    tagsOnly.decode = false;
    // A file without "moov" opens for its (empty) tags.
    EXPECT_EQ(codectest::HostDecode(noMoov, tagsOnly).opened, 1u);
    EXPECT_EQ(codectest::HostDecode(noMoov, tagsOnly).tags.Count(), 0);
    // Unlike the file without "moov", an empty one holds no box at all, and even an open for tags
    // alone must fail.
    EXPECT_EQ(codectest::HostDecode(empty, tagsOnly).opened, 0u);
    EXPECT_EQ(codectest::HostDecode(scratch / "missing.m4a", tagsOnly).opened, 0u);

    codectest::CapturedReport report(scratch / "report.txt");
    clSnDecoder host;
    ASSERT_TRUE(host.LoadFor(L"a.m4a", &report.report));
    STDecoderOpen open{};
    // The test makes no file of this name. The message checked below shows that the open was
    // refused for its external-packets flag, not for a missing file.
    open.Path = L"a.m4a";
    open.Flags = kOpenExternalPackets;
    EXPECT_EQ(host.Open(&open), 0u);
    EXPECT_TRUE(report.Has("Error cannot decode external-packet data.")) << report.Text();
}

} // namespace
