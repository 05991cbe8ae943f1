// Writes a library database as the scan leaves it, through the library's own
// record layouts and writers: "FileNameList.bin", "FileIndex.bin",
// "InfPropsNTags.bin", "AlbumArtsIdx.bin" and "AlbumArts.bin" (each distinct
// cover once). Shared by the query database's tests and its benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/files/XFileRewrite.h"
#include "base/files/XPath.h"
#include "base/text/Crc32.h"
#include "library/database/DatabaseFiles.h"
#include "tags/model/NTag.h"

namespace querytest {

class LibraryFilesWriter {
public:
    struct Options {
        uint8_t State = kFileStateProcessed;
        bool Listed = true;        // has its line in "FileNameList.bin"
        uint64_t ModTime = 0;      // 0: made from the key
        uint64_t CreateTime = 0;
    };

    // Adds one file; its key (keys count from 1 in the order of adding).
    uint32_t Add(const XStr& path, const NTag& tags, const std::string& cover = std::string(),
                 const NTag* props = nullptr, const STSnAudioInfo* info = nullptr)
    {
        return Add(path, tags, cover, props, info, Options());
    }

    uint32_t Add(const XStr& path, const NTag& tags, const std::string& cover, const NTag* props,
                 const STSnAudioInfo* info, const Options& options)
    {
        const uint32_t key = ++lastKey;
        if (options.Listed) {
            FileNameEntry* e = names.AddNew();
            e->FileKey = key;
            e->FileModTime = options.ModTime ? options.ModTime : 130000000000000000ull + key;
            e->FileCreateTime = options.CreateTime ? options.CreateTime : 120000000000000000ull + key;
            e->Path = path;
        }
        FileIndexRecord r{};
        r.FileKey = key;
        r.State = options.State;
        r.FingerPrintPos = kNoFingerPrint;
        if (options.State == kFileStateProcessed) {
            STSnAudioInfo plain{};
            r.InfoPos = infoBlocks.size;
            uint32_t propsSize = 0, tagsSize = 0;  // the record's fields are packed
            AppendInfoBlock(infoBlocks, info ? *info : plain, props, &tags, propsSize, tagsSize);
            r.PropsSize = propsSize;
            r.TagsSize = tagsSize;
            if (!cover.empty()) {
                r.ArtCRC = Crc32(cover.data(), cover.size());
                r.ArtSize = uint32_t(cover.size());
                const uint64_t id = (uint64_t(r.ArtCRC) << 32) | r.ArtSize;
                if (covers.emplace(id, art.size()).second) {
                    ArtIndexEntry entry{r.ArtCRC, r.ArtSize, art.size()};
                    artIndex.append(reinterpret_cast<const char*>(&entry), sizeof entry);
                    art += cover;
                }
            }
        }
        index.append(reinterpret_cast<const char*>(&r), sizeof r);
        return key;
    }

    // The index record of a key as written (for tests that damage it).
    FileIndexRecord& Record(uint32_t key)
    {
        return *reinterpret_cast<FileIndexRecord*>(index.data() + (key - 1) * sizeof(FileIndexRecord));
    }

    bool Write()
    {
        CreateFolderPath(DatabaseFilePath(nullptr));
        XMem list;
        BuildFileNameList(names, lastKey + 1, list);
        return WriteFileAtomically(FileNameListPath().p, list) &&
               WriteFileAtomically(FileIndexPath().p, index.data(), index.size()) &&
               WriteFileAtomically(InfPropsNTagsPath().p, infoBlocks.ptr, infoBlocks.size) &&
               WriteFileAtomically(AlbumArtsIdxPath().p, artIndex.data(), artIndex.size()) &&
               WriteFileAtomically(AlbumArtsPath().p, art.data(), art.size());
    }

private:
    uint32_t lastKey = 0;
    FileNameEntryList names;
    std::string index, artIndex, art;
    XMem infoBlocks;
    std::unordered_map<uint64_t, uint64_t> covers;
};

// A tag set from name/value pairs.
inline NTag Tags(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> pairs)
{
    NTag t;
    for (const auto& [name, value] : pairs)
        t.Add(name, value);
    return t;
}

} // namespace querytest
