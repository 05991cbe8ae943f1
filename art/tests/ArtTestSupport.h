// Helpers of the album art tests: a private profile, a library database
// written record by record as the scan lays it out, pictures by ImageMagick,
// music by sox and flac with tags and pictures by metaflac, and what mutagen
// and ffmpeg read back.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "art/engine/AlbumArt.h"
#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "library/database/DatabaseFiles.h"
#include "library/tests/ScanTestSupport.h"
#include "tags/model/NTag.h"
#include "tags/picture/ArtImage.h"

namespace arttest {

using scantest::Output;
using scantest::Q;

struct Profile : libtest::Profile {
    Profile() { CreateFolderTree(DatabaseFilePath(nullptr), 0700); }
    std::string Music() const { return dir.path + "/music/"; }
};

struct Track {
    std::string Path;  // full path
    std::vector<std::pair<std::wstring, std::wstring>> Tags;
    std::wstring MainArt;  // "_mainart" property
    std::string Cover;     // bytes in "AlbumArts.bin"
    uint64_t ModTime = 0, CreateTime = 0;
    uint8_t State = kFileStateProcessed;
    bool Listed = true;
};

// Writes the database files for the tracks, keys 1, 2, ... in order.
inline void WriteDatabase(const std::vector<Track>& tracks)
{
    FileNameEntryList names;
    XMem index, info, arts, artIndex;
    std::map<std::string, ArtIndexEntry> covers;
    // The index at once: appended record by record it would be copied at
    // every growth.
    index.SetSize(tracks.size() * sizeof(FileIndexRecord));
    uint32_t key = 1;
    for (const Track& t : tracks) {
        FileIndexRecord r{};
        r.FileKey = key++;
        r.State = t.State;
        r.FingerPrintPos = kNoFingerPrint;
        NTag props, tags;
        props.Add(L"Audio Quality", L"Lossy");
        if (!t.MainArt.empty())
            props.Add(L"_mainart", t.MainArt.c_str());
        for (const auto& [name, value] : t.Tags)
            tags.Add(name.c_str(), value.c_str());
        r.InfoPos = info.size;
        uint32_t propsSize = 0, tagsSize = 0;
        STSnAudioInfo audio{};
        EXPECT_TRUE(AppendInfoBlock(info, audio, &props, &tags, propsSize, tagsSize));
        r.PropsSize = propsSize;
        r.TagsSize = tagsSize;
        if (!t.Cover.empty()) {
            if (!covers.count(t.Cover)) {
                ArtIndexEntry a{};
                a.ArtCRC = uint32_t(std::hash<std::string>()(t.Cover));
                a.ArtSize = uint32_t(t.Cover.size());
                a.ArtPos = arts.size;
                arts.WriteAt(-1, t.Cover.data(), t.Cover.size());
                covers[t.Cover] = a;
                artIndex.WriteAt(-1, &a, sizeof a);
            }
            r.ArtCRC = covers[t.Cover].ArtCRC;
            r.ArtSize = covers[t.Cover].ArtSize;
        }
        index.WriteAt(int64_t(r.FileKey - 1) * int64_t(sizeof r), &r, sizeof r);
        if (t.Listed) {
            FileNameEntry* n = names.AddNew();
            n->FileKey = r.FileKey;
            n->FileModTime = t.ModTime;
            n->FileCreateTime = t.CreateTime;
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
    write(InfPropsNTagsPath(), info);
    write(AlbumArtsPath(), arts);
    write(AlbumArtsIdxPath(), artIndex);
}

// A picture of that size by ImageMagick ("jpg" or "png"), as bytes.
inline std::string Picture(const std::string& scratch, int width, int height, const std::string& colour,
                           const std::string& format = "jpg")
{
    const std::string path = scratch + "/picture." + format;
    EXPECT_TRUE(scantest::Picture(path, width, height, colour));
    std::string bytes = cztest::ReadFile(path);
    unlink(path.c_str());
    return bytes;
}

inline XMem ToMem(const std::string& bytes)
{
    XMem m;
    m.Set(bytes.data(), bytes.size());
    m.size = bytes.size();
    return m;
}

inline std::string FromMem(const XMem& m)
{
    return std::string(reinterpret_cast<const char*>(m.ptr), size_t(m.size));
}

inline XStr W(const std::string& utf8)
{
    return PathFromBytes(utf8.c_str());
}

// A short FLAC file by sox with Vorbis comments and pictures (type, file)
// by metaflac.
inline bool MakeFlac(const std::string& path, const std::vector<std::pair<std::string, std::string>>& tags,
                     const std::vector<std::pair<int, std::string>>& pictures = {})
{
    std::string command = "mkdir -p " + Q(scantest::Folder(path)) + " && sox -q -R -n -r 44100 -c 2 -b 16 " +
                          Q(path) + " synth 0.3 sine 440 gain -6";
    for (const auto& [name, value] : tags)
        command += " && metaflac --set-tag=" + Q(name + "=" + value) + " " + Q(path);
    for (const auto& [type, file] : pictures)
        command += " && metaflac --import-picture-from=" + Q(std::to_string(type) + "||||" + file) + " " + Q(path);
    return libtest::Run(command);
}

// A short name of picture bytes for comparisons: size and a hash.
inline std::string Digest(const std::string& bytes)
{
    return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
}

// The pictures mutagen reads from a file: (type, Digest of the bytes) in
// file order.
inline std::vector<std::pair<int, std::string>> PicturesOf(const std::string& path)
{
    const std::string script =
        "import sys, mutagen\n"
        "f = mutagen.File(sys.argv[1])\n"
        "pics = []\n"
        "if hasattr(f, 'pictures'):\n"
        "    pics = [(p.type, p.data) for p in f.pictures]\n"
        "elif f.tags is not None:\n"
        "    pics = [(p.type, p.data) for p in f.tags.getall('APIC')]\n"
        "for t, d in pics:\n"
        "    sys.stdout.write('%d %s\\n' % (t, d.hex()))\n";
    std::string out = Output("/usr/bin/python3 -c " + Q(script) + " " + Q(path));
    std::vector<std::pair<int, std::string>> pictures;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        std::string bytes;
        for (size_t i = space + 1; i + 1 < line.size(); i += 2)
            bytes.push_back(char(std::stoi(line.substr(i, 2), nullptr, 16)));
        pictures.emplace_back(std::stoi(line.substr(0, space)), Digest(bytes));
    }
    return pictures;
}

// The MD5 of the decoded audio, as ffmpeg computes it.
inline std::string AudioMD5(const std::string& path)
{
    return Output("ffmpeg -v error -i " + Q(path) + " -map 0:a -f md5 - 2>/dev/null");
}

inline void SetOption(const wchar_t* name, uint32_t value)
{
    XRegistry::SetDWORD(value, name);
}

inline void SetOption(const wchar_t* name, const wchar_t* value)
{
    XRegistry::SetString(value, name);
}

}  // namespace arttest
