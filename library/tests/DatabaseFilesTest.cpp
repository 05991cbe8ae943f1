#include "library/database/DatabaseFiles.h"

#include "base/files/XPath.h"
#include "base/process/XMutex.h"
#include "base/tests/FailingRead.h"
#include "library/database/TextList16.h"
#include "library/fingerprint/FingerPrint.h"
#include "library/tests/LibraryTestSupport.h"
#include "tags/model/NTag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using cztest::ReadFile;
using cztest::WriteFile;

std::string LE(uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += char((v >> (8 * i)) & 0xFF);
    return s;
}

std::string U16(const std::u16string& text)
{
    std::string s;
    for (char16_t c : text)
        s += LE(c, 2);
    return s;
}

std::string Bytes(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

class Database : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr))); }
    libtest::Profile profile;
};

TEST_F(Database, PathsLieInTheProfileFolder)
{
    EXPECT_EQ(std::string(DatabaseFilePath(nullptr).UTF8()), profile.Folder());
    struct {
        XStr path;
        const char* name;
    } files[] = {
        {FileIndexPath(), "FileIndex.bin"}, {FingerPrintsPath(), "FingerPrints.bin"},
        {InfPropsNTagsPath(), "InfPropsNTags.bin"}, {AlbumArtsIdxPath(), "AlbumArtsIdx.bin"},
        {AlbumArtsPath(), "AlbumArts.bin"}, {FileNameListPath(), "FileNameList.bin"},
        {DataBaseRevisionPath(), "DataBaseRevision.bin"}, {UndoFileIndexPath(), "Undo-FileIndex.bin"},
        {UndoArtPath(), "Undo-Art.bin"}, {UndoExternalArtPath(), "Undo-ExternalArt.bin"},
        {UndoTagPath(), "Undo-Tag.bin"}, {OnlyUpdateTagsInFileNamesPath(), "OnlyUpdateTagsInFileNames.bin"},
        {TPResultCachePath(), "TPResultCache.bin"}, {TPTocLookupPath(), "TPTocLookup.bin"},
        {TPIgnoredAlbumsPath(), "TP-IgnoredAlbums.txt"}, {ProcessingErrorsPath(), "!ProcessingErrors.txt"},
        {IDTagDatabaseFieldsPath(), "IDTagDatabaseFields.txt"}, {IDTagBrowseTreePath(), "IDTagBrowseTree.txt"},
        {DeDupHiddenPath(), "DeDupHidden.bin"}, {DefaultTagEditPath(), "DefaultTagEdit.txt"},
    };
    for (const auto& f : files)
        EXPECT_EQ(std::string(f.path.UTF8()), profile / f.name);
}

TEST_F(Database, RecordLayoutsByteForByte)
{
    FileIndexRecord r{};
    r.FileKey = 0x01020304;
    r.FileStamp = 0x1112131415161718ull;
    r.State = kFileStateFailed;
    r.FingerPrintPos = kNoFingerPrint;
    r.ArtCRC = 0xA1A2A3A4;
    r.ArtSize = 0x00B1B2B3;
    r.InfoPos = 0x0000C1C2C3C4C5C6ull;
    r.PropsSize = 0xD1D2;
    r.TagsSize = 0xE1E2E3;
    const std::string want = LE(0x01020304, 4) + LE(0x1112131415161718ull, 8) + LE(1, 1) + LE(~0ull, 8) +
                             LE(0xA1A2A3A4, 4) + LE(0x00B1B2B3, 4) + LE(0x0000C1C2C3C4C5C6ull, 8) + LE(0xD1D2, 4) +
                             LE(0xE1E2E3, 4) + std::string(16, '\0');
    ASSERT_EQ(want.size(), 61u);
    EXPECT_EQ(Bytes(&r, sizeof r), want);

    const ArtIndexEntry a{0xCAFEBABE, 1234, 0x0102030405060708ull};
    EXPECT_EQ(Bytes(&a, sizeof a), LE(0xCAFEBABE, 4) + LE(1234, 4) + LE(0x0102030405060708ull, 8));

    // Information block: 68 bytes of audio information, the properties, the tags.
    STSnAudioInfo info{};
    info.WFXEx.Format.wFormatTag = 1;
    info.WFXEx.Format.nChannels = 2;
    info.WFXEx.Format.nSamplesPerSec = 44100;
    info.bps = 1411200;
    info.Lengthmsec = 215000;
    info.FileSize = 37926000;
    NTag props, tags;
    props.Add(L"Audio Quality", L"Perfect");
    tags.Add(L"TITLE", L"Hi");
    XMem block;
    block.WriteAt(0, "xy", 2);  // appended after what is there
    uint32_t propsSize = 0, tagsSize = 0;
    ASSERT_TRUE(AppendInfoBlock(block, info, &props, &tags, propsSize, tagsSize));
    auto element = [](const std::u16string& name, const std::u16string& value) {
        const uint32_t length = uint32_t(4 + 2 * (name.size() + 1) + 2 * (value.size() + 1));
        return LE(length, 4) + U16(name) + LE(0, 2) + U16(value) + LE(0, 2);
    };
    const std::string wantProps = LE(1, 4) + element(u"Audio Quality", u"Perfect");
    const std::string wantTags = LE(1, 4) + element(u"TITLE", u"Hi");
    EXPECT_EQ(propsSize, wantProps.size());
    EXPECT_EQ(tagsSize, wantTags.size());
    const std::string got = Bytes(block.ptr, size_t(block.size));
    ASSERT_EQ(got.size(), 2 + 68 + wantProps.size() + wantTags.size());
    EXPECT_EQ(got.substr(0, 2), "xy");
    EXPECT_EQ(got.substr(2, 2), LE(1, 2));                        // wFormatTag
    EXPECT_EQ(got.substr(2 + 4, 4), LE(44100, 4));                // nSamplesPerSec
    EXPECT_EQ(got.substr(2 + 40, 4), LE(1411200, 4));             // bps
    EXPECT_EQ(got.substr(2 + 44, 8), LE(215000, 8));              // Lengthmsec
    EXPECT_EQ(got.substr(2 + 52, 8), LE(37926000, 8));            // FileSize
    EXPECT_EQ(got.substr(2 + 68, wantProps.size()), wantProps);
    EXPECT_EQ(got.substr(2 + 68 + wantProps.size()), wantTags);

    // ... and read back through a record pointing at it.
    WriteFile(profile / "InfPropsNTags.bin", got);
    FileIndexRecord rec{};
    rec.InfoPos = 2;
    rec.PropsSize = propsSize;
    rec.TagsSize = tagsSize;
    DatabaseFileReader reader;
    ASSERT_TRUE(reader.Open(InfPropsNTagsPath().p));
    STSnAudioInfo back{};
    NTag p2, t2;
    ASSERT_TRUE(reader.ReadInfoBlock(rec, back, &p2, &t2));
    EXPECT_EQ(back.Lengthmsec, 215000);
    EXPECT_EQ(std::string(p2.GetValue(L"Audio Quality").UTF8()), "Perfect");
    EXPECT_EQ(std::string(t2.GetValue(L"TITLE").UTF8()), "Hi");
}

// A library is written block after block into one buffer: each append must
// not copy everything before it again (100k tracks took minutes that way).
// The buffer's block is replaced a few dozen times, not once per block, and
// every block stays where its position says.
TEST_F(Database, AppendingManyInfoBlocksGrowsTheBufferGeometrically)
{
    NTag tags;
    tags.Add(L"TITLE", L"A title long enough to matter");
    STSnAudioInfo info{};
    XMem blocks;
    constexpr int kBlocks = 20000;
    int grown = 0;
    uint64_t blockSize = 0;
    for (int i = 0; i < kBlocks; ++i) {
        const uint64_t capacity = blocks.capacity, at = blocks.size;
        info.Lengthmsec = i;
        uint32_t propsSize = 0, tagsSize = 0;
        ASSERT_TRUE(AppendInfoBlock(blocks, info, nullptr, &tags, propsSize, tagsSize));
        blockSize = blocks.size - at;
        ASSERT_EQ(blockSize, STSnAudioInfo::kStoredSize + tagsSize);
        grown += blocks.capacity != capacity;
    }
    EXPECT_EQ(blocks.size, kBlocks * blockSize);
    EXPECT_LT(grown, 40);
    for (int i : {0, 1, kBlocks / 2, kBlocks - 1}) {
        STSnAudioInfo back{};
        ASSERT_TRUE(back.FromBytes(blocks.ptr + i * blockSize, STSnAudioInfo::kStoredSize));
        EXPECT_EQ(back.Lengthmsec, i);
    }
}

TEST_F(Database, IndexFilesLoadUpToTheirLastCompleteRecord)
{
    FileIndexList files;
    ArtIndexList arts;
    ASSERT_TRUE(LoadFileAndArtIndex(files, arts)) << "no files at all";
    EXPECT_EQ(files.Count(), 0);
    EXPECT_EQ(arts.Count(), 0);

    std::string index;
    for (uint32_t key : {7u, 9u}) {
        FileIndexRecord r{};
        r.FileKey = key;
        r.State = kFileStateUnsupported;
        r.FingerPrintPos = kNoFingerPrint;
        index += Bytes(&r, sizeof r);
    }
    index += std::string(8, 'x');  // 130 bytes: the cut third record is ignored
    ASSERT_EQ(index.size(), 130u);
    WriteFile(profile / "FileIndex.bin", index);
    WriteFile(profile / "AlbumArtsIdx.bin", LE(1, 4) + LE(2, 4) + LE(3, 8) + LE(4, 4) + LE(5, 4) + LE(6, 8) + "abc");
    ASSERT_TRUE(LoadFileAndArtIndex(files, arts));
    ASSERT_EQ(files.Count(), 2);
    EXPECT_EQ(uint32_t{files.GetAt(1)->FileKey}, 9u);
    EXPECT_EQ(int{files.GetAt(1)->State}, kFileStateUnsupported);
    EXPECT_EQ(uint64_t{files.GetAt(1)->FingerPrintPos}, kNoFingerPrint);
    EXPECT_EQ(files.FindByKey(9), files.GetAt(1));
    ASSERT_EQ(arts.Count(), 2);
    EXPECT_EQ(uint64_t{arts.GetAt(1)->ArtPos}, 6u);
    ASSERT_NE(arts.Find(4, 5), nullptr);

    files.DeleteAt(0);
    files.DeleteAt(5);
    ASSERT_EQ(files.Count(), 1);
    EXPECT_EQ(uint32_t{files.GetAt(0)->FileKey}, 9u);
}

TEST_F(Database, LockedIndexFailsAfterItsRetries)
{
    WriteFile(profile / "FileIndex.bin", std::string(61, '\0'));
    XFile holder;
    ASSERT_TRUE(holder.Open(FileIndexPath().p, XFILE_READWRITE, XFILE_OPEN_EXISTING, false, false));
    FileIndexList files;
    ArtIndexList arts;
    EXPECT_FALSE(LoadFileAndArtIndex(files, arts));
    XEvent abort;
    abort.Create();
    abort.Set();
    XFile f;
    EXPECT_FALSE(OpenDatabaseFileRetry(FileIndexPath().p, f, &abort));
    holder.Close();
    EXPECT_TRUE(LoadFileAndArtIndex(files, arts));
    EXPECT_EQ(files.Count(), 1);

    // The scan's update handle shares the file with readers.
    XFile update;
    ASSERT_TRUE(OpenDatabaseFileForUpdate(FileIndexPath().p, update));
    EXPECT_TRUE(LoadFileAndArtIndex(files, arts));
    ASSERT_TRUE(OpenDatabaseFileForUpdate(FingerPrintsPath().p, update)) << "created when missing";
}

// Both ways of opening: from a copy of the file, and from the file itself.
TEST_F(Database, ReaderStaysInsideItsFile)
{
    for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "OpenInPlace" : "Open");
    const auto open = [inPlace](DatabaseFileReader& r) {
        return inPlace ? r.OpenInPlace(AlbumArtsPath().p) : r.Open(AlbumArtsPath().p);
    };
    std::remove((profile / "AlbumArts.bin").c_str());
    DatabaseFileReader missing;
    ASSERT_TRUE(open(missing));
    char byte;
    EXPECT_TRUE(missing.ReadAt(0, &byte, 0));
    EXPECT_FALSE(missing.ReadAt(1, &byte, 1));

    WriteFile(profile / "AlbumArts.bin", "0123456789");
    DatabaseFileReader reader;
    ASSERT_TRUE(open(reader));
    EXPECT_EQ(reader.Size(), 10u);
    char buf[16] = {};
    EXPECT_TRUE(reader.ReadAt(6, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "6789");
    XMem out;
    struct {
        uint64_t offset, length;
    } outside[] = {{7, 4}, {11, 0}, {~0ull - 2, 8}, {4, ~0ull - 2}, {0, 1ull << 40}, {0, 0xFFFFFFFFull}};
    for (const auto& o : outside) {
        EXPECT_FALSE(reader.ReadAt(o.offset, buf, o.length)) << o.offset << "+" << o.length;
        EXPECT_FALSE(reader.ReadBlock(o.offset, o.length, out)) << o.offset << "+" << o.length;
        EXPECT_EQ(out.size, 0u) << "nothing is allocated for a size from outside the file";
    }
    ASSERT_TRUE(reader.ReadBlock(2, 3, out));
    EXPECT_EQ(Bytes(out.ptr, 3), "234");

    // A record whose sizes reach past the end of the data file.
    FileIndexRecord rec{};
    rec.InfoPos = 0;
    rec.PropsSize = 0xFFFFFFF0u;
    rec.TagsSize = 0xFFFFFFF0u;
    STSnAudioInfo info{};
    NTag props, tags;
    EXPECT_FALSE(reader.ReadInfoBlock(rec, info, &props, &tags));
    }
}

// The window a build reads the tags' blocks through, made small so the
// blocks cross its edges: every block it gives equals the file's bytes,
// whether it follows the last one, straddles the window's end, is longer
// than the window or lies before it; a block whose size or position lies
// fails, as the reader's InfoBlockBytes fails, and the window still reads
// the next good block.
TEST_F(Database, WindowGivesTheFileAcrossItsEdges)
{
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 2654435761u) >> 13);
    WriteFile(profile / "InfPropsNTags.bin", bytes);
    DatabaseFileReader reader;
    ASSERT_TRUE(reader.OpenInPlace(InfPropsNTagsPath().p));
    ASSERT_EQ(reader.Size(), bytes.size());
    DatabaseFileWindow window(100);
    window.Start(reader);
    struct {
        uint64_t offset, length;
        bool inside;
    } reads[] = {
        {0, 68, true},       // fills the window
        {68, 30, true},      // inside it
        {98, 68, true},      // straddles its end
        {166, 0, true},      // nothing, inside
        {166, 250, true},    // longer than the window
        {416, 584, true},    // up to the file's end exactly
        {10, 80, true},      // back before the window
        {999, 2, false},     // one past the end
        {1001, 0, false},    // starts past the end
        {~0ull - 2, 8, false},
        {4, ~0ull - 2, false},
        {0, 1ull << 40, false},
        {0, 0xFFFFFFFFull, false},
        {900, 100, true},    // after a refused read
        {999, 1, true},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
        const uint8_t* p = window.Bytes(r.offset, r.length);
        if (!r.inside) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Bytes(p, size_t(r.length)), bytes.substr(size_t(r.offset), size_t(r.length)));
    }

    // Records as a build gives them, one whose sizes reach past the end.
    FileIndexRecord rec{};
    rec.InfoPos = 950;
    rec.PropsSize = 0;
    rec.TagsSize = 10;
    XMem scratch;
    EXPECT_EQ(window.InfoBlockBytes(rec), nullptr);
    EXPECT_EQ(reader.InfoBlockBytes(rec, scratch), nullptr);
    rec.InfoPos = 60;
    rec.PropsSize = 0xFFFFFFF0u;
    rec.TagsSize = 0xFFFFFFF0u;
    EXPECT_EQ(window.InfoBlockBytes(rec), nullptr);
    rec.PropsSize = 20;
    rec.TagsSize = 30;
    const uint8_t* block = window.InfoBlockBytes(rec);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Bytes(block, 118), bytes.substr(60, 118));

    // A window not started, or given back, reads nothing.
    DatabaseFileWindow idle(100);
    EXPECT_EQ(idle.Bytes(0, 0), nullptr);
    window.Release();
    EXPECT_EQ(window.Bytes(0, 1), nullptr);
}

TEST_F(Database, FileNameListGoldenBytesAndRoundTrip)
{
    FileNameEntryList list;
    FileNameEntry* e = list.AddNew();
    e->FileKey = 5;
    e->FileModTime = 133000000000000000ull;
    e->FileCreateTime = 132000000000000000ull;
    e->Path = XStr("/m/a.flac", true);
    XMem bytes;
    BuildFileNameList(list, 6, bytes);
    const std::string want = U16(u"6\r\n5{_; _}133000000000000000{_; _}132000000000000000{_; _}/m/a.flac\r\n");
    EXPECT_EQ(Bytes(bytes.ptr, size_t(bytes.size)), want);

    // Names beyond the 16-bit range, and bytes that are not UTF-8, come back unchanged.
    const std::string odd[] = {"/m/\xF0\x9F\x8E\xB5 song.flac", "/m/caf\xE9\xFF.flac", "/m/\xED\xA0\x80.flac",
                               "/m/\xF0\x9F\x8E\xB5\xE9.flac"};
    list.DeleteAll();
    uint32_t key = 10;
    for (const std::string& name : odd) {
        FileNameEntry* n = list.AddNew();
        n->FileKey = key++;
        n->Path = PathFromBytes(name.c_str());
    }
    BuildFileNameList(list, key, bytes);
    const std::string emojiUnits = U16(u"/m/\U0001F3B5 song.flac");
    EXPECT_NE(Bytes(bytes.ptr, size_t(bytes.size)).find(emojiUnits), std::string::npos) << "a surrogate pair";
    FileNameEntryList back;
    uint32_t next = 0;
    ParseFileNameList(bytes.ptr, size_t(bytes.size), back, next);
    EXPECT_EQ(next, key);
    ASSERT_EQ(back.Count(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(PathUtf8(back.GetAt(i)->Path), odd[i]) << i;

    // The numbers' edges, into the larger buffer of the list before: the
    // list is exactly its lines. An empty list is its first line alone.
    list.DeleteAll();
    e = list.AddNew();
    e->FileKey = 0;
    e->FileModTime = 0;
    e->FileCreateTime = UINT64_MAX;
    e->Path = XStr("/a", true);
    ASSERT_TRUE(BuildFileNameList(list, UINT32_MAX, bytes));
    EXPECT_EQ(Bytes(bytes.ptr, size_t(bytes.size)), U16(u"4294967295\r\n0{_; _}0{_; _}18446744073709551615{_; _}/a\r\n"));
    list.DeleteAll();
    ASSERT_TRUE(BuildFileNameList(list, 1, bytes));
    EXPECT_EQ(Bytes(bytes.ptr, size_t(bytes.size)), U16(u"1\r\n"));
}

TEST_F(Database, FileNameListLinesThatDoNotParse)
{
    struct Case {
        const char* what;
        std::u16string text;
        uint32_t next;
        std::vector<uint32_t> keys;
    } cases[] = {
        {"first line empty", u"\r\n1{_; _}2{_; _}3{_; _}/a\r\n", 0, {1}},
        {"three fields", u"9\r\n1{_; _}2{_; _}/a\r\n2{_; _}2{_; _}3{_; _}/b\r\n", 9, {2}},
        {"five fields", u"9\r\n1{_; _}2{_; _}3{_; _}/a{_; _}x\r\n", 9, {}},
        {"byte-order marks and bare line ends", u"\uFEFF 4\n\uFEFF1{_; _}2{_; _}3{_; _}/a\r3{_; _}0{_; _}0{_; _}/b", 4,
         {1, 3}},
        {"blank lines between", u"4\r\n\r\n\r\n2{_; _}5{_; _}6{_; _}/c\r\n", 4, {2}},
        {"separator case matters", u"4\r\n2{_; _}5{_; _}6{_; _}/c{_;_}d\r\n", 4, {2}},
    };
    for (const Case& c : cases) {
        const std::string bytes = U16(c.text);
        FileNameEntryList list;
        uint32_t next = 77;
        ParseFileNameList(bytes.data(), bytes.size(), list, next);
        EXPECT_EQ(next, c.next) << c.what;
        std::vector<uint32_t> keys;
        for (int64_t i = 0; i < list.Count(); ++i)
            keys.push_back(list.GetAt(i)->FileKey);
        EXPECT_EQ(keys, c.keys) << c.what;
    }

    // Through the file.
    WriteFile(profile / "FileNameList.bin", U16(u"3\r\n2{_; _}100{_; _}90{_; _}/x/y.wav\r\n"));
    FileNameEntryList list;
    LoadFileNameList(list);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetAt(0)->FileModTime, 100u);
    EXPECT_EQ(list.GetAt(0)->FileCreateTime, 90u);
    EXPECT_EQ(std::string(list.GetAt(0)->Path.UTF8()), "/x/y.wav");
}

TEST(Text16LineReader, PiecesGiveTheLinesOfTheWhole)
{
    // A mark inside a line (kept) and a low surrogate without its high one,
    // CR LF, a bare CR and LF, a CR then a 0 unit then LF (two line ends),
    // marks, 0 units, a surrogate pair, an unended last line and an odd byte.
    std::string text = U16(u"a\uFEFFb\r\n") + U16(std::u16string(1, char16_t(0xDC00)) + u"z\t\r\n") +
                       U16(u"\uFEFFone\r\ntwo\rthree\n\r\n\r") + std::string("\0\0", 2) +
                       U16(u"\nf\U0001F3B5ur\r\n\uFEFF\uFEFFfi") + std::string("\0\0", 2) + U16(u"ve");
    text += 'x';
    using Lines = std::vector<std::wstring>;
    auto collect = [](Lines& out) { return [&out](const wchar_t* t, size_t n) { out.emplace_back(t, n); }; };
    Lines whole;
    ForEachText16Line(text.data(), text.size(), collect(whole));
    const Lines want = {L"a\uFEFFb", std::wstring(1, wchar_t(0xDC00)) + L"z\t", L"one", L"two", L"three", L"", L"",
                        L"", L"f\U0001F3B5ur", L"five"};
    EXPECT_EQ(whole, want);
    for (size_t cut = 0; cut <= text.size(); ++cut)
        for (size_t second = cut; second <= text.size(); second += 3) {
            Lines pieces;
            auto line = collect(pieces);
            Text16LineReader<decltype(line)&> reader(line);
            reader.Feed(text.data(), cut);
            reader.Feed(text.data() + cut, second - cut);
            reader.Feed(text.data() + second, text.size() - second);
            reader.Finish();
            ASSERT_EQ(pieces, want) << cut << " " << second;
        }
}

TEST_F(Database, FileNameListLargerThanAReadBlock)
{
    // About 1.4 MiB of lines; the file is read a mebibyte at a time. The
    // first path is padded so that a line's CR is the last unit of the
    // first block and its LF the first of the next, or the block ends just
    // before the CR.
    constexpr size_t kBlock = size_t(1) << 20;
    std::u16string lines;
    for (int i = 0; i < 9000; ++i) {
        const std::string line = std::to_string(i) + "{_; _}" + std::to_string(1000 + i) + "{_; _}7{_; _}/music/album " +
                                 std::to_string(i / 10) + "/track " + std::to_string(i) + ".flac\r\n";
        lines += std::u16string(line.begin(), line.end());
    }
    const std::string plain = U16(u"9000\r\n" + lines);
    size_t lastCR = 0;
    for (size_t at = plain.find(U16(u"\r\n")); at != std::string::npos && at <= kBlock - 2;
         at = plain.find(U16(u"\r\n"), at + 2))
        if (at % 2 == 0)
            lastCR = at;
    const size_t padToBoundary = (kBlock - 2 - lastCR) / 2;
    for (const size_t pad : {padToBoundary, padToBoundary + 1}) {
        SCOPED_TRACE(pad);
        std::u16string padded = lines;
        padded.insert(padded.find(u"\r\n"), std::u16string(pad, u'p'));
        const std::string bytes = U16(u"9000\r\n" + padded);
        WriteFile(profile / "FileNameList.bin", bytes);
        FileNameEntryList fromFile, pooled, parsed;
        pooled.PooledPaths = true;
        LoadFileNameList(fromFile);
        LoadFileNameList(pooled);
        uint32_t next = 0;
        ParseFileNameList(bytes.data(), bytes.size(), parsed, next);
        ASSERT_EQ(fromFile.Count(), 9000);
        ASSERT_EQ(pooled.Count(), 9000);
        ASSERT_EQ(parsed.Count(), 9000);
        for (int64_t i = 0; i < 9000; ++i) {
            const FileNameEntry* a = fromFile.GetAt(i);
            const FileNameEntry* b = parsed.GetAt(i);
            const FileNameEntry* c = pooled.GetAt(i);
            ASSERT_EQ(a->FileKey, uint32_t(i));
            ASSERT_EQ(a->FileModTime, b->FileModTime);
            ASSERT_EQ(std::wstring(a->Path.p), std::wstring(b->Path.p)) << i;
            ASSERT_EQ(c->FileKey, a->FileKey);
            ASSERT_EQ(c->FileModTime, a->FileModTime);
            ASSERT_EQ(c->FileCreateTime, a->FileCreateTime);
            ASSERT_EQ(c->Path.Length(), a->Path.Length()) << i;
            ASSERT_EQ(std::wstring(c->Path.p), std::wstring(a->Path.p)) << i;
        }
    }
}

// Pooled paths share the list's blocks: a path longer than a block, the
// paths after it, copies that outlive the list, and a pooled path emptied
// or given another text.
TEST_F(Database, PooledPathsReadAsOwnedOnes)
{
    const std::u16string huge = u"/music/" + std::u16string(size_t(3) << 20, u'x') + u".flac";  // 12 MiB as wchar_t
    std::u16string text = u"9\r\n";
    for (int i = 0; i < 6; ++i) {
        const std::u16string path = i == 2 ? huge : u"/m/" + std::u16string(size_t(i) * 3, u'a') + u"\u00e9.wav";
        const std::string line = std::to_string(i + 1) + "{_; _}1{_; _}2{_; _}";
        text += std::u16string(line.begin(), line.end()) + path + u"\r\n";
    }
    const std::string bytes = U16(text);
    FileNameEntryList owned, pooled;
    pooled.PooledPaths = true;
    uint32_t next = 0;
    ParseFileNameList(bytes.data(), bytes.size(), owned, next);
    ParseFileNameList(bytes.data(), bytes.size(), pooled, next);
    ASSERT_EQ(owned.Count(), 6);
    ASSERT_EQ(pooled.Count(), 6);
    std::vector<XStr> copies;
    for (int64_t i = 0; i < 6; ++i) {
        ASSERT_EQ(std::wstring(pooled.GetAt(i)->Path.p), std::wstring(owned.GetAt(i)->Path.p)) << i;
        copies.push_back(pooled.GetAt(i)->Path);
    }
    XStr& emptied = pooled.GetAt(0)->Path;
    emptied.Empty();
    EXPECT_TRUE(emptied.IsEmpty());
    EXPECT_STREQ(emptied.p, L"");
    XStr& changed = pooled.GetAt(1)->Path;
    changed = L"/another/path.flac";
    EXPECT_STREQ(changed.p, L"/another/path.flac");
    EXPECT_EQ(std::wstring(pooled.GetAt(3)->Path.p), std::wstring(owned.GetAt(3)->Path.p));
    pooled.DeleteAll();
    for (int64_t i = 0; i < 6; ++i)
        EXPECT_EQ(std::wstring(copies[size_t(i)].p), std::wstring(owned.GetAt(i)->Path.p)) << i;
    // Filled again after DeleteAll.
    ParseFileNameList(bytes.data(), bytes.size(), pooled, next);
    ASSERT_EQ(pooled.Count(), 6);
    EXPECT_EQ(std::wstring(pooled.GetAt(5)->Path.p), std::wstring(owned.GetAt(5)->Path.p));
}

TEST_F(Database, UndoTableGoldenBytesAndExactPaths)
{
    EXPECT_EQ(UndoFileIndexAdd(L"/m/A.flac"), 0u);
    EXPECT_EQ(UndoFileIndexAdd(L"/m/a.flac"), 1u) << "a path differing in case is another file";
    EXPECT_EQ(UndoFileIndexAdd(L"/m/A.flac"), 0u);
    const std::string file = ReadFile(profile / "Undo-FileIndex.bin");
    const std::string rec = LE(0x83445893u, 4) + LE(36, 4) + LE('/', 4) + LE('m', 4) + LE('/', 4) + LE('A', 4) +
                            LE('.', 4) + LE('f', 4) + LE('l', 4) + LE('a', 4) + LE('c', 4);
    EXPECT_EQ(file.substr(0, rec.size()), rec);
    EXPECT_EQ(file.size(), 2 * rec.size());
    EXPECT_EQ(std::string(UndoFileIndexGetPath(1, true).UTF8()), "/m/a.flac");
    EXPECT_TRUE(UndoFileIndexGetPath(2, false).IsEmpty());

    UndoFileIndexReplacePath(L"/m/a.flac", L"/m/renamed \U0001F3B5.flac");
    UndoFileIndexForget();
    EXPECT_EQ(std::string(UndoFileIndexGetPath(1, true).UTF8()), "/m/renamed \xF0\x9F\x8E\xB5.flac");

    // A damaged tail: the table holds what comes before it.
    WriteFile(profile / "Undo-FileIndex.bin", ReadFile(profile / "Undo-FileIndex.bin") + LE(0x12345678, 4) + "zz");
    EXPECT_EQ(UndoFileIndexGetPath(1, true).IsEmpty(), false);
    EXPECT_TRUE(UndoFileIndexGetPath(2, true).IsEmpty());

    ClearUndoFiles();
    EXPECT_FALSE(cztest::Exists(profile / "Undo-FileIndex.bin"));
    EXPECT_TRUE(UndoFileIndexGetPath(0, true).IsEmpty());
    EXPECT_EQ(UndoFileIndexAdd(L"/m/new.flac"), 0u);
}

// A record cut by a kill at the table's end never gave an index: the next
// path takes its place, and every process finds it at that index. Bytes
// that are no cut record (damaged later) may hide paths whose indices undo
// records hold: the table then takes no path and no rename, and stays as
// it is.
TEST_F(Database, ACutLastRecordIsReplacedAndADamagedTableTakesNoPath)
{
    UndoFileIndexForget();
    ASSERT_EQ(UndoFileIndexAdd(L"/m/one.flac"), 0u);
    ASSERT_EQ(UndoFileIndexAdd(L"/m/two.flac"), 1u);
    const std::string whole = ReadFile(profile / "Undo-FileIndex.bin");
    const std::string marker = LE(0x83445893u, 4);
    const std::string cut = marker + LE(36, 4) + LE('/', 4) + LE('m', 4) + LE('/', 4);
    const struct {
        const char* name;
        std::string tail;
        bool damaged;
    } tails[] = {
        {"part of the marker", marker.substr(0, 2), false},
        {"marker only", marker, false},
        {"marker and length", marker + LE(36, 4), false},
        {"text cut at a character", cut, false},
        {"text cut inside a character, 1", cut + "m", false},
        {"text cut inside a character, 2", cut + LE('m', 2), false},
        {"text cut inside a character, 3", cut + LE('m', 3), false},
        {"a cut record longer than the new one", marker + LE(400, 4) + std::string(100, 'x'), false},
        {"other bytes", LE(0x12345678, 4) + "zz", true},
        {"a length damaged before a whole record", marker + LE(400, 4) + LE('x', 4) + marker + LE(4, 4) + LE('y', 4),
         true},
        {"a length no text has", marker + LE(38, 4) + LE('/', 4), true},
        {"a damaged record before a whole one", LE(0x12345678, 4) + LE(8, 4) + "zzzzzzzz" + marker + LE(4, 4) + LE('x', 4),
         true},
    };
    for (const auto& c : tails) {
        SCOPED_TRACE(c.name);
        WriteFile(profile / "Undo-FileIndex.bin", whole + c.tail);
        UndoFileIndexForget();
        if (c.damaged) {
            EXPECT_EQ(UndoFileIndexAdd(L"/m/after.flac"), kUndoIndexNone);
            EXPECT_FALSE(UndoFileIndexReplacePath(L"/m/two.flac", L"/m/2.flac"));
            EXPECT_TRUE(ReadFile(profile / "Undo-FileIndex.bin") == whole + c.tail);
            EXPECT_EQ(std::string(UndoFileIndexGetPath(1, true).UTF8()), "/m/two.flac");
            continue;
        }
        ASSERT_EQ(UndoFileIndexAdd(L"/m/after.flac"), 2u);
        UndoFileIndexForget();  // as another process, or the program started again
        EXPECT_EQ(std::string(UndoFileIndexGetPath(2, true).UTF8()), "/m/after.flac");
        EXPECT_EQ(UndoFileIndexAdd(L"/m/after.flac"), 2u);
        EXPECT_EQ(UndoFileIndexAdd(L"/m/later.flac"), 3u);
        EXPECT_TRUE(UndoFileIndexReplacePath(L"/m/two.flac", L"/m/2.flac"));
        UndoFileIndexForget();
        EXPECT_EQ(std::string(UndoFileIndexGetPath(1, true).UTF8()), "/m/2.flac");
        EXPECT_EQ(std::string(UndoFileIndexGetPath(3, true).UTF8()), "/m/later.flac");
        // The cut record is gone: four whole records and nothing after them.
        size_t bytes = 0;
        for (const wchar_t* p : {L"/m/one.flac", L"/m/2.flac", L"/m/after.flac", L"/m/later.flac"})
            bytes += 8 + 4 * std::wcslen(p);
        EXPECT_EQ(ReadFile(profile / "Undo-FileIndex.bin").size(), bytes);
    }
}

// A table that is there but cannot be read (a read error) is not taken for
// an empty one: a path added then would get the index of another file's
// path, and undoing that file's edit would write to the other file. The
// path gets no index, no path is said to be replaced, the table stays as it
// was, and once it reads again the path comes after the others.
TEST_F(Database, AnUndoTableThatCannotBeReadIsNotTakenForAnEmptyOne)
{
    UndoFileIndexForget();
    ASSERT_EQ(UndoFileIndexAdd(L"/m/kept.flac"), 0u);
    ASSERT_EQ(UndoFileIndexAdd(L"/m/other.flac"), 1u);
    const std::string before = ReadFile(profile / "Undo-FileIndex.bin");
    UndoFileIndexForget();
    const int answer = cztest::RunWithFailingRead(before.size(), 0, [] {
        return UndoFileIndexAdd(L"/m/new.flac") == kUndoIndexNone &&
               !UndoFileIndexReplacePath(L"/m/kept.flac", L"/m/moved.flac");
    });
    if (answer < 0)
        GTEST_SKIP() << "a failing read cannot be arranged here";
    EXPECT_EQ(answer, 1) << "the unread table was taken for an empty one";
    EXPECT_TRUE(ReadFile(profile / "Undo-FileIndex.bin") == before);
    EXPECT_EQ(UndoFileIndexAdd(L"/m/new.flac"), 2u);
    EXPECT_EQ(std::string(UndoFileIndexGetPath(0, true).UTF8()), "/m/kept.flac");
}

TEST_F(Database, UndoTableSharedByTwoProcesses)
{
    UndoFileIndexForget();
    // Another process's addition within the same second is seen.
    ASSERT_EQ(UndoFileIndexAdd(L"/p0"), 0u);
    const pid_t quick = fork();
    ASSERT_GE(quick, 0);
    if (quick == 0)
        _exit(UndoFileIndexAdd(L"/p1") == 1 ? 0 : 1);
    int quickStatus = 0;
    ASSERT_EQ(waitpid(quick, &quickStatus, 0), quick);
    ASSERT_TRUE(WIFEXITED(quickStatus) && WEXITSTATUS(quickStatus) == 0);
    EXPECT_EQ(std::string(UndoFileIndexGetPath(1, true).UTF8()), "/p1");
    EXPECT_EQ(UndoFileIndexAdd(L"/p1"), 1u);
    ClearUndoFiles();
    // Each child adds its own paths and one both share, reporting the index
    // each path got; every path must end up once in the file, at that index.
    auto child = [](const char* prefix, int fd) {
        std::string report;
        for (int i = 0; i < 12; ++i) {
            const std::string path = std::string("/") + prefix + "/" + std::to_string(i);
            const uint32_t index = UndoFileIndexAdd(XStr(path.c_str(), true).p);
            report += path + "=" + std::to_string(index) + "\n";
            if (i == 5)
                report += "/shared=" + std::to_string(UndoFileIndexAdd(L"/shared")) + "\n";
        }
        return write(fd, report.data(), report.size()) == ssize_t(report.size()) ? 0 : 1;
    };
    int pipes[2][2];
    pid_t pids[2];
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(pipe(pipes[c]), 0);
        pids[c] = fork();
        ASSERT_GE(pids[c], 0);
        if (pids[c] == 0) {
            close(pipes[c][0]);
            _exit(child(c == 0 ? "one" : "two", pipes[c][1]));
        }
        close(pipes[c][1]);
    }
    std::string reports;
    for (int c = 0; c < 2; ++c) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipes[c][0], buf, sizeof buf)) > 0)
            reports.append(buf, size_t(n));
        close(pipes[c][0]);
        int status = 0;
        ASSERT_EQ(waitpid(pids[c], &status, 0), pids[c]);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> table;
    for (uint32_t i = 0;; ++i) {
        XStr p = UndoFileIndexGetPath(i, i == 0);
        if (p.IsEmpty())
            break;
        table.push_back(p.UTF8());
    }
    ASSERT_EQ(table.size(), 25u) << "12 + 12 + the shared path, each once";
    size_t start = 0;
    int lines = 0;
    while (start < reports.size()) {
        const size_t end = reports.find('\n', start);
        const std::string line = reports.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        const uint32_t index = uint32_t(std::stoul(line.substr(eq + 1)));
        ASSERT_LT(index, table.size()) << line;
        EXPECT_EQ(table[index], line.substr(0, eq)) << line;
        ++lines;
    }
    EXPECT_EQ(lines, 26);
    // This process sees what the others added, also within one second.
    EXPECT_EQ(UndoFileIndexAdd(L"/shared"), uint32_t(std::find(table.begin(), table.end(), "/shared") - table.begin()));
    EXPECT_EQ(UndoFileIndexAdd(L"/mine"), 25u);
}

TEST_F(Database, ClearingTheUndoHistoryWaitsForAStepUnderWay)
{
    const auto indexFile = profile / "Undo-FileIndex.bin";
    ASSERT_EQ(UndoFileIndexAdd(L"/m/kept.flac"), 0u);

    // Another process between adding a path's index and appending its
    // record holds the history's lock: a clear then would leave the record
    // under an index the next added path takes.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        XNamedMutex history;
        history.Open(UndoHistoryLockName().p);
        char c = history.Lock() == 0 ? 'L' : 'F';
        if (write(fromChild[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1)
            _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(fromChild[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    EXPECT_FALSE(ClearUndoFiles(50)) << "another process is in a step of the history";
    EXPECT_TRUE(cztest::Exists(indexFile));
    ASSERT_EQ(write(toChild[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
        close(fd);

    // Another thread of this process in such a step.
    std::promise<void> taken, release;
    std::thread step([&] {
        UndoHistoryLock history;
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    EXPECT_FALSE(ClearUndoFiles(50)) << "another thread is in a step of the history";
    EXPECT_TRUE(cztest::Exists(indexFile));
    release.set_value();
    step.join();

    // The thread in the step may clear (a step that ends in a clear).
    {
        UndoHistoryLock history;
        ASSERT_TRUE(history.Held());
        EXPECT_TRUE(ClearUndoFiles(0));
    }
    EXPECT_FALSE(cztest::Exists(indexFile));
    EXPECT_EQ(UndoFileIndexAdd(L"/m/new.flac"), 0u);
}

TEST_F(Database, ClearingKeepsTheSettingsOfTheModules)
{
    const char* deleted[] = {"FileNameList.bin", "FingerPrints.bin", "AlbumArts.bin", "AlbumArtsIdx.bin",
                             "InfPropsNTags.bin", "FileIndex.bin", "DataBaseRevision.bin",
                             "OnlyUpdateTagsInFileNames.bin", "TPResultCache.bin", "TPTocLookup.bin",
                             "!ProcessingErrors.txt", "TP-IgnoredAlbums.txt", "Undo-ExternalArt.bin", "Undo-Art.bin",
                             "Undo-Tag.bin", "Undo-FileIndex.bin"};
    const char* kept[] = {"WatchFolderList.bin", "IDTagDatabaseFields.txt", "IDTagBrowseTree.txt", "DeDupHidden.bin",
                          "DefaultTagEdit.txt", "AppLog.txt"};
    for (const char* n : deleted)
        WriteFile(profile / n, "x");
    for (const char* n : kept)
        WriteFile(profile / n, "x");
    ClearDatabase();
    for (const char* n : deleted)
        EXPECT_FALSE(cztest::Exists(profile / n)) << n;
    for (const char* n : kept)
        EXPECT_TRUE(cztest::Exists(profile / n)) << n;
    ClearDatabase();  // nothing left to delete: no error
}

// The revision file decides whether a scan starts from an empty database.
// Only a whole value of another revision clears it; a file a crash left
// missing, empty or cut is judged by the database files: read as this
// layout they stay (and the value is written again), damaged ones go.
TEST_F(Database, RevisionFileThatIsNotWholeIsJudgedByTheFiles)
{
    // Records whose blocks (of 80 bytes in all) and fingerprint lie inside
    // their files, and one whose block does not.
    auto record = [](uint32_t key, uint64_t infoPos) {
        FileIndexRecord r{};
        r.FileKey = key;
        r.State = kFileStateProcessed;
        r.FingerPrintPos = key == 1 ? 0 : kNoFingerPrint;
        r.InfoPos = infoPos;
        r.PropsSize = 30;
        r.TagsSize = 10;
        return Bytes(&r, sizeof r);
    };
    const std::string index = record(1, 0) + record(2, 40);
    const std::string current = LE(kDatabaseRevision, 4);
    const std::string other = LE(kDatabaseRevision - 1, 4);
    struct Case {
        const char* name;
        const char* revision;   // null: no revision file
        std::string bytes;
        std::string fileIndex;
        DatabaseRevisionCheck expected;
    };
    const Case cases[] = {
        {"current", "", current, index, DatabaseRevisionCheck::Current},
        {"other value", "", other, index, DatabaseRevisionCheck::Cleared},
        {"missing", nullptr, "", index, DatabaseRevisionCheck::Rewritten},
        {"empty", "", "", index, DatabaseRevisionCheck::Rewritten},
        {"cut", "", current.substr(0, 1), index, DatabaseRevisionCheck::Rewritten},
        {"cut before a cut index", "", current.substr(0, 3), index.substr(0, 70), DatabaseRevisionCheck::Cleared},
        {"empty before a record pointing outside its block file", "", "", index + record(3, 60),
         DatabaseRevisionCheck::Cleared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearDatabase();
        if (c.revision)
            WriteFile(profile / "DataBaseRevision.bin", c.bytes);
        WriteFile(profile / "FileIndex.bin", c.fileIndex);
        WriteFile(profile / "InfPropsNTags.bin", std::string(80, 'i'));
        WriteFile(profile / "FingerPrints.bin", std::string(16, 'f'));
        WriteFile(profile / "FileNameList.bin", "names");
        WriteFile(profile / "Undo-Tag.bin", "edits");
        EXPECT_EQ(CheckDatabaseRevision(), c.expected);
        EXPECT_EQ(ReadFile(profile / "DataBaseRevision.bin"), current);
        const bool kept = c.expected != DatabaseRevisionCheck::Cleared;
        EXPECT_EQ(ReadFile(profile / "FileIndex.bin"), kept ? c.fileIndex : "");
        EXPECT_EQ(ReadFile(profile / "FileNameList.bin"), kept ? "names" : "");
        EXPECT_EQ(ReadFile(profile / "Undo-Tag.bin"), "edits") << "the undo files always stay";
    }
}

} // namespace
