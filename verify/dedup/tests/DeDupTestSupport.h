// Helpers of the duplicate tests: a private profile, a library database
// written record by record (files, fingerprints, information blocks and
// covers as the scan lays them out), and entries made in memory.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/system/XTime.h"
#include "base/tests/TestSupport.h"
#include "library/database/DatabaseFiles.h"
#include "library/fingerprint/FingerPrint.h"
#include "tags/model/NTag.h"
#include "verify/dedup/DeDup.h"

namespace duptest {

// Every location derived from the environment points into one scratch
// folder; the database folder is made.
struct Profile : cztest::IsolatedEnv {
    Profile() { CreateFolderTree(DatabaseFilePath(nullptr), 0700); }
    std::string Folder() const { return PathUtf8(DatabaseFilePath(nullptr)); }
    std::string Music() const { return dir.path + "/home/music/"; }
};

// A fingerprint of 90 s whose codes come from the seed.
inline FingerPrint4InOne Print(uint32_t seed, int32_t duration = 9000)
{
    FingerPrint4InOne f;
    std::memset(&f, 0, sizeof f);
    f.Duration = duration;
    uint32_t x = seed * 2654435761u + 12345u;
    for (uint8_t& b : f.BandCodes) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    for (uint8_t& p : f.PeakBands) {
        x = x * 1664525u + 1013904223u;
        p = uint8_t((x >> 24) % 64);
    }
    return f;
}

struct Track {
    std::string Path;            // full path
    FingerPrint4InOne FingerPrint{};
    bool HasFingerPrint = true;
    uint8_t State = kFileStateProcessed;
    uint64_t Stamp = 0;          // 0: the file's own modification time (when it exists)
    int32_t Bps = 320000;
    uint32_t Rate = 44100;
    uint16_t Bits = 16;
    int64_t LengthMs = 90000;
    bool Lossless = false;
    std::vector<std::pair<std::wstring, std::wstring>> Tags;
    std::string Cover;           // cover bytes stored in "AlbumArts.bin" (empty: none)
    bool CoverMissingFromIndex = false;
    bool Listed = true;          // in "FileNameList.bin"
};

inline STSnAudioInfo Info(const Track& t)
{
    STSnAudioInfo info{};
    info.WFXEx.Format.wFormatTag = 1;
    info.WFXEx.Format.nChannels = 2;
    info.WFXEx.Format.nSamplesPerSec = t.Rate;
    info.WFXEx.Format.wBitsPerSample = t.Bits;
    info.bps = t.Bps;
    info.Lengthmsec = t.LengthMs;
    return info;
}

inline uint64_t StampOf(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return FileTimeFromUnixSeconds(int64_t(st.st_mtim.tv_sec));
}

// Writes the database files for the tracks, keys 1, 2, ... in order.
inline void WriteDatabase(const std::vector<Track>& tracks)
{
    FileNameEntryList names;
    XMem index, prints, info, arts, artIndex;
    std::map<std::string, ArtIndexEntry> covers;
    uint32_t key = 1;
    for (const Track& t : tracks) {
        FileIndexRecord r{};
        r.FileKey = key++;
        r.State = t.State;
        r.FileStamp = t.Stamp ? t.Stamp : StampOf(t.Path);
        r.FingerPrintPos = kNoFingerPrint;
        if (t.HasFingerPrint) {
            r.FingerPrintPos = prints.size;
            prints.WriteAt(-1, &t.FingerPrint, sizeof t.FingerPrint);
        }
        NTag props, tags;
        props.Add(L"Audio Quality", t.Lossless ? L"lOssless" : L"Lossy");
        for (const auto& [name, value] : t.Tags)
            tags.Add(name.c_str(), value.c_str());
        r.InfoPos = info.size;
        uint32_t propsSize = 0, tagsSize = 0;
        EXPECT_TRUE(AppendInfoBlock(info, Info(t), &props, &tags, propsSize, tagsSize));
        r.PropsSize = propsSize;
        r.TagsSize = tagsSize;
        if (!t.Cover.empty()) {
            ArtIndexEntry a{};
            a.ArtCRC = uint32_t(std::hash<std::string>()(t.Cover));
            a.ArtSize = uint32_t(t.Cover.size());
            if (!covers.count(t.Cover)) {
                a.ArtPos = arts.size;
                arts.WriteAt(-1, t.Cover.data(), t.Cover.size());
                covers[t.Cover] = a;
                if (!t.CoverMissingFromIndex)
                    artIndex.WriteAt(-1, &a, sizeof a);
            }
            r.ArtCRC = a.ArtCRC;
            r.ArtSize = a.ArtSize;
        }
        index.WriteAt(-1, &r, sizeof r);
        if (t.Listed) {
            FileNameEntry* n = names.AddNew();
            n->FileKey = r.FileKey;
            n->FileModTime = r.FileStamp;
            n->Path = PathFromBytes(t.Path.c_str());
        }
    }
    XMem list;
    BuildFileNameList(names, key, list);
    auto write = [](const XStr& path, const XMem& m) {
        ASSERT_TRUE(WriteBufferToFile(path.p, m.ptr, m.size)) << PathUtf8(path);
    };
    write(FileNameListPath(), list);
    write(FileIndexPath(), index);
    write(FingerPrintsPath(), prints);
    write(InfPropsNTagsPath(), info);
    write(AlbumArtsPath(), arts);
    write(AlbumArtsIdxPath(), artIndex);
}

// A music file with some bytes (the finder never reads it).
inline void MakeFile(const std::string& path, const std::string& content = "music")
{
    CreateFolderTree(GetFolderPath(PathFromBytes(path.c_str())), 0755);
    cztest::WriteFile(path, content);
}

// A python script (seed, seconds, output .wav) of a recording: a melody of harmonic notes of random pitch and length
// over a beat, from a seed (numpy), levelled by sox; 28 to 31 s long (the
// scan fingerprints only tracks of 27.5 s or more; distinct songs seldom
// last the same whole seconds, and the matcher asks more of such pairs).
inline constexpr const char* kMelody = R"(import sys, wave, numpy as np
seed, seconds, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rate = 44100
rng = np.random.default_rng(seed)
n = rate * seconds
t = np.arange(n) / rate
signal = np.zeros(n)
pos = 0
scale = [0, 2, 3, 5, 7, 8, 10]
while pos < n:
    length = int(rate * rng.uniform(0.15, 0.9))
    step = scale[rng.integers(len(scale))] + 12 * rng.integers(-1, 3)
    freq = 110.0 * 2 ** ((step + rng.integers(0, 12)) / 12)
    k = np.arange(min(length, n - pos)) / rate
    env = np.exp(-k * rng.uniform(1.5, 6))
    signal[pos:pos + len(k)] += sum(np.sin(2 * np.pi * freq * h * k) / h for h in (1, 2, 3, 4)) * env
    pos += length
signal += (np.sin(2 * np.pi * rng.uniform(1.2, 2.5) * t) > 0.9) * rng.normal(0, 0.6, n)
signal = 0.7 * signal / np.max(np.abs(signal))
pcm = (np.stack([signal, np.roll(signal, 37)], axis=1) * 32767).astype('<i2')
with wave.open(out, 'wb') as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate); w.writeframes(pcm.tobytes())
)";

// An entry made in memory.
inline STADupEntry* AddEntry(STADupGroup& group, const std::wstring& path,
                             const std::vector<std::pair<std::wstring, std::wstring>>& tags = {},
                             bool lossless = false, int32_t bps = 320000, uint32_t rate = 44100, uint16_t bits = 16,
                             int64_t lengthMs = 90000)
{
    STADupEntry* e = group.AddNewEntry();
    e->Path = XStr(path.c_str());
    NTag t, p;
    for (const auto& [name, value] : tags)
        t.Add(name.c_str(), value.c_str());
    p.Add(L"Audio Quality", lossless ? L"lOssless" : L"Lossy");
    t.ToRaw(e->Tags);
    p.ToRaw(e->Properties);
    Track track;
    track.Bps = bps;
    track.Rate = rate;
    track.Bits = bits;
    track.LengthMs = lengthMs;
    e->AudioInfo = Info(track);
    group.Order.Add(uint64_t(group.Entries.Count() - 1));
    return e;
}

inline STADupGroup* AddGroup(clDeDupCommon& engine)
{
    return engine.Groups.New(false);
}

} // namespace duptest
