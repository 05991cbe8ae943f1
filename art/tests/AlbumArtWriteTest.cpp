// Covers written by the album art engine into real files (FLAC and MP3 made
// by sox, flac, lame, metaflac and mutagen) and read back by mutagen,
// exiftool and ffmpeg: the front cover replaced and the other pictures
// kept, the audio untouched, the cover file exported; the undo files
// compared with layouts built here byte by byte; undo bringing back the
// pictures and the cover file; and what goes wrong on the way: bad cover
// file names, a locked undo file, one that cannot be read whole, a full
// disk and a kill.
#include "base/tests/FailingRead.h"
#include "base/tests/ForkAlone.h"
#include "art/tests/ArtTestSupport.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <thread>

#include "art/engine/AlbumArtWrite.h"
#include "art/engine/UndoArtFiles.h"
#include "base/files/tests/KillHarness.h"
#include "base/process/Startup.h"
#include "decode/host/ModuleFile.h"

using namespace arttest;

namespace {

std::string U32(uint32_t v)
{
    std::string s(4, '\0');
    for (int b = 0; b < 4; ++b)
        s[size_t(b)] = char(v >> (8 * b));
    return s;
}

std::string Utf16z(const XStr& text)
{
    std::string s;
    for (int i = 0; i < text.Length(); ++i) {
        s.push_back(char(text.p[i] & 0xFF));
        s.push_back(char((text.p[i] >> 8) & 0xFF));
    }
    return s + std::string(2, '\0');
}

// The pictures of a tag set in the raw form, built here: u32 count, then per
// element its u32 length, name and value as 16-bit units with terminators,
// and its bytes.
std::string RawPictures(const std::string& path)
{
    ModuleFile module;
    NTag tags;
    EXPECT_TRUE(module.Load(W(path).p) && module.ReadTags(tags)) << path;
    std::string body;
    uint32_t count = 0;
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const STInternalTag* e = tags.GetAt(i);
        if (!XStrEqual(e->Name.p, L"_albumart_", 10, true))
            continue;
        const std::string element = Utf16z(e->Name) + Utf16z(e->Value) + FromMem(e->Data);
        body += U32(uint32_t(4 + element.size())) + element;
        ++count;
    }
    return U32(count) + body;
}

std::string NameField(const std::string& name)
{
    std::string field;
    for (char c : name)
        field += U32(uint8_t(c));
    field.resize(kUndoCoverNameBytes, '\0');
    return field;
}

bool MakeMp3(const std::string& path, const std::string& album, const std::vector<std::pair<int, std::string>>& pictures)
{
    const std::string wav = path + ".wav";
    if (!libtest::Run("mkdir -p " + Q(scantest::Folder(path)) + " && sox -q -R -n -r 44100 -c 2 -b 16 " + Q(wav) +
                      " synth 0.3 sine 440 gain -6 && lame --quiet " + Q(wav) + " " + Q(path) + " && rm " + Q(wav)))
        return false;
    std::string script = "import sys\nfrom mutagen.id3 import ID3, TALB, APIC\n"
                         "t = ID3()\nt.add(TALB(encoding=3, text=sys.argv[2]))\n";
    int i = 3;
    for (const auto& [type, file] : pictures) {
        const std::string n = std::to_string(i++);
        script += "t.add(APIC(encoding=0, mime='image/jpeg', type=" + std::to_string(type) + ", desc='p" + n +
                  "', data=open(sys.argv[" + n + "], 'rb').read()))\n";
    }
    script += "t.save(sys.argv[1], v2_version=3)\n";
    std::string command = "/usr/bin/python3 -c " + Q(script) + " " + Q(path) + " " + Q(album);
    for (const auto& p : pictures)
        command += " " + Q(p.second);
    return libtest::Run(command);
}

class AlbumArtWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = profile.dir.path;
        ASSERT_TRUE(scantest::Picture(scratch + "/front.jpg", 500, 500, "red"));
        ASSERT_TRUE(scantest::Picture(scratch + "/back.jpg", 300, 300, "green"));
        ASSERT_TRUE(scantest::Picture(scratch + "/old-folder.jpg", 200, 200, "yellow"));
        cover = ToMem(Picture(scratch, 640, 640, "blue"));
        cover2 = ToMem(Picture(scratch, 320, 320, "white"));
        folder = profile.Music() + "album/";
    }
    void TearDown() override { SetUndoArtFileRetry(0, 0); }

    // The album of the tracks (one album: the same album tag and folder).
    void Load(dlgAlbumArt& art, const std::vector<std::string>& paths)
    {
        std::vector<Track> tracks;
        for (const std::string& p : paths) {
            Track t;
            t.Path = p;
            t.Tags = {{L"album", L"Album"}};
            tracks.push_back(t);
        }
        WriteDatabase(tracks);
        XStr complaint;
        ASSERT_TRUE(art.ProcessAlbums(nullptr, complaint));
        art.FilterAlbums(kShowAll, 0, XStr());
        ASSERT_EQ(art.AlbumCount(), 1);
    }

    Profile profile;
    std::string scratch, folder;
    XMem cover, cover2;
};

// A FLAC track with a front and a back cover and an MP3 track with a front
// cover, in a folder that has a cover file: written, fixed again, undone.
TEST_F(AlbumArtWrite, EmbedExportAndUndo)
{
    const std::string flac = folder + "1.flac", mp3 = folder + "2.mp3";
    ASSERT_TRUE(MakeFlac(flac, {{"ALBUM", "Album"}}, {{3, scratch + "/front.jpg"}, {4, scratch + "/back.jpg"}}));
    ASSERT_TRUE(MakeMp3(mp3, "Album", {{3, scratch + "/front.jpg"}}));
    const std::string oldFolderJpg = cztest::ReadFile(scratch + "/old-folder.jpg");
    cztest::WriteFile(folder + "Folder.jpg", oldFolderJpg);
    const auto flacPictures = PicturesOf(flac), mp3Pictures = PicturesOf(mp3);
    ASSERT_EQ(flacPictures.size(), 2u);
    ASSERT_EQ(mp3Pictures.size(), 1u);
    const std::string flacAudio = AudioMD5(flac), mp3Audio = AudioMD5(mp3);
    ASSERT_FALSE(flacAudio.empty());
    const std::string flacUndo = RawPictures(flac), mp3Undo = RawPictures(mp3);

    dlgAlbumArt art;
    Load(art, {flac, mp3});
    std::vector<int64_t> undone;
    art.AlbumUndone = [&](int64_t album) { undone.push_back(album); };
    ASSERT_TRUE(art.ApplyArtToAlbum(cover, 0));

    const std::string newCover = FromMem(cover);
    using Pictures = std::vector<std::pair<int, std::string>>;
    auto sorted = [](Pictures p) {
        std::sort(p.begin(), p.end());
        return p;
    };
    EXPECT_EQ(sorted(PicturesOf(flac)), (Pictures{{3, Digest(newCover)}, {4, flacPictures[1].second}}));
    EXPECT_EQ(PicturesOf(mp3), (Pictures{{3, Digest(newCover)}}));
    const std::string types = Output("exiftool -a -q -q -s3 -PictureType " + Q(flac));
    EXPECT_TRUE(types == "Back Cover\nFront Cover\n" || types == "Front Cover\nBack Cover\n") << types;
    EXPECT_EQ(AudioMD5(flac), flacAudio);
    EXPECT_EQ(AudioMD5(mp3), mp3Audio);
    EXPECT_EQ(cztest::ReadFile(folder + "Folder.jpg"), newCover);
    ArtAlbumRow row;
    ASSERT_TRUE(art.GetAlbumRow(0, row));
    EXPECT_EQ(std::string(row.MainArt.UTF8()), "640 x 640, " + std::to_string(cover.size / 1024) + "KB");

    // The undo files, built here.
    const uint32_t flacIndex = UndoFileIndexAdd(W(flac).p), mp3Index = UndoFileIndexAdd(W(mp3).p);
    const std::string undoArt = U32(kUndoArtMarker) + U32(flacIndex) + U32(uint32_t(flacUndo.size())) + flacUndo +
                                U32(kUndoArtMarker) + U32(mp3Index) + U32(uint32_t(mp3Undo.size())) + mp3Undo;
    const std::string undoExternal = U32(kUndoExternalArtMarker) + U32(flacIndex) +
                                     U32(uint32_t(kUndoCoverNameBytes + oldFolderJpg.size())) +
                                     NameField("Folder.jpg") + oldFolderJpg;
    EXPECT_EQ(cztest::ReadFile(profile / "Undo-Art.bin"), undoArt);
    EXPECT_EQ(cztest::ReadFile(profile / "Undo-ExternalArt.bin"), undoExternal);
    // Both written paths are listed for the next scan.
    EXPECT_EQ(cztest::ReadFile(profile / "OnlyUpdateTagsInFileNames.bin").size(),
              2 * (flac.size() + 2 + mp3.size() + 2));

    // A new run finds the album fixed earlier.
    XStr complaint;
    ASSERT_TRUE(art.ProcessAlbums(nullptr, complaint));
    EXPECT_EQ(art.CategoryCount(kShowFixedEarlier), 1);

    // Fixing again keeps the state before the first fix.
    ASSERT_TRUE(art.ApplyArtToAlbum(cover2, 0));
    EXPECT_EQ(cztest::ReadFile(profile / "Undo-Art.bin"), undoArt);
    EXPECT_EQ(cztest::ReadFile(profile / "Undo-ExternalArt.bin"), undoExternal);

    ASSERT_TRUE(art.UndoArtFix(0));
    EXPECT_EQ(PicturesOf(flac), flacPictures);
    EXPECT_EQ(PicturesOf(mp3), mp3Pictures);
    EXPECT_EQ(AudioMD5(flac), flacAudio);
    EXPECT_EQ(Digest(cztest::ReadFile(folder + "Folder.jpg")), Digest(oldFolderJpg));
    EXPECT_EQ(undone, std::vector<int64_t>{0});
    EXPECT_EQ(art.CategoryCount(kShowFixedEarlier), 0);
    ASSERT_TRUE(art.GetAlbumRow(0, row));
    EXPECT_EQ(std::string(row.MainArt.UTF8()).substr(0, 11), "500 x 500, ") << "the restored front cover";
    // The records are used up: only their path indexes changed.
    std::string used = undoArt;
    used.replace(4, 4, U32(kUndoIndexNone));
    used.replace(12 + flacUndo.size() + 4, 4, U32(kUndoIndexNone));
    EXPECT_EQ(cztest::ReadFile(profile / "Undo-Art.bin"), used);
    EXPECT_EQ(cztest::ReadFile(profile / "Undo-ExternalArt.bin").substr(4, 4), U32(kUndoIndexNone));

    // After the undo the next fix saves the state of that time again.
    ASSERT_TRUE(art.ApplyArtToAlbum(cover, 0));
    EXPECT_EQ(cztest::ReadFile(profile / "Undo-Art.bin"), used + undoArt);
}

// A track without pictures in a folder without a cover file: its record has
// no data; undo removes the new cover and leaves the new cover file.
TEST_F(AlbumArtWrite, UndoOfATrackThatHadNoCover)
{
    const std::string flac = folder + "1.flac";
    ASSERT_TRUE(MakeFlac(flac, {{"ALBUM", "Album"}}));
    dlgAlbumArt art;
    Load(art, {flac});
    ASSERT_TRUE(art.ApplyArtToAlbum(cover, 0));
    EXPECT_EQ(PicturesOf(flac).size(), 1u);
    const uint32_t index = UndoFileIndexAdd(W(flac).p);
    EXPECT_EQ(cztest::ReadFile(profile / "Undo-Art.bin"), U32(kUndoArtMarker) + U32(index) + U32(0));
    EXPECT_FALSE(cztest::Exists(profile / "Undo-ExternalArt.bin") &&
                 !cztest::ReadFile(profile / "Undo-ExternalArt.bin").empty());
    ASSERT_TRUE(art.UndoArtFix(0));
    EXPECT_TRUE(PicturesOf(flac).empty());
    EXPECT_EQ(cztest::ReadFile(folder + "Folder.jpg"), FromMem(cover));
    ArtAlbumRow row;
    ASSERT_TRUE(art.GetAlbumRow(0, row));
    EXPECT_TRUE(row.MainArt.IsEmpty());
}

// A record cut short by a kill while it was appended is reached by no
// reader: the next record takes its place, where the readers find it.
TEST_F(AlbumArtWrite, RecordAfterACutOne)
{
    const std::string flac = folder + "1.flac";
    ASSERT_TRUE(MakeFlac(flac, {{"ALBUM", "Album"}}));
    SetOption(L"Art-Export", L"(no export)");
    const uint32_t other = UndoFileIndexAdd(W(profile.Music() + "other.flac").p);
    const std::string whole = U32(kUndoArtMarker) + U32(other) + U32(0);
    cztest::WriteFile(profile / "Undo-Art.bin", whole + U32(kUndoArtMarker) + U32(other) + U32(100) + "cut");
    dlgAlbumArt art;
    Load(art, {flac});
    ASSERT_TRUE(art.ApplyArtToAlbum(cover, 0));
    const uint32_t index = UndoFileIndexAdd(W(flac).p);
    EXPECT_EQ(cztest::ReadFile(profile / "Undo-Art.bin"), whole + U32(kUndoArtMarker) + U32(index) + U32(0));
    ASSERT_TRUE(art.UndoArtFix(0));
    EXPECT_TRUE(PicturesOf(flac).empty());
    SetOption(L"Art-Export", L"");
}

using cztest::RunWithFailingRead;

// Undo files whose records cannot all be read: no record is given up and
// none is written where no reader would find it, so the track is not
// changed (its fix could not be undone), and the log says why. A tail that
// holds no record head (a record cut short, zeros) is still given up.
TEST_F(AlbumArtWrite, UndoFileThatCannotBeReadWholeKeepsEveryRecord)
{
    const std::string flac = folder + "1.flac";
    ASSERT_TRUE(MakeFlac(flac, {{"ALBUM", "Album"}}, {{3, scratch + "/front.jpg"}}));
    const std::string before = cztest::ReadFile(flac);
    SetOption(L"Art-Export", L"(no export)");
    // The application log of this test's process goes into its profile.
    ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
    dlgAlbumArt art;
    Load(art, {flac});
    const uint32_t other1 = UndoFileIndexAdd(W(profile.Music() + "other1.flac").p);
    const uint32_t other2 = UndoFileIndexAdd(W(profile.Music() + "other2.flac").p);
    const uint32_t index = UndoFileIndexAdd(W(flac).p);
    const std::string first = U32(kUndoArtMarker) + U32(other1) + U32(4) + "abcd";
    const std::string second = U32(kUndoArtMarker) + U32(other2) + U32(3) + "xyz";
    const std::string own = U32(kUndoArtMarker) + U32(index) + U32(uint32_t(RawPictures(flac).size())) +
                            RawPictures(flac);
    auto write = [&] {
        XStrList paths;
        paths.Add(W(flac));
        XStr failed;
        return art.WriteAlbumArt(cover, paths, failed);
    };

    // The head of the second record cannot be read.
    cztest::WriteFile(profile / "Undo-Art.bin", first + second);
    const int answer = RunWithFailingRead(kUndoRecordHeadBytes, first.size(), write);
    if (answer < 0)
        GTEST_SKIP() << "a failing read cannot be arranged here";
    EXPECT_EQ(answer, 0) << "the write is refused";
    EXPECT_EQ(cztest::ReadFile(profile / "Undo-Art.bin"), first + second);
    EXPECT_EQ(Digest(cztest::ReadFile(flac)), Digest(before));
    EXPECT_NE(cztest::ReadFile(profile / "AppLog.txt").find("no undo record can be added to"), std::string::npos);

    const struct {
        const char* what;
        std::string undo;   // the file before
        bool written;
        std::string after;  // the file after
    } cases[] = {
        {"a damaged head with a record behind it", first + std::string(12, '\x55') + second, false,
         first + std::string(12, '\x55') + second},
        {"a length past the end with a record behind it",
         U32(kUndoArtMarker) + U32(other1) + U32(1000) + "abcd" + second, false,
         U32(kUndoArtMarker) + U32(other1) + U32(1000) + "abcd" + second},
        {"zeros after the last record", first + std::string(40, '\0'), true, first + own},
        {"a head cut short", first + U32(kUndoArtMarker) + "ab", true, first + own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cztest::WriteFile(flac, before);
        cztest::WriteFile(profile / "Undo-Art.bin", c.undo);
        EXPECT_EQ(write(), c.written);
        EXPECT_EQ(cztest::ReadFile(profile / "Undo-Art.bin"), c.after);
        if (c.written)
            EXPECT_EQ(PicturesOf(flac), (std::vector<std::pair<int, std::string>>{{3, Digest(FromMem(cover))}}));
        else
            EXPECT_EQ(Digest(cztest::ReadFile(flac)), Digest(before));
    }
    SetOption(L"Art-Export", L"");
}

// Cover file names that are not one name in the track's folder: from the
// settings, the export is refused (the embedding goes on); from an undo
// record, the restore or deletion is refused and the record stays.
TEST_F(AlbumArtWrite, CoverFileNamesStayInTheFolder)
{
    const std::string flac = folder + "1.flac";
    ASSERT_TRUE(MakeFlac(flac, {{"ALBUM", "Album"}}));
    SetOption(L"Art-NoUndo", 1u);
    dlgAlbumArt art;
    Load(art, {flac});
    const struct {
        const wchar_t* name;
        const char* file;  // the file made in the folder ("" none)
        bool ok;
    } exports[] = {
        {L"../outside.jpg", "", false}, {L"sub/x.jpg", "", false}, {L".", "", false},
        {L"..", "", false},             {L"[filename]/x.jpg", "", false},
        {L"(NO EXPORT)", "", true},     {L"[filename].jpg", "1.jpg", true},
        {L"cover.png", "cover.png", true},
    };
    for (const auto& c : exports) {
        SCOPED_TRACE(XStr(c.name).UTF8());
        SetOption(L"Art-Export", c.name);
        art.LoadOptions();
        XStrList paths;
        paths.Add(W(flac));
        XStr failed;
        EXPECT_EQ(art.WriteAlbumArt(cover, paths, failed), c.ok);
        if (!c.ok)
            EXPECT_EQ(std::string(failed.UTF8()), folder);
        std::vector<std::string> names = fstest::Names(scantest::Folder(flac));
        std::vector<std::string> expected = {"1.flac"};
        if (*c.file)
            expected.push_back(c.file);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        EXPECT_FALSE(cztest::Exists(profile.Music() + "outside.jpg"));
        EXPECT_EQ(PicturesOf(flac).size(), 1u) << "the embedding goes on";
        if (*c.file)
            unlink((folder + c.file).c_str());
    }
    SetOption(L"Art-NoUndo", 0u);
    SetOption(L"Art-Export", L"");

    // Undo records made by hand: a restore, a deletion and bad names.
    const uint32_t index = UndoFileIndexAdd(W(flac).p);
    cztest::WriteFile(profile.Music() + "keep.jpg", "outside");
    const struct {
        std::string name;
        std::string data;  // "" : a record of no data, which deletes the file
        bool ok;
    } records[] = {
        {"restored.jpg", "restored bytes", true},
        {"gone.jpg", "", true},
        {"../keep.jpg", "", false},
        {"../new.jpg", "evil", false},
        {"a/b.jpg", "evil", false},
        {"..", "evil", false},
        {"", "evil", false},
    };
    cztest::WriteFile(folder + "gone.jpg", "to be deleted");
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        const std::string record = U32(kUndoExternalArtMarker) + U32(index) +
                                   U32(uint32_t(kUndoCoverNameBytes + r.data.size())) + NameField(r.name) + r.data;
        cztest::WriteFile(profile / "Undo-ExternalArt.bin", record);
        cztest::WriteFile(profile / "Undo-Art.bin", "");
        EXPECT_EQ(art.UndoArtFix(0), r.ok);
        const std::string after = cztest::ReadFile(profile / "Undo-ExternalArt.bin");
        EXPECT_EQ(after.substr(4, 4), U32(r.ok ? kUndoIndexNone : index)) << "used only after it was restored";
        EXPECT_EQ(cztest::ReadFile(profile.Music() + "keep.jpg"), "outside");
        EXPECT_FALSE(cztest::Exists(profile.Music() + "new.jpg"));
    }
    EXPECT_EQ(cztest::ReadFile(folder + "restored.jpg"), "restored bytes");
    EXPECT_FALSE(cztest::Exists(folder + "gone.jpg"));
}

// The cover a track has now: embedded first, else a cover file found
// without regard to the case of its name, of at least 17 bytes.
TEST_F(AlbumArtWrite, FindsTheCurrentCover)
{
    const std::string bare = folder + "Track One.flac", embedded = profile.Music() + "other/1.flac";
    ASSERT_TRUE(MakeFlac(bare, {{"ALBUM", "Album"}}));
    ASSERT_TRUE(MakeFlac(embedded, {{"ALBUM", "Album"}}, {{4, scratch + "/back.jpg"}, {3, scratch + "/front.jpg"}}));
    XMem found;
    FindExternalArtFile(W(embedded), found);
    EXPECT_EQ(Digest(FromMem(found)), Digest(cztest::ReadFile(scratch + "/front.jpg"))) << "the front cover first";

    const std::string bytes17(17, 'x');
    const struct {
        std::vector<std::pair<std::string, std::string>> files;
        std::string expected;
    } cases[] = {
        {{{"Folder.jpg", "exported by us..."}}, "exported by us..."},
        {{{"FOLDER.JPEG", bytes17}}, bytes17},
        {{{"cover.png", std::string(16, 'c')}}, ""},
        {{{"Cover.PNG", std::string(17, 'c')}}, std::string(17, 'c')},
        {{{"cover.png", std::string(16, 'c')}, {"Track One.jpg", bytes17}}, bytes17},
        {{{"cover.jpg", "the cover file ok"}, {"folder.png", "the folder file ok"}}, "the folder file ok"},
        {{{"folder.jpg", "lower case wins!!"}, {"Folder.jpg", "upper case loses!"}}, "lower case wins!!"},
        {{{"notes.txt", bytes17}}, ""},
    };
    for (const auto& c : cases) {
        for (const auto& [name, content] : c.files)
            cztest::WriteFile(folder + name, content);
        FindExternalArtFile(W(bare), found);
        EXPECT_EQ(FromMem(found), c.expected) << c.files[0].first;
        for (const auto& file : c.files)
            unlink((folder + file.first).c_str());
    }
}

// Another process holds "Undo-Art.bin": with undo on, the tracks are not
// changed (their fix could not be undone); once it lets go, they are.
TEST_F(AlbumArtWrite, LockedUndoFile)
{
    const std::string flac = folder + "1.flac";
    ASSERT_TRUE(MakeFlac(flac, {{"ALBUM", "Album"}}, {{3, scratch + "/front.jpg"}}));
    const std::string before = cztest::ReadFile(flac);
    SetOption(L"Art-Export", L"(no export)");
    dlgAlbumArt art;
    Load(art, {flac});
    SetUndoArtFileRetry(3, 5);

    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::string undoPath = profile / "Undo-Art.bin";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(undoPath.c_str(), O_RDWR | O_CREAT, 0600);
        char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!write(locked[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    XStrList paths;
    paths.Add(W(flac));
    XStr failed;
    EXPECT_FALSE(art.WriteAlbumArt(cover, paths, failed));
    EXPECT_EQ(std::string(failed.UTF8()), flac);
    EXPECT_EQ(Digest(cztest::ReadFile(flac)), Digest(before));
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]})
        close(fd);
    EXPECT_TRUE(art.WriteAlbumArt(cover, paths, failed));
    EXPECT_EQ(PicturesOf(flac), (std::vector<std::pair<int, std::string>>{{3, Digest(FromMem(cover))}}));
    SetOption(L"Art-Export", L"");
}

// A disk that fills up while the cover is embedded and exported (a file
// size limit in a child process): the write fails, and the track and the
// cover file are as they were, with nothing left beside them.
TEST_F(AlbumArtWrite, FullDisk)
{
    const std::string flac = folder + "1.flac";
    ASSERT_TRUE(MakeFlac(flac, {{"ALBUM", "Album"}}, {{3, scratch + "/front.jpg"}}));
    const std::string oldFolderJpg = cztest::ReadFile(scratch + "/old-folder.jpg");
    cztest::WriteFile(folder + "Folder.jpg", oldFolderJpg);
    const std::string before = cztest::ReadFile(flac);
    for (bool embed : {true, false}) {
        SCOPED_TRACE(embed ? "embedding and export" : "export alone");
        SetOption(L"Art-NoEmbed", embed ? 0u : 1u);
        SetOption(L"Art-NoUndo", 1u);
        dlgAlbumArt art;
        Load(art, {flac});
        const pid_t child = cztest::ForkAlone();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            XStrList paths;
            paths.Add(W(flac));
            XStr failed;
            _exit(art.WriteAlbumArt(cover, paths, failed) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << "the write reports its failure";
        EXPECT_EQ(Digest(cztest::ReadFile(flac)), Digest(before));
        EXPECT_EQ(Digest(cztest::ReadFile(folder + "Folder.jpg")), Digest(oldFolderJpg));
        EXPECT_EQ(fstest::Names(scantest::Folder(flac)), (std::vector<std::string>{"1.flac", "Folder.jpg"}));
    }
    SetOption(L"Art-NoEmbed", 0u);
    SetOption(L"Art-NoUndo", 0u);
}

// A write killed at every step leaves the track, and the cover file, old
// or new byte for byte.
TEST_F(AlbumArtWrite, KilledWrites)
{
    SetOption(L"Art-NoUndo", 1u);
    const std::string flac = folder + "1.flac";
    ASSERT_TRUE(MakeFlac(flac, {{"ALBUM", "Album"}}, {{3, scratch + "/front.jpg"}}));
    const XMem& c = cover;
    auto write = [&c](const std::string& path) {
        dlgAlbumArt art;
        art.LoadOptions();
        XStrList paths;
        paths.Add(W(path));
        XStr failed;
        return art.WriteAlbumArt(c, paths, failed);
    };
    SetOption(L"Art-Export", L"(no export)");
    EXPECT_EQ(killtest::CheckKilledWrites(flac, write), "");

    // The cover file alone: the track beside it is not embedded.
    SetOption(L"Art-Export", L"Folder.jpg");
    SetOption(L"Art-NoEmbed", 1u);
    const std::string exportFolder = profile.Music() + "export/";
    CreateFolderTree(W(exportFolder), 0755);
    cztest::WriteFile(exportFolder + "Folder.jpg", cztest::ReadFile(scratch + "/old-folder.jpg"));
    EXPECT_EQ(killtest::CheckKilledWrites(exportFolder + "Folder.jpg",
                                          [&](const std::string&) { return write(exportFolder + "track.flac"); }),
              "");
    SetOption(L"Art-NoEmbed", 0u);
    SetOption(L"Art-NoUndo", 0u);
    SetOption(L"Art-Export", L"");
}

// Two covers applied to one album at once: the writes take turns, and the
// album shows the cover its files hold.
TEST_F(AlbumArtWrite, WritesToOneAlbumTakeTurns)
{
    const std::string flac = folder + "1.flac";
    ASSERT_TRUE(MakeFlac(flac, {{"ALBUM", "Album"}}));
    SetOption(L"Art-NoUndo", 1u);
    dlgAlbumArt art;
    Load(art, {flac});
    for (int round = 0; round < 3; ++round) {
        std::thread a([&] { art.ApplyArtToAlbum(cover, 0); });
        std::thread b([&] { art.ApplyArtToAlbum(cover2, 0); });
        a.join();
        b.join();
        const auto pictures = PicturesOf(flac);
        ASSERT_EQ(pictures.size(), 1u);
        ArtAlbumRow row;
        ASSERT_TRUE(art.GetAlbumRow(0, row));
        const XMem& held = pictures[0].second == Digest(FromMem(cover)) ? cover : cover2;
        EXPECT_EQ(pictures[0].second, Digest(FromMem(held)));
        EXPECT_EQ(std::string(row.MainArt.UTF8()), std::string(MainArtText(held).UTF8()));
    }
    SetOption(L"Art-NoUndo", 0u);
}

}  // namespace
