#include "library/scan/ScanSlot.h"

#include "library/scan/ResultFile.h"
#include "library/tests/ScanTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using scantest::Q;

// Submits a file and waits until the slot has finished it (the freed event
// is the signal; the deadline only guards against a hang).
void RunFile(ScanSlot& slot, XEvent& freed, const std::string& path, bool tagsOnly)
{
    freed.Reset();
    slot.Submit(PathFromBytes(path.c_str()), 7, 11, tagsOnly);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (slot.IsBusy()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the slot did not finish " << path;
        freed.Wait(1000);
    }
}

class Slot : public scantest::ScanFixture {
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        good = music + "/good.wav";
        ASSERT_TRUE(scantest::Chord(good, 30, 8000, 1, "-b 16"));
        // A-law: the Wave module reads its tags but has no decoder for it.
        alaw = music + "/alaw.wav";
        ASSERT_TRUE(libtest::Run("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -c:a pcm_alaw -y " +
                                 Q(alaw)));
    }
    // Copies of the good file that make the test worker stop itself and
    // crash, and a FIFO.
    void MakeFaultyFiles()
    {
        ASSERT_TRUE(libtest::Run("cp " + Q(good) + " " + Q(music + "/#stop#.wav") + " && cp " + Q(good) + " " +
                                 Q(music + "/#crash#.wav")));
        fifo = music + "/pipe.wav";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    std::string good, alaw, fifo;
};

// The watchdog charges a worker with the time the slot was there to hear it:
// looks a wait apart add up, a stretch in which the slot did not run (the
// machine paused or starved) adds one look's most, hearing the worker starts
// afresh, and the millisecond clock may wrap.
TEST(WorkerSilence, OnlyTheTimeTheSlotLookedCounts)
{
    constexpr uint32_t most = WorkerSilence::kMostPerLookMs;
    struct Case {
        const char* what;
        uint32_t start;
        std::vector<uint32_t> looks;  // times; 0 means "heard" at the last look
        uint32_t silent;
    } cases[] = {
        {"looks a wait apart", 1000, {1250, 1500, 1750, 2000, 2250}, 1250},
        {"a pause of a minute between two looks", 1000, {1250, 61250, 61500}, 250 + most + 250},
        {"heard, then looked at", 1000, {1250, 1500, 0, 1750, 2000}, 500},
        {"heard after a pause", 1000, {61000, 0, 61250}, 250},
        {"the clock wraps", 0xFFFFFF00u, {0xFFFFFFFFu, 0x000000C8u}, 0x1C8},
    };
    for (const Case& c : cases) {
        WorkerSilence silence(c.start);
        uint32_t silent = 0;
        for (uint32_t at : c.looks) {
            if (at == 0) {
                silence.Heard();
                silent = 0;
            } else {
                silent = silence.Look(at);
            }
        }
        EXPECT_EQ(silent, c.silent) << c.what;
    }
}

// A sequence of files through one slot: each failure is recorded with its
// message, a worker that was given up is ended and reaped (no zombie), and
// the next file gets a new worker.
TEST_F(Slot, FailuresAndTheWorkersAfterThem)
{
    ShortTimeouts();
    ASSERT_NO_FATAL_FAILURE(MakeFaultyFiles());

    struct Step {
        std::string file;
        bool tagsOnly;
        const char* error;    // start of the error text, "" for success
        bool unsupported;
        bool newWorker;       // the previous worker was given up
        bool totalLimit = false;  // a short limit on the whole analysis, a long heartbeat silence
    } steps[] = {
        {good, false, "", false, false},
        {music + "/#stop#.wav", false, "Processing WatchDog Timeout, file '", false, false},
        {good, false, "", false, true},
        {music + "/#crash#.wav", false, "Out of Process FingerPrinter ended unexpectedly (signal 11), file '", false,
         false},
        {good, true, "", false, true},
        {music + "/missing.wav", false, "Error Unable to Read Audio File, No such file or directory (errno:2), file '",
         false, false},
        {alaw, false, "Unsupported File Format", true, false},
        {alaw, true, "", false, false},
        {fifo, false, "Error Unable to Process Audio File, is Corrupted? '", false, false},
        {music + "/#stop#.wav", false, "File took too long to process, file '", false, false, true},
        {good, false, "", false, true},
    };
    XEvent freed;
    ScanSlot slot(&freed);
    uint32_t lastPid = 0;
    std::vector<std::string> expectedLines;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.file);
        if (s.totalLimit) {
            ScanSlotTimings t = GetScanSlotTimings();
            t.HeartbeatMs = 600000;
            t.TotalMs = 3000;
            SetScanSlotTimings(t);
        } else {
            ShortTimeouts();
        }
        const auto start = std::chrono::steady_clock::now();
        RunFile(slot, freed, s.file, s.tagsOnly);
        ASSERT_TRUE(slot.ResultReady.load());
        const std::string error = slot.Files[0].ErrorText.UTF8();
        EXPECT_EQ(error.rfind(s.error, 0), 0u) << error;
        EXPECT_EQ(slot.Files[0].Failed != 0, *s.error != 0);
        EXPECT_EQ(slot.Files[0].Unsupported != 0, s.unsupported);
        EXPECT_EQ(+slot.Files[0].FileKey, 7u);
        EXPECT_EQ(+slot.Files[0].FileStamp, 11u);
        if (*s.error) {
            expectedLines.push_back(error);
            if (error.find('\'') != std::string::npos) {
                EXPECT_EQ(error, std::string(s.error) + s.file + "'");
            }
        } else {
            EXPECT_GT(slot.Files[0].Props.size, 0u);
            EXPECT_EQ(+slot.Files[0].FingerPrint.Status, s.tagsOnly ? -1 : 0);
        }
        if (s.newWorker) {
            EXPECT_NE(slot.WorkerPid.load(), lastPid);
            EXPECT_EQ(cztest::ProcessState(pid_t(lastPid)), 0) << "the given-up worker is still there";
        }
        if (slot.WorkerPid)
            lastPid = slot.WorkerPid;
        // Nothing here waits for the 100 minute limit; a FIFO never blocks.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(200));
    }

    // One line per failure in "!ProcessingErrors.txt", in order.
    std::string text = Errors();
    std::string want;
    for (const std::string& line : expectedLines)
        want += line + "\r\n";
    EXPECT_EQ(text, want);
}

// Files handed over together go through one worker in order. Each failure
// is the failing file's own (its message, its line in the processing
// errors), and the files after a hang, a crash or a failed file are
// analysed by the next worker just as if they had been handed over alone.
TEST_F(Slot, FilesHandedOverTogether)
{
    ShortTimeouts();
    ASSERT_NO_FATAL_FAILURE(MakeFaultyFiles());
    struct Want {
        std::string file;
        bool tagsOnly;
        const char* error;  // start of the error text, "" for success
        bool unsupported;
    } wants[] = {
        {good, false, "", false},
        {good, true, "", false},
        {music + "/#stop#.wav", false, "Processing WatchDog Timeout, file '", false},
        {good, true, "", false},
        {music + "/#crash#.wav", true, "Out of Process FingerPrinter ended unexpectedly (signal 11), file '", false},
        {music + "/missing.wav", false, "Error Unable to Read Audio File, No such file or directory (errno:2), file '",
         false},
        {alaw, false, "Unsupported File Format", true},
        {alaw, true, "", false},
        {fifo, false, "Error Unable to Process Audio File, is Corrupted? '", false},
        {good, false, "", false},
    };
    std::vector<SlotFile> files;
    for (size_t i = 0; i < std::size(wants); ++i)
        files.emplace_back(PathFromBytes(wants[i].file.c_str()), uint32_t(i + 1), 100 + i, wants[i].tagsOnly);
    XEvent freed;
    ScanSlot slot(&freed);
    slot.Submit(std::move(files));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
    while (slot.IsBusy()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the slot did not finish its files";
        freed.Wait(1000);
    }
    ASSERT_TRUE(slot.ResultReady.load());
    ASSERT_EQ(slot.Files.size(), std::size(wants));

    // The same file alone, for what a success holds.
    XEvent aloneFreed;
    ScanSlot alone(&aloneFreed);
    RunFile(alone, aloneFreed, good, false);
    ASSERT_FALSE(alone.Files[0].Failed);

    std::string want;
    for (size_t i = 0; i < std::size(wants); ++i) {
        const Want& w = wants[i];
        const SlotFile& f = slot.Files[i];
        SCOPED_TRACE(w.file);
        EXPECT_EQ(+f.FileKey, i + 1);
        EXPECT_EQ(+f.FileStamp, 100 + i);
        const std::string error = f.ErrorText.UTF8();
        EXPECT_EQ(error.rfind(w.error, 0), 0u) << error;
        EXPECT_EQ(f.Failed != 0, *w.error != 0);
        EXPECT_EQ(f.Unsupported != 0, w.unsupported);
        if (*w.error) {
            want += error + "\r\n";
            if (error.find('\'') != std::string::npos) {
                EXPECT_EQ(error, std::string(w.error) + w.file + "'");
            }
        } else {
            EXPECT_GT(f.Props.size, 0u);
            EXPECT_EQ(+f.FingerPrint.Status, w.tagsOnly ? -1 : 0);
        }
        if (w.file == good && !w.tagsOnly) {
            EXPECT_EQ(std::memcmp(&f.FingerPrint, &alone.Files[0].FingerPrint, sizeof f.FingerPrint), 0);
            EXPECT_TRUE(f.Props.size == alone.Files[0].Props.size &&
                        std::memcmp(f.Props.ptr, alone.Files[0].Props.ptr, f.Props.size) == 0);
            EXPECT_TRUE(f.Tags.size == alone.Files[0].Tags.size &&
                        std::memcmp(f.Tags.ptr, alone.Files[0].Tags.ptr, f.Tags.size) == 0);
        }
    }
    EXPECT_EQ(Errors(), want);
}

// Files whose results are large (a cover beside them that is no picture,
// so it cannot be made smaller and travels whole) fill a round's result
// file: the worker ends the round early and the slot hands the rest out
// again to the same worker, every file with its whole result, none failed.
TEST_F(Slot, RoundOfLargeResultsEndsEarlyAndTheRestFollow)
{
    const std::string track = music + "/Big/01 Track.wav";
    ASSERT_TRUE(libtest::Run("mkdir -p " + Q(music + "/Big") + " && cp " + Q(good) + " " + Q(track)));
    const std::string cover = scantest::NoPicture(music + "/Big/folder.jpg", 3u << 20);
    XEvent freed;
    ScanSlot slot(&freed);
    RunFile(slot, freed, good, true);
    const uint64_t worker = slot.WorkerPid.load();
    std::vector<SlotFile> files;
    for (uint32_t i = 0; i < 5; ++i)
        files.emplace_back(PathFromBytes(track.c_str()), i + 1, 100 + i, true);
    freed.Reset();
    slot.Submit(std::move(files));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (slot.IsBusy()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the slot did not finish its files";
        freed.Wait(1000);
    }
    ASSERT_EQ(slot.Files.size(), 5u);
    for (const SlotFile& f : slot.Files) {
        SCOPED_TRACE(f.FileKey);
        EXPECT_FALSE(f.Failed) << f.ErrorText.UTF8();
        ASSERT_EQ(f.Art.size, cover.size());
        EXPECT_EQ(std::memcmp(f.Art.ptr, cover.data(), cover.size()), 0);
    }
    EXPECT_EQ(slot.WorkerPid.load(), worker) << "a full round is no reason for a new worker";
    EXPECT_EQ(Errors(), "");
}

// Destroying a slot ends its worker, busy or idle, and leaves no process
// and no event FIFO behind.
TEST_F(Slot, DestroyedSlotEndsItsWorker)
{
    ASSERT_TRUE(libtest::Run("cp " + Q(good) + " " + Q(music + "/#stop#.wav")));
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        XEvent freed;
        auto slot = std::make_unique<ScanSlot>(&freed);
        RunFile(*slot, freed, good, true);
        const pid_t pid = pid_t(slot->WorkerPid.load());
        ASSERT_NE(pid, 0);
        if (busy) {
            slot->Submit(PathFromBytes((music + "/#stop#.wav").c_str()), 1, 1, false);
            // Until the worker has stopped itself in the middle of the file.
            for (int i = 0; i < 24000 && cztest::ProcessState(pid) != 'T'; ++i)
                freed.Wait(10);
            ASSERT_EQ(cztest::ProcessState(pid), 'T');
        }
        const auto start = std::chrono::steady_clock::now();
        slot.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(cztest::ProcessState(pid), 0) << "the worker is still there (or a zombie)";
        EXPECT_EQ(scantest::Output("ls " + Q(profile.TempFolder()) + " | grep -c '^event-'"), "0\n");
    }
}

// Files that the worker cannot take, and why, as the processing errors say
// it: a file that cannot be opened gives the system's reason; a valid file
// in a codec that its module does not decode is unsupported (as an A-law
// WAVE file is); a file that is no audio of its kind, or a copy cut short
// in its headers, is taken for damaged.
TEST_F(Slot, UnreadableAndUnsupportedFiles)
{
    ShortTimeouts();
    const bool root = geteuid() == 0;
    const std::string ff = "ffmpeg -v error -i " + Q(good) + " ";
    struct Case {
        const char* name;
        std::string make;   // shell command that makes the file
        const char* error;  // start of the error text; "'" ends it with the path
        bool unsupported;
        bool notAsRoot = false;  // root reads whatever the mode says
    } cases[] = {
        {"ulaw.aifc", ff + "-c:a pcm_mulaw -f aiff -y ", "Unsupported File Format", true},
        {"alaw.aifc", ff + "-c:a pcm_alaw -f aiff -y ", "Unsupported File Format", true},
        {"alac.caf", ff + "-c:a alac -y ", "Unsupported File Format", true},
        {"ulaw.caf", ff + "-c:a pcm_mulaw -y ", "Unsupported File Format", true},
        {"dst.dff", "cp " + Q(CZ_SOURCE_DIR "/tests/fixtures/mutagen/5644800-2ch-s01-silence-dst.dff") + " ",
         "Unsupported File Format", true},
        {"noise.aifc", "head -c 5000 /dev/urandom > ", "Error Unable to Process Audio File, is Corrupted? '", false},
        {"cut.ogg", "oggenc -Q -o whole.ogg " + Q(good) + " && head -c 100 whole.ogg > ",
         "Error Unable to Process Audio File, is Corrupted? '", false},
        // A link to itself cannot be opened by anyone, root included.
        {"loop.wav", "ln -s loop.wav ", "Error Unable to Read Audio File, Too many levels of symbolic links (errno:40), file '",
         false},
        {"locked.wav", "cp " + Q(good) + " ", "Error Unable to Read Audio File, Permission denied (errno:13), file '", false,
         true},
    };
    XEvent freed;
    ScanSlot slot(&freed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.notAsRoot && root) {
            std::cout << "[ SKIPPED  ] " << c.name << ": root reads a file whatever its mode\n";
            continue;
        }
        const std::string path = music + "/" + c.name;
        ASSERT_TRUE(libtest::Run("cd " + Q(music) + " && " + c.make + Q(path)));
        if (c.notAsRoot) {
            ASSERT_EQ(chmod(path.c_str(), 0), 0);
        }
        RunFile(slot, freed, path, false);
        const std::string error = slot.Files[0].ErrorText.UTF8();
        EXPECT_EQ(error, std::string(c.error) + (std::string(c.error).back() == '\'' ? path + "'" : ""));
        EXPECT_TRUE(slot.Files[0].Failed);
        EXPECT_EQ(slot.Files[0].Unsupported != 0, c.unsupported);
        EXPECT_NE(Errors().find(error + "\r\n"), std::string::npos) << "recorded in the processing errors";
    }
}

// A worker that cannot read its instructions tells its slot at once: the
// file fails with that reason (not by the watchdog's silence), and the next
// file gets a new worker with new instructions.
TEST_F(Slot, UnreadableInstructionsFailTheFileAtOnce)
{
    ShortTimeouts();
    XEvent freed;
    ScanSlot slot(&freed);
    ASSERT_TRUE(slot.EnsureWorker());
    const uint32_t pid = slot.WorkerPid;
    // The worker reads the file it was started with; the slot now writes its
    // instructions elsewhere, so the worker's file stays empty.
    XTempFile elsewhere;
    ASSERT_TRUE(elsewhere.Create("_AS"));
    std::swap(slot.InstructionsFile.path, elsewhere.path);
    RunFile(slot, freed, good, false);
    EXPECT_EQ(std::string(slot.Files[0].ErrorText.UTF8()),
              "Out of Process FingerPrinter could not read its instructions, file '" + good + "'");
    EXPECT_TRUE(slot.Files[0].Failed);
    EXPECT_EQ(cztest::ProcessState(pid_t(pid)), 0) << "the worker is ended and reaped";

    RunFile(slot, freed, good, false);
    EXPECT_STREQ(slot.Files[0].ErrorText.UTF8(), "");
    EXPECT_NE(slot.WorkerPid.load(), pid);
}

// A process the scanner is starting holds a copy of every descriptor the
// scanner has open, and with it any lock taken on one, until it runs its
// program: another slot's start of a worker can come just as this slot
// writes its instructions. A lock another description holds on the
// instructions file fails neither the slot's write nor the worker's read.
TEST_F(Slot, ALockHeldOnTheInstructionsFileFailsNoFile)
{
    ShortTimeouts();
    XEvent freed;
    ScanSlot slot(&freed);
    ASSERT_TRUE(slot.EnsureWorker());
    for (const int lock : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(lock == LOCK_EX ? "exclusive" : "shared");
        const int held = open(slot.InstructionsFile.path.UTF8(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, lock | LOCK_NB), 0);
        RunFile(slot, freed, good, false);
        std::vector<Instruction> read;
        EXPECT_TRUE(ReadInstructionsFile(slot.InstructionsFile.path.p, read));
        EXPECT_EQ(read.size(), 1u);
        close(held);
        EXPECT_STREQ(slot.Files[0].ErrorText.UTF8(), "");
        EXPECT_FALSE(slot.Files[0].Failed);
        EXPECT_EQ(Errors(), "");
    }
}

TEST_F(Slot, CollectDecodeErrors)
{
    XStrList lines;
    CollectDecodeErrors(PathFromBytes(good.c_str()), lines);
    ASSERT_EQ(lines.Count(), 1);
    EXPECT_STREQ(lines[0].UTF8(), "");

    CollectDecodeErrors(PathFromBytes(alaw.c_str()), lines);
    bool found = false;
    for (int64_t i = 0; i < lines.Count(); ++i)
        found |= std::string(lines[i].UTF8()).rfind("Error Cannot Create Wave Decoder (Unknown ACM ID: 6)?", 0) == 0;
    EXPECT_TRUE(found);

    // A FLAC file cut short: the analysis decodes it to its end, where the
    // MD5 check of the module's Close finds the audio short.
    const std::string cut = music + "/cut.flac";
    ASSERT_TRUE(libtest::Run("sox -q -R -n -r 44100 -c 2 -b 16 " + Q(cut) + " synth 3 sine 440 gain -6 && truncate -s "
                             "$(( $(stat -c %s " + Q(cut) + ") * 6 / 10 )) " + Q(cut)));
    CollectDecodeErrors(PathFromBytes(cut.c_str()), lines);
    ASSERT_EQ(lines.Count(), 1);
    EXPECT_STREQ(lines[0].UTF8(), "md5 did not match decoded data, file is corrupt.  [Close]");
}

// A result file is read only when every part lies inside it; the sizes
// are checked before anything is allocated for them.
TEST_F(Slot, ResultFileReader)
{
    XMem props, tags, art;
    NTag p, t;
    p.Add(L"Sample Count", L"1,000");
    t.Add(L"title", L"A");
    ASSERT_TRUE(p.ToRaw(props) && t.ToRaw(tags));
    art.Set("\xFF\xD8\xFF\xE0jpeg", 8);
    STSnAudioInfo info{};
    info.WFXEx.Format.nChannels = 2;
    info.Lengthmsec = 1234;
    XMem body;
    ASSERT_TRUE(BuildResultBody(body, info, props, tags, art));
    FingerPrint4InOne fp{};
    fp.Status = 0;
    fp.Duration = 3100;
    std::string valid(reinterpret_cast<const char*>(&fp), sizeof fp);
    valid.append(reinterpret_cast<const char*>(body.ptr), size_t(body.dataLength));

    auto withU32 = [&](size_t at, uint32_t v) {
        std::string s = valid;
        std::memcpy(s.data() + at, &v, 4);
        return s;
    };
    std::string badTags = valid;
    badTags[kResultFixedSize + props.size] = '\x7F';  // the tag count
    struct Case {
        const char* what;
        std::string bytes;
        ResultStatus status;
    } cases[] = {
        {"valid", valid, ResultStatus::Ok},
        {"trailing bytes ignored", valid + "xyz", ResultStatus::Ok},
        {"empty: the analysis failed", "", ResultStatus::Empty},
        {"shorter than the fixed part", valid.substr(0, 548), ResultStatus::Malformed},
        {"cut inside the cover", valid.substr(0, valid.size() - 1), ResultStatus::Malformed},
        {"wrong magic", withU32(449, 0x12345678), ResultStatus::Malformed},
        {"a cover of 4 GB claimed", withU32(461, 0xFFFFFFF0u), ResultStatus::Malformed},
        {"sizes that wrap around 32 bits", withU32(457, 0xFFFFFFFFu), ResultStatus::Malformed},
        {"tags that do not parse", badTags, ResultStatus::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanResult r;
        EXPECT_EQ(ParseResultBytes(c.bytes.data(), c.bytes.size(), r), c.status);
        if (c.status != ResultStatus::Ok) {
            EXPECT_EQ(r.Art.size + r.Props.size + r.Tags.size, 0u);
            continue;
        }
        EXPECT_EQ(+r.FingerPrint.Duration, 3100);
        EXPECT_EQ(r.AudioInfo.Lengthmsec, 1234);
        EXPECT_TRUE(r.Props == props && r.Tags == tags && r.Art == art);
    }
}

} // namespace

namespace {

// Which decoder log lines mark a format no module decodes: the m4a message
// only as a whole line, the others as the start of a line, all with case.
TEST(DecodeLog, UnsupportedFormatLines)
{
    struct Case {
        const char* log;
        bool unsupported;
    } cases[] = {
        {"Unable to decode m4a file (no supported audio track found).\n", true},
        {"Unable to decode m4a file (no supported audio track found). Really.\n", false},
        {"Error Cannot Create Wave Decoder (Unknown ACM ID: 85)?\r\n", true},
        {"Unsupported file format.\n", true},
        {"first line\r\nUnsupported file format: DSD in AIFF\r\n", true},
        {"unsupported file format.\n", false},
        {" Unsupported file format.\n", false},
        {"Error - file has compressed audio (not supported).  [PrepareToDecodeAudio]\n", true},
        {"Only uncompressed CAF files are supported.  [PrepareToDecodeAudio]\n", true},
        {"DSD is not uncompressed, cannot decode  [Open]\n", true},
        {"Error DSD is not uncompressed, cannot decode\n", false},
        {"Unsupported sample layout in CAF file.  [PrepareToDecodeAudio]\n", false},
        {"Unsupported file format\n", false},
        {"Error Cannot Create Wave Decoder\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        XStrList lines;
        ParseDecodeErrorLog(c.log, std::strlen(c.log), lines);
        bool any = false;
        for (int64_t i = 0; i < lines.Count(); ++i)
            any |= IsUnsupportedFormatLine(lines[i]);
        EXPECT_EQ(any, c.unsupported);
    }
    // Lines keep their empty ones and lose the CR of CR LF; a byte that is
    // not UTF-8 becomes U+FFFD instead of cutting the line.
    const char log[] = "a\r\n\nb \xff c\nlast";
    XStrList lines;
    ParseDecodeErrorLog(log, sizeof log - 1, lines);
    ASSERT_EQ(lines.Count(), 4);
    EXPECT_STREQ(lines[0].p, L"a");
    EXPECT_STREQ(lines[1].p, L"");
    EXPECT_STREQ(lines[2].p, L"b \xFFFD c");
    EXPECT_STREQ(lines[3].p, L"last");
}

} // namespace
