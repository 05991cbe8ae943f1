// Edits of the chunk handlers (RIFF, Wave64, AIFF, CAF) that fail leave the
// file byte for byte as it was: a failure made to happen at each step of
// the edit (each call that changes the folder), a file that may not grow (a
// full disk as the writer sees it) and a small volume with room for neither
// a copy of the file nor the growth. An edit that succeeds all the same
// makes the same file as an undisturbed one.
#include "base/files/XFile.h"
#include "base/files/tests/SyscallSteps.h"
#include "base/tests/FsTestDir.h"
#include "decode/aiff/AIFFHandler.h"
#include "decode/caf/CAFHandler.h"
#include "decode/format/ChunkBytes.h"
#include "decode/format/tests/ContainerTestSupport.h"
#include "decode/riff/RIFFHandler.h"
#include "decode/wave64/Wave64Handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using containertest::BE;
using containertest::LE;
using fstest::Names;
using fstest::ReadBytes;
using fstest::TempDir;
using fstest::WriteBytes;

namespace {

// Audio large enough that a small volume has no room for a copy of the file.
const std::string& Audio()
{
    // Built on the first call and then kept. The case list calls this only from inside its
    // lambdas, so listing the cases never builds the audio.
    static const std::string a = [] {
        std::string s(1 << 20, '\0');
        // Only the low 13 bits of the product reach the byte, so the pattern repeats after 8192
        // bytes. Audio displaced by a few bytes, or by 4096, therefore no longer compares equal to
        // the original.
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = char((i * 7919) >> 5);
        return s;
    }();
    return a;
}

// Growth larger than the room a small volume has left.
constexpr size_t kGrown = 300000;
// The room left on the small volume.
constexpr size_t kRoom = 131072;
// A chunk and the padding after it that fit that room each, but not both.
constexpr uint32_t kPadded = 90000;

std::string Filled(size_t n, char c) { return std::string(n, c); }

// RIFF / WAVE.
std::string RChunk(const std::string& code, const std::string& body)
{
    // The size field counts the body alone, not the 8-byte header or the pad byte that keeps the
    // next chunk on an even offset. A body of 301 bytes gives a size of 301 and a string of 8 +
    // 301 + 1 = 310 bytes.
    return code + LE(body.size(), 4) + body + ((body.size() & 1) ? std::string(1, '\0') : "");
}
// The RIFF size covers the form type "WAVE" and the chunks, hence the 4, but not the 8 bytes of
// "RIFF" and the size itself.
std::string Wave(const std::string& chunks) { return "RIFF" + LE(chunks.size() + 4, 4) + "WAVE" + chunks; }
std::string WaveFmt()
{
    // 16-bit stereo PCM: a frame is 2 * 2 = 4 bytes, so the byte rate is 44100 * 4 = 176400. The
    // fields must agree with one another for the file to be a consistent WAVE.
    return RChunk("fmt ", LE(1, 2) + LE(2, 2) + LE(44100, 4) + LE(176400, 4) + LE(4, 2) + LE(16, 2));
}

// Wave64.
std::string G(const char* code)
{
    // Wave64 names its chunks by 16-byte GUIDs, so the in-memory form of the GUID is what goes
    // into the file.
    GUID g = Wave64ChunkGUID(MakeFourCC(code));
    return std::string(reinterpret_cast<const char*>(&g), 16);
}
std::string WChunk(const char* code, const std::string& data)
{
    // Unlike RIFF, the 64-bit size counts the chunk's own header, 16 bytes of GUID and 8 of size.
    std::string s = G(code) + LE(data.size() + 24, 8) + data;
    // Zeros up to the next multiple of 8 follow the chunk and are not in its size. With 300 data
    // bytes the size field says 324 and the string is 328 bytes long.
    while (s.size() % 8)
        s += '\0';
    return s;
}
// The 40 bytes are the RIFF GUID, the size field and the WAVE GUID (16 + 8 + 16). As 40 is a
// multiple of 8, chunks padded on their own stay aligned within the file.
std::string W64(const std::string& chunks) { return G("RIFF") + LE(chunks.size() + 40, 8) + G("WAVE") + chunks; }
std::string W64Fmt() { return WChunk("fmt ", LE(1, 2) + LE(2, 2) + LE(44100, 4) + LE(176400, 4) + LE(4, 2) + LE(16, 2)); }

// AIFF.
std::string AChunk(const std::string& code, const std::string& data)
{
    // The same layout as a RIFF chunk, with the size in big-endian order; the pad byte is again
    // left out of it.
    return code + BE(data.size(), 4) + data + ((data.size() & 1) ? std::string(1, '\0') : "");
}
std::string Aiff(const std::string& chunks) { return "FORM" + BE(chunks.size() + 4, 4) + "AIFF" + chunks; }
std::string Comm()
{
    // AIFF stores the sample rate as a 10-byte extended float. The frame count beside it is the
    // audio size over the 4-byte frame, 1048576 / 4 = 262144, so it has to follow any change to
    // the audio or the sample format.
    uint8_t rate[10];
    ExtendedFromDouble(rate, 44100);
    return AChunk("COMM", BE(2, 2) + BE(uint32_t(Audio().size() / 4), 4) + BE(16, 2) +
                              std::string(reinterpret_cast<char*>(rate), 10));
}
// The two zero words are the offset and block size that precede the samples in an SSND chunk.
std::string Ssnd() { return AChunk("SSND", BE(0, 4) + BE(0, 4) + Audio()); }

// CAF.
std::string CChunk(const std::string& type, const std::string& payload) { return type + BE(payload.size(), 8) + payload; }
std::string Caf(const std::string& chunks)
{
    // The rate is stored as a big-endian double. Copying its bits into an integer lets BE write
    // them in that order without converting the value.
    double rate = 44100;
    uint64_t r;
    std::memcpy(&r, &rate, 8);
    return std::string("caff") + BE(1, 2) + BE(0, 2) +
           CChunk("desc", BE(r, 8) + "lpcm" + BE(0, 4) + BE(4, 4) + BE(1, 4) + BE(2, 4) + BE(16, 4)) + chunks;
}
// The first 4 bytes of a CAF data chunk are an edit count, and they belong to the chunk's size.
std::string CData() { return CChunk("data", BE(0, 4) + Audio()); }
std::string InfoOf(size_t valueSize)
{
    // One entry: the count, then key and value, each ended by a zero byte. The payload is 4 + 8 +
    // valueSize + 1 bytes, so 300 gives 313.
    return BE(1, 4) + "comment" + '\0' + std::string(valueSize, 'c') + '\0';
}
XMem Mem(const std::string& s)
{
    XMem m;
    m.Set(s.data(), s.size());
    return m;
}

// The edits open the file for update as the tag writers do (so that moved
// contents go into a replacement) and make the edit final with the commit.
bool RiffEdit(const std::string& path, const std::function<bool(clRIFFHandler&)>& edit)
{
    // The file is declared before the handler that works on it, so the handler is destroyed first.
    // The chain in the return stops at the first false, which means a refused or failed edit never
    // reaches Commit.
    XFile f;
    clRIFFHandler h;
    const XStr p(path.c_str(), true);
    return f.OpenUpdate(p.p) && h.Initialize(f, nullptr) && h.editRefusal.IsEmpty() && edit(h) && f.Commit();
}

// For handlers that open and commit the file themselves. Init adapts their differing Initialize
// signatures and adds any check that must hold before the edit; as in RiffEdit, Commit runs only
// after the edit returned true.
template <class Handler, class Init>
bool HandlerEdit(const std::string& path, Init init, const std::function<bool(Handler&)>& edit)
{
    Handler h;
    const XStr p(path.c_str(), true);
    return h.OpenUpdate(p.p) && init(h) && edit(h) && h.Commit();
}

bool W64Edit(const std::string& path, const std::function<bool(clWave64Handler&)>& edit)
{
    return HandlerEdit<clWave64Handler>(
        path, [](clWave64Handler& h) { return h.Initialize(h.fd, nullptr) && h.layoutMatchesFile; }, edit);
}

bool AiffEdit(const std::string& path, const std::function<bool(clAIFFHandler&)>& edit)
{
    return HandlerEdit<clAIFFHandler>(
        path, [](clAIFFHandler& h) { return h.Initialize(h.fd, nullptr) && h.layoutMatchesFile; }, edit);
}

bool CafEdit(const std::string& path, const std::function<bool(clCAFHandler&)>& edit)
{
    return HandlerEdit<clCAFHandler>(path, [](clCAFHandler& h) { return h.Initialize(nullptr, h.fd, true); }, edit);
}

// One edit with the file it starts from. The edit function gets only a path and reports success as
// its result, so the same function can run in the test, under the step recorder, on a full disk
// and on the small volume.
struct EditCase {
    const char* name;
    // Made when a test runs (the cases are listed in every process of the
    // test program, which must start quickly).
    std::function<std::string()> makeBefore;
    std::function<bool(const std::string& path)> edit;
};

// The outer lambdas capture by value because the cases outlive this function. The inner ones may
// capture by reference, as the edit helper calls them before it returns.
std::vector<EditCase> Cases()
{
    // An odd body, so that the chunk carries a pad byte; the strings built here are small, the
    // large ones are left to lambdas.
    const std::string id3 = RChunk("id3 ", Filled(301, 'i'));
    const std::string list = RChunk("LIST", "INFO" + RChunk("INAM", Filled(1000, 'n')));
    const auto bigId3 = [] { return RChunk("id3 ", Filled(kGrown, 'I')); };
    const std::string w64Tag = WChunk("id3 ", Filled(300, 't'));
    const auto w64Big = [] { return WChunk("id3 ", Filled(kGrown, 'T')); };
    // The Wave64 handler takes the chunk as uint8_t, the RIFF one takes the char data directly.
    auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    return {
        {"WaveLastChunkGrows", [=] { return Wave(WaveFmt() + RChunk("data", Audio()) + id3); },
         [=](const std::string& p) {
             // The RIFF edits hand over the complete chunk with header and pad byte. Here 310
             // bytes become 300008, more than the 131072 bytes of room on the small volume.
             return RiffEdit(p, [&](clRIFFHandler& h) {
                 const std::string big = bigId3();
                 return h.ResizeExistingChunkOnFile(h.Count() - 1, big.data(), uint32_t(big.size()),
                                                    kRIFFPaddingNone, 0);
             });
         }},
        {"WaveLastChunkShrinks", [=] { return Wave(WaveFmt() + RChunk("data", Audio()) + bigId3()); },
         [=](const std::string& p) {
             // The same two chunks the other way round. The result is smaller than the start, so
             // the full-disk test demands success here.
             return RiffEdit(p, [&](clRIFFHandler& h) {
                 return h.ResizeExistingChunkOnFile(h.Count() - 1, id3.data(), uint32_t(id3.size()), kRIFFPaddingNone,
                                                    0);
             });
         }},
        {"WaveLastChunkGoes", [=] { return Wave(WaveFmt() + RChunk("data", Audio()) + list + id3); },
         [](const std::string& p) {
             return RiffEdit(p, [](clRIFFHandler& h) { return h.RemoveChunkFromFile(h.Count() - 1, kRIFFPaddingNone); });
         }},
        {"WaveLastChunkGrowsPastItsPadding", [=] { return Wave(WaveFmt() + RChunk("data", Audio()) + id3 + RChunk("JUNK", Filled(100, 0))); },
         [=](const std::string& p) {
             // The tag is the last chunk but one, with a 108-byte JUNK chunk behind it. The new
             // chunk takes 90008 bytes and the padding asked for another 90000; either would fit
             // the 131072 bytes of room, while their sum of 180008 does not, even with the 418
             // bytes of the old pair reused.
             return RiffEdit(p, [&](clRIFFHandler& h) {
                 const std::string grown = RChunk("id3 ", Filled(kPadded, 'I'));
                 return h.ResizeExistingChunkOnFile(h.Count() - 2, grown.data(), uint32_t(grown.size()),
                                                    kRIFFPaddingJUNK, kPadded);
             });
         }},
        {"WaveChunkAppended", [=] { return Wave(WaveFmt() + RChunk("data", Audio())); },
         [=](const std::string& p) {
             // Index Count() lies one past the last chunk, which makes this an append.
             return RiffEdit(p, [&](clRIFFHandler& h) {
                 const std::string big = bigId3();
                 return h.AddNewChunkToFile(h.Count(), big.data(), uint32_t(big.size()), kRIFFPaddingNone, 0);
             });
         }},
        {"WaveChunkTakesTheLastPadding", [=] { return Wave(WaveFmt() + RChunk("data", Audio()) + RChunk("JUNK", Filled(2000, 0))); },
         [=](const std::string& p) {
             // The index is that of the JUNK chunk itself, not the end. Its 2008 bytes are far
             // fewer than the 300008 of the new chunk, so the file has to grow as well.
             return RiffEdit(p, [&](clRIFFHandler& h) {
                 const std::string big = bigId3();
                 return h.AddNewChunkToFile(h.Count() - 1, big.data(), uint32_t(big.size()), kRIFFPaddingNone,
                                            0);
             });
         }},
        {"WaveBytesPastTheRiffArea", [=] { return Wave(WaveFmt() + list + RChunk("data", Audio())) + "TAG" + Filled(125, 't'); },
         [](const std::string& p) {
             // The 128 bytes from "TAG" on lie behind the area the RIFF size covers, and the
             // comparison of whole files includes them. Chunk 1 is the LIST, after fmt.
             return RiffEdit(p, [](clRIFFHandler& h) { return h.RemoveChunkFromFile(1, kRIFFPaddingJUNK); });
         }},
        {"WaveMiddleChunkGrows", [=] { return Wave(WaveFmt() + list + RChunk("data", Audio())); },
         [=](const std::string& p) {
             // The chunk that grows, from 1020 to 300008 bytes, lies in front of the audio,
             // whereas the other growing cases work behind it.
             return RiffEdit(p, [&](clRIFFHandler& h) {
                 const std::string big = bigId3();
                 return h.ResizeExistingChunkOnFile(1, big.data(), uint32_t(big.size()), kRIFFPaddingNone, 0);
             });
         }},
        {"Wave64LastChunkGrows", [=] { return W64(W64Fmt() + WChunk("data", Audio()) + w64Tag); },
         [=](const std::string& p) {
             // The whole chunk is passed, as for RIFF: 24 header bytes and 300000 of data make
             // 300024, already a multiple of 8.
             return W64Edit(p, [&](clWave64Handler& h) {
                 const std::string big = w64Big();
                 return h.ResizeExistingChunkOnFile(h.chunks.Count() - 1, bytes(big), big.size(), 2, 0);
             });
         }},
        {"Wave64ChunkTakesTheLastPadding", [=] { return W64(W64Fmt() + WChunk("data", Audio()) + WChunk("junk", Filled(2000, 0))); },
         [=](const std::string& p) {
             // As in the WAVE case, the new chunk goes in at the index of the junk chunk, which is
             // too small to hold it.
             return W64Edit(p, [&](clWave64Handler& h) {
                 const std::string big = w64Big();
                 return h.AddNewChunkToFile(h.chunks.Count() - 1, bytes(big), big.size(), 2, 0);
             });
         }},
        {"Wave64LastChunkGrowsPastItsPadding", [=] { return W64(W64Fmt() + WChunk("data", Audio()) + w64Tag + WChunk("junk", Filled(100, 0))); },
         [=](const std::string& p) {
             // The chunk of 90024 bytes and the 90000 of padding exceed the small volume's room
             // only together.
             return W64Edit(p, [&](clWave64Handler& h) {
                 const std::string grown = WChunk("id3 ", Filled(kPadded, 'T'));
                 return h.ResizeExistingChunkOnFile(h.chunks.Count() - 2, bytes(grown), grown.size(), 0, kPadded);
             });
         }},
        {"Wave64LastChunkGoes", [=] { return W64(W64Fmt() + WChunk("data", Audio()) + w64Tag); },
         [](const std::string& p) {
             return W64Edit(p, [](clWave64Handler& h) { return h.RemoveChunkFromFile(h.chunks.Count() - 1, 2); });
         }},
        {"AiffLastChunkGrows", [=] { return Aiff(Comm() + Ssnd() + AChunk("ID3 ", Filled(301, 'i'))); },
         [](const std::string& p) {
             // The AIFF call replaces the chunk's data, so the tag is passed without a header.
             return AiffEdit(p, [](clAIFFHandler& h) {
                 const std::string tag = Filled(kGrown, 'I');
                 return h.ReplaceChunkDataOnFile(int(h.chunks.Count()) - 1, tag.data(), tag.size());
             });
         }},
        {"AiffLastChunkWithoutItsPadByte",
         [] {
             // 301 is odd, so the last byte of the file is the pad byte that pop_back takes away.
             // The FORM size still counts it, and the file ends one byte before the end it
             // declares.
             std::string f = Aiff(Comm() + Ssnd() + AChunk("ID3 ", Filled(301, 'i')));
             f.pop_back();
             return f;
         },
         [](const std::string& p) {
             return AiffEdit(p, [](clAIFFHandler& h) {
                 // The same length as before but other bytes, so the new file differs from the old
                 // one, which the step test requires.
                 const std::string tag = Filled(301, 'j');
                 return h.ReplaceChunkDataOnFile(int(h.chunks.Count()) - 1, tag.data(), tag.size());
             });
         }},
        {"AiffChunkAdded", [=] { return Aiff(Comm() + Ssnd()); },
         [](const std::string& p) {
             // This call gets a size and no contents. The comparisons with the undisturbed result
             // need the handler to put the same bytes there on every run.
             return AiffEdit(p, [](clAIFFHandler& h) { return h.AddNewChunkToFile("ID3 ", kGrown); });
         }},
        {"AiffLastChunkGoes", [=] { return Aiff(Comm() + Ssnd() + AChunk("ID3 ", Filled(301, 'i'))); },
         [](const std::string& p) {
             return AiffEdit(p, [](clAIFFHandler& h) { return h.RemoveChunkFromFile(int(h.chunks.Count()) - 1); });
         }},
        {"CafInfoAppended", [=] { return Caf(CData()); },
         [](const std::string& p) {
             // The CAF calls take the type and the payload apart, so InfoOf is passed without the
             // CChunk header.
             return CafEdit(p, [](clCAFHandler& h) { return h.AddNewChunkToFile(-1, "info", Mem(InfoOf(kGrown)), 0); });
         }},
        {"CafLastInfoGrows", [=] { return Caf(CData() + CChunk("info", InfoOf(300))); },
         [](const std::string& p) {
             // The payload grows from 313 to 300013 bytes, an odd size in a format without pad
             // bytes.
             return CafEdit(p, [](clCAFHandler& h) {
                 return h.ResizeExistingChunkOnFile(h.FindChunk("info"), Mem(InfoOf(kGrown)), 0);
             });
         }},
        {"CafLastInfoGoes", [=] { return Caf(CData() + CChunk("info", InfoOf(300))); },
         [](const std::string& p) {
             return CafEdit(p, [](clCAFHandler& h) { return h.RemoveChunkFromFile(h.FindChunk("info")); });
         }},
    };
}

// Each test body below runs once for every case in Cases().
class ChunkEditFailure : public testing::TestWithParam<EditCase> {};

// Found by GoogleTest through the argument's type; it makes messages show the case name in place
// of the raw bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// What an undisturbed edit makes of the case's file.
std::string Fresh(const EditCase& c, const std::string& before, const std::string& folder)
{
    // This is the same file name the tests use, so the edited file stays behind and the caller
    // must write the old contents again before its own run. An empty string stands for failure,
    // which no successful edit here can yield.
    const std::string path = folder + "/f";
    if (!WriteBytes(path, before) || !c.edit(path))
        return "";
    return ReadBytes(path);
}

// A failure at every step, on a volume with room for everything.
TEST_P(ChunkEditFailure, AFailedStepLeavesTheOldFile)
{
    // Without control over system calls no step can be made to fail, and the loop would prove
    // nothing.
    if (!steptest::CanChangeCalls())
        GTEST_SKIP() << "system calls cannot be made to fail on this machine";
    const EditCase& c = GetParam();
    TempDir shm("/dev/shm");
    TempDir disk;
    // The shared memory folder is preferred, since every round writes a file of more than a
    // megabyte; the ordinary temporary folder stands in when it is not available.
    TempDir& d = shm.ok() ? shm : disk;
    ASSERT_TRUE(d.ok());
    const std::string path = d / "f";
    const std::string before = c.makeBefore();
    const std::string fresh = Fresh(c, before, d.path);
    ASSERT_FALSE(fresh.empty()) << "the edit fails undisturbed";
    // If both were equal, the checks in the loop could not tell a finished edit from one that did
    // nothing.
    ASSERT_NE(fresh, before);

    ASSERT_TRUE(WriteBytes(path, before));
    // A run without a failure lists the steps to break. It must also give the undisturbed result,
    // or the recorder itself would be changing the edit.
    const steptest::Outcome plain = steptest::Run(d.path, [&] { return c.edit(path); });
    ASSERT_TRUE(plain.started) << plain.trouble;
    ASSERT_EQ(plain.exitCode, 0);
    ASSERT_EQ(ReadBytes(path), fresh);
    // Up to the failure, round k makes the same calls as the plain run, so the recorded step k
    // describes the call that fails.
    for (size_t k = 0; k < plain.steps.size(); ++k) {
        // An earlier round may have ended with the new file, so each one starts from the old
        // contents.
        ASSERT_TRUE(WriteBytes(path, before));
        const steptest::Outcome r = steptest::Run(d.path, [&] { return c.edit(path); },
                                                  {int(k), steptest::Act::Fail, ENOSPC});
        const std::string now = ReadBytes(path);
        const std::string at = "step " + std::to_string(k + 1) + " of " + std::to_string(plain.steps.size()) + " (" +
                               plain.steps[k].call + " " + plain.steps[k].target + ")";
        // 0 and 1 are the edit's true and false. Any other code means that it gave no answer, and
        // then neither file could be expected.
        ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << at << ": " << r.trouble;
        // An edit may get over a failed step and still succeed, but then the file must be
        // complete. What is ruled out is a result that does not match the file.
        if (r.exitCode == 0)
            EXPECT_TRUE(now == fresh) << at << ": reported success, but the file is not the new one";
        else
            EXPECT_TRUE(now == before) << at << ": reported failure, but the file changed (" << now.size()
                                         << " bytes, " << before.size() << " before)";
    }
    // What the failed edits left goes with the next one.
    ASSERT_TRUE(WriteBytes(path, before));
    ASSERT_EQ(steptest::Run(d.path, [&] { return c.edit(path); }).exitCode, 0);
    // The file itself is the sole name allowed in the folder, so a leftover replacement or
    // temporary file fails the test.
    EXPECT_EQ(Names(d.path), std::vector<std::string>{"f"});
}

// A disk that is full for the growth, and a volume with room for neither a
// copy of the file nor a large growth: a growing edit fails with the file
// as it was (on the small volume, one that fits may make the new file), a
// shrinking one makes the new file.
TEST_P(ChunkEditFailure, AFullDiskLeavesTheOldFile)
{
    const EditCase& c = GetParam();
    TempDir d;
    ASSERT_TRUE(d.ok());
    const std::string path = d / "f";
    const std::string before = c.makeBefore();
    const std::string fresh = Fresh(c, before, d.path);
    ASSERT_FALSE(fresh.empty()) << "the edit fails undisturbed";
    // An edit that keeps the size counts as not growing and must therefore succeed on the full
    // disk.
    const bool grows = fresh.size() > before.size();

    ASSERT_TRUE(WriteBytes(path, before));
    // The limit is the old size, so the file can be rewritten up to its present length but not
    // beyond it.
    const int status = cztest::InChildOnFullDisk(before.size(), [&] { return c.edit(path) ? 0 : 1; });
    EXPECT_EQ(status, grows ? 1 : 0);
    EXPECT_TRUE(ReadBytes(path) == (grows ? before : fresh)) << "the file is neither the old nor the new one";

    const std::string mnt = d / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // The volume is mounted in a child process with its own mount namespace, so the mount
    // disappears with the child and the test's process never sees it. The return codes carry the
    // result back.
    const int small = cztest::InChildWithin(60, [&] {
        // A mount namespace alone needs privileges. The second try adds a user namespace, in which
        // an ordinary user may mount a tmpfs where the system permits it.
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return 50;
        // The old size is rounded up to whole 4096-byte pages before the room is added. A file of
        // 1048620 bytes gives 1052672 + 131072 = 1183744, too little for a second copy.
        const std::string size = "size=" + std::to_string((before.size() + 4095) / 4096 * 4096 + kRoom);
        // Making the whole tree private has to come before the tmpfs mount, which could otherwise
        // propagate out of the child's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, size.c_str()) != 0)
            return 50;
        const std::string p = mnt + "/f";
        if (!WriteBytes(p, before))
            return 2;
        const bool ok = c.edit(p);
        // Appending 300008 bytes to 1048620 gives 1348628, beyond 1048620 + 131072 = 1179692, so
        // success there would be false. A smaller growth may go either way, and only the file's
        // contents are checked.
        if (ok && fresh.size() > before.size() + kRoom)
            return 3;
        return ReadBytes(p) == (ok ? fresh : before) ? 0 : 4;
    });
    // Code 50 means the volume could not be set up, not that the edit failed. The full-disk checks
    // above have been made by then.
    if (small == 50)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root or user namespaces)";
    EXPECT_EQ(small, 0) << "on the small volume: 3 = a growth past the room succeeded, 4 = the file is neither the "
                           "old nor the new one";
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Handlers, ChunkEditFailure, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<EditCase>& i) { return std::string(i.param.name); });

}  // namespace
