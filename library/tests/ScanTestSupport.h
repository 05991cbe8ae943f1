// Helpers of the scan tests: music made by sox and ffmpeg, covers made by
// ImageMagick and embedded by mutagen, a watched music folder in a private
// profile, one scan run to its end, and the database files read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/files/XPath.h"
#include "base/tests/TestSupport.h"
#include "library/database/DatabaseFiles.h"
#include "library/scan/ScanEngine.h"
#include "library/scan/ScanSlot.h"
#include "library/tests/LibraryTestSupport.h"
#include "library/tests/WatchTestSupport.h"
#include "library/watch/WatchedFolderList.h"
#include "tags/model/NTag.h"

namespace scantest {

using cztest::Output;
using cztest::Q;

inline std::string Folder(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

// Music by sox: `seconds` of a chord (loud from the first sample) at the
// rate, channels and sample format given as sox options (e.g. "-b 16").
inline bool Chord(const std::string& path, double seconds, int rate, int channels, const std::string& format)
{
    return libtest::Run("mkdir -p " + Q(Folder(path)) + " && sox -q -R -n -r " + std::to_string(rate) + " -c " +
                        std::to_string(channels) + " " + format + " " + Q(path) + " synth " +
                        std::to_string(seconds) + " sine 220 sine 331 sine 447 gain -4");
}

// A picture by ImageMagick: a plain colour of that size.
inline bool Picture(const std::string& path, int width, int height, const std::string& colour)
{
    return libtest::Run("mkdir -p " + Q(Folder(path)) + " && convert -size " + std::to_string(width) + "x" +
                        std::to_string(height) + " xc:" + colour + " -quality 92 " + Q(path));
}

// A file of `size` bytes named as a cover that is no picture (no image
// decoder reads it, so it cannot be made smaller); its bytes, "" on failure.
inline std::string NoPicture(const std::string& path, size_t size)
{
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    if (!libtest::Run("mkdir -p " + Q(Folder(path))))
        return "";
    cztest::WriteFile(path, bytes);
    return bytes;
}

// ID3 tags by mutagen into a WAVE or AIFF file: a title and the pictures
// given as (type, file) in order.
inline bool EmbedTags(const std::string& path, const std::string& title,
                      const std::vector<std::pair<int, std::string>>& pictures)
{
    std::string script = "import sys\n"
                         "from mutagen.id3 import TIT2, TPE1, TALB, APIC\n";
    const bool aiff = path.size() > 4 && (path.substr(path.size() - 4) == ".aif");
    script += aiff ? "from mutagen.aiff import AIFF as F\n" : "from mutagen.wave import WAVE as F\n";
    script += "f = F(sys.argv[1])\nif f.tags is None:\n    f.add_tags()\n"
              "f.tags.add(TIT2(encoding=3, text=sys.argv[2]))\n"
              "f.tags.add(TPE1(encoding=3, text='Scan Artist'))\n"
              "f.tags.add(TALB(encoding=3, text='Scan Album'))\n";
    int i = 3;
    for (const auto& [type, file] : pictures) {
        const bool png = file.size() > 4 && file.substr(file.size() - 4) == ".png";
        script += "f.tags.add(APIC(encoding=0, mime='" + std::string(png ? "image/png" : "image/jpeg") +
                  "', type=" + std::to_string(type) + ", desc='p" + std::to_string(i) + "', data=open(sys.argv[" +
                  std::to_string(i) + "], 'rb').read()))\n";
        ++i;
    }
    script += "f.save(v2_version=3)\n";
    const std::string scriptPath = path + ".py";
    cztest::WriteFile(scriptPath, script);
    std::string command = "/usr/bin/python3 " + Q(scriptPath) + " " + Q(path) + " " + Q(title);
    for (const auto& picture : pictures)
        command += " " + Q(picture.second);
    const bool ok = libtest::Run(command);
    unlink(scriptPath.c_str());
    return ok;
}

// "JPEG 250x250" as ImageMagick sees a picture's bytes.
inline std::string Identify(const XMem& bytes, const std::string& scratch)
{
    const std::string path = scratch + "/identify.bin";
    cztest::WriteFile(path, std::string(reinterpret_cast<const char*>(bytes.ptr), size_t(bytes.size)));
    std::string out = Output("identify -format '%m %wx%h' " + Q(path) + " 2>/dev/null");
    unlink(path.c_str());
    return out;
}

// The mean of the red, green and blue channels, 0 to 1, e.g. "1.00 0.00 0.00".
inline std::string MeanColour(const XMem& bytes, const std::string& scratch)
{
    const std::string path = scratch + "/colour.bin";
    cztest::WriteFile(path, std::string(reinterpret_cast<const char*>(bytes.ptr), size_t(bytes.size)));
    std::string out = Output("convert " + Q(path) + " -format '%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]' info: 2>/dev/null");
    unlink(path.c_str());
    double r = 0, g = 0, b = 0;
    std::sscanf(out.c_str(), "%lf %lf %lf", &r, &g, &b);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", r, g, b);
    return text;
}

// One file of the database as the scan left it.
struct StoredFile {
    FileIndexRecord Record{};
    STSnAudioInfo Info{};
    NTag Props, Tags;
    XMem Cover;
    bool HasInfo = false;
    std::string Value(const wchar_t* name, bool property)
    {
        return std::string((property ? Props : Tags).GetValue(name).UTF8());
    }
};

// The database files read back, files by path.
struct Database {
    FileIndexList Records;
    ArtIndexList Arts;
    std::map<std::string, StoredFile> Files;
    std::map<std::string, uint32_t> Keys;

    void Load()
    {
        Files.clear();
        Keys.clear();
        ASSERT_TRUE(LoadFileAndArtIndex(Records, Arts));
        FileNameEntryList names;
        LoadFileNameList(names);
        DatabaseFileReader info, arts;
        ASSERT_TRUE(info.Open(InfPropsNTagsPath().p));
        ASSERT_TRUE(arts.Open(AlbumArtsPath().p));
        for (int64_t i = 0; i < names.Count(); ++i) {
            const FileNameEntry* n = names.GetAt(i);
            Keys[PathUtf8(n->Path)] = n->FileKey;
            const FileIndexRecord* r = Records.FindByKey(n->FileKey);
            if (!r)
                continue;
            StoredFile& f = Files[PathUtf8(n->Path)];
            f.Record = *r;
            if (r->State == kFileStateProcessed)
                f.HasInfo = info.ReadInfoBlock(*r, f.Info, &f.Props, &f.Tags);
            if (r->ArtSize) {
                const ArtIndexEntry* a = Arts.Find(r->ArtCRC, r->ArtSize);
                if (a)
                    arts.ReadBlock(a->ArtPos, a->ArtSize, f.Cover);
            }
        }
    }
};

// A private profile with a music folder that is the one watched folder.
class ScanFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        music = profile.dir.path + "/music";
        ASSERT_EQ(mkdir(music.c_str(), 0755), 0);
        cztest::WatchOnly(music);
    }
    void TearDown() override { SetScanSlotTimings(ScanSlotTimings{}); }

    // One scan to its end.
    void Scan(bool onlyReadTags = false)
    {
        clsFingerPrintDatabase engine;
        engine.FinalPauseMs = 0;
        engine.OnlyReadTags = onlyReadTags;
        engine.StartScan();
        ASSERT_TRUE(engine.WaitForScanEnd(300000)) << "the scan did not end";
        bool waiting = true;
        EXPECT_FALSE(engine.GetProgress(lastCurrent, lastTotal, lastSubmitted, lastToProcess, waiting));
        EXPECT_FALSE(waiting);
        engine.TakeShownArt(lastShownArt);
        XMem again;
        engine.TakeShownArt(again);
        EXPECT_EQ(again.size, 0u) << "the cover shown last is taken once";
        engine.Stop();
    }

    // Short waits for the tests that make a worker hang. The silence allowed
    // still outlasts a worker's start and its steps between two decoded
    // blocks in the sanitizer build on a loaded two-core machine.
    static void ShortTimeouts()
    {
        ScanSlotTimings t;
        t.HeartbeatMs = 15000;
        t.QuitGraceMs = 1000;
        t.TerminateGraceMs = 1000;
        SetScanSlotTimings(t);
    }

    std::string Errors() const
    {
        // The list is 16-bit text; its ASCII letters are enough to search.
        std::string raw = cztest::ReadFile(profile / "!ProcessingErrors.txt"), text;
        for (size_t i = 0; i + 1 < raw.size(); i += 2)
            text += raw[i + 1] == 0 ? raw[i] : '?';
        return text;
    }

    libtest::Profile profile;
    std::string music;
    uint32_t lastCurrent = 0, lastTotal = 0;
    uint32_t lastSubmitted = 0;
    uint32_t lastToProcess = 0;
    XMem lastShownArt;
};

} // namespace scantest
