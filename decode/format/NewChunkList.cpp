#include "decode/format/NewChunkList.h"

#include "decode/format/ChunkBytes.h"

bool CompareFourCC(uint32_t code, const char* name, bool ignoreCase)
{
    return FourCCMatches(code, name, ignoreCase);
}

void AddNewChunkEntry(XObj<STNewChunk>& list, uint32_t code, const void* bytes, uint32_t size, bool beforeAudio,
                      const char* audioName)
{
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
