// Visible groups, their order and the hidden groups kept in "DeDupHidden.bin".
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "verify/dedup/DeDup.h"
#include "verify/dedup/tests/DeDupTestSupport.h"

namespace {

using duptest::AddEntry;
using duptest::AddGroup;

// Packs each hash into eight bytes, lowest byte first, whatever the byte order of the host, so the
// expected contents of the hidden file can be written as numbers. Bytes({5, 3, 3}) gives 24 bytes.
std::string Bytes(std::initializer_list<uint64_t> hashes)
{
    std::string out;
    for (uint64_t h : hashes)
        for (int b = 0; b < 8; ++b)
            out.push_back(char(uint8_t(h >> (8 * b))));
    return out;
}

TEST(DeDupHash, PathHashesAndGroupHash)
{
    // A fixed value catches a change of the hash itself; the comparisons below use the same
    // function on both sides and would still hold.
    EXPECT_EQ(HashPathText(XStr(L"abc")), 0xa27be9a272f32957ull);
    STADupGroup ab, ba, abc, moved;
    AddEntry(ab, L"/m/a.flac");
    AddEntry(ab, L"/m/b.mp3");
    AddEntry(ba, L"/m/b.mp3");
    AddEntry(ba, L"/m/a.flac");
    AddEntry(abc, L"/m/a.flac");
    AddEntry(abc, L"/m/b.mp3");
    AddEntry(abc, L"/m/c.ogg");
    AddEntry(moved, L"/m/a.flac");
    AddEntry(moved, L"/n/b.mp3");
    EXPECT_EQ(DupGroupHash(ab), DupGroupHash(ba));
    // The group hash is the plain sum of the path hashes, wrapping at 64 bits, which is why the
    // order of the entries does not matter.
    EXPECT_EQ(DupGroupHash(ab), HashPathText(XStr(L"/m/a.flac")) + HashPathText(XStr(L"/m/b.mp3")));
    EXPECT_NE(DupGroupHash(ab), DupGroupHash(abc));
    // Only the folder of the second file differs, so the full path has to count and not just the
    // file name.
    EXPECT_NE(DupGroupHash(ab), DupGroupHash(moved));
}

TEST(DeDupHash, CleanTagText)
{
    // The text is cut at the first CR or LF and then stripped of spaces, but not of tabs: " A \r\n
    // B" becomes " A ", then "A".
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"  Title  ", L"Title"}, {L"One\rTwo", L"One"},   {L"One\nTwo", L"One"}, {L" A \r\n B", L"A"},
        {L"\tTab\t", L"\tTab\t"}, {L"   ", L""},           {L"", L""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_STREQ(CleanTagText(XStr(in)).p, out) << PathUtf8(XStr(in));
}

class DeDupHidden : public ::testing::Test {
protected:
    std::string File() const { return PathUtf8(DeDupHiddenPath()); }
    duptest::Profile profile;
};

TEST_F(DeDupHidden, FilesAsLoaded)
{
    struct Case {
        const char* what;
        std::string file;
        std::vector<uint64_t> loaded;
        std::string after;  // the file after the load
    };
    // A size that is not a multiple of 8 rejects the whole file, even though 12 bytes hold one
    // complete hash, and leaves it untouched. The unsorted file is rewritten by Load itself, hence
    // Dirty is false afterwards.
    const Case cases[] = {
        {"sorted", Bytes({1, 7, ~0ull}), {1, 7, ~0ull}, Bytes({1, 7, ~0ull})},
        {"unsorted with a repeat: repaired", Bytes({5, 3, 3}), {3, 5}, Bytes({3, 5})},
        {"12 bytes: nothing", std::string(12, '\x01'), {}, std::string(12, '\x01')},
        {"4 bytes: nothing", std::string(4, '\x01'), {}, std::string(4, '\x01')},
        {"empty", "", {}, ""},
    };
    for (const Case& c : cases) {
        cztest::WriteFile(File(), c.file);
        HiddenPairList list;
        list.Load(DeDupHiddenPath().p);
        std::vector<uint64_t> got;
        for (int64_t i = 0; i < list.Count(); ++i)
            got.push_back(list.At(i));
        EXPECT_EQ(got, c.loaded) << c.what;
        EXPECT_FALSE(list.Dirty) << c.what;
        EXPECT_EQ(cztest::ReadFile(File()), c.after) << c.what;
    }
    // Larger than 32 MiB: deleted.
    ASSERT_EQ(truncate(File().c_str(), 33554433), 0);
    // 33554433 is one byte over 32 * 1024 * 1024. The file has to be gone, unlike the odd-sized
    // ones above, which stay on disk.
    HiddenPairList list;
    list.Load(DeDupHiddenPath().p);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(cztest::Exists(File()));
}

TEST_F(DeDupHidden, AddFindAndSave)
{
    HiddenPairList list;
    list.Load(DeDupHiddenPath().p);
    // Add returns the sorted position: 10 goes in front of 50, ~0 lands at 2 behind both, and 30
    // goes between them at 1, which moves 50 to 2.
    EXPECT_EQ(list.Add(50), 0);
    EXPECT_EQ(list.Add(10), 0);
    EXPECT_EQ(list.Add(~0ull), 2);
    EXPECT_EQ(list.Add(30), 1);
    EXPECT_TRUE(list.Dirty);
    EXPECT_EQ(list.Find(50), 2);
    EXPECT_EQ(list.Find(20), -1);
    list.SaveIfDirty(DeDupHiddenPath().p);
    EXPECT_FALSE(list.Dirty);
    EXPECT_EQ(cztest::ReadFile(File()), Bytes({10, 30, 50, ~0ull}));
    // A hash already held returns its position and leaves the list clean, so no needless save
    // follows.
    EXPECT_EQ(list.Add(30), 1);
    EXPECT_FALSE(list.Dirty);
    list.Reset(DeDupHiddenPath().p);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(cztest::Exists(File()));
}

TEST_F(DeDupHidden, HiddenGroupsStayHiddenUntilTheirMembersChange)
{
    XEvent cancel;
    {
        clDeDupCommon engine;
        STADupGroup* g = AddGroup(engine);
        AddEntry(*g, L"/m/a.flac");
        AddEntry(*g, L"/m/b.mp3");
        EXPECT_EQ(engine.HideGroup(0), 0);
        EXPECT_TRUE(g->Entries.GetAt(0)->Hidden && g->Entries.GetAt(1)->Hidden);
        // Saving clears Dirty, so the flag can show whether the second hide added anything.
        engine.SaveHiddenList();
        EXPECT_EQ(engine.HideGroup(0), 0);
        EXPECT_FALSE(engine.HiddenGroups.Dirty) << "hiding twice adds one hash";
    }
    EXPECT_EQ(cztest::ReadFile(File()).size(), 8u);
    clDeDupCommon engine;
    // The same two paths in reverse order must still match the stored hash.
    STADupGroup* same = AddGroup(engine);
    AddEntry(*same, L"/m/b.mp3");
    AddEntry(*same, L"/m/a.flac");
    STADupGroup* grown = AddGroup(engine);
    AddEntry(*grown, L"/m/a.flac");
    AddEntry(*grown, L"/m/b.mp3");
    AddEntry(*grown, L"/m/c.ogg");
    XList identical, possible;
    // The result is two more than the number of groups listed: one here gives 3, and four in
    // IdenticalOrPossible give 6.
    EXPECT_EQ(engine.BuildVisibleGroups(identical, possible, cancel), 3u);
    EXPECT_TRUE(same->IsHidden);
    EXPECT_FALSE(grown->IsHidden);
    ASSERT_EQ(identical.Count(), 1);
    EXPECT_EQ(identical.Items[0], 1u);
    EXPECT_EQ(possible.Count(), 0);

    // The hide is saved when the engine goes.
    {
        // No explicit save here: the inner scope ends the engine before the file is read. 16 bytes
        // means the earlier hash was kept beside the new one.
        clDeDupCommon other;
        STADupGroup* g = AddGroup(other);
        AddEntry(*g, L"/m/x.flac");
        AddEntry(*g, L"/m/y.flac");
        other.HideGroup(0);
    }
    EXPECT_EQ(cztest::ReadFile(File()).size(), 16u);
}

TEST(DeDupGroups, IdenticalOrPossible)
{
    duptest::Profile profile;
    XEvent cancel;
    clDeDupCommon engine;
    // Makes a pair with equal fingerprints, then varies the second entry only. A changedByte of -1
    // leaves the prints equal; otherwise the XOR flips one bit, so that byte is sure to differ.
    auto group = [&](int64_t len2, int changedByte) {
        STADupGroup* g = AddGroup(engine);
        STADupEntry* a = AddEntry(*g, L"/m/a" + std::to_wstring(engine.Groups.Count()));
        STADupEntry* b = AddEntry(*g, L"/m/b" + std::to_wstring(engine.Groups.Count()), {}, false, 320000, 44100,
                                  16, len2);
        a->FingerPrint = b->FingerPrint = duptest::Print(9);
        if (changedByte >= 0)
            reinterpret_cast<uint8_t*>(&b->FingerPrint)[changedByte] ^= 1;
    };
    group(90000, -1);   // identical
    group(90000, 448);  // one byte of the fingerprint differs
    // One millisecond is enough to make the group merely possible.
    group(90001, -1);   // the lengths differ
    AddGroup(engine);   // no entries: identical
    XList identical, possible;
    EXPECT_EQ(engine.BuildVisibleGroups(identical, possible, cancel), 6u);
    ASSERT_EQ(identical.Count(), 2);
    EXPECT_EQ(identical.Items[0], 0u);
    EXPECT_EQ(identical.Items[1], 3u);
    ASSERT_EQ(possible.Count(), 2);
    EXPECT_EQ(possible.Items[0], 1u);
    EXPECT_EQ(possible.Items[1], 2u);
    EXPECT_FALSE(engine.Groups.GetAt(1)->IsIdentical);

    // With the event set, the build must throw instead of returning normally.
    cancel.Create();
    cancel.Set();
    XList i2, p2;
    EXPECT_THROW(engine.BuildVisibleGroups(i2, p2, cancel), exception_user_abort);
}

TEST(DeDupGroups, MatchListOrder)
{
    duptest::Profile profile;
    clDeDupCommon engine;
    // The copy's artist is the same in every group, so the expected order can only come from the
    // first entry.
    auto group = [&](const std::wstring& path, std::vector<std::pair<std::wstring, std::wstring>> tags) {
        STADupGroup* g = AddGroup(engine);
        AddEntry(*g, path, tags);
        AddEntry(*g, path + L".copy", {{L"aRtist", L"Zzz"}});
    };
    // Case is ignored and track numbers compare as text, so "beta-Al-10" precedes "Beta-Al-2". A
    // case-sensitive or numeric comparison would swap these two groups.
    group(L"/m/t2.mp3", {{L"aRtist", L"Beta"}, {L"album", L"Al"}, {L"track", L"2"}, {L"title", L"Two"}});
    group(L"/m/t10.mp3", {{L"aRtist", L"beta"}, {L"album", L"Al"}, {L"track", L"10"}, {L"title", L"Ten"}});
    group(L"/m/Aardvark.mp3", {{L"album", L"Zed"}});  // no artist, no title: the file name
    // The album artist wins over the artist and is cut at the line break. Sorting by "Able" would
    // put this group second, not last.
    group(L"/m/x.mp3", {{L"album aRtist", L"Cee \r\nx"}, {L"aRtist", L"Able"}, {L"title", L"T"}});
    AddGroup(engine);  // empty: left out
    XList in, out;
    for (uint64_t i = 0; i < 5; ++i)
        in.Add(i);
    engine.BuildMatchList(in, out);
    std::vector<uint64_t> order(out.Items, out.Items + out.Count());
    // "Aardvark-Zed--", "beta-Al-10-Ten", "Beta-Al-2-Two", "Cee-..."
    EXPECT_EQ(order, (std::vector<uint64_t>{2, 1, 0, 3}));
}

} // namespace
