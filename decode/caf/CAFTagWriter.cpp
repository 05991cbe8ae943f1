#include "decode/caf/CAFTagWriter.h"

#include <functional>

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "decode/caf/CAFHandler.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/format/ChunkBytes.h"

uint32_t CAFInfoPaddingBytes(uint32_t setting)
{
    return setting >= 1 && setting <= 5 ? 512u << setting : 0;
}

bool CAFWriteIDTags(const wchar_t* path, const void* raw, uint64_t size, const STNStdReport* sink)
{
    return WriteRawTags(
        path, raw, size, "IDTagWriter", [&](NTag& tags) { return CAFIDTagWriter(path, tags, false, false, sink); },
        sink);
}

bool CAFDeleteATag(const wchar_t* path, const XStrList& names, bool deleteAll, const STNStdReport* sink)
{
    NTag tags = NamedTagsToDelete(names);
    return CAFIDTagWriter(path, tags, true, deleteAll, sink);
}

namespace {

// The writer of both entry points: the tags after the edit replace the
// "info" chunk (none left: it goes), in one update of the file. request:
// the fields the write sets (null for a removal).
bool WriteInfoChunk(const wchar_t* path, const std::function<void(const NTag& existing, NTag& tags)>& edit,
                    const NTag* request, bool replacesAll, const STNStdReport* sink)
{
    if (!path || !*path) {
        LogError(FileOpenErrorText(path).p, sink, "IDTagWriter");
        return false;
    }
    // Write access takes the exclusive lock, without waiting: a file someone
    // else holds is not written. An existing file only: a missing one is
    // not created.
    // The handler holds the file itself: a move of the contents then goes
    // into a replacement that only the commit puts in the file's place.
    clCAFHandler handler;
    if (!OpenFileForTagWrite(handler, path, sink, true))
        return false;

    if (!handler.Initialize(sink, handler.fd, true) || handler.FindChunk("desc") < 0) {
        LogError(L"Invalid CAF File, tags not written.", sink, "IDTagWriter");
        return false;
    }
    const int info = handler.FindChunk("info");
    if (info >= 0 && handler.infoUnread && !replacesAll) {
        // Rewriting it would drop entries that were never read.
        LogError(L"The info chunk could not be read, tags not written.", sink, "IDTagWriter");
        return false;
    }
    NTag existing(handler.infoTags);

    // The info chunk holds texts only, and the file has no other tag: a
    // picture would be dropped while the write answered success.
    const auto encode = [](const NTag& one, XMem& body) {
        if (!TagsToCAFInfo(one, body))
            return false;
        if (ReadBigEndian32(body.ptr) == 0)
            body = XMem();   // the entry count alone: nothing of it is held
        return true;
    };
    const XStr left = request ? FieldsLeftOut(*request, existing, encode) : XStr();
    if (!left.IsEmpty()) {
        LogError(XStrFormat(L"Error the info chunk of a CAF file cannot hold %ls, tags not written.", left.p).p, sink,
                 "IDTagWriter");
        return false;
    }

    const uint32_t position = TaggingSetting(kCAFInfoPosSetting);
    const uint32_t padding = CAFInfoPaddingBytes(TaggingSetting(kCAFInfoPaddingSetting));

    NTag tags;
    edit(existing, tags);

    bool ok = true;
    if (tags.Count() > 0) {
        XMem payload;
        if (!TagsToCAFInfo(tags, payload)) {
            LogError(L"The tags do not fit an info chunk.", sink, "IDTagWriter");
            return false;
        }
        if (info >= 0) {
            ok = handler.ResizeExistingChunkOnFile(info, payload, padding);
        } else {
            int at = -1;
            if (position != 0) {
                at = handler.FindDataChunk();
                // Free space just before the audio takes the chunk without
                // moving anything.
                if (at > 0 && handler.IsType(at - 1, "free"))
                    --at;
            }
            ok = handler.AddNewChunkToFile(at, "info", payload, at >= 0 ? padding : 0);
        }
    } else if (info >= 0) {
        ok = handler.RemoveChunkFromFile(info);
    }
    return FinishTagEdit(handler, ok, L"Writing the info chunk failed.", sink);
}

} // namespace

bool CAFIDTagWriter(const wchar_t* path, NTag& tags, bool deleteNamed, bool deleteAll, const STNStdReport* sink)
{
    return WriteInfoChunk(
        path,
        [&](const NTag& existing, NTag& out) {
            if (deleteAll)
                return;
            NTag present(existing);
            out = tags;
            MergeExistingTags(out, present, deleteNamed);
        },
        deleteNamed || deleteAll ? nullptr : &tags, deleteAll, sink);
}

bool CAFTagEditWriter(const wchar_t* path, const STTagEdit& edit, const STNStdReport* sink)
{
    return WriteInfoChunk(
        path, [&](const NTag& existing, NTag& out) { out = TagsAfterEdit(existing, edit); }, &edit.set,
        edit.removeAll, sink);
}
