// ID3v2 tags of DSF files: written (appended to an untagged file, grown in
// place of an existing one, in front of the "DSD " chunk when the file has
// its tag there) and removed whole or by field; mutagen and ffprobe read
// the result (exiftool does not know DSF), ffprobe still takes the header and ffmpeg's audio checksum is
// unchanged. A header whose tag offset points into the audio or at bytes
// that are no tag is refused; DSDIFF files are never written. The writer
// fails cleanly on a full disk and when a step fails or the process is
// killed at any moment: the header never names a tag that is not there.
#include "base/files/tests/SyscallSteps.h"
#include "base/tests/FsTestDir.h"
#include "codecs/dsd/DecoderDSD.h"
#include "codecs/dsd/tests/DsdTestSupport.h"
#include "codecs/frame/tests/CodecTestSupport.h"

#include <gtest/gtest.h>

using namespace codectest;
using dsdtest::LE;
using tagtest::Q;
using tagtest::ReadFile;
using tagtest::WriteFile;

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }
const std::string kFullDsf = codectest::FixtureFile("beets/full.dsf");

std::string Tone(const std::string& tag = "")
{
    static const std::vector<std::vector<uint8_t>> ch{dsdtest::SigmaDelta(1000, 0.5, 2822400, 0.05),
                                                      dsdtest::SigmaDelta(1500, 0.5, 2822400, 0.05)};
    return dsdtest::Dsf(ch, 2822400, tag);
}

// A small version 2.3 tag with a title.
std::string SmallTag(const std::string& title)
{
    const std::string frame = "TIT2" + dsdtest::BE(title.size() + 1, 4) + std::string(2, '\0') + '\0' + title;
    return "ID3" + std::string("\x03\x00\x00", 3) + dsdtest::BE(frame.size(), 4) + frame;
}

NTag Changes(const wchar_t* title, const wchar_t* artist)
{
    NTag t;
    t.Add(L"Title", title);
    t.Add(L"Artist", artist);
    return t;
}

bool WriteTags(const std::string& path, const NTag& tags, const STNStdReport* report = nullptr)
{
    STNStdReport none{0, 0, 0};
    clDecoder_DSD module(report ? report : &none);
    XMem raw;
    tags.ToRaw(raw);
    const XStr wide(path.c_str(), true);
    STDecoderQuery q{};
    q.Text1 = wide.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.dataLength);
    return module.Set(L"IDTags", &q) == 1;
}

// names: each ended by a 0 character, the list by an empty one.
bool DeleteTags(const std::string& path, const std::wstring& names, const STNStdReport* report = nullptr)
{
    STNStdReport none{0, 0, 0};
    clDecoder_DSD module(report ? report : &none);
    const XStr wide(path.c_str(), true);
    return module.DeleteATag(wide.p, names.empty() ? nullptr : names.c_str()) == 1;
}

uint64_t HeaderTagOffset(const std::string& bytes, size_t at = 0)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | uint8_t(bytes[at + 20 + size_t(i)]);
    return v;
}
uint64_t HeaderFileSize(const std::string& bytes, size_t at = 0)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | uint8_t(bytes[at + 12 + size_t(i)]);
    return v;
}

Request Flags(uint32_t flags)
{
    Request rq;
    rq.flags = flags;
    return rq;
}

class DsdTags : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        gDir = tagtest::FixtureDir("dsdtags");
    }
    static void TearDownTestSuite() { tagtest::RemoveDir(gDir); }
    cztest::IsolatedEnv env;
};

TEST_F(DsdTags, WrittenAndRemovedTagsAreReadByOtherTools)
{
    struct Case {
        const char* name;
        std::string before;
    };
    const std::string leading = SmallTag("front") + Tone();
    const Case cases[] = {
        {"untagged", Tone()},
        {"small tag at the end", Tone(SmallTag("old"))},
        {"shared tagged file", ReadFile(kFullDsf)},
        {"tag in front", leading},
    };
    // The files as written, and as left after the removals, for the other
    // readers at the end.
    std::vector<std::string> written, removed;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = P("w" + std::to_string(i) + ".dsf");
        WriteFile(path, c.before);
        const bool front = c.before.compare(0, 3, "ID3") == 0;
        CapturedReport log(P("log"));
        ASSERT_TRUE(WriteTags(path, Changes(L"Ünïcode title", L"An artist"), &log.report)) << log.Text();
        const std::string after = ReadFile(path);
        const size_t chunk = front ? after.find("DSD ") : 0;
        EXPECT_EQ(HeaderFileSize(after, chunk), after.size());
        if (!front) {
            written.push_back(path);
            const uint64_t at = HeaderTagOffset(after);
            ASSERT_LT(at, after.size());
            EXPECT_EQ(after.compare(at, 3, "ID3"), 0);
            // The audio and the chunks before the tag are untouched.
            const uint64_t was = HeaderTagOffset(c.before) ? HeaderTagOffset(c.before) : c.before.size();
            EXPECT_EQ(after.compare(28, was - 28, c.before, 28, was - 28), 0);
        } else {
            // The tag stays in front; the chunk after it names no other tag.
            EXPECT_EQ(after.compare(0, 3, "ID3"), 0);
            EXPECT_EQ(HeaderTagOffset(after, chunk), 0u);
        }
        // Our own reader agrees, and writing back what was read changes nothing.
        const DecodeRun r = HostDecode(path, Flags(kOpenTags | kOpenProperties | kOpenInfo));
        ASSERT_EQ(r.opened, 1u);
        EXPECT_EQ(Value(r.tags, L"Title"), "Ünïcode title");
        EXPECT_EQ(Value(r.tags, L"Artist"), "An artist");
        ASSERT_TRUE(WriteTags(path, Changes(L"Ünïcode title", L"An artist")));
        EXPECT_EQ(ReadFile(path), after);

        // One field removed, then the whole tag.
        const std::string rpath = P("d" + std::to_string(i) + ".dsf");
        WriteFile(rpath, after);
        ASSERT_TRUE(DeleteTags(rpath, std::wstring(L"Artist") + L'\0' + L'\0'));
        const NTag left = HostDecode(rpath, Flags(kOpenTags)).tags;
        EXPECT_EQ(Value(left, L"Artist"), "");
        EXPECT_EQ(Value(left, L"Title"), "Ünïcode title");
        ASSERT_TRUE(DeleteTags(rpath, L""));
        const std::string gone = ReadFile(rpath);
        EXPECT_EQ(HostDecode(rpath, Flags(kOpenTags)).tags.Count(), 0);
        const size_t goneChunk = gone.find("DSD ");
        EXPECT_EQ(HeaderTagOffset(gone, goneChunk), 0u);
        EXPECT_EQ(HeaderFileSize(gone, goneChunk), gone.size());
        if (!front) {
            removed.push_back(rpath);
            // Only the tag went.
            EXPECT_EQ(gone.compare(28, std::string::npos, c.before, 28, gone.size() - 28), 0);
        }
        // Nothing left to remove is no failure.
        EXPECT_TRUE(DeleteTags(rpath, L""));
    }
    // mutagen and ffmpeg read the written tags and nothing after removal;
    // ffmpeg still takes the header and its audio is what it was.
    std::string files;
    for (const std::string& f : written)
        files += " " + Q(f);
    for (const std::string& f : removed)
        files += " " + Q(f);
    const std::string mutagen = tagtest::Shell(
        std::string(tagtest::Python()) +
        " -c \"import mutagen,sys\nfor p in sys.argv[1:]:\n t=mutagen.File(p).tags or {}\n print(t.get('TIT2'), "
        "t.get('TPE1'))\" " + files);
    EXPECT_EQ(mutagen, "Ünïcode title An artist\nÜnïcode title An artist\nÜnïcode title An artist\n"
                       "None None\nNone None\nNone None\n");
    const std::string probe = tagtest::Shell(
        "for f in" + files + "; do ffprobe -v error -show_entries stream=codec_name,channels:format_tags=title,artist "
        "-of csv=p=0 \"$f\"; done");
    EXPECT_EQ(probe, "dsd_lsbf_planar,2\nÜnïcode title,An artist\ndsd_lsbf_planar,2\nÜnïcode title,An artist\n"
                     "dsd_lsbf_planar,2\nÜnïcode title,An artist\ndsd_lsbf_planar,2\n\ndsd_lsbf_planar,2\n\n"
                     "dsd_lsbf_planar,2\n\n");
    const std::string shared = P("shared.dsf");
    WriteFile(shared, ReadFile(kFullDsf));
    EXPECT_EQ(tagtest::Shell("ffmpeg -v error -i " + Q(shared) + " -map 0:a -f md5 -"),
              tagtest::Shell("ffmpeg -v error -i " + Q(written[2]) + " -map 0:a -f md5 -"));
}

// What the writer refuses: a header naming a tag inside the audio or bytes
// that are no tag, a file that does not parse; DSDIFF is left as it is; a
// missing file is not created by a removal.
TEST_F(DsdTags, UnsafeLayoutsAreRefusedAndLeftAlone)
{
    const std::string tone = Tone();
    auto withOffset = [&](uint64_t offset, const std::string& tail) {
        std::string s = tone + tail;
        s.replace(20, 8, LE(offset, 8));
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool writeOk;
    };
    const Case cases[] = {
        {"offset into the audio", withOffset(200, ""), false},
        {"offset at no tag", withOffset(tone.size(), std::string(64, 'x')), false},
        {"not parsable", tone.substr(0, 70), false},
        {"DSDIFF", dsdtest::Dff({dsdtest::SigmaDelta(1000, 0.5, 2822400, 0.02)}, 2822400), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P("r.dsf");
        WriteFile(path, c.bytes);
        EXPECT_EQ(WriteTags(path, Changes(L"t", L"a")), c.writeOk);
        EXPECT_EQ(ReadFile(path), c.bytes);
        DeleteTags(path, L"");
        EXPECT_EQ(ReadFile(path), c.bytes);
    }
    EXPECT_FALSE(DeleteTags(P("missing.dsf"), L""));
    EXPECT_FALSE(cztest::Exists(P("missing.dsf")));
}

// Fault injection: each step of a tag write (and of a removal) made to fail
// or killed before it. A reported failure leaves the audio and a header
// that names either the old tag or none; a success leaves the new tags; in
// every case the file opens with either the old or the new tags. A full disk
// leaves the file byte for byte.
// The edits of the fault injection: a tag grown at the end (the steps of an
// appended tag are the same), and the whole tag removed.
struct Edit {
    const char* name;
    std::string before;
    std::function<bool(const std::string&)> run;
    std::string oldTitle, newTitle;
    // A reported failure leaves the file byte for byte (the tag moves into
    // a replacement whose header is patched before the rename); the removal
    // of a tag at the end goes in place, the header first.
    bool oldFileOnFailure;
};

std::vector<Edit> Edits()
{
    return {
        {"grow", Tone(SmallTag("old")),
         [](const std::string& p) { return WriteTags(p, Changes(L"a much longer new title", L"a")); }, "old",
         "a much longer new title", true},
        {"remove", Tone(SmallTag("old")), [](const std::string& p) { return DeleteTags(p, L""); }, "old", "", false},
    };
}

// After an edit that was disturbed: the header and the audio are whole, the
// header names a tag that is there or none, and the file opens with the old
// or (after a reported success, only) the new tags.
void CheckDisturbed(const std::string& path, const Edit& e, const steptest::Outcome& r, const std::string& at)
{
    const std::string audio = Tone();
    const std::string now = ReadFile(path);
    if (r.exitCode == 1 && e.oldFileOnFailure) {
        EXPECT_TRUE(now == e.before) << at << ": reported failure, but the file changed";
    }
    ASSERT_GE(now.size(), audio.size()) << at;
    EXPECT_EQ(now.compare(28, audio.size() - 28, audio, 28, audio.size() - 28), 0) << at;
    const uint64_t offset = HeaderTagOffset(now);
    if (offset) {
        EXPECT_TRUE(offset + 10 <= now.size() && now.compare(offset, 3, "ID3") == 0) << at;
    }
    const DecodeRun read = HostDecode(path, Flags(kOpenTags));
    ASSERT_EQ(read.opened, 1u) << at;
    const std::string title = Value(read.tags, L"Title");
    if (r.exitCode == 0)
        EXPECT_EQ(title, e.newTitle) << at;
    else
        EXPECT_TRUE(title == e.oldTitle || title == e.newTitle) << at << ": " << title;
}

// Each step of the edit made to fail (no room on the disk).
TEST_F(DsdTags, AFailedStepNeverLeavesAHeaderPointingAtNothing)
{
    if (!steptest::CanChangeCalls())
        GTEST_SKIP() << "system calls cannot be made to fail on this machine";
    fstest::TempDir shm("/dev/shm");
    fstest::TempDir disk;
    fstest::TempDir& d = shm.ok() ? shm : disk;
    ASSERT_TRUE(d.ok());
    const std::string path = d / "f.dsf";
    for (const Edit& e : Edits()) {
        SCOPED_TRACE(e.name);
        WriteFile(path, e.before);
        const steptest::Outcome plain = steptest::Run(d.path, [&] { return e.run(path); });
        ASSERT_TRUE(plain.started) << plain.trouble;
        ASSERT_EQ(plain.exitCode, 0);
        for (size_t k = 0; k < plain.steps.size(); ++k) {
            WriteFile(path, e.before);
            const steptest::Outcome r = steptest::Run(d.path, [&] { return e.run(path); },
                                                      {int(k), steptest::Act::Fail, ENOSPC});
            CheckDisturbed(path, e, r, "fail at step " + std::to_string(k + 1) + " (" + plain.steps[k].call + ")");
        }
    }
}

// The process killed before each write, truncation and rename of the edit
// (where the tag and the header change), and a disk without room for growth,
// which leaves the file byte for byte.
TEST_F(DsdTags, AKillOrAFullDiskNeverLeavesAHeaderPointingAtNothing)
{
    fstest::TempDir shm("/dev/shm");
    fstest::TempDir disk;
    fstest::TempDir& d = shm.ok() ? shm : disk;
    ASSERT_TRUE(d.ok());
    const std::string path = d / "f.dsf";
    for (const Edit& e : Edits()) {
        SCOPED_TRACE(e.name);
        WriteFile(path, e.before);
        const steptest::Outcome plain = steptest::Run(d.path, [&] { return e.run(path); });
        ASSERT_TRUE(plain.started) << plain.trouble;
        for (size_t k = 0; k < plain.steps.size(); ++k) {
            const std::string& call = plain.steps[k].call;
            if (call != "pwrite64" && call != "ftruncate" && call != "rename")
                continue;
            WriteFile(path, e.before);
            const steptest::Outcome r = steptest::Run(d.path, [&] { return e.run(path); },
                                                      {int(k), steptest::Act::Kill, 0});
            EXPECT_TRUE(r.killed);
            CheckDisturbed(path, e, r, "kill at step " + std::to_string(k + 1) + " (" + call + ")");
        }
    }
    for (const Edit& e : Edits()) {
        SCOPED_TRACE(e.name);
        const std::string p = disk / "full.dsf";
        WriteFile(p, e.before);
        const int status = cztest::InChildOnFullDisk(e.before.size(), [&] { return e.run(p) ? 0 : 1; });
        if (e.newTitle.size() > e.oldTitle.size()) {
            EXPECT_EQ(status, 1);
            EXPECT_TRUE(ReadFile(p) == e.before);
        } else {
            EXPECT_EQ(status, 0);
        }
    }
}

} // namespace
