// Album records and pre-check verdicts from a library written with the
// library's own index-file writers into a private profile folder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "library/database/DatabaseFiles.h"
#include "library/text/LibraryText.h"
#include "tags/model/NTag.h"
#include "tags/picture/ArtImage.h"
#include "verify/trueprint/TrueprintAlbums.h"
#include "verify/trueprint/TrueprintOptions.h"
#include "verify/trueprint/tests/TrueprintTestSupport.h"

namespace {

// SetUp turns one of these rows into an index record, an info block and a file name entry. The
// state goes into the record unchanged, the rate and sample count feed the CD quality and frame
// checks, and art gives the file the generated cover.
struct LibFile {
    const char* path;
    uint8_t state;
    std::vector<std::pair<const wchar_t*, const wchar_t*>> tags;
    uint32_t rate;
    const wchar_t* sampleCount;
    bool art;
};

// The identifier is the part before the last hyphen; the closing 1 is the track number. The first
// test expects the identifier back without it.
const wchar_t* kDiscTag = L"002-00000fa0-00002af9-08002802-1";

// The position of a row carries meaning: SetUp derives the file key (100 + position) and the
// fingerprint position (1000 * position) from it, and the tests expect positions such as 9 for
// bad.flac. A row put in between shifts those numbers.
std::vector<LibFile> Library()
{
    const auto A = [](const wchar_t* track) {
        return std::vector<std::pair<const wchar_t*, const wchar_t*>>{
            {L"album artist", L"The Band"}, {L"album", L"Tides"}, {L"track", track}, {L"disc", L"1"}};
    };
    auto a1 = A(L"1/2");
    a1.push_back({L"TrueprintDiscID", kDiscTag});
    a1.push_back({L"TrueprintResult", L"Trueprint Verified Confidence 3, Pressing Offset +0 [TPv2 CRC 0A1B2C3D]"});
    auto a2 = A(L"2/2");
    // This tag differs from the first in both the version mark and the case of the hex digits, so
    // reading both tags covers either spelling.
    a2.push_back({L"TrueprintResult", L"Trueprint Verified Confidence 3, Pressing Offset +6 [TPv1 CRC 0a1b2c3e]"});
    // A CD frame is 588 samples, so 10,584,000 is exactly 18000 frames and 10,584,001 leaves one
    // sample over. The counts are written with and without thousands separators, and both must be
    // read as numbers. Folder B lacks track 2 of 2, folder D jumps from track 1 to 3 and spells
    // its artist in two ways.
    return {
        {"/m/A/01.flac", 0, a1, 44100, L"10,584,000", true},
        {"/m/A/02.flac", 0, a2, 44100, L"10,584,001", false},
        {"/m/B/01.flac", 0, A(L"1/2"), 44100, L"10584000", false},
        {"/m/C/x.flac", 0, {{L"compilation", L"1"}, {L"artist", L"P"}, {L"album", L"Hits"}, {L"track", L"1"}}, 44100,
         L"10584000", false},
        {"/m/C/y.flac", 0, {{L"compilation", L"1"}, {L"artist", L"Q"}, {L"album", L"Hits"}, {L"track", L"2"}}, 44100,
         L"10584000", false},
        {"/m/D/a.flac", 0, {{L"artist", L"The Drifters"}, {L"album", L"Mix"}, {L"track", L"1"}}, 44100, L"588", false},
        {"/m/D/b.flac", 0, {{L"artist", L"Drifters"}, {L"album", L"Mix \r\nsecond"}, {L"track", L"3"}}, 44100, L"588",
         false},
        {"/m/E/song.wav", 0, {{L"artist", L"E"}}, 48000, L"10584000", false},
        {"/m/F/z.flac", 0, {{L"album", L"Zero"}, {L"track", L"0/12"}}, 44100, L"588", false},
        {"/m/G/bad.flac", kFileStateFailed, {}, 44100, L"", false},
        {"/m/G/unsupported.xyz", kFileStateUnsupported, {}, 44100, L"", false},
        {"/m/H/1.flac", 0, {{L"artist", L"W"}, {L"album", L"Whole"}, {L"TrueprintDiscID", L"../../x-1"}}, 44100,
         L"1176", false},
    };
}

class TrueprintAlbums : public ::testing::Test
{
protected:
    // The library files, the cover and the options all live under this environment, which is made
    // anew for every test.
    cztest::IsolatedEnv env;
    std::string jpeg;

    // Builds the index, the pictures, the picture index and the info blocks side by side in
    // memory, because a record stores positions in the other buffers. They are written out at the
    // end, when those positions are final.
    void SetUp() override
    {
        const std::string folder = env.dir.path + "/appdata/Cadenzio/";
        ASSERT_TRUE(tptest::Run("mkdir -p '" + folder + "'"));
        // The picture is not square, so the test can tell that the longer side is what gets scaled
        // to the thumbnail size.
        ASSERT_TRUE(tptest::Run("convert -size 300x200 xc:red '" + env.dir.path + "/cover.jpg'"));
        jpeg = cztest::ReadFile(env.dir.path + "/cover.jpg");

        std::string index, art, artIndex;
        XMem infos;
        FileNameEntryList names;
        const std::vector<LibFile> files = Library();
        for (size_t i = 0; i < files.size(); ++i) {
            const LibFile& f = files[i];
            FileIndexRecord r{};
            r.FileKey = uint32_t(100 + i);
            r.State = f.state;
            r.FingerPrintPos = 1000 * i;
            STSnAudioInfo info{};
            // Channels and bits are the same for all rows; the sample rate alone decides whether a
            // file departs from the CD format.
            info.WFXEx.Format.nChannels = 2;
            info.WFXEx.Format.wBitsPerSample = 16;
            info.WFXEx.Format.nSamplesPerSec = f.rate;
            NTag props, tags;
            props.Add(L"Sample Count", f.sampleCount);
            props.Add(L"Audio Quality", L"Lossless");
            for (const auto& [name, value] : f.tags)
                tags.Add(name, value);
            r.InfoPos = infos.size;  // AppendInfoBlock appends at the size
            uint32_t propsSize = 0, tagsSize = 0;  // the record is packed: no references into it
            ASSERT_TRUE(AppendInfoBlock(infos, info, &props, &tags, propsSize, tagsSize));
            r.PropsSize = propsSize;
            r.TagsSize = tagsSize;
            if (f.art) {
                // This is not the real checksum of the picture. It works because the record and
                // the picture index entry carry the same checksum and size.
                r.ArtCRC = 0x1234;
                r.ArtSize = uint32_t(jpeg.size());
                // The position is taken before the picture is appended; after the append it would
                // point past the picture.
                ArtIndexEntry e{r.ArtCRC, r.ArtSize, art.size()};
                artIndex.append(reinterpret_cast<const char*>(&e), sizeof e);
                art += jpeg;
            }
            index.append(reinterpret_cast<const char*>(&r), sizeof r);
            FileNameEntry* n = names.AddNew();
            n->FileKey = r.FileKey;
            n->Path = XStr(f.path);
        }
        // A record whose file left the list.
        FileIndexRecord orphan{};
        // No name entry has key 999, so this record must add neither an album nor an entry to the
        // lists the first test compares.
        orphan.FileKey = 999;
        index.append(reinterpret_cast<const char*>(&orphan), sizeof orphan);

        cztest::WriteFile(std::string(FileIndexPath().UTF8()), index);
        cztest::WriteFile(std::string(AlbumArtsPath().UTF8()), art);
        cztest::WriteFile(std::string(AlbumArtsIdxPath().UTF8()), artIndex);
        cztest::WriteFile(std::string(InfPropsNTagsPath().UTF8()),
                          std::string(reinterpret_cast<const char*>(infos.ptr), size_t(infos.size)));
        XMem list;
        BuildFileNameList(names, 200, list);
        cztest::WriteFile(std::string(FileNameListPath().UTF8()),
                          std::string(reinterpret_cast<const char*>(list.ptr), size_t(list.dataLength)));
    }
    // The options are shared by the whole process. Without this reset, those read in one test
    // would still be in force in the next.
    void TearDown() override { TrueprintOptions() = STTPOptions(); }

    // Loads the engine as a run does.
    void Load(clTrueprintCommon& e, std::vector<uint32_t>& toCheck)
    {
        // The order counts: the options steer both the grouping and the verdicts, the index and
        // the names must be there before albums are formed, and the pre-check judges the albums
        // just loaded. The 100 is the longer side of the thumbnails in pixels.
        e.ReadOptions();
        ASSERT_TRUE(LoadFileAndArtIndex(e.FileIndex, e.ArtIndex));
        LoadFileNameList(e.FileNames);
        e.LoadAlbums(100, nullptr);
        e.PreCheckAlbums(nullptr, toCheck);
    }

    // Expected keys come from the program's own normaliser, so the tests check which files are
    // grouped, not the spelling of a key. Disc 0 stands for files without a disc tag.
    static XStr Key(const wchar_t* artist, const wchar_t* album, int disc, const wchar_t* folder, const wchar_t* ext)
    {
        return NormaliseAlbumKeyWithDisc(XStr(artist), XStr(album), disc, folder, ext);
    }
};

std::string S(const XStr& s)
{
    return s.UTF8();
}

TEST_F(TrueprintAlbums, RecordsAndVerdictsGroupedByFolder)
{
    // The key must be saved before Load, since the pre-check is what sorts the ignored album out.
    // The album is kept in the list with an empty verdict and lands in Excluded.
    ASSERT_TRUE(SaveIgnoredAlbums(XStrList{Key(L"Various Artists", L"Hits", 0, L"/m/C/", L".flac").p}));
    clTrueprintCommon e;
    std::vector<uint32_t> toCheck;
    Load(e, toCheck);
    ASSERT_EQ(e.Albums.size(), 6u);
    // The fourth row has no artist because its two files disagree, yet they share a key. The fifth
    // has no album tag, so the file name serves as title and the folder with the extension as key.
    struct Expect {
        const char* artist;
        const char* album;
        std::string key;
        size_t tracks;
        const char* verdict;
    } expected[] = {
        {"The Band", "Tides", S(Key(L"The Band", L"Tides", 1, L"/m/A/", L".flac")), 2, ""},
        {"The Band", "Tides", S(Key(L"The Band", L"Tides", 1, L"/m/B/", L".flac")), 1, "Cannot Check: Incomplete Album"},
        {"Various Artists", "Hits", S(Key(L"Various Artists", L"Hits", 0, L"/m/C/", L".flac")), 2, ""},
        {"", "Mix", S(Key(L"The Drifters", L"Mix", 0, L"/m/D/", L".flac")), 2, "Cannot Check: Incomplete Album"},
        {"E", "song.wav", "/m/E/.wav", 1, "Cannot Check: Not Lossless CD Quality"},
        {"W", "Whole", S(Key(L"W", L"Whole", 0, L"/m/H/", L".flac")), 1, ""},
    };
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const STTPAlbum& a = e.Albums[i];
        EXPECT_EQ(S(a.AlbumArtist), expected[i].artist);
        EXPECT_EQ(S(a.Album), expected[i].album);
        EXPECT_EQ(S(a.AlbumKey), expected[i].key);
        EXPECT_EQ(a.Tracks.size(), expected[i].tracks);
        EXPECT_EQ(S(a.Verdict), expected[i].verdict);
    }
    // Albums 0 and 5 go on to the check, 1, 3 and 4 have a verdict, and 2 is excluded: together
    // the three lists cover the six albums once.
    EXPECT_EQ(toCheck, (std::vector<uint32_t>{0, 5}));
    EXPECT_EQ(e.CannotCheck, (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_EQ(e.Excluded, (std::vector<uint32_t>{2}));
    EXPECT_EQ(e.AllAlbums, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    // This is the position in the index, not the file key, which would be 109. The unsupported
    // file at position 10 is not reported.
    EXPECT_EQ(e.Corrupted, (std::vector<uint32_t>{9}));

    // The first album: disc identifier and checksums from the tags, the
    // thumbnail of its first file, a file one sample past its last frame.
    const STTPAlbum& a = e.Albums[0];
    EXPECT_EQ(S(a.DiscID), "002-00000fa0-00002af9-08002802");
    EXPECT_EQ(a.TrackTotal, 2u);
    EXPECT_EQ(a.Tracks[0].TagCRC, 0x0A1B2C3Du);
    EXPECT_EQ(a.Tracks[1].TagCRC, 0x0A1B2C3Eu);
    // 10,584,000 / 588 = 18000.
    EXPECT_EQ(a.Tracks[0].Frames, 18000u);
    EXPECT_EQ(a.Tracks[1].SampleCount, 10584001u);
    EXPECT_EQ(a.Tracks[1].TrackNumber, 2u);
    EXPECT_EQ(a.Tracks[1].FileNameIndex, 1u);
    EXPECT_EQ(a.Tracks[1].FingerprintOffset, 1000u);
    EXPECT_EQ(a.AllCDQuality, 1);
    // The second track's extra sample clears this flag, but the album still has no verdict and is
    // checked.
    EXPECT_EQ(a.WholeFrames, 0);
    EXPECT_EQ(a.Complete, 1);
    EXPECT_EQ(a.QuickLookup, 1);
    int w = 0, h = 0;
    GetArtImageSize(a.Thumbnail, &w, &h);
    EXPECT_EQ(std::max(w, h), 100);
    EXPECT_EQ(e.Albums[1].Thumbnail.dataLength, 0u);
    // An identifier tag of another form is no identifier.
    EXPECT_TRUE(e.Albums[5].DiscID.IsEmpty());
    EXPECT_EQ(e.Albums[5].QuickLookup, 0);
}

TEST_F(TrueprintAlbums, OptionsChangeGroupingAndVerdicts)
{
    // The value comes first and the name second. Options have to be stored before Load, which
    // reads them.
    XRegistry::SetDWORD(1, L"TP-NoGroupAlbums");
    XRegistry::SetDWORD(1, L"TP-SkipNonCDQualityReport");
    XRegistry::SetDWORD(1, L"TP-NoQuickLookupBasedOnCRCInTag");
    clTrueprintCommon e;
    std::vector<uint32_t> toCheck;
    Load(e, toCheck);
    EXPECT_EQ(TrueprintOptions().ReqTwoOrMore, 0u);
    // Both folders' "Tides" files form one album; the WAV file is left out.
    ASSERT_EQ(e.Albums.size(), 4u);
    EXPECT_EQ(S(e.Albums[0].AlbumKey), S(Key(L"The Band", L"Tides", 1, L"", L".flac")));
    EXPECT_EQ(e.Albums[0].Tracks.size(), 3u);
    // In the first test the track of 10,584,001 samples passed with QuickLookup set. With that
    // lookup switched off, the odd sample is enough for this verdict.
    EXPECT_EQ(S(e.Albums[0].Verdict), "Cannot Check: Track Different Length Than CD Original");
    EXPECT_EQ(S(e.Albums[2].Verdict), "Cannot Check: Incomplete Album");
    // Album 1, the compilation, is checked here because this test saves no ignored key.
    EXPECT_EQ(toCheck, (std::vector<uint32_t>{1, 3}));
}

TEST_F(TrueprintAlbums, IgnoredAlbumsFile)
{
    // No file exists yet, which must read as an empty list.
    EXPECT_EQ(LoadIgnoredAlbums().Count(), 0);
    // A key with a line break would come back as two keys and an empty one as none, so both are
    // dropped when saving.
    ASSERT_TRUE(SaveIgnoredAlbums(XStrList{L"the band-tides", L"caf\u00e9-x", L"bad\r\nkey", L""}));
    EXPECT_EQ(cztest::ReadFile(std::string(TPIgnoredAlbumsPath().UTF8())), "the band-tides\r\ncaf\xc3\xa9-x\r\n");
    cztest::WriteFile(std::string(TPIgnoredAlbumsPath().UTF8()), "a\r\n\r\nb\nc\rd");
    const XStrList keys = LoadIgnoredAlbums();
    ASSERT_EQ(keys.Count(), 4);
    EXPECT_EQ(S(keys[0]) + S(keys[1]) + S(keys[2]) + S(keys[3]), "abcd");
    // Damaged lines are no keys: read up to their first bad byte they would
    // exclude the album "ab", or an album with an empty key.
    cztest::WriteFile(std::string(TPIgnoredAlbumsPath().UTF8()),
                      std::string("ab\xff" "cd\r\n\xfe\r\n\0x\r\nab\xc3\r\ncaf\xc3\xa9\r\n", 26));
    // Of the five lines, four are damaged: a bad byte in the middle, a bad byte alone, a leading
    // NUL and a two-byte character cut short. The length 26 is passed because the NUL would
    // otherwise end the text early.
    const XStrList kept = LoadIgnoredAlbums();
    ASSERT_EQ(kept.Count(), 1);
    EXPECT_EQ(S(kept[0]), "caf\xc3\xa9");
}

TEST(TrueprintAlbumText, TagCRCAndCleanText)
{
    // A result of 0 means no checksum. Behind a version mark seven digits are refused, while a
    // bare bracket may hold fewer than eight, so [12] gives 0x12.
    struct Case {
        const wchar_t* tag;
        uint32_t crc;
    } cases[] = {
        {L"Track InAccurate [0A1B2C3D]", 0x0A1B2C3D},
        {L"x [TPv2 CRC 0A1B2C3D]", 0x0A1B2C3D},
        {L"x [TPv1 CRC deadbeef] y", 0xDEADBEEF},
        {L"[12]", 0x12},
        {L"[TPv2 CRC 0A1B2C3]", 0},
        {L"[xyz]", 0},
        {L"] [", 0},
        {L"no brackets", 0},
        {L"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TagCRCFromResultText(XStr(c.tag)), c.crc) << S(XStr(c.tag));
    // The text is cut at the first line break, CR or LF, and then trimmed, so blanks before the
    // break go as well.
    EXPECT_EQ(S(CleanTagText(XStr(L"  Tides  \r\nmore"))), "Tides");
    EXPECT_EQ(S(CleanTagText(XStr(L" a\nb"))), "a");
    EXPECT_EQ(S(CleanTagText(XStr(L"   "))), "");
}

} // namespace
