#include "library/scan/ScanEngine.h"

#include "base/process/Startup.h"
#include "base/process/XMutex.h"
#include "base/system/XTime.h"
#include "base/text/Crc32.h"
#include "base/text/DisplayText.h"
#include "decode/host/SnDecoder.h"
#include "library/database/TextList16.h"
#include "library/tests/ScanTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using scantest::Q;

void SetModTime(const std::string& path, time_t seconds)
{
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string FileBytes(const XStr& path)
{
    return cztest::ReadFile(PathUtf8(path));
}

// Starts "library_tests --czworker CZTestScanOnce ..." and returns its pid
// and process descriptor.
pid_t StartScanProcess(const std::string& marker, const std::string& fileSizeLimit, int* pidfd)
{
    XStr args = XStr(L" --Marker=");
    args.Append(PathFromBytes(marker.c_str()).ToCommandLineArg().p);
    if (!fileSizeLimit.empty()) {
        args.Append(L" --FileSizeLimit=");
        args.Append(XStr::FromUTF8(fileSizeLimit.c_str()).p);
    }
    return StartOwnedWorkerProcess(L"CZTestScanOnce", args.p, pidfd);
}

STSnAudioInfo HostInfo(const std::string& path, uint32_t flags)
{
    const XStr p = PathFromBytes(path.c_str());
    const STNStdReport silent{0, 0, 0};
    clSnDecoder host;
    STDecoderOpen request{};
    request.Path = p.p;
    request.Flags = flags;
    if (!host.LoadFor(p.p, &silent, 0, 0) || !host.Open(&request))
        ADD_FAILURE() << "the host cannot open " << path;
    return request.Info;
}

bool WaitForProcess(pid_t pid, int pidfd, int ms)
{
    if (WaitReadable(pidfd, ms) != 1)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    close(pidfd);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LibraryScan : public scantest::ScanFixture {
protected:
    // The music library of the main test: one file per format with a
    // module, covers embedded and beside the files.
    void MakeLibrary()
    {
        const std::string pics = profile.dir.path + "/pics";
        ASSERT_TRUE(scantest::Picture(pics + "/back.png", 200, 200, "blue"));
        ASSERT_TRUE(scantest::Picture(pics + "/front.png", 600, 600, "red"));
        ASSERT_TRUE(scantest::Picture(pics + "/aiff.jpg", 300, 300, "lime"));

        wave = music + "/A/01 Wave.wav";
        ASSERT_TRUE(scantest::Chord(wave, 30, 11025, 2, "-b 16"));
        ASSERT_TRUE(scantest::EmbedTags(wave, "Wave Title", {{4, pics + "/back.png"}, {3, pics + "/front.png"}}));
        aiff = music + "/A/02 Aiff.aif";
        ASSERT_TRUE(scantest::Chord(aiff, 30, 11025, 1, "-b 24"));
        ASSERT_TRUE(scantest::EmbedTags(aiff, "Aiff Title", {{3, pics + "/aiff.jpg"}}));
        shortWave = music + "/A/03 Short.wav";
        ASSERT_TRUE(scantest::Chord(shortWave, 20, 8000, 1, "-b 16"));

        // Two files of one folder share the cover beside them; folder.png
        // comes before cover.jpg.
        w64 = music + "/B/04 Float.w64";
        ASSERT_TRUE(scantest::Chord(w64, 30, 8000, 2, "-e floating-point -b 32"));
        caf = music + "/B/05 Caf.caf";
        ASSERT_TRUE(libtest::Run("ffmpeg -v error -f lavfi -i 'sine=frequency=330:duration=30:sample_rate=8000' "
                                 "-c:a pcm_s16be -y " + Q(caf)));
        ASSERT_TRUE(scantest::Picture(music + "/B/folder.png", 500, 500, "yellow"));
        ASSERT_TRUE(scantest::Picture(music + "/B/cover.jpg", 300, 300, "black"));

        mpeg = music + "/C/06 Mpeg.wav";
        ASSERT_TRUE(libtest::Run("mkdir -p " + Q(music + "/C") +
                                 " && ffmpeg -v error -f lavfi -i 'sine=frequency=500:duration=30:sample_rate=22050' "
                                 "-c:a libmp3lame -b:a 64k -f wav -y " + Q(mpeg)));
        cztest::WriteFile(music + "/C/Folder.JPG", std::string(16, 'j'));  // too small to be a cover
        ASSERT_TRUE(scantest::Picture(music + "/C/06 Mpeg.jpg", 320, 240, "white"));
        cztest::WriteFile(music + "/C/notes.txt", "not music");
        ASSERT_EQ(mkfifo((music + "/C/pipe.wav").c_str(), 0600), 0);
    }

    std::string wave, aiff, shortWave, w64, caf, mpeg;
};

// A library of every format with a module: the five data files hold what
// the files say, the embedded front cover wins, covers are 250-pixel JPEGs
// stored once, and a scan of the unchanged library changes nothing.
TEST_F(LibraryScan, LibraryOfEveryFormat)
{
    MakeLibrary();
    Scan();
    EXPECT_EQ(lastToProcess, 6u);
    EXPECT_EQ(lastSubmitted, 6u);
    EXPECT_EQ(lastCurrent, 6u);
    EXPECT_EQ(lastTotal, 6u);
    EXPECT_EQ(Errors(), "");
    EXPECT_EQ(cztest::ReadFile(profile / "DataBaseRevision.bin"), std::string("\x03\0\0\0", 4));

    scantest::Database db;
    db.Load();
    ASSERT_EQ(db.Records.Count(), 6);
    ASSERT_EQ(db.Files.size(), 6u) << "the FIFO and the text file are not library files";
    std::set<uint64_t> fingerPrints;
    const std::string infoFile = cztest::ReadFile(profile / "InfPropsNTags.bin");
    for (auto& [path, f] : db.Files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(f.Record.State, kFileStateProcessed);
        ASSERT_TRUE(f.HasInfo);
        EXPECT_EQ(f.Record.Reserved1 | f.Record.Reserved2, 0u);
        // The scan's information block is byte for byte the one the writer
        // whose layout is pinned down makes of the same values.
        XMem block;
        uint32_t propsSize = 0, tagsSize = 0;
        ASSERT_TRUE(AppendInfoBlock(block, f.Info, &f.Props, &f.Tags, propsSize, tagsSize));
        EXPECT_EQ(propsSize, +f.Record.PropsSize);
        EXPECT_EQ(tagsSize, +f.Record.TagsSize);
        EXPECT_TRUE(infoFile.compare(size_t(f.Record.InfoPos), size_t(block.size),
                                     reinterpret_cast<const char*>(block.ptr), size_t(block.size)) == 0);
        // The information is what the decoder host reports when it opens
        // the file for decoding, as a fingerprint scan does.
        uint8_t stored[68], read[68];
        f.Info.ToBytes(stored);
        HostInfo(path, kOpenDecode | kOpenInfo).ToBytes(read);
        EXPECT_EQ(XStr::FromBytesHex(stored, 68).UTF8(), std::string(XStr::FromBytesHex(read, 68).UTF8()));
        EXPECT_NE(f.Value(L"Sample Count", true), "");
        if (path == shortWave) {
            EXPECT_EQ(+f.Record.FingerPrintPos, kNoFingerPrint) << "20 s is too short for a fingerprint";
            EXPECT_EQ(f.Value(L"Sample Count", true), "160,000");
            EXPECT_EQ(+f.Record.ArtSize, 0u);
            continue;
        }
        EXPECT_NE(+f.Record.FingerPrintPos, kNoFingerPrint);
        fingerPrints.insert(+f.Record.FingerPrintPos);
        ASSERT_GT(f.Cover.size, 0u);
        EXPECT_EQ(+f.Record.ArtCRC, Crc32(f.Cover.ptr, size_t(f.Cover.size)));
        EXPECT_EQ(scantest::Identify(f.Cover, profile.dir.path).substr(0, 9), "JPEG 250x");
    }
    EXPECT_EQ(fingerPrints.size(), 5u);
    EXPECT_EQ(cztest::ReadFile(profile / "FingerPrints.bin").size(), 5 * sizeof(FingerPrint4InOne));

    // The embedded front cover, not the back one that stands first.
    EXPECT_EQ(scantest::MeanColour(db.Files[wave].Cover, profile.dir.path), "1.00 0.00 0.00");
    EXPECT_EQ(db.Files[wave].Value(L"title", false), "Wave Title");
    EXPECT_EQ(db.Files[wave].Value(L"_mainart", true).rfind("600 x 600, ", 0), 0u);
    EXPECT_EQ(db.Files[aiff].Value(L"title", false), "Aiff Title");
    EXPECT_EQ(scantest::MeanColour(db.Files[aiff].Cover, profile.dir.path), "0.00 1.00 0.00");
    // One folder, one cover: stored once, folder.png before cover.jpg.
    EXPECT_EQ(+db.Files[w64].Record.ArtCRC, +db.Files[caf].Record.ArtCRC);
    EXPECT_EQ(scantest::MeanColour(db.Files[w64].Cover, profile.dir.path), "1.00 1.00 0.00");
    EXPECT_EQ(db.Files[w64].Value(L"_externart", true).rfind("folder.png 500 x 500, ", 0), 0u);
    EXPECT_EQ(db.Files[mpeg].Value(L"_externart", true).rfind("06 Mpeg.jpg 320 x 240, ", 0), 0u);
    EXPECT_EQ(scantest::Identify(db.Files[mpeg].Cover, profile.dir.path), "JPEG 250x187");
    ASSERT_EQ(db.Arts.Count(), 4);
    uint64_t artBytes = 0;
    bool shown = false;
    for (int64_t i = 0; i < db.Arts.Count(); ++i)
        artBytes += db.Arts.GetAt(i)->ArtSize;
    for (auto& [path, f] : db.Files)
        shown |= f.Cover.size && f.Cover == lastShownArt;
    EXPECT_TRUE(shown) << "the panel is shown a cover the scan stored";
    EXPECT_EQ(cztest::ReadFile(profile / "AlbumArts.bin").size(), artBytes);

    // Unchanged: nothing is submitted and no database file changes.
    std::vector<std::string> before;
    for (XStr p : {FileIndexPath(), FingerPrintsPath(), InfPropsNTagsPath(), AlbumArtsIdxPath(), AlbumArtsPath(),
                   FileNameListPath()})
        before.push_back(FileBytes(p));
    Scan();
    EXPECT_EQ(lastSubmitted, 1u) << "only the track too short for a fingerprint is tried again";
    Scan(true);
    EXPECT_EQ(lastSubmitted, 0u);
    size_t i = 0;
    for (XStr p : {FileIndexPath(), FingerPrintsPath(), InfPropsNTagsPath(), AlbumArtsIdxPath(), AlbumArtsPath(),
                   FileNameListPath()})
        EXPECT_TRUE(FileBytes(p) == before[i++]) << PathUtf8(p);

    // A removed file loses its record; a changed one is analysed again.
    ASSERT_EQ(unlink(caf.c_str()), 0);
    SetModTime(aiff, 1600000000);
    Scan(true);
    EXPECT_EQ(lastSubmitted, 1u);
    db.Load();
    EXPECT_EQ(db.Records.Count(), 5);
    EXPECT_EQ(db.Files.count(caf), 0u);
    EXPECT_EQ(+db.Files[aiff].Record.FileStamp, FileTimeFromUnixSeconds(1600000000));
    EXPECT_EQ(+db.Files[aiff].Record.FingerPrintPos, kNoFingerPrint) << "analysed for its tags only";
    EXPECT_EQ(cztest::ReadFile(profile / "FileIndex.bin").size(), 5 * sizeof(FileIndexRecord));

    // No watched folder: no library file, no record.
    WatchedFolderList(false).SetFolders(XStrList());
    Scan(true);
    EXPECT_EQ(cztest::ReadFile(profile / "FileIndex.bin"), "");
}

TEST_F(LibraryScan, WhatIsAnalysed)
{
    FileIndexRecord withPrint{}, withoutPrint{};
    withPrint.FileStamp = withoutPrint.FileStamp = 500;
    withPrint.FingerPrintPos = 0;
    withoutPrint.FingerPrintPos = kNoFingerPrint;
    struct Case {
        const char* what;
        const FileIndexRecord* record;
        uint64_t modTime;
        bool listed;        // on the tag-only list
        bool onlyReadTags;
        bool analysed;
        bool tagsOnly;
    } cases[] = {
        {"new, fingerprint scan", nullptr, 500, false, false, true, false},
        {"new, tags scan", nullptr, 500, false, true, true, true},
        {"new and listed", nullptr, 500, true, false, true, false},
        {"changed, fingerprint scan", &withPrint, 501, false, false, true, false},
        {"changed, tags scan", &withPrint, 501, false, true, true, true},
        {"changed and listed", &withPrint, 501, true, false, true, true},
        {"unchanged with a fingerprint", &withPrint, 500, false, false, false, false},
        {"unchanged without one, fingerprint scan", &withoutPrint, 500, false, false, true, false},
        {"unchanged without one, tags scan", &withoutPrint, 500, false, true, false, false},
        {"unchanged, listed, fingerprint scan", &withPrint, 500, true, false, true, true},
        {"unchanged, listed, tags scan", &withPrint, 500, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool tagsOnly = !c.tagsOnly;
        EXPECT_EQ(DecideScanFile(c.record, c.modTime, c.listed, c.onlyReadTags, tagsOnly), c.analysed);
        if (c.analysed) {
            EXPECT_EQ(tagsOnly, c.tagsOnly);
        }
    }
}

// Tags written with the modification time kept reach the database through
// "OnlyUpdateTagsInFileNames.bin", also in a scan of tags only. The scan
// takes off the list only the lines it read: a line added while it ran
// (here by the worker of "#listed#") stays for the next scan.
TEST_F(LibraryScan, TagOnlyListReachesTheDatabase)
{
    const std::string track = music + "/t.wav", other = music + "/u #listed#.wav";
    ASSERT_TRUE(scantest::Chord(track, 3, 8000, 1, "-b 16"));
    ASSERT_TRUE(scantest::EmbedTags(track, "Before", {}));
    SetModTime(track, 1500000000);
    Scan(true);
    scantest::Database db;
    db.Load();
    ASSERT_EQ(db.Files[track].Value(L"title", false), "Before");

    ASSERT_TRUE(scantest::EmbedTags(track, "After", {}));
    SetModTime(track, 1500000000);
    ASSERT_TRUE(scantest::Chord(other, 3, 8000, 1, "-b 16"));
    XStrList listed;
    listed.Add(PathFromBytes(track.c_str()).ToUpper().p);  // compared without regard to case
    cztest::WriteFile(profile / "OnlyUpdateTagsInFileNames.bin", BuildText16List(listed));
    Scan(true);
    EXPECT_EQ(lastSubmitted, 2u);
    db.Load();
    EXPECT_EQ(db.Files[track].Value(L"title", false), "After");
    XStrList left;
    const std::string bytes = cztest::ReadFile(profile / "OnlyUpdateTagsInFileNames.bin");
    ParseText16List(bytes.data(), bytes.size(), left);
    ASSERT_EQ(left.Count(), 1);
    EXPECT_EQ(PathUtf8(left[0]), other);
}

// A database of another layout is cleared and rebuilt; the history of the
// user's edits (the undo files) stays.
TEST_F(LibraryScan, RevisionChangeKeepsTheUndoFiles)
{
    ASSERT_TRUE(scantest::Chord(music + "/a.wav", 3, 8000, 1, "-b 16"));
    ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr)));
    cztest::WriteFile(profile / "DataBaseRevision.bin", std::string("\x02\0\0\0", 4));
    cztest::WriteFile(profile / "FileIndex.bin", std::string(61 * 3, 'x'));
    cztest::WriteFile(profile / "AlbumArts.bin", "old covers");
    const std::map<std::string, std::string> undo = {{"Undo-FileIndex.bin", "paths"},
                                                     {"Undo-Tag.bin", "tag edits"},
                                                     {"Undo-Art.bin", "cover edits"},
                                                     {"Undo-ExternalArt.bin", "cover files"}};
    for (const auto& [name, content] : undo)
        cztest::WriteFile(profile / name, content);
    Scan(true);
    EXPECT_EQ(cztest::ReadFile(profile / "DataBaseRevision.bin"), std::string("\x03\0\0\0", 4));
    EXPECT_EQ(cztest::ReadFile(profile / "FileIndex.bin").size(), 61u);
    EXPECT_EQ(cztest::ReadFile(profile / "AlbumArts.bin"), "");
    for (const auto& [name, content] : undo) {
        EXPECT_EQ(cztest::ReadFile(profile / name), content) << name;
    }
}

// A second scanning process waits while another holds "CZ-ScanningMedia"
// and touches nothing; it runs once the lock is free. A scan that waits can
// still be stopped.
TEST_F(LibraryScan, SecondScanIsHeldOff)
{
    ASSERT_TRUE(scantest::Chord(music + "/a.wav", 3, 8000, 1, "-b 16"));
    XNamedMutex held;
    held.Open(L"CZ-ScanningMedia");
    ASSERT_EQ(held.Lock(), 0);

    {
        clsFingerPrintDatabase waiting;
        waiting.StartScan();
        uint32_t a, b, c, d;
        bool isWaiting = false;
        EXPECT_TRUE(waiting.GetProgress(a, b, c, d, isWaiting));
        EXPECT_TRUE(isWaiting);
        const auto start = std::chrono::steady_clock::now();
        waiting.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_FALSE(waiting.GetProgress(a, b, c, d, isWaiting));
    }

    const std::string marker = profile.dir.path + "/marker";
    int pidfd = -1;
    const pid_t pid = StartScanProcess(marker, "", &pidfd);
    ASSERT_NE(pid, 0);
    // (The marker is complete once it holds its word.)
    for (int i = 0; i < 6000 && cztest::ReadFile(marker) != "waiting" && WaitReadable(pidfd, 0) == 0; ++i)
        WaitReadable(pidfd, 10);
    ASSERT_EQ(cztest::ReadFile(marker), "waiting") << "the second scan did not start, or ended";
    EXPECT_FALSE(cztest::Exists(profile / "DataBaseRevision.bin"));
    EXPECT_EQ(WaitReadable(pidfd, 0), 0) << "the second scan ended while the first held the lock";
    held.Unlock();
    ASSERT_TRUE(WaitForProcess(pid, pidfd, 240000));
    EXPECT_EQ(cztest::ReadFile(marker + ".done"), "done");  // written before the process ended
    scantest::Database db;
    db.Load();
    EXPECT_EQ(db.Files.size(), 1u);
}

// Workers that stop, crash, or lose their file, an unsupported format and
// a FIFO among the music: each file gets the record it deserves and the
// others are not held up. The files that disappeared lose their records
// at the next scan.
TEST_F(LibraryScan, FaultsDuringAScan)
{
    ShortTimeouts();
    const std::string good = music + "/good.wav";
    ASSERT_TRUE(scantest::Chord(good, 30, 8000, 1, "-b 16"));
    for (const char* name : {"#stop#.wav", "#crash#.wav", "#vanish#.wav", "#fifo#.wav", "another.wav"}) {
        ASSERT_TRUE(libtest::Run("cp " + Q(good) + " " + Q(music + "/" + name)));
    }
    ASSERT_TRUE(libtest::Run("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -c:a pcm_alaw -y " +
                             Q(music + "/alaw.wav")));
    ASSERT_EQ(mkfifo((music + "/pipe.wav").c_str(), 0600), 0);
    // Enough good files around the faulty ones that the slots are handed
    // several at once, faults among them.
    constexpr int kCopies = 40;
    for (int i = 0; i < kCopies; ++i) {
        ASSERT_TRUE(libtest::Run("cp " + Q(good) + " " + Q(music + "/copy " + std::to_string(i) + ".wav")));
    }
    Scan();

    struct Case {
        const char* name;
        uint8_t state;
        const char* error;  // in "!ProcessingErrors.txt", "" for none
    } cases[] = {
        {"good.wav", kFileStateProcessed, ""},
        {"another.wav", kFileStateProcessed, ""},
        {"#stop#.wav", kFileStateFailed, "Processing WatchDog Timeout, file '"},
        {"#crash#.wav", kFileStateFailed, "Out of Process FingerPrinter ended unexpectedly (signal 11), file '"},
        {"#vanish#.wav", kFileStateFailed,
         "Error Unable to Read Audio File, No such file or directory (errno:2), file '"},
        {"#fifo#.wav", kFileStateFailed, "Error Unable to Process Audio File, is Corrupted? '"},
        {"alaw.wav", kFileStateUnsupported, "Unsupported File Format"},
    };
    scantest::Database db;
    db.Load();
    EXPECT_EQ(db.Files.size(), 7u + kCopies) << "the FIFO is no library file";
    const std::string errors = Errors();
    for (int i = 0; i < kCopies; ++i) {
        const std::string path = music + "/copy " + std::to_string(i) + ".wav";
        ASSERT_EQ(db.Files.count(path), 1u) << path;
        EXPECT_EQ(db.Files[path].Record.State, kFileStateProcessed) << path << "\n" << errors;
        EXPECT_NE(+db.Files[path].Record.FingerPrintPos, kNoFingerPrint) << path;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = music + "/" + c.name;
        ASSERT_EQ(db.Files.count(path), 1u);
        const FileIndexRecord& r = db.Files[path].Record;
        EXPECT_EQ(r.State, c.state);
        if (c.state != kFileStateProcessed) {
            EXPECT_EQ(+r.FingerPrintPos, kNoFingerPrint);
            EXPECT_EQ(r.ArtSize | r.PropsSize | r.TagsSize | r.ArtCRC, 0u);
            EXPECT_EQ(+r.InfoPos, 0u);
        }
        if (*c.error) {
            std::string line = c.error;
            if (line.back() == '\'')
                line += path + "'";
            EXPECT_NE(errors.find(line + "\r\n"), std::string::npos) << errors;
        }
    }

    // The vanished file and the one that became a FIFO are no longer
    // listed: their records go, the others stay as they are.
    Scan(true);
    EXPECT_EQ(lastSubmitted, 0u);
    db.Load();
    EXPECT_EQ(db.Files.size(), 5u + kCopies);
    EXPECT_EQ(db.Files.count(music + "/#vanish#.wav") + db.Files.count(music + "/#fifo#.wav"), 0u);
    EXPECT_EQ(db.Records.Count(), 5 + kCopies);
}

// The panel polls the progress and takes the covers on its own thread while
// the scan loads the index records and while it writes a result into the
// database: both calls return while the scan thread is held in the middle
// of either, and say what the scan is at.
TEST_F(LibraryScan, PollsNeverWaitForTheScanThread)
{
    ASSERT_TRUE(scantest::Chord(music + "/a.wav", 3, 8000, 1, "-b 16"));
    for (const ScanStage stage : {ScanStage::LoadingRecords, ScanStage::WritingRecord}) {
        SCOPED_TRACE(stage == ScanStage::LoadingRecords ? "loading the records" : "writing a record");
        // Without records the file is new again: the second scan writes it too.
        DeleteFile(FileIndexPath());
        XEvent reached, release;
        std::atomic<bool> held{false};
        clsFingerPrintDatabase engine;
        engine.FinalPauseMs = 0;
        engine.StageHook = [&](ScanStage at) {
            if (at != stage || held.exchange(true))
                return;
            reached.Set();
            // The guard lets a scan whose poll hung end with the test.
            release.Wait(300000);
        };
        engine.StartScan();
        ASSERT_TRUE(reached.Wait(300000)) << "the scan never got there";
        struct Poll {
            bool running = false, waiting = true;
            uint32_t current = 0, total = 0, submitted = 0, toProcess = 0;
            uint64_t artBytes = 0;
        };
        auto poll = std::async(std::launch::async, [&engine] {
            Poll p;
            p.running = engine.GetProgress(p.current, p.total, p.submitted, p.toProcess, p.waiting);
            XMem art;
            engine.TakeShownArt(art);
            p.artBytes = art.size;
            return p;
        });
        // A call that returns takes microseconds; the wait only ends a test
        // whose call waits for the held scan.
        const bool answered = poll.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        release.Set();
        ASSERT_TRUE(answered) << "the poll waited for the scan thread";
        const Poll p = poll.get();
        EXPECT_TRUE(p.running);
        EXPECT_FALSE(p.waiting);
        EXPECT_EQ(p.artBytes, 0u);
        if (stage == ScanStage::WritingRecord) {
            EXPECT_EQ(p.current, 1u);
            EXPECT_EQ(p.total, 1u);
            EXPECT_EQ(p.toProcess, 1u);
            EXPECT_EQ(p.submitted, 1u);
        } else {
            EXPECT_EQ(p.total, 0u);
            EXPECT_EQ(p.submitted, 0u);
        }
        ASSERT_TRUE(engine.WaitForScanEnd(300000));
        engine.Stop();
    }
    scantest::Database db;
    db.Load();
    EXPECT_EQ(db.Files.size(), 1u);
}

// Stopping a scan whose worker hangs ends the scan, the slots and every
// worker at once: nothing is left running, nothing is left a zombie, and
// the scan lock is free again.
TEST_F(LibraryScan, StopEndsEveryWorker)
{
    const std::string good = music + "/a.wav";
    ASSERT_TRUE(scantest::Chord(good, 3, 8000, 1, "-b 16"));
    ASSERT_TRUE(libtest::Run("cp " + Q(good) + " " + Q(music + "/b #stop#.wav")));
    // A list of tag writes that a stopped scan has not dealt with stays.
    XStrList listed;
    listed.Add(PathFromBytes(good.c_str()).p);
    const std::string list = BuildText16List(listed);
    ASSERT_TRUE(CreateFolderPath(DatabaseFilePath(nullptr)));
    cztest::WriteFile(profile / "DataBaseRevision.bin", std::string("\x03\0\0\0", 4));
    cztest::WriteFile(profile / "OnlyUpdateTagsInFileNames.bin", list);
    auto engine = std::make_unique<clsFingerPrintDatabase>();
    engine->FinalPauseMs = 0;
    engine->StartScan();
    // Until a worker has stopped itself in the middle of its file.
    pid_t stopped = 0;
    for (int i = 0; i < 24000 && !stopped; ++i) {
        for (int64_t s = 0; s < engine->Slots.Count(); ++s) {
            const pid_t pid = pid_t(engine->Slots.GetAt(s)->WorkerPid.load());
            if (pid && cztest::ProcessState(pid) == 'T')
                stopped = pid;
        }
        if (!stopped)
            engine->WaitForScanEnd(10);
    }
    ASSERT_NE(stopped, 0);
    std::vector<pid_t> workers;
    for (int64_t s = 0; s < engine->Slots.Count(); ++s)
        if (pid_t pid = pid_t(engine->Slots.GetAt(s)->WorkerPid.load()))
            workers.push_back(pid);
    const auto start = std::chrono::steady_clock::now();
    engine->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    for (pid_t pid : workers) {
        EXPECT_EQ(cztest::ProcessState(pid), 0) << pid;
    }
    XNamedMutex lock;
    lock.Open(L"CZ-ScanningMedia");
    EXPECT_TRUE(lock.TryLock(60000));
    lock.Unlock();
    engine.reset();
    EXPECT_EQ(cztest::ReadFile(profile / "OnlyUpdateTagsInFileNames.bin"), list);
}

// A disk that fills up while the scan appends (every file of the scanning
// process stops growing at a few kilobytes) leaves a
// database whose every record points at whole data; the next scan, with
// room again, completes it.
TEST_F(LibraryScan, FullDiskLeavesALoadableDatabase)
{
    const char* colours[] = {"red", "lime", "blue", "yellow", "cyan", "magenta"};
    for (int i = 0; i < 6; ++i) {
        const std::string folder = music + "/" + std::to_string(i);
        ASSERT_TRUE(scantest::Chord(folder + "/t.wav", i < 3 ? 30 : 3, 8000, 1, "-b 16"));
        ASSERT_TRUE(scantest::Picture(folder + "/folder.jpg", 260, 260, colours[i]));
    }
    const std::string marker = profile.dir.path + "/marker";
    int pidfd = -1;
    const pid_t pid = StartScanProcess(marker, "4000", &pidfd);
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(WaitForProcess(pid, pidfd, 240000));

    auto check = [&](size_t* complete) {
        scantest::Database db;
        db.Load();
        *complete = 0;
        EXPECT_EQ(cztest::ReadFile(profile / "AlbumArtsIdx.bin").size() % sizeof(ArtIndexEntry), 0u);
        const uint64_t prints = cztest::ReadFile(profile / "FingerPrints.bin").size();
        for (auto& [path, f] : db.Files) {
            SCOPED_TRACE(path);
            if (f.Record.State != kFileStateProcessed)
                continue;
            EXPECT_TRUE(f.HasInfo) << "the record points past its information";
            if (f.Record.FingerPrintPos != kNoFingerPrint) {
                EXPECT_LE(f.Record.FingerPrintPos + sizeof(FingerPrint4InOne), prints);
            }
            if (f.Record.ArtSize) {
                ASSERT_EQ(f.Cover.size, +f.Record.ArtSize) << "the record's cover is not stored whole";
                EXPECT_EQ(Crc32(f.Cover.ptr, size_t(f.Cover.size)), +f.Record.ArtCRC);
            }
            *complete += f.HasInfo && f.Record.ArtSize != 0;
        }
    };
    size_t complete = 0;
    check(&complete);
    EXPECT_LT(complete, 6u) << "the limit was not reached";
    Scan();
    check(&complete);
    EXPECT_EQ(complete, 6u);
    scantest::Database db;
    db.Load();
    for (auto& [path, f] : db.Files) {
        EXPECT_EQ(f.Record.State, kFileStateProcessed) << path;
    }
}

} // namespace
