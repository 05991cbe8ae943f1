// Track checksums and the pressing-offset search on CD-quality albums made by
// sox, against the independent reckoning of TrueprintTestSupport.h.
#include <gtest/gtest.h>


#include <map>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"
#include "verify/trueprint/TrueprintCheck.h"
#include "verify/trueprint/TrueprintOptions.h"
#include "verify/trueprint/tests/TrueprintTestSupport.h"

namespace {

using tptest::OracleFrame450;
using tptest::OracleSums;

const bool gCodecs = (RegisterCodecModules(), true);

struct Album
{
    std::vector<std::string> paths;
    std::vector<std::vector<uint32_t>> samples;  // as sox decodes each file
};

using tptest::F;
using tptest::FixtureFolder;
using tptest::kAlbumSamples;
using tptest::kEarly;
using tptest::kLate;
using tptest::Layout;
using tptest::Layouts;

class TrueprintChecksum : public ::testing::Test
{
protected:
    static cztest::ScratchDir* dir;
    static Album refWav, refFlac, late, early, odd, shortRef, shortLate, single;

    static std::string P(const std::string& name) { return dir->path + "/" + name; }

    static void SetUpTestSuite()
    {
        dir = new cztest::ScratchDir;
        const std::string root = FixtureFolder();
        ASSERT_FALSE(root.empty());
        std::map<std::string, std::vector<uint32_t>> sources;
        for (const char* name : {"album", "late", "early"}) {
            sources[name] = tptest::ReadSamples(root + "/" + name + ".wav");
            ASSERT_EQ(sources[name].size(), kAlbumSamples) << name;
        }
        Album* albums[] = {&refWav, &refFlac, &late, &early, &odd, &shortRef, &shortLate, &single};
        for (size_t k = 0; k < Layouts().size(); ++k) {
            const Layout& l = Layouts()[k];
            Album& a = *albums[k];
            uint64_t start = 0;
            for (size_t i = 0; i < l.lengths.size(); ++i) {
                a.paths.push_back(root + "/" + l.prefix + std::to_string(i + 1) + "." + l.ext);
                const auto from = sources[l.source].begin() + long(start);
                a.samples.emplace_back(from, from + long(l.lengths[i]));
                start += l.lengths[i];
            }
        }
        // The decoders give what sox gives.
        ASSERT_EQ(tptest::ReadSamples(refFlac.paths[1]), refFlac.samples[1]);
        ASSERT_EQ(tptest::ReadSamples(early.paths[2]), early.samples[2]);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void TearDown() override { TrueprintOptions() = STTPOptions(); }

    // A worker for the album with the given entries per track.
    static void Prepare(clTPAlbumCheck& w, const Album& a, const std::vector<std::vector<STTPDatabaseEntry>>& entries)
    {
        for (size_t i = 0; i < a.paths.size(); ++i) {
            STTPCheckTrack t;
            t.Path = XStr(a.paths[i]);
            t.Frames = uint32_t(a.samples[i].size() / F);
            t.TrackNumber = uint32_t(i + 1);
            t.Entries = entries[i];
            w.Tracks.push_back(std::move(t));
        }
    }

    static void Verify(clTPAlbumCheck& w)
    {
        XEvent stop;
        RipVerifyAlbum(stop, &w);
        ASSERT_TRUE(w.Finished && w.ResultsReady);
        ASSERT_EQ(w.Statuses.size(), w.Tracks.size());
        ASSERT_EQ(w.Lines.Count(), int64_t(w.Tracks.size()));
    }

    static std::string Verified(int track, uint32_t confidence, int offset, uint32_t crc, int version)
    {
        char text[160];
        std::snprintf(text, sizeof text, "Track %d: Trueprint Verified Confidence %u, Pressing Offset %+d [TPv%d CRC %08X]",
                      track, confidence, offset, version, crc);
        return text;
    }
};

cztest::ScratchDir* TrueprintChecksum::dir = nullptr;
Album TrueprintChecksum::refWav, TrueprintChecksum::refFlac, TrueprintChecksum::late, TrueprintChecksum::early,
    TrueprintChecksum::odd, TrueprintChecksum::shortRef, TrueprintChecksum::shortLate, TrueprintChecksum::single;

std::string Line(const clTPAlbumCheck& w, int64_t i)
{
    return w.Lines.GetAt(i)->UTF8();
}

// Entries made by the reckoning at the given offsets find those offsets
// through the search and match in the version asked for, whatever the
// format, the sign of the offset or a track with samples past its last frame.
TEST_F(TrueprintChecksum, SumsAgreeWithTheReckoningAtSearchedOffsets)
{
    struct Case {
        const char* name;
        const Album* album;
        int version;
        std::vector<int> offsets;
    } cases[] = {
        {"wav v2", &refWav, 2, {0, -2351, 2351}},
        {"flac v1", &refFlac, 1, {1, -1, -640}},
        {"wav partial frame v2", &odd, 2, {-1500, -2000, 13}},
        {"wav partial frame v1", &odd, 1, {5, 2200, -2940 + 589}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clTPAlbumCheck w;
        std::vector<std::vector<STTPDatabaseEntry>> entries;
        std::vector<uint32_t> crcs;
        for (size_t t = 0; t < 3; ++t) {
            const tptest::Sums s = OracleSums(c.album->samples, t, c.offsets[t]);
            crcs.push_back(c.version == 2 ? s.v2 : s.v1);
            entries.push_back({{uint32_t(4 + t), crcs.back(), OracleFrame450(c.album->samples[t], c.offsets[t]), 0}});
        }
        Prepare(w, *c.album, entries);
        Verify(w);
        for (int t = 0; t < 3; ++t) {
            EXPECT_EQ(w.Statuses[size_t(t)], kTPStatusAccurate);
            EXPECT_EQ(Line(w, t), Verified(t + 1, uint32_t(4 + t), c.offsets[size_t(t)], crcs[size_t(t)], c.version));
        }
        EXPECT_DOUBLE_EQ(w.AverageConfidence, 5.0);
        EXPECT_EQ(w.UncheckableCount, 0u);
    }
}

// A database made from the original pressing verifies rips that start
// later or earlier, at the offset of the shift; a wrong checksum does not.
TEST_F(TrueprintChecksum, ShiftedRipsMatchTheOriginalPressing)
{
    std::vector<std::vector<STTPDatabaseEntry>> entries;
    for (size_t t = 0; t < 3; ++t)
        entries.push_back({{2, OracleSums(refWav.samples, t, 0).v2, OracleFrame450(refWav.samples[t], 0), 1}});
    struct Case {
        const Album* album;
        int offset;
    } cases[] = {{&refFlac, 0}, {&late, kLate}, {&early, kEarly}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        clTPAlbumCheck w;
        Prepare(w, *c.album, entries);
        Verify(w);
        for (int t = 0; t < 3; ++t)
            EXPECT_EQ(Line(w, t), Verified(t + 1, 2, c.offset, entries[size_t(t)][0].CRC, 2));
    }

    // Confidence 3: a low average would call the wrong track "not enough
    // information" instead.
    auto wrong = entries;
    for (auto& e : wrong)
        e[0].Confidence = 3;
    wrong[1][0].CRC ^= 1;
    clTPAlbumCheck w;
    Prepare(w, late, wrong);
    Verify(w);
    EXPECT_EQ(w.Statuses, (std::vector<uint32_t>{0, 1, 0}));
    EXPECT_EQ(Line(w, 1), "Track 2: Track InAccurate");
}

// A track whose entries point at 20 offsets is summed at the first 16 the
// search finds (by distance from frame 450, +k before -k, whatever the order
// of the entries): the entry at any of those 16 can verify the track, the
// one at the 17th cannot. FLAC and WAV give their blocks in other sizes.
TEST_F(TrueprintChecksum, SixteenCandidatesInSearchOrder)
{
    const int offsets[20] = {0,    3,    -5,    17,   -40,  99,    -150,  230,   -400,  512,
                             -600, 777,  -901,  1000, -1234, 1500, -1777, 2000, -2222, 2351};
    struct Case {
        const Album* album;
        size_t right;  // the entry with the right checksum, by its offset's place in the search
        int version;
        bool accurate;
    } cases[] = {{&refWav, 0, 2, true}, {&refFlac, 7, 1, true}, {&refWav, 15, 2, true}, {&refFlac, 16, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.album == &refWav ? "wav" : "flac") + " entry " + std::to_string(c.right));
        const std::vector<uint32_t>& samples = c.album->samples[1];
        std::vector<STTPDatabaseEntry> entries;
        uint32_t crc = 0;
        for (size_t j = 20; j-- > 0;) {
            const tptest::Sums s = OracleSums(c.album->samples, 1, offsets[j]);
            const uint32_t own = c.version == 2 ? s.v2 : s.v1;
            if (j == c.right)
                crc = own;
            entries.push_back({uint32_t(2 + j), j == c.right ? own : own ^ 0x80000000u,
                               OracleFrame450(samples, offsets[j]), 0});
        }
        clTPAlbumCheck w;
        Prepare(w, *c.album, {{}, entries, {}});
        Verify(w);
        if (c.accurate) {
            EXPECT_EQ(w.Statuses[1], kTPStatusAccurate);
            EXPECT_EQ(Line(w, 1), Verified(2, uint32_t(2 + c.right), offsets[c.right], crc, c.version));
        } else {
            EXPECT_EQ(w.Statuses[1], kTPStatusInaccurate);
            // Nothing on the album matched.
            EXPECT_EQ(Line(w, 1), "Track Not Present in Trueprint");
        }
    }
}

// A 455-frame track is not searched but takes the offset an earlier track
// found; a 451-frame track is too short even when its checksum matches; a
// lone 455-frame track finds no offset at all.
TEST_F(TrueprintChecksum, ShortTracksAndTheCarriedOffset)
{
    std::vector<std::vector<STTPDatabaseEntry>> entries;
    for (size_t t = 0; t < 3; ++t)
        entries.push_back({{3, OracleSums(shortRef.samples, t, 0).v2, OracleFrame450(shortRef.samples[t], 0), 0}});
    clTPAlbumCheck w;
    Prepare(w, shortLate, entries);
    Verify(w);
    // The too-short track counts as accurate because the others matched.
    EXPECT_EQ(w.Statuses, (std::vector<uint32_t>{kTPStatusAccurate, kTPStatusAccurate, kTPStatusAccurate}));
    EXPECT_EQ(Line(w, 0), Verified(1, 3, kLate, entries[0][0].CRC, 2));
    EXPECT_EQ(Line(w, 1), Verified(2, 3, kLate, entries[1][0].CRC, 2));
    EXPECT_EQ(Line(w, 2), "Track 3: Track too short for Trueprint Verification");
    EXPECT_EQ(w.UncheckableCount, 1u);

    // The unshifted 451-frame track matches at offset 0 and is still too short.
    clTPAlbumCheck same;
    Prepare(same, shortRef, entries);
    Verify(same);
    EXPECT_EQ(Line(same, 2), "Track 3: Track too short for Trueprint Verification");

    std::vector<std::vector<uint32_t>> loneAlbum = {std::vector<uint32_t>(shortRef.samples[0].begin(),
                                                                          shortRef.samples[0].begin() + 455 * F)};
    clTPAlbumCheck one;
    Prepare(one, single, {{{3, OracleSums(loneAlbum, 0, 0).v2, OracleFrame450(loneAlbum[0], 0), 0}}});
    Verify(one);
    EXPECT_EQ(one.Statuses, (std::vector<uint32_t>{kTPStatusInaccurate}));
    EXPECT_EQ(Line(one, 0), "Track Not Present in Trueprint");
}

// The version-2 text wins over a higher version-1 match while the reported
// confidence is the highest of either; "TP-ReqTwoOrMore" ignores entries of
// confidence 1 only.
TEST_F(TrueprintChecksum, MatchRulesOfOneTrack)
{
    const tptest::Sums s = OracleSums(refWav.samples, 1, 0);
    struct Case {
        const char* name;
        uint32_t reqTwo;
        std::vector<STTPDatabaseEntry> entries;
        bool matched;
        uint32_t confidence;
        std::string text;
    } cases[] = {
        {"v1 first, v2 later", 0, {{9, s.v1, 0, 0}, {3, s.v2, 0, 0}}, true, 9,
         "Trueprint Verified Confidence 3, Pressing Offset +0 [TPv2 CRC " + std::string(XStr::FromHex32(s.v2).UTF8()) + "]"},
        {"v1 only", 0, {{1, 12345, 0, 0}, {6, s.v1, 0, 0}}, true, 6,
         "Trueprint Verified Confidence 6, Pressing Offset +0 [TPv1 CRC " + std::string(XStr::FromHex32(s.v1).UTF8()) + "]"},
        {"confidence 1 ignored", 1, {{1, s.v2, 0, 0}}, false, 0, ""},
        {"confidence 2 kept", 1, {{2, s.v2, 0, 0}}, true, 2,
         "Trueprint Verified Confidence 2, Pressing Offset +0 [TPv2 CRC " + std::string(XStr::FromHex32(s.v2).UTF8()) + "]"},
        {"nothing", 0, {}, false, 0, ""},
    };
    clSnDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrueprintOptions().ReqTwoOrMore = c.reqTwo;
        STTPCheckTrack track;
        track.Entries = c.entries;
        std::vector<uint32_t> tail(2940), head(refWav.samples[2].begin(), refWav.samples[2].begin() + 2940);
        const size_t whole = refWav.samples[0].size();
        std::copy(refWav.samples[0].begin() + long(whole - 2940), refWav.samples[0].end(), tail.begin());
        uint32_t tailCount = 0, headCount = 2940, confidence = 77;
        bool failed = true, notCD = true;
        int32_t pressing = kTPNoPressingOffset;
        XStr text(L"old");
        XEvent stop;
        const bool matched = CheckTrackCRC(XStr(refWav.paths[1]), track, false, false, text, decoder, 521, tail.data(),
                                           tailCount, head.data(), headCount, &stop, confidence, failed, pressing, notCD);
        EXPECT_EQ(matched, c.matched);
        EXPECT_EQ(confidence, c.confidence);
        EXPECT_EQ(std::string(text.UTF8()), c.text);
        EXPECT_FALSE(failed);
        EXPECT_FALSE(notCD);
        EXPECT_EQ(pressing, c.matched ? 0 : kTPNoPressingOffset);
        // The tail for the next track: the last 2940 samples of this one.
        EXPECT_EQ(tailCount, 2940u);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), refWav.samples[1].end() - 2940));
    }
}

// Files that cannot be checked get their status and text per track.
TEST_F(TrueprintChecksum, UncheckableFiles)
{
    ASSERT_TRUE(tptest::Run("sox -R -r 48000 -c 2 -n -b 16 '" + P("hirate.wav") + "' synth 7 sine 440"));
    ASSERT_TRUE(tptest::Run("sox -R -r 44100 -c 1 -n -b 16 '" + P("mono.flac") + "' synth 7 sine 440"));
    cztest::WriteFile(P("garbage.wav"), std::string(5000, 'x'));
    cztest::WriteFile(P("unknown.xyz"), std::string(5000, 'x'));
    clTPAlbumCheck w;
    for (const char* name : {"hirate.wav", "mono.flac", "garbage.wav", "unknown.xyz"}) {
        STTPCheckTrack t;
        t.Path = XStr(P(name));
        t.Frames = 500;
        t.TrackNumber = uint32_t(w.Tracks.size() + 1);
        w.Tracks.push_back(std::move(t));
    }
    Verify(w);
    // Nothing matched: the unverifiable tracks count as inaccurate; every
    // track was uncheckable, so the lines keep their reasons, and the
    // reasons differ, so there is no album message.
    EXPECT_EQ(w.Statuses, (std::vector<uint32_t>{1, 1, 1, 1}));
    EXPECT_TRUE(w.Message.IsEmpty());
    EXPECT_EQ(Line(w, 0), "Track 1: Cannot Check: Not CD Quality");
    EXPECT_EQ(Line(w, 1), "Track 2: Cannot Check: Not CD Quality");
    EXPECT_EQ(Line(w, 2), "Track 3: Unable to Open File");
    EXPECT_EQ(Line(w, 3), "Track 4: Unable to Find Decoder");
    EXPECT_EQ(w.UncheckableCount, 4u);
    EXPECT_DOUBLE_EQ(w.AverageConfidence, 0.0);
}

// A stop request ends the album after the track under way.
TEST_F(TrueprintChecksum, StopEndsTheAlbum)
{
    clTPAlbumCheck w;
    Prepare(w, refWav, {{}, {}, {}});
    XEvent stop;
    stop.Set();
    RipVerifyAlbum(stop, &w);
    EXPECT_TRUE(w.Finished && w.ResultsReady);
    EXPECT_TRUE(w.Statuses.empty());
}

} // namespace
