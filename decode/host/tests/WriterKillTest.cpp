// The tag writers of the PCM container modules, driven through the decoder
// host as the program drives them, killed at every step of their writes of
// real files: afterwards each file is byte for byte the old or the new one.
#include "base/files/tests/KillHarness.h"
#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "decode/host/SnDecoder.h"
#include "tags/tests/TagsTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace tagtest;

namespace {

std::string gDir;

// "Name=Value;Name=*N" (N times 'k') into a tag set.
NTag Tags(const std::string& spec)
{
    NTag t;
    std::stringstream s(spec);
    std::string item;
    while (std::getline(s, item, ';')) {
        const size_t eq = item.find('=');
        std::string value = item.substr(eq + 1);
        if (!value.empty() && value[0] == '*')
            value = std::string(size_t(std::stoi(value.substr(1))), 'k');
        t.Add(XStr(item.substr(0, eq).c_str(), true).p, XStr(value.c_str(), true).p);
    }
    return t;
}

// What the tag editor does: the module of the file's extension writes the set.
bool HostWrite(const std::string& path, const std::string& spec)
{
    XMem raw;
    if (!Tags(spec).ToRaw(raw))
        return false;
    const XStr p(path.c_str(), true);
    clSnDecoder host;
    if (!host.LoadFor(p.p, nullptr))
        return false;
    STDecoderQuery q{};
    q.Text1 = p.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.size);
    return host.Set(L"IDTags", &q) == 1;
}

struct KillCase {
    const char* name;
    const char* fixture;
    const char* prepare;  // written before, unkilled ("" for none)
    const char* write;
    bool moves;           // the write replaces the file, or changes it in place
    const wchar_t* setting = nullptr;  // a tagging setting set to 1 first
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class HostWriterKill : public ToolFixture, public testing::WithParamInterface<KillCase>
{
protected:
    static void SetUpTestSuite()
    {
        const std::string sine = "ffmpeg -v error -f lavfi -i sine=f=440:d=1 -ac 2 -metadata title=Tool ";
        gDir = SharedFixtureDir("hostwriterkill", sine + "-c:a pcm_s16le a.wav && " + sine +
                                                      "-write_id3v2 1 -c:a pcm_s16be a.aiff && " + sine +
                                                      "-c:a pcm_s16be b.aiff && " + sine + "-c:a pcm_s16le a.w64 && " +
                                                      "ffmpeg -v error -f lavfi -i sine=d=1 -fflags +bitexact "
                                                      "-c:a pcm_s16le c.wav && " + sine + "-c:a pcm_s16le a.caf && "
                                                      "ffmpeg -v error -f lavfi -i sine=d=1 -fflags +bitexact "
                                                      "-c:a pcm_s16le b.caf");
    }

    // The settings the writers read come from a store of this test's own.
    cztest::IsolatedEnv env;
};

TEST_P(HostWriterKill, LeavesTheOldOrTheNewFile)
{
    const KillCase& c = GetParam();
    cztest::ScratchDir scratch;
    const std::string path = scratch / c.fixture;
    WriteFile(path, ReadFile(gDir + "/" + c.fixture));
    if (c.setting) {
        XStr key;
        SettingsFamilyKey(key, L"\\Tagging");
        ASSERT_TRUE(XRegistry::SetDWORD(1, c.setting, SettingsRootHKCU(), key.p));
    }
    if (*c.prepare) {
        ASSERT_TRUE(HostWrite(path, c.prepare));
    }

    killtest::Options o;
    o.seed = unsigned(std::hash<std::string>()(c.name));
    o.replaces = c.moves;
    // A write into a replacement may also be cut in the middle of a call.
    o.cutWritesShort = c.moves;
    const std::string spec = c.write;
    EXPECT_EQ(killtest::CheckKilledWrites(path, [&spec](const std::string& p) { return HostWrite(p, spec); }, o), "");
}

// The padding cases first write a tag that leaves room after it, then one
// that fits into that room; the ID3 chunk of AIFF files has no padding, so
// only a tag of the same size stays in place there, and a shorter CAF info
// chunk keeps its size. A chunk appended to a CAF file goes through a
// replacement like every growth at the end, so no kill leaves a part of it.
INSTANTIATE_TEST_SUITE_P(
    Decode, HostWriterKill,
    testing::Values(KillCase{"WaveListGrows", "a.wav", "", "Comment=*20000", true},
                    KillCase{"WaveListFitsInPadding", "a.wav", "Comment=*3000", "Title=Our Title", false},
                    KillCase{"WaveListNewAtTheEnd", "c.wav", "", "Title=Our Title", true},
                    KillCase{"WaveListGrowsAtTheEnd", "c.wav", "Title=Prepared", "Comment=*3000", true},
                    KillCase{"WaveBextAndList", "a.wav", "", "Description=Our Description;Title=Our Title", true},
                    // ffmpeg's LIST chunk grows and an "id3 " chunk is added
                    // for the field the LIST cannot hold.
                    KillCase{"WaveListAndNewId3", "a.wav", "", "Title=Our Title;Album Artist=Our Band", true},
                    KillCase{"AiffGrows", "a.aiff", "", "Comment=*20000", true},
                    KillCase{"AiffNewChunk", "b.aiff", "", "Title=Our Title", true},
                    KillCase{"AiffSameSize", "a.aiff", "Title=Aaaa Title", "Title=Bbbb Title", false},
                    KillCase{"Wave64AtTheEnd", "a.w64", "", "Comment=*20000", true},
                    KillCase{"Wave64GrowsAtTheEnd", "a.w64", "Comment=*3000", "Title=Our Title", true},
                    KillCase{"Wave64FitsInPadding", "a.w64", "Comment=*3000", "Title=Our Title", false,
                             L"Wave64LISTPos"},
                    KillCase{"CafGrows", "a.caf", "", "Comment=*20000", true},
                    KillCase{"CafNewAtTheEnd", "b.caf", "", "Title=Our Title", true},
                    KillCase{"CafGrowsAtTheEnd", "b.caf", "Title=Prepared", "Comment=*3000", true},
                    KillCase{"CafShorterInPlace", "b.caf", "Comment=*3000", "Comment=Short;Title=Our Title",
                             false}),
    [](const testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

}  // namespace
