// The MP4 tag writers (the one given a new "udta" and the one that writes a
// file model back) killed at random moments while they write real files: a
// full rewrite leaves the old or the new file byte for byte; the in-place
// paths, which change the file in steps, leave a file our reader opens with
// the old or the new tags and every sample as it was.
#include "base/files/tests/KillHarness.h"
#include "mp4/atoms/MP4AtomHandler.h"
#include "mp4/model/Mp4File.h"
#include "mp4/tests/Mp4TestSupport.h"
#include "mp4/writer/Mp4FileIO.h"
#include "tags/tests/TagsTestSupport.h"

#include <gtest/gtest.h>


using namespace lib4pm;
using namespace tagtest;

namespace {

std::string gDir;

// Every sample's bytes, as our reader finds them in the whole file.
std::string Samples(const std::string& path)
{
    mp4test::fd_file f(path);
    return mp4test::TrackSampleBytes(f);
}

std::string Udta(const std::string& path)
{
    mp4test::fd_file f(path);
    std::vector<uint8_t> u = extract_udta(f, true);
    return std::string(u.begin(), u.end());
}

// The file's tags with the title replaced, as the M4A module builds them.
std::string NewUdta(const std::string& path, const wchar_t* title, uint32_t padding)
{
    const std::string old = Udta(path);
    MP4TagReader r;
    MP4AtomList unknown;
    r.Initialize2(reinterpret_cast<const uint8_t*>(old.data()), old.size(), nullptr, &unknown, 0);
    NTag tags = r.tags;
    tags.RemoveAll(L"Title");
    tags.Add(L"Title", title);
    XMem kept, udta;
    CopyUdtaChildrenExceptMeta(reinterpret_cast<const uint8_t*>(old.data()), old.size(), kept, false);
    EXPECT_TRUE(BuildUdtaAtom(tags, udta, old.empty() ? 0 : old.size() + 8, kept, padding, &unknown, 0));
    return std::string(reinterpret_cast<const char*>(udta.ptr) + 8, udta.dataLength - 8);
}

bool Write(const std::string& path, const std::string& udta, bool inPlace)
{
    try {
        rewrite_options o;
        update_tags_file(XStr(path.c_str(), true).p, reinterpret_cast<const uint8_t*>(udta.data()), udta.size(),
                         inPlace, &o);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The title set in a file model opened from the file, written back by it.
bool WriteModel(const std::string& path, bool inPlace)
{
    try {
        mp4test::fd_file f(path);
        mp4file m;
        m.open(f, true, load_everything);
        tag_item title;
        title.multi = 1;
        title.values.push_back(make_shared_string("Our Title"));
        m.file_tags().insert_or_assign(make_shared_string("title"), title);
        write_model_file(XStr(path.c_str(), true).p, m, inPlace ? model_write::in_place : model_write::rewrite,
                         mp4file::edit_refill | mp4file::edit_file_tags);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

struct KillCase {
    const char* name;
    const char* fixture;
    bool prepare;   // a rewrite first, which leaves free space in front of the media
    bool trailingTag;  // an ID3v1 block after the last box, moved to make room
    bool inPlace;
    bool moves;     // the write replaces the file
    bool model = false;   // the file model's writer
    bool cutShort = false;  // also killed halfway through each write call
    bool freeAfterMedia = false;  // a free box after the media (prepared), which the write cuts off
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class Mp4WriterKill : public ToolFixture, public testing::WithParamInterface<KillCase>
{
protected:
    static void SetUpTestSuite()
    {
        const std::string sine = "ffmpeg -v error -f lavfi -i sine=f=440:d=1 -ac 2 -c:a aac -b:a 64k "
                                 "-metadata title=Tool ";
        gDir = SharedFixtureDir("mp4writerkill", sine + "last.m4a && " + sine + "-movflags +faststart first.m4a");
    }

    cztest::ScratchDir scratch;
};

TEST_P(Mp4WriterKill, LeavesTheOldOrTheNewTags)
{
    const KillCase& c = GetParam();
    const std::string path = scratch / c.fixture;
    WriteFile(path, ReadFile(gDir + "/" + c.fixture) + (c.trailingTag ? "TAG" + std::string(125, 't') : ""));
    if (c.prepare) {
        ASSERT_TRUE(Write(path, NewUdta(path, L"Prepared", 0), false));
    }
    if (c.freeAfterMedia)
        WriteFile(path, ReadFile(path) + std::string("\0\0\x03\xe8" "free", 8) + std::string(992, '\0'));
    const std::string samples = Samples(path);
    const std::string oldUdta = Udta(path);
    std::string udta = NewUdta(path, L"Our Title", 0);
    if (c.model) {
        // What the model writes: the "udta" of an unkilled write.
        cztest::ScratchDir reference;
        WriteFile(reference / c.fixture, ReadFile(path));
        ASSERT_TRUE(WriteModel(reference / c.fixture, c.inPlace));
        udta = Udta(reference / c.fixture);
    }
    auto write = [&](const std::string& p) { return c.model ? WriteModel(p, c.inPlace) : Write(p, udta, c.inPlace); };

    killtest::Options o;
    o.seed = unsigned(std::hash<std::string>()(c.name));
    o.replaces = c.moves;
    o.cutWritesShort = c.cutShort;
    if (c.inPlace && c.trailingTag) {
        // The tag moved through a replacement, which then takes the new
        // "moov" in steps by design: any complete file with either tag.
        // Every other in-place write is one edit under the file's journal:
        // a kill leaves the old or the new file byte for byte.
        o.between = [&](const std::string& p) -> std::string {
            try {
                if (Samples(p) != samples)
                    return "samples changed";
                const std::string bytes = ReadFile(p);
                if (c.trailingTag && (bytes.size() < 128 || bytes.substr(bytes.size() - 128, 4) != "TAGt"))
                    return "the trailing tag is lost";
                const std::string now = Udta(p);
                return now == oldUdta || now == udta ? "" : "neither tag";
            } catch (const std::exception& e) {
                return std::string("our reader refuses it: ") + e.what();
            }
        };
    }
    EXPECT_EQ(killtest::CheckKilledWrites(path, write, o), "");
}

// Top-level boxes as (type, bytes); 32-bit sizes only (the fixtures' boxes).
std::vector<std::pair<std::string, std::string>> TopBoxes(const std::string& file)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t at = 0; at + 8 <= file.size();) {
        const uint32_t size = uint32_t(uint8_t(file[at])) << 24 | uint32_t(uint8_t(file[at + 1])) << 16 |
                              uint32_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
        if (size < 8 || at + size > file.size())
            break;
        out.emplace_back(file.substr(at + 4, 4), file.substr(at, size));
        at += size;
    }
    return out;
}

// What a kill between putting the new "moov" after the media and freeing the
// old one leaves: the file reads with the first "moov", and the next write
// leaves one.
TEST_F(Mp4WriterKill, TwoMoovBoxesReadAsTheFirstAndTheNextWriteLeavesOne)
{
    const std::string path = scratch / "first.m4a", written = scratch / "written.m4a";
    const std::string old = ReadFile(gDir + "/first.m4a");
    WriteFile(written, old);
    ASSERT_TRUE(Write(written, NewUdta(written, L"Behind", 0), true));
    const auto boxes = TopBoxes(ReadFile(written));
    ASSERT_FALSE(boxes.empty());
    ASSERT_EQ(boxes.back().first, "moov");
    WriteFile(path, old + boxes.back().second);

    const std::string samples = Samples(gDir + "/first.m4a");
    EXPECT_EQ(Samples(path), samples);
    EXPECT_EQ(Udta(path), Udta(gDir + "/first.m4a"));
    ASSERT_TRUE(Write(path, NewUdta(path, L"Next", 0), true));
    int moovs = 0;
    for (const auto& b : TopBoxes(ReadFile(path)))
        moovs += b.first == "moov";
    EXPECT_EQ(moovs, 1);
    EXPECT_EQ(Samples(path), samples);
    EXPECT_NE(Udta(path).find("Next"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Mp4, Mp4WriterKill,
    testing::Values(KillCase{"AtEnd", "first.m4a", false, false, true, false},
                    KillCase{"AtEndMovingATag", "first.m4a", false, true, true, true},
                    KillCase{"Rewrite", "first.m4a", false, false, false, true},
                    // The new "moov" written over the old one in the room
                    // before the media, one edit under the journal: a kill
                    // halfway through any write leaves the old file.
                    KillCase{"IntoFreeSpace", "last.m4a", true, false, false, false, false, true},
                    // The same with free space after the media, cut off by
                    // the same edit.
                    KillCase{"IntoFreeSpaceCuttingFreeSpaceAfterTheMedia", "last.m4a", true, false, false, false,
                             false, true, true},
                    KillCase{"ModelAtEnd", "first.m4a", false, false, true, false, true},
                    KillCase{"ModelAtEndMovingATag", "first.m4a", false, true, true, true, true},
                    KillCase{"ModelRewrite", "last.m4a", false, false, false, true, true},
                    KillCase{"ModelIntoFreeSpace", "last.m4a", true, false, false, false, true}),
    [](const testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

}  // namespace
