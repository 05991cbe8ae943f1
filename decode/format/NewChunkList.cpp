/*
 * Collects the chunks of a file to be written, then plays them out in order through the caller's
 * add and find callbacks. The second step fills in the format and audio chunks that the list
 * lacks.
 */
#include "decode/format/NewChunkList.h"

#include <string>

#include "decode/format/ChunkBytes.h"

bool CompareFourCC(uint32_t code, const char* name, bool ignoreCase)
{
    return FourCCMatches(code, name, ignoreCase);
}

void AddNewChunkEntry(XObj<STNewChunk>& list, uint32_t code, const void* bytes, uint32_t size, bool beforeAudio,
                      const char* audioName)
{
    // Stays -1, the position for appending, unless the backward search meets an audio entry.
    int64_t at = -1;
    if (beforeAudio && list.Count() > 0) {
        for (int64_t i = list.Count() - 1; i >= 0; --i) {
            if (CompareFourCC(list.GetAt(i)->code, audioName, true)) {
                at = i;
                break;
            }
        }
    }
    STNewChunk* entry = list.New(nullptr, false, at);
    entry->code = code;
    if (bytes && size)
        entry->data.Set(bytes, size);
}

int FindNewChunkEntry(const XObj<STNewChunk>& list, const char* name, bool ignoreCase)
{
    for (int64_t i = 0; i < list.Count(); ++i)
        if (CompareFourCC(list.GetAt(i)->code, name, ignoreCase))
            return int(i);
    return -1;
}

void AddNewChunkRecords(const XObj<STNewChunk>& list, const char* formatName, uint64_t formatSize,
                        uint64_t missingFormatSize, const char* audioName,
                        const std::function<void(const char*, uint64_t, const void*, int64_t)>& add,
                        const std::function<int(const char*)>& find)
{
    // Format and audio entries pass a size and no bytes, so data stored in those two kinds of
    // entry is not handed on.
    for (int64_t i = 0; i < list.Count(); ++i) {
        const STNewChunk* e = list.GetAt(i);
        const std::string code(FourCCToXStr(e->code).Ansi());
        if (CompareFourCC(e->code, formatName, true))
            add(code.c_str(), formatSize, nullptr, -1);
        else if (CompareFourCC(e->code, audioName, true))
            add(code.c_str(), 0, nullptr, -1);
        else
            add(code.c_str(), e->data.dataLength, e->data.ptr, -1);
    }
    // The format chunk must be settled before the audio chunk. For an empty list find(audioName)
    // gives -1, the format record is appended, and the audio record then lands behind it.
    if (find(formatName) < 0)
        add(formatName, missingFormatSize, nullptr, find(audioName));
    if (find(audioName) < 0)
        add(audioName, 0, nullptr, -1);
}
