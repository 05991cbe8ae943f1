// Row texts, detail texts, the export file and the mass delete.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/XPath.h"
#include "verify/dedup/DeDup.h"
#include "verify/dedup/tests/DeDupTestSupport.h"

namespace {

using duptest::AddEntry;
using duptest::AddGroup;

// Returns an owned std::string, so the text outlives a temporary XStr and EXPECT_EQ compares
// characters with the literals.
std::string U8(const XStr& s)
{
    return std::string(s.UTF8());
}

TEST(DeDupTexts, Quality)
{
    struct Case {
        const wchar_t* path;
        bool lossless;
        int32_t bps;
        uint32_t rate;
        uint16_t bits;
        const char* row;
        const char* detail;
    };
    // The rates are cut to whole thousands, not rounded: 127999 bps has to read 127 kbps. Lossy
    // texts show the bit rate and no sample size, lossless texts the sample size and no bit rate.
    // The row starts with the type name; the detail text leaves it out and, for lossy files,
    // starts with two spaces.
    const Case cases[] = {
        {L"/m/a.mp3", false, 320000, 44100, 16, "MP3 320 kbps, 44 KHz", "  320 kbps, 44 KHz"},
        {L"/m/a.flac", true, 4608000, 96000, 24, "FLAC Lossless, 24 bit, 96 KHz", "Lossless, 24 bit, 96 KHz"},
        {L"/m/a.ogg", false, 127999, 48000, 16, "Ogg Vorbis 127 kbps, 48 KHz", "  127 kbps, 48 KHz"},
        {L"/m/a.ape", true, 1411200, 44100, 16, "Monkeys Audio Lossless, 16 bit, 44 KHz", "Lossless, 16 bit, 44 KHz"},
    };
    duptest::Profile profile;
    clDeDupCommon engine;
    STADupGroup* g = AddGroup(engine);
    for (const Case& c : cases) {
        const STADupEntry* e = AddEntry(*g, c.path, {}, c.lossless, c.bps, c.rate, c.bits);
        EXPECT_EQ(U8(FormatDupEntryQuality(*e)), c.row);
        XStr type, quality, duration, description, path;
        engine.GetEntryDetailTexts(0, int(g->Entries.Count() - 1), type, quality, duration, description, path);
        EXPECT_EQ(U8(quality), c.detail);
    }
}

TEST(DeDupTexts, NamesAndDescription)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::wstring, std::wstring>> tags;
        const char* artist;
        const char* title;
        const char* description;
    };
    // Track "7/12" gives " 7", padded to two places, while "12" needs no padding and "0" drops the
    // number. " Song \rmore" must come out as "Song", without the outer blanks or anything after
    // the carriage return. A missing artist or album takes its " - " with it, so no text starts
    // with a separator.
    const Case cases[] = {
        {"all four",
         {{L"aRtist", L"Art"}, {L"album", L"Alb"}, {L"Track", L"7/12"}, {L"title", L"Song"}},
         "Art", "Song", "Art - Alb -  7 Song"},
        {"track 0", {{L"aRtist", L"Art"}, {L"album", L"Alb"}, {L"Track", L"0"}, {L"title", L"Song"}}, "Art", "Song",
         "Art - Alb - Song"},
        {"track 12, album artist for artist",
         {{L"album aRtist", L"AlbArt"}, {L"album", L"Alb"}, {L"Track", L"12"}, {L"title", L" Song \rmore"}},
         "AlbArt", "Song", "AlbArt - Alb - 12 Song"},
        {"no artist", {{L"album", L"Alb"}, {L"Track", L"3"}, {L"title", L"Song"}}, "", "Song", "Alb -  3 Song"},
        {"no artist, no album", {{L"Track", L"3"}, {L"title", L"Song"}}, "", "Song", " 3 Song"},
        {"no artist, no title", {{L"album", L"Alb"}}, "", "My File", "Alb - My File"},
        {"nothing at all", {}, "", "My File", "My File"},
    };
    duptest::Profile profile;
    clDeDupCommon engine;
    STADupGroup* g = AddGroup(engine);
    for (const Case& c : cases) {
        // Every case uses this path, so "My File", the file name without its extension, is the
        // title expected when there is no title tag.
        const STADupEntry* e = AddEntry(*g, L"/m/My File.mp3", c.tags);
        XStr artist, title, album;
        GetDupEntryTexts(*e, artist, title, album);
        EXPECT_EQ(U8(artist), c.artist) << c.what;
        EXPECT_EQ(U8(title), c.title) << c.what;
        XStr type, quality, duration, description, path;
        engine.GetEntryDetailTexts(0, int(g->Entries.Count() - 1), type, quality, duration, description, path);
        EXPECT_EQ(U8(description), c.description) << c.what;
    }
}

// A row holds twelve texts: 0 to 5 describe the entry asked for, 6 to 11 the kept entry of its
// group, in the same order.
TEST(DeDupTexts, MassDeleteRows)
{
    duptest::Profile profile;
    const std::string home = profile.dir.path + "/home";
    // Only keep.flac is created. copy.mp3 stays a mere path, which is why its type text is
    // expected to be empty.
    duptest::MakeFile(home + "/music/keep.flac");
    clDeDupCommon engine;
    STADupGroup* g = AddGroup(engine);
    AddEntry(*g, XStr((home + "/music/copy.mp3").c_str(), true).p, {{L"title", L"Copy"}});
    AddEntry(*g, XStr((home + "/music/keep.flac").c_str(), true).p, {{L"title", L"Keep"}}, true, 1411200);
    // Entry 1 goes first in Order and so becomes the kept entry. The row index passed below counts
    // in Entries, not in Order: row 0 is copy.mp3 although Order starts with entry 1.
    g->Order.Clear();
    g->Order.Add(1);
    g->Order.Add(0);
    XStrList texts;
    XStr path;
    engine.GetMassDeleteRowTexts(0, 0, texts, path);
    EXPECT_EQ(U8(path), "~/music/copy.mp3");
    ASSERT_EQ(texts.Count(), 12);
    EXPECT_EQ(U8(texts[0]), "Copy");
    EXPECT_EQ(U8(texts[1]), "") << "no type for a file that is not there";
    EXPECT_NE(U8(texts[7]), "") << "the type of an existing FLAC file";
    EXPECT_EQ(U8(texts[2]), "  320 kbps, 44 KHz");
    EXPECT_EQ(U8(texts[4]), "~/music/");
    EXPECT_EQ(U8(texts[5]), "copy");
    EXPECT_EQ(U8(texts[6]), "Keep");
    EXPECT_EQ(U8(texts[8]), "Lossless, 16 bit, 44 KHz");
    EXPECT_EQ(U8(texts[11]), "keep");
    // The kept entry's own row repeats its six texts.
    XStrList kept;
    engine.GetMassDeleteRowTexts(0, 1, kept, path);
    ASSERT_EQ(kept.Count(), 12);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(U8(kept[i]), U8(kept[i + 6]));
}

// Compares the whole file: the mark FF FE, then little-endian UTF-16 with a tab between the paths
// of a group and CR LF between groups, none after the last.
TEST(DeDupTexts, ExportIsByteExact)
{
    duptest::Profile profile;
    clDeDupCommon engine;
    STADupGroup* a = AddGroup(engine);
    AddEntry(*a, L"/m/a1");
    AddEntry(*a, L"/m/a2");
    // With Order reversed, a2 has to come before a1 in the expected bytes.
    a->Order.Clear();
    a->Order.Add(1);
    a->Order.Add(0);
    STADupGroup* b = AddGroup(engine);
    AddEntry(*b, L"/m/\U0001D11E");  // a character beyond U+FFFF: a surrogate pair
    AddEntry(*b, L"/m/\u00e9");
    // A hidden entry is still exported: its path is expected below, after the tab.
    b->Entries.GetAt(1)->Hidden = true;
    // A name byte that is not UTF-8 becomes U+FFFD: the export stays valid
    // UTF-16 (no lone surrogate) for the program that opens it.
    STADupGroup* c = AddGroup(engine);
    AddEntry(*c, PathFromBytes("/m/\xE9t\xE9").p);
    AddEntry(*c, L"/m/c");
    const std::string out = profile.dir.path + "/export.txt";
    ASSERT_TRUE(engine.ExportList(PathFromBytes(out.c_str())));
    // Every piece carries its length because the text is full of zero bytes, at which a plain
    // literal would end. "2\0" is a literal of its own because "\02" would be read as one octal
    // escape. U+1D11E is the pair D834 DD1E, stored low byte first as 34 D8 1E DD.
    const std::string expected = std::string("\xFF\xFE", 2) + std::string("/\0m\0/\0a\0" "2\0", 10) +
                                 std::string("\t\0", 2) + std::string("/\0m\0/\0a\0" "1\0", 10) +
                                 std::string("\r\0\n\0", 4) + std::string("/\0m\0/\0\x34\xD8\x1E\xDD", 10) +
                                 std::string("\t\0", 2) + std::string("/\0m\0/\0\xE9\0", 8) +
                                 std::string("\r\0\n\0", 4) + std::string("/\0m\0/\0\xFD\xFFt\0\xFD\xFF", 12) +
                                 std::string("\t\0", 2) + std::string("/\0m\0/\0c\0", 8);
    EXPECT_EQ(cztest::ReadFile(out), expected);
    EXPECT_FALSE(engine.ExportList(PathFromBytes((profile.dir.path + "/no/such/folder/x.txt").c_str())));
}

// The mass delete moves duplicates to the desktop Trash, and refuses a file
// replaced since the scan or one whose kept copy is gone.
TEST(DeDupTexts, MassDeleteTrashesOnlyUnchangedDuplicates)
{
    duptest::Profile profile;
    // The desktop Trash lives under XDG_DATA_HOME, so this keeps the trashed file inside the
    // profile folder, and the trash-list process started below inherits the same setting.
    cztest::EnvScope dataHome{"XDG_DATA_HOME", (profile.dir.path + "/home/.local/share").c_str()};
    const std::string m = profile.Music();
    for (const char* name : {"keep.flac", "dup.mp3", "replaced.mp3", "orphan.mp3", "missingkept.flac"})
        duptest::MakeFile(m + name, std::string("audio of ") + name);
    // Groups as the finder leaves them: (keep, dup, replaced), (keep2, orphan),
    // (missingkept, ...); every file unchanged since the scan.
    clDeDupCommon engine;
    // Records the stamp and size of the file as it is now, so the changes made further down count
    // as happening after the scan. The size is that of the text written above: 9 + 7 = 16 bytes
    // for dup.mp3.
    auto add = [&](STADupGroup& g, const char* name) {
        STADupEntry* e = AddEntry(g, XStr((m + name).c_str(), true).p);
        e->Stamp = duptest::StampOf(m + name);
        e->FileSize = std::string("audio of ").size() + std::strlen(name);
        e->Unchanged = true;
    };
    STADupGroup* g0 = AddGroup(engine);
    add(*g0, "keep.flac");
    add(*g0, "dup.mp3");
    add(*g0, "replaced.mp3");
    STADupGroup* g1 = AddGroup(engine);
    add(*g1, "missingkept.flac");
    add(*g1, "orphan.mp3");
    // The same size, another content and a later time: another file.
    cztest::WriteFile(m + "replaced.mp3", "audio of replaced.mp4");
    // UTIME_OMIT leaves the access time alone. The modification time moves ten seconds ahead,
    // since a rewrite this soon could otherwise carry the same time as the recorded stamp.
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (m + "replaced.mp3").c_str(), times, 0), 0);
    ASSERT_EQ(unlink((m + "missingkept.flac").c_str()), 0);

    XStr path, kept;
    EXPECT_TRUE(engine.GetMassDeletePaths(0, 1, path, kept));
    EXPECT_EQ(PathUtf8(path), m + "dup.mp3");
    EXPECT_EQ(PathUtf8(kept), m + "keep.flac");
    EXPECT_FALSE(engine.GetMassDeletePaths(0, 0, path, kept)) << "the kept file itself";
    EXPECT_FALSE(engine.GetMassDeletePaths(0, 2, path, kept)) << "replaced since the scan";
    // path held dup.mp3 after the accepted call, so a refusal has to clear it.
    EXPECT_TRUE(path.IsEmpty());
    EXPECT_FALSE(engine.GetMassDeletePaths(1, 1, path, kept)) << "the kept file is gone";

    // Results line up with the requests by position.
    const std::vector<ETrashResult> results = engine.MassDelete({{0, 1}, {0, 2}, {1, 1}, {0, 0}});
    EXPECT_EQ(results, (std::vector<ETrashResult>{ETrashResult::Trashed, ETrashResult::Failed, ETrashResult::Failed,
                                                  ETrashResult::Failed}));
    EXPECT_TRUE(g0->Entries.GetAt(1)->Deleted);
    EXPECT_FALSE(g0->Entries.GetAt(2)->Deleted);
    EXPECT_FALSE(cztest::Exists(m + "dup.mp3"));
    for (const char* name : {"keep.flac", "replaced.mp3", "orphan.mp3"})
        EXPECT_TRUE(cztest::Exists(m + name)) << name;
    // A deleted entry is not offered again.
    EXPECT_FALSE(engine.GetMassDeletePaths(0, 1, path, kept));

    // trash-cli agrees: one item, from its place in the music folder.
    FILE* p = popen("trash-list 2>/dev/null", "r");
    // popen starts a shell, so p is non-null even where trash-list is not installed; the output is
    // then empty and the search for dup.mp3 fails.
    ASSERT_NE(p, nullptr);
    std::string listed;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        listed.append(buffer, n);
    pclose(p);
    EXPECT_NE(listed.find(m + "dup.mp3"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("replaced.mp3"), std::string::npos) << listed;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;
}

} // namespace
