#include "decode/wave64/Wave64TagWriter.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "decode/chunk/ContainerModule.h"
#include "decode/wave64/Wave64Reader.h"

uint32_t Wave64PaddingBytes(uint32_t setting)
{
    static const uint32_t bytes[] = {0, 1024, 4096, 8192, 16384};
    return setting < 5 ? bytes[setting] : 0;
}

// ---------------------------------------------------------------------------
// Tag writing

bool Wave64WriteIDTags(const wchar_t* path, const void* raw, uint64_t size, const STNStdReport* sink)
{
    ReportTraceScope trace(sink, "WriteIDTags");
    return WriteRawTags(
        path, raw, size, "WriteIDTags", [&](NTag& tags) { return Wave64IDTagWriter(path, tags, false, false, sink); },
        sink);
}

bool Wave64DeleteTags(const wchar_t* path, const XStrList& names, bool deleteAll, const STNStdReport* sink)
{
    NTag tags = NamedTagsToDelete(names);
    return Wave64IDTagWriter(path, tags, true, deleteAll, sink);
}

namespace {

// Both entry points: the SUMMARYLIST chunk rewritten with the tags the edit
// leaves (replacesAll: the old ones do not matter), or removed with
// deleteAll, in one update of the file. request: the fields the write sets
// (null for a removal).
bool WriteSummaryList(const wchar_t* path, const std::function<void(NTag& existing, NTag& tags)>& edit,
                      const NTag* request, bool replacesAll, bool deleteAll, const STNStdReport* sink)
{
    clWave64Handler handler;
    if (!StartTagWrite(handler, path, sink))
        return false;
    NTag existing;
    int index = -1;
    XMem present;
    clWave64Reader::ReadSummaryTags(handler, handler, existing, index, sink, &present);
    // A SUMMARYLIST chunk that exists but could not be read would lose its
    // fields in a rewrite.
    if (index < 0) {
        for (int64_t i = 0; i < handler.chunks.Count(); ++i) {
            const STWave64Chunk* c = handler.chunks.GetAt(i);
            if (clWave64Handler::IsChunk(c->id, kWave64SummaryListCode) && c->dataSize > kWave64MaxSummaryListSize && !replacesAll) {
                LogError(L"Error the SUMMARYLIST chunk is too large, tags not written.", sink, "IDTagWriter");
                return false;
            }
        }
    }
    const int paddingType = int(std::min<uint32_t>(TaggingSetting(kWave64ListPaddingSetting), 2));
    const uint32_t paddingSize = Wave64PaddingBytes(TaggingSetting(kWave64ListPaddingSizeSetting));

    bool ok = true;
    if (deleteAll) {
        if (index < 0)
            return true;
        ok = handler.RemoveChunkFromFile(index, paddingType);
    } else {
        if (index < 0 && TaggingSetting(kWave64TagDefaultSetting) >= 2)
            return true;
        const bool albumInISRC = TaggingSetting(kWave64ListAlbumSetting) != 0;
        const bool trackAsTRCK = TaggingSetting(kWave64ListTrackSetting) != 0;
        const auto encode = [&](const NTag& set, XMem& out) {
            return clWave64Handler::TagsToLIST(out, set, sink, albumInISRC, trackAsTRCK);
        };
        // The SUMMARYLIST chunk has codes for a few fields only: a field it
        // cannot hold (an album artist, a disc number) or a picture would be
        // dropped while the write answered success, and the file has no
        // other tag.
        const XStr left = request ? FieldsLeftOut(*request, existing, encode) : XStr();
        if (!left.IsEmpty()) {
            LogError(XStrFormat(L"Error the SUMMARYLIST chunk of a Wave64 file cannot hold %ls, tags not written.", left.p).p,
                     sink, "IDTagWriter");
            return false;
        }
        NTag tags;
        edit(existing, tags);
        // Written over the chunk it replaces, the body keeps the entries
        // the program has no field for, and the bytes of the values the
        // edit leaves; a write that replaces every tag keeps none of them.
        XMem body;
        const bool over = index >= 0 && !replacesAll;
        if (!clWave64Handler::TagsToLIST(body, tags, sink, albumInISRC, trackAsTRCK, over ? present.ptr : nullptr,
                                         over ? present.dataLength : 0))
            return false;
        XMem chunk;
        const GUID id = Wave64ChunkGUID(kWave64SummaryListCode);
        const uint64_t chunkSize = body.dataLength + 24;
        if (!chunk.SetSize(chunkSize)) {
            LogError(L"Error Allocating Memory.", sink, "IDTagWriter");
            return false;
        }
        std::memcpy(chunk.ptr, &id, 16);
        std::memcpy(chunk.ptr + 16, &chunkSize, 8);
        if (body.dataLength)
            std::memcpy(chunk.ptr + 24, body.ptr, body.dataLength);
        if (index < 0) {
            if (body.dataLength == 0)
                return true;
            int64_t at = handler.chunks.Count();
            const int data = handler.FindDataChunk();
            if (TaggingSetting(kWave64ListPosSetting) != 0 && data >= 0) {
                at = data;
                const int fmt = handler.FindChunk("fmt ");
                for (int64_t i = fmt < 0 ? 0 : fmt; i < data; ++i) {
                    if (handler.IsPaddingAt(i)) {
                        at = i;
                        break;
                    }
                }
            }
            ok = handler.AddNewChunkToFile(at, chunk.ptr, chunkSize, paddingType, paddingSize);
        } else {
            ok = handler.ResizeExistingChunkOnFile(index, chunk.ptr, chunkSize, paddingType, paddingSize);
        }
    }
    return FinishTagEdit(handler, ok, L"Error writing the SUMMARYLIST chunk.", sink);
}

} // namespace

bool Wave64IDTagWriter(const wchar_t* path, NTag& tags, bool deleteNamed, bool deleteAll, const STNStdReport* sink)
{
    return WriteSummaryList(
        path,
        [&](NTag& existing, NTag& out) {
            out = tags;
            MergeExistingTags(out, existing, deleteNamed);
        },
        deleteNamed ? nullptr : &tags, deleteAll, deleteAll, sink);
}

bool Wave64TagEditWriter(const wchar_t* path, const STTagEdit& edit, const STNStdReport* sink)
{
    ReportTraceScope trace(sink, "WriteIDTags");
    const bool deleteAll = edit.removeAll && edit.set.Count() == 0;
    return WriteSummaryList(
        path, [&](NTag& existing, NTag& out) { out = TagsAfterEdit(existing, edit); }, &edit.set, edit.removeAll,
        deleteAll, sink);
}
