#include "decode/wave/WaveTagWriter.h"

#include <cstring>
#include <utility>
#include <vector>

#include "decode/chunk/ChunkFile.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/format/ID3v2ChunkBody.h"
#include "decode/riff/RIFFTags.h"

// ---------------------------------------------------------------------------
// Tag chunks

void ReadWaveTagChunks(clRIFFHandler& handler, NTag& tags, STWaveTagChunks& found, const ID3v2OptionOverrides* id3,
                       const STNStdReport* report)
{
    found = STWaveTagChunks{};
    for (int i = 0; i < handler.Count(); ++i) {
        const STRIFFChunk* c = handler.At(i);
        if (!handler.IsCode(i, "id3 ", true) || c->size == 0)
            continue;
        found.id3Index = i;
        NTag read;
        if (ReadID3v2ChunkTag(handler.File().fd, c->dataPosition, c->size,
                              [id3](TagID3v2& tag) { ConfigureID3v2ChunkTag(tag, id3); }, read))
            tags.Merge(std::move(read), false);
    }
    const bool albumInISRC = TaggingSetting(kWaveLISTAlbum) != 0;
    for (int i = 0; i < handler.Count(); ++i) {
        const STRIFFChunk* c = handler.At(i);
        const bool isList = handler.IsCode(i, "LIST", true);
        const bool isBext = handler.IsCode(i, "bext", true);
        if ((!isList && !isBext) || c->size == 0)
            continue;
        XMem body;
        if (c->size > 0xFFFFFFFFull || !handler.ReadChunkBody(i, body, 0xFFFFFFFFull)) {
            LogError(L"Error cannot read chunk from file.", report, "ReadFileIntoMemory");
            continue;
        }
        NTag read;
        const bool ok = isList ? RIFFInfoToTags(body.ptr, uint32_t(body.dataLength), read, report, albumInISRC)
                               : BEXTToTags(body.ptr, uint32_t(body.dataLength), read, report);
        if (!ok)
            continue;
        if (isList && found.listIndex < 0)
            found.listIndex = i;
        tags.Merge(std::move(read), false);
    }
}

// ---------------------------------------------------------------------------
// Tag writers

namespace {

// A file opened for update and scanned for one writer's edits, with the
// size it had: an edit that fails before any contents moved (those wait
// for the commit) gives back the bytes it appended.
struct WaveTagEdit {
    XFile file;
    clRIFFHandler riff;
    int64_t originalSize = -1;

    // False (with the reason in the report) when the file must not be written.
    bool Open(const wchar_t* path, const STNStdReport* report, const char* context)
    {
        if (!OpenFileForTagWrite(file, path, report, false, context))
            return false;
        originalSize = file.GetSize();
        if (!riff.Initialize(file, report) || riff.FindChunk("fmt ") < 0) {
            LogError(L"Invalid Wave File, tags not written.", report, context);
            return false;
        }
        if (!riff.editRefusal.IsEmpty()) {
            XStr e(L"Error file not written: ");
            e.Append(riff.editRefusal.p);
            e.Append(L".");
            LogError(e.p, report, context);
            return false;
        }
        return true;
    }

    bool Finish(bool ok, const STNStdReport* report, const char* context)
    {
        if (!ok) {
            if (!file.HasPendingMove() && originalSize >= 0 && file.GetSize() > originalSize)
                file.Truncate(originalSize);
            return false;
        }
        if (!file.Commit()) {
            LogError(L"Error writing to file, disk full?", report, context);
            return false;
        }
        return true;
    }
};

// The set to write: remove mode takes the named elements out of the
// existing ones, keep mode lays the request over them.
void MergeForWrite(NTag& out, const NTag& request, const NTag& existing, WaveTagMode mode)
{
    if (mode == WaveTagMode::Remove) {
        NTag left(existing);
        for (int64_t i = 0; i < request.Count(); ++i)
            while (left.IndexOf(request.GetAt(i)->Name.p) >= 0)
                left.TakeValue(request.GetAt(i)->Name.p);
        out = left;
    } else {
        out = request;
        out.Merge(existing, false);
    }
}

// The set with the fields of the LIST chunk's body (when there is one) first,
// in its order, and the others after them as they come: a rewrite of the
// fields it holds gives the same bytes (the set starts with the request, and
// the fields of an ID3 tag are read before the LIST's).
NTag InListOrder(const NTag& set, const XMem* listBody, bool albumInISRC)
{
    NTag list;
    if (!listBody || !RIFFInfoToTags(listBody->ptr, uint32_t(listBody->dataLength), list, nullptr, albumInISRC))
        return set;
    NTag out;
    std::vector<bool> taken(size_t(set.Count()), false);
    for (int64_t i = 0; i < list.Count(); ++i) {
        const wchar_t* name = list.GetAt(i)->Name.p;
        if (out.IndexOf(name) >= 0)
            continue;
        for (int64_t j = set.IndexOf(name); j >= 0; j = set.IndexOf(name, j + 1)) {
            out.Append(*set.GetAt(j));
            taken[size_t(j)] = true;
        }
    }
    for (int64_t j = 0; j < set.Count(); ++j)
        if (!taken[size_t(j)])
            out.Append(*set.GetAt(j));
    return out;
}

// The last non-empty chunk with that code (any case); -1 when none.
int LastChunk(clRIFFHandler& riff, const char* code)
{
    int at = -1;
    for (int i = 0; i < riff.Count(); ++i)
        if (riff.IsCode(i, code, true) && riff.At(i)->size)
            at = i;
    return at;
}

// The "id3 " chunk a write leaves: a whole chunk to put in place of the
// present one (or after the last chunk), or the present one to go.
struct STWaveID3Edit {
    XMem chunk;
    bool remove = false;
};

// Builds the new "id3 " chunk before anything in the file changes, so a tag
// that cannot be rewritten (one that does not parse, a chunk too large to
// copy) stops the write with the file as it was. The present tag is the
// starting point: its frames that no field names stay as they are.
bool PrepareID3Chunk(clRIFFHandler& riff, int index, NTag& fields, int flags, const ID3v2OptionOverrides* id3,
                     STWaveID3Edit& edit, const STNStdReport* report)
{
    XMem body;
    if (index >= 0 && !riff.ReadChunkBody(index, body, kID3v2ChunkMaxBody)) {
        LogError(L"Error cannot read the 'id3 ' chunk, tags not written.", report, "IDTagWriter");
        return false;
    }
    // The version setting: 1 "v2.2", 2 "v2.21"; a new tag is version 2.3 in
    // every case, an existing one keeps its version.
    const uint32_t version = TaggingSetting(kWaveID3v2Version);
    const wchar_t* option = version == 1 ? L"ID3v2WriteV22" : version == 2 ? L"ID3v2WriteV221" : nullptr;
    XMem rebuilt;
    uint32_t tagSize = 0;
    if (!BuildID3v2ChunkBody(index >= 0 ? body.ptr : nullptr, index >= 0 ? body.dataLength : 0, fields, flags,
                             [id3, option](TagID3v2& tag) { ConfigureID3v2ChunkTag(tag, id3, option); }, rebuilt,
                             tagSize)) {
        LogError(L"Error the ID3 tag in the 'id3 ' chunk cannot be rewritten, tags not written.", report,
                 "IDTagWriter");
        return false;
    }
    if (ID3v2ChunkTagIsEmpty(rebuilt, tagSize) && rebuilt.dataLength <= tagSize) {
        // No frame left: the chunk goes (there is nothing to make when the
        // file has none).
        edit.remove = index >= 0;
        return true;
    }
    // A present chunk keeps the spelling of its code.
    char code[5] = "id3 ";
    if (index >= 0)
        std::memcpy(code, &riff.At(index)->code, 4);
    if (rebuilt.dataLength > kRIFFMaxChunkBody || !BuildChunk(edit.chunk, code, rebuilt.ptr, uint32_t(rebuilt.dataLength), true)) {
        LogError(L"Error the 'id3 ' chunk is too large, tags not written.", report, "IDTagWriter");
        return false;
    }
    return true;
}

// The "bext" part of a write, on a file opened and scanned for it.
// `handled`: it wrote the broadcast elements, which the LIST and ID3 part
// then leaves out (names to remove stay in the set, to be removed from those
// chunks as well).
bool EditBEXTChunk(clRIFFHandler& riff, NTag& tags, WaveTagMode mode, bool& handled, const STNStdReport* report)
{
    handled = false;
    NTag existing;
    STWaveTagChunks found;
    ReadWaveTagChunks(riff, existing, found, nullptr, report);
    const int bext = LastChunk(riff, "bext");
    if (mode == WaveTagMode::RemoveAll)
        return bext < 0 || riff.RemoveChunkFromFile(bext, kRIFFPaddingNone);
    NTag set;
    MergeForWrite(set, tags, existing, mode);
    XMem body;
    const bool hasBody = TagsToBEXT(body, set, report);
    bool ok = true;
    if (hasBody) {
        XMem chunk;
        if (body.dataLength > kRIFFMaxChunkBody || !BuildChunk(chunk, "bext", body.ptr, uint32_t(body.dataLength), true))
            return false;
        if (bext >= 0) {
            ok = riff.ResizeExistingChunkOnFile(bext, chunk.ptr, uint32_t(chunk.dataLength), kRIFFPaddingNone, 0);
        } else {
            // A padding chunk before the audio that can take the new chunk
            // whole saves moving the audio.
            int at = 0;
            const int data = riff.FindDataChunk();
            for (int i = 0; i < (data < 0 ? riff.Count() : data); ++i) {
                if ((riff.IsCode(i, "JUNK", true) || riff.IsCode(i, "PAD ", true)) && i + 1 < riff.Count() &&
                    riff.At(i)->size >= ((chunk.dataLength + 1) & ~1ull)) {
                    at = i;
                    break;
                }
            }
            ok = riff.AddNewChunkToFile(at, chunk.ptr, uint32_t(chunk.dataLength), kRIFFPaddingNone, 0);
        }
    } else if (bext >= 0) {
        ok = riff.RemoveChunkFromFile(bext, kRIFFPaddingNone);
    }
    handled = ok && hasBody && mode == WaveTagMode::Keep;
    return ok;
}

// The LIST and ID3 part of a write, on a file opened and scanned for it.
bool EditListChunk(clRIFFHandler& riff, NTag& tags, WaveTagMode mode, const ID3v2OptionOverrides* id3,
                   const STNStdReport* report)
{
    NTag existing;
    STWaveTagChunks found;
    ReadWaveTagChunks(riff, existing, found, id3, report);
    const uint32_t paddingType = TaggingSetting(kWaveLISTPadding);
    const uint32_t sizeSetting = TaggingSetting(kWaveLISTPaddingSize);
    const uint32_t paddingSize = sizeSetting == 1   ? 1024
                                 : sizeSetting == 2 ? 4096
                                 : sizeSetting == 3 ? 8192
                                 : sizeSetting == 4 ? 16384
                                                    : 0;
    if (mode == WaveTagMode::RemoveAll) {
        bool ok = found.listIndex < 0 || riff.RemoveChunkFromFile(found.listIndex, paddingType);
        if (ok) {
            const int id3Chunk = riff.FindChunk("id3 ");
            ok = id3Chunk < 0 || riff.RemoveChunkFromFile(id3Chunk, paddingType);
        }
        return ok;
    }
    NTag set;
    MergeForWrite(set, tags, existing, mode);

    bool writeList = false, writeID3 = false;
    if (found.listIndex < 0 && found.id3Index < 0) {
        const uint32_t creation = TaggingSetting(kWaveTagDefault);
        writeList = creation == 0 || creation == 1;
        writeID3 = creation == 0 || creation == 3;
    } else {
        writeList = found.listIndex >= 0;
        writeID3 = found.id3Index >= 0;
    }
    if (mode == WaveTagMode::Keep && writeList && !writeID3) {
        // Fields the LIST chunk has no code for (an album artist, a disc
        // number) and pictures would be dropped while the write answers
        // success. Where the settings let a tag be made, an "id3 " chunk
        // takes the whole set (as on an untagged file), and it is read
        // before the LIST; otherwise the write fails with the file as it
        // was.
        const bool albumInISRC = TaggingSetting(kWaveLISTAlbum) != 0;
        const uint32_t trackCode = TaggingSetting(kWaveLISTTrack);
        const XStr left = FieldsLeftOut(tags, existing, [&](const NTag& one, XMem& body) {
            return TagsToLIST(body, one, nullptr, albumInISRC, trackCode);
        });
        if (!left.IsEmpty()) {
            const uint32_t creation = TaggingSetting(kWaveTagDefault);
            if (creation == 0 || creation == 3) {
                writeID3 = true;
            } else {
                LogError(XStrFormat(L"Error the LIST chunk cannot hold %ls and the settings make no ID3 tag, tags not written.",
                                    left.p).p,
                         report, "IDTagWriter");
                return false;
            }
        }
    }

    STWaveID3Edit id3Edit;
    if (writeID3) {
        // Keep mode lays the whole set over the tag (the LIST's fields too,
        // so both chunks tell the same); the broadcast fields have their own
        // chunk. Remove mode takes the named fields out of the tag.
        NTag fields;
        if (mode == WaveTagMode::Remove) {
            fields = tags;
        } else {
            fields = set;
            RemoveTagsFromList(fields, report);
        }
        if (!PrepareID3Chunk(riff, found.id3Index, fields, mode == WaveTagMode::Remove ? 1 : 0, id3, id3Edit,
                             report))
            return false;
    }

    bool ok = true;
    if (writeList) {
        // The present LIST chunk gives the order of the fields and the bytes
        // of those the write leaves as they were.
        XMem present;
        const bool read = found.listIndex >= 0 && riff.ReadChunkBody(found.listIndex, present, kRIFFInfoMaxBody);
        XMem body;
        const bool albumInISRC = TaggingSetting(kWaveLISTAlbum) != 0;
        if (!TagsToLIST(body, InListOrder(set, read ? &present : nullptr, albumInISRC), report, albumInISRC,
                        TaggingSetting(kWaveLISTTrack), read ? present.ptr : nullptr,
                        read ? uint32_t(present.dataLength) : 0))
            return false;
        XMem chunk;
        if (body.dataLength > kRIFFMaxChunkBody || !BuildChunk(chunk, "LIST", body.ptr, uint32_t(body.dataLength), true))
            return false;
        if (found.listIndex >= 0) {
            ok = riff.ResizeExistingChunkOnFile(found.listIndex, chunk.ptr, uint32_t(chunk.dataLength), paddingType,
                                                paddingSize);
        } else if (body.dataLength) {
            int at = riff.Count();
            if (TaggingSetting(kWaveLISTPos) == 1) {
                const int fmt = riff.FindChunk("fmt ");
                const int data = riff.FindDataChunk();
                at = data < 0 ? riff.Count() : data;
                if (fmt >= 0 && data >= 0) {
                    for (int i = fmt + 1; i < data; ++i) {
                        if (riff.IsCode(i, "JUNK", true) || riff.IsCode(i, "PAD ", true)) {
                            at = i;
                            break;
                        }
                    }
                }
            }
            ok = riff.AddNewChunkToFile(at, chunk.ptr, uint32_t(chunk.dataLength), paddingType, paddingSize);
        }
    }
    if (ok && writeID3) {
        // The LIST edit may have moved the chunk in the list; it is still
        // the last "id3 " chunk.
        const int at = LastChunk(riff, "id3 ");
        if (id3Edit.remove)
            ok = at < 0 || riff.RemoveChunkFromFile(at, paddingType);
        else if (id3Edit.chunk.dataLength && at >= 0)
            ok = riff.ResizeExistingChunkOnFile(at, id3Edit.chunk.ptr, uint32_t(id3Edit.chunk.dataLength),
                                                kRIFFPaddingNone, 0);
        else if (id3Edit.chunk.dataLength)
            ok = riff.AddNewChunkToFile(riff.Count(), id3Edit.chunk.ptr, uint32_t(id3Edit.chunk.dataLength),
                                        kRIFFPaddingNone, 0);
    }
    return ok;
}

// Whether a write must touch the "bext" chunk at all.
bool TouchesBEXT(const NTag& tags, WaveTagMode mode, const STNStdReport* report)
{
    if (mode != WaveTagMode::Keep)
        return true;
    XMem probe;
    NTag copy(tags);
    return TagsToBEXT(probe, copy, report);
}

} // namespace

bool WaveBEXTWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const STNStdReport* report)
{
    ReportTraceScope trace(report, "BEXTWriter");
    if (!TouchesBEXT(tags, mode, report))
        return true;
    WaveTagEdit edit;
    if (!edit.Open(path, report, "BEXTWriter"))
        return false;
    bool handled = false;
    const bool ok = edit.Finish(EditBEXTChunk(edit.riff, tags, mode, handled, report), report, "BEXTWriter");
    if (ok && handled)
        RemoveTagsFromList(tags, report);
    return ok;
}

bool WaveIDTagWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const ID3v2OptionOverrides* id3,
                     const STNStdReport* report)
{
    ReportTraceScope trace(report, "IDTagWriter");
    WaveTagEdit edit;
    if (!edit.Open(path, report, "IDTagWriter"))
        return false;
    return edit.Finish(EditListChunk(edit.riff, tags, mode, id3, report), report, "IDTagWriter");
}

bool WaveTagWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const ID3v2OptionOverrides* id3,
                   const STNStdReport* report)
{
    ReportTraceScope trace(report, "TagWriter");
    WaveTagEdit edit;
    if (!edit.Open(path, report, "TagWriter"))
        return false;
    // Both parts change the file in one update, made final by one commit: a
    // crash between them must not leave the new "bext" beside the old LIST.
    bool ok = true;
    if (TouchesBEXT(tags, mode, report)) {
        bool handled = false;
        ok = EditBEXTChunk(edit.riff, tags, mode, handled, report);
        if (ok && handled)
            RemoveTagsFromList(tags, report);
        // The chunk list as the edit left the file.
        if (ok && !edit.riff.Initialize(edit.file, report)) {
            LogError(L"Invalid Wave File, tags not written.", report, "TagWriter");
            ok = false;
        }
    }
    if (ok)
        ok = EditListChunk(edit.riff, tags, mode, id3, report);
    return edit.Finish(ok, report, "TagWriter");
}

bool WaveTagEditWriter(const wchar_t* path, STTagEdit& change, const ID3v2OptionOverrides* id3,
                       const STNStdReport* report)
{
    ReportTraceScope trace(report, "TagWriter");
    WaveTagEdit edit;
    if (!edit.Open(path, report, "TagWriter"))
        return false;
    // The removal and the new fields are passes over one update of the file,
    // made final by one commit. The passes change chunks in place where they
    // fit, so with two of them the update works on a replacement from the
    // start (a copy beside the file, the same move a growing chunk makes):
    // a failure in the second pass leaves the file as it was. Where no copy
    // can be made beside the file (several names, an owner it cannot give),
    // the passes go in place with the room for the new fields had first, so
    // that a full disk fails before either of them.
    const bool twoPasses = (change.removeAll || change.removals.Count()) && change.set.Count();
    if (twoPasses && !BeginSharedUpdate(edit.file, TagGrowthBound(change.set))) {
        LogError(L"Error writing to file, disk full?", report, "TagWriter");
        return edit.Finish(false, report, "TagWriter");
    }
    auto pass = [&](NTag& tags, WaveTagMode mode) {
        if (TouchesBEXT(tags, mode, report)) {
            bool handled = false;
            if (!EditBEXTChunk(edit.riff, tags, mode, handled, report))
                return false;
            if (handled)
                RemoveTagsFromList(tags, report);
            if (!edit.riff.Initialize(edit.file, report)) {
                LogError(L"Invalid Wave File, tags not written.", report, "TagWriter");
                return false;
            }
        }
        if (!EditListChunk(edit.riff, tags, mode, id3, report))
            return false;
        if (!edit.riff.Initialize(edit.file, report)) {
            LogError(L"Invalid Wave File, tags not written.", report, "TagWriter");
            return false;
        }
        return true;
    };
    bool ok = true;
    if (change.removeAll) {
        NTag none;
        ok = pass(none, WaveTagMode::RemoveAll);
    } else if (change.removals.Count()) {
        NTag named = NamedTagsToDelete(change.removals);
        ok = pass(named, WaveTagMode::Remove);
    }
    if (ok && change.set.Count())
        ok = pass(change.set, WaveTagMode::Keep);
    return edit.Finish(ok, report, "TagWriter");
}
