/*
 * Turns each kind of tag change into one edit of the "ID3 " chunk. The public functions convert
 * their request (a raw form, a list of names or a change set) into an NTag and flags, and all of
 * them end in WriteID3Chunk. That function opens the file through the chunk handler, finds the
 * existing tag chunk, builds the new body in memory and only then replaces, removes or adds the
 * chunk.
 */
#include "decode/aiff/AIFFTagWriter.h"

#include <string>

#include "decode/aiff/AIFFReader.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/format/ID3v2ChunkBody.h"

// ---------------------------------------------------------------------------
// Tag writing

bool AIFFWriteIDTags(const wchar_t* path, const void* raw, uint64_t size, const STNStdReport* sink,
                     const ID3v2OptionOverrides* overrides)
{
    ReportTraceScope trace(sink, "WriteIDTags");
    // The callback receives the parsed tags and merges them: with both delete arguments false, the
    // flags are 0 and fields not named keep their values.
    return WriteRawTags(
        path, raw, size, "WriteIDTags",
        [&](NTag& tags) { return AIFFIDTagWriter(path, tags, false, false, sink, overrides); }, sink);
}

bool AIFFDeleteTags(const wchar_t* path, const XStrList& names, bool deleteAll, const STNStdReport* sink,
                    const ID3v2OptionOverrides* overrides)
{
    // The names become the fields of an NTag, the form in which the writer takes fields to remove.
    // With deleteAll they no longer matter, as the chunk is dropped without looking at them.
    NTag tags = NamedTagsToDelete(names);
    return AIFFIDTagWriter(path, tags, true, deleteAll, sink, overrides);
}

namespace {

// Both entry points: the tag of the "ID3 " chunk rewritten with the fields
// by the ID3v2 writer's flags (bit 0 removes them, bit 1 makes them the whole
// tag), or with deleteAll the chunk removed.
bool WriteID3Chunk(const wchar_t* path, NTag& tags, int flags, bool deleteAll, const STNStdReport* sink,
                   const ID3v2OptionOverrides* overrides)
{
    const bool deleteNamed = (flags & 1) != 0;
    ReportTraceScope trace(sink, "IDTagWriter");
    clAIFFHandler handler;
    if (!StartTagWrite(handler, path, sink))
        return false;
    NTag existing;
    int index = -1;
    // Called for the index: the last non-empty "ID3 " chunk, or -1. The fields it reads are not
    // used further, since the rebuild starts from the chunk's own bytes.
    clAIFFReader::InternalReadTags(handler, existing, index, sink, overrides);
    auto configure = [overrides](TagID3v2& tag) { ConfigureID3v2ChunkTag(tag, overrides); };

    bool ok = true;
    if (index >= 0) {
        STAIFFChunk* c = handler.chunks.GetAt(index);
        if (deleteAll) {
            ok = handler.RemoveChunkFromFile(index);
        } else {
            // The tag is rebuilt from the chunk's body alone, the chunk's
            // size being its room, and the chunk replaced as a whole.
            XMem body, rebuilt;
            uint64_t got = 0;
            uint32_t tagSize = 0;
            // The size limit comes before the allocation. A short read is refused as well, because
            // a tag rebuilt from part of its body would replace the whole chunk and lose the
            // remaining fields.
            if (c->dataSize > kID3v2ChunkMaxBody || !body.SetSize(c->dataSize) ||
                !handler.ReadFull(uint64_t(c->dataPosition), body.ptr, c->dataSize, &got) || got != c->dataSize) {
                LogError(L"Error cannot read the ID3 chunk.", sink, "IDTagWriter");
                return false;
            }
            if (!BuildID3v2ChunkBody(body.ptr, body.size, tags, flags, configure, rebuilt, tagSize)) {
                LogError(L"Error the ID3 tag cannot be rewritten, tags not written.", sink, "IDTagWriter");
                return false;
            }
            // When removing named fields leaves no tag, the chunk goes too instead of staying
            // behind empty. If a tag held only a title and the title is removed, tagSize is 0 and
            // the chunk is removed.
            ok = deleteNamed && tagSize == 0 ? handler.RemoveChunkFromFile(index)
                                             : handler.ReplaceChunkDataOnFile(index, rebuilt.ptr, rebuilt.dataLength);
        }
    } else if (!deleteNamed && !deleteAll) {
        // Without a chunk to edit, only a write has work to do; a removal falls through with ok
        // still true. No old body exists, so the builder gets null, size 0 and flags 0.
        XMem rebuilt;
        uint32_t tagSize = 0;
        if (!BuildID3v2ChunkBody(nullptr, 0, tags, 0, configure, rebuilt, tagSize)) {
            LogError(L"Error the ID3 tag cannot be built, tags not written.", sink, "IDTagWriter");
            return false;
        }
        // Nothing to store, so the call succeeds before any chunk is added.
        if (tagSize == 0)
            return true;
        // Adding takes only the size; the body is written in a second step. The new chunk is taken
        // from the end of the handler's list, so it must be looked up after the add.
        ok = handler.AddNewChunkToFile("ID3 ", rebuilt.dataLength);
        if (ok) {
            STAIFFChunk* c = handler.chunks.GetAt(handler.chunks.Count() - 1);
            LogLine((L"chunk index: " + std::to_wstring(handler.chunks.Count() - 1)).c_str(), sink);
            ok = handler.WriteChunkData(c, rebuilt.ptr, rebuilt.dataLength);
        }
    }
    return FinishTagEdit(handler, ok, L"Error writing the ID3 chunk.", sink);
}

} // namespace

bool AIFFIDTagWriter(const wchar_t* path, NTag& tags, bool deleteNamed, bool deleteAll, const STNStdReport* sink,
                     const ID3v2OptionOverrides* overrides)
{
    return WriteID3Chunk(path, tags, deleteNamed ? 1 : 0, deleteAll, sink, overrides);
}

bool AIFFTagEditWriter(const wchar_t* path, const STTagEdit& edit, const STNStdReport* sink,
                       const ID3v2OptionOverrides* overrides)
{
    ReportTraceScope trace(sink, "WriteIDTags");
    // With nothing to set, this is a pure removal: either the named fields go (flag 1) or, with
    // removeAll, the whole chunk.
    if (edit.set.Count() == 0) {
        NTag named = NamedTagsToDelete(edit.removals);
        return WriteID3Chunk(path, named, 1, edit.removeAll, sink, overrides);
    }
    // Removals as emptied fields beside the new ones: one rewrite of the tag.
    NTag fields = edit.removeAll ? edit.set : TagEditAsFields(edit);
    // Flag 2 makes the new fields the whole tag, which covers removeAll. deleteAll stays false
    // because it would remove the chunk without writing the new fields.
    return WriteID3Chunk(path, fields, edit.removeAll ? 2 : 0, false, sink, overrides);
}
