/*
 * Tests the random generator, its optional entropy file and the names built from random digits.
 * Fixed seeds make the sequence and most range checks repeatable, while default-seeded generators,
 * hex strings and mutex names are checked for being different or well formed. The entropy tests
 * write small files into a temporary folder and watch whether the generator keeps reading them or
 * falls back to its own sequence.
 */
#include "base/system/XRandom.h"
#include "base/process/XMutex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

TEST(XRandom, ReferenceSequenceOfDefaultSeed)
{
    XRandom r(5489u);
    // The published MT19937 outputs for seed 5489.
    EXPECT_EQ(r.Next32(), 3499211612u);
    EXPECT_EQ(r.Next32(), 581869302u);
    EXPECT_EQ(r.Next32(), 3890346734u);
    // Three outputs are already drawn; i from 4 to 9999 discards 9996 more, which makes 9999, so
    // the next one is the 10000th.
    for (int i = 4; i < 10000; i++)
        r.Next32();
    EXPECT_EQ(r.Next32(), 4123659995u);   // the 10000th output
}

TEST(XRandom, SeedRestartsTheSequence)
{
    XRandom a(1234u), b(99u);
    uint32_t first = a.Next32();
    // b starts from another seed, so a match shows that Seed replaces the whole earlier state.
    b.Seed(1234u);
    EXPECT_EQ(b.Next32(), first);
}

TEST(XRandom, RandomBelowBounds)
{
    XRandom r(7u);
    for (int i = 0; i < 2000; i++)
        EXPECT_EQ(RandomBelow(&r, 1), 0u);
    // With 2000 draws over 20 values, a missing value is practically impossible for an even
    // generator, and the fixed seed gives the same result on every run.
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; i++) {
        uint32_t v = RandomBelow(&r, 20);
        EXPECT_LT(v, 20u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 20u);
    for (int i = 0; i < 1000; i++)
        EXPECT_LT(RandomBelow(0xFFFFFFFFu), 0xFFFFFFFFu);
    // Two default-seeded generators in one process do not repeat each other.
    XRandom x, y;
    EXPECT_NE(std::make_pair(x.Next32(), x.Next32()), std::make_pair(y.Next32(), y.Next32()));
}

struct TempDir {
    std::string path;
    TempDir()
    {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/czrandXXXXXX";
        // mkdtemp replaces the XXXXXX inside tmpl itself, so tmpl holds the real name afterwards.
        // On failure the path stays empty, which the test asserts against.
        path = mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::wstring Wide(const std::string& s)
{
    return std::wstring(XStr(s.c_str(), true).p);
}

TEST(XRandom, EntropyFile)
{
    TempDir d;
    ASSERT_FALSE(d.path.empty());
    std::string small = d.path + "/small", ten = d.path + "/ten";
    {
        int f = open(small.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(write(f, "abc", 3), 3);
        close(f);
        f = open(ten.c_str(), O_CREAT | O_WRONLY, 0600);
        // The length is given explicitly because the data contains zero bytes.
        ASSERT_EQ(write(f, "\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00", 10), 10);
        close(f);
    }
    XRandom tiny(Wide(small).c_str());
    EXPECT_TRUE(tiny.EntropyFileOpen());
    // The short file opens normally; its length matters at the first draw, which closes it.
    RandomBelow(&tiny, 0);
    EXPECT_FALSE(tiny.EntropyFileOpen());   // three bytes or fewer: back to the generator

    // Ten bytes read cyclically from a random offset: every value drawn is
    // four consecutive bytes of the file taken around its end.
    std::set<uint32_t> rotations;
    const unsigned char bytes[10] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0};
    for (int start = 0; start < 10; start++) {
        uint32_t v = 0;
        // Builds the value with the lowest byte first, wrapping at the end of the file. Start 0
        // gives 1; start 8 takes the bytes 3, 0, 1, 0 and gives 0x00010003, or 65539.
        for (int k = 3; k >= 0; k--)
            v = (v << 8) | bytes[(start + k) % 10];
        rotations.insert(v);
    }
    XRandom cyc(Wide(ten).c_str());
    // A bound of 0 returns the 32-bit value unreduced, which lets it be compared with the file's
    // bytes.
    uint32_t first = RandomBelow(&cyc, 0);
    EXPECT_TRUE(cyc.EntropyFileOpen());
    EXPECT_TRUE(rotations.count(first)) << first;
    EXPECT_LT(RandomBelow(&cyc, 5), 5u);

    XRandom missing(Wide(d.path + "/none").c_str());
    EXPECT_FALSE(missing.EntropyFileOpen());
}

TEST(XRandom, HexNames)
{
    std::set<std::wstring> names;
    for (int i = 0; i < 50; i++) {
        XStr h = RandomHexString();
        std::wstring s(h.p);
        ASSERT_EQ(s.size(), 32u);
        EXPECT_EQ(s.find_first_not_of(L"0123456789ABCDEF"), std::wstring::npos) << s;
        names.insert(s);
    }
    EXPECT_EQ(names.size(), 50u);

    XNamedMutex m;
    XStr name = m.OpenUnique(L"czrandtest-");
    std::wstring n(name.p);
    // The prefix has 11 characters and the random part 32 hex digits.
    EXPECT_EQ(n.size(), 11u + 32u);
    EXPECT_EQ(n.rfind(L"czrandtest-", 0), 0u);
    EXPECT_TRUE(m.IsOpen());
    XNamedMutex other;
    other.Open(name.p);
    // A second object opens the same mutex by name; its lock succeeds at once because OpenUnique
    // did not take it.
    EXPECT_TRUE(other.TryLockOnce());   // opened, not locked
    m.Close();
    XNamedMutex::Remove(name.p);
}

} // namespace
