#include "decode/caf/CAFTagWriter.h"

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "decode/caf/CAFHandler.h"

uint32_t CAFInfoPaddingBytes(uint32_t setting)
{
    return setting >= 1 && setting <= 5 ? 512u << setting : 0;
}

bool CAFWriteIDTags(const wchar_t* path, const void* raw, uint64_t size, const STNStdReport* sink)
{
    if (!path || !raw || size == 0)
        return false;
    NTag tags;
    if (!tags.FromRaw(raw, int64_t(size))) {
        LogError(L"The tags to write are damaged.", sink, "IDTagWriter");
        return false;
    }
    if (tags.Count() == 0)
        return true;
    return CAFIDTagWriter(path, tags, false, false, sink);
}

bool CAFDeleteATag(const wchar_t* path, const XStrList& names, bool deleteAll, const STNStdReport* sink)
{
    NTag tags;
    for (int64_t i = 0; i < names.Count(); ++i)
        tags.Add(names.GetAt(i)->p, L"");
    return CAFIDTagWriter(path, tags, true, deleteAll, sink);
}

bool CAFIDTagWriter(const wchar_t* path, NTag& tags, bool deleteNamed, bool deleteAll, const STNStdReport* sink)
{
    if (!path || !*path) {
        LogError(FileOpenErrorText(path).p, sink, "IDTagWriter");
        return false;
    }
    XStr opening(L"Opening file '");
    opening.Append(path);
    opening.Append(L"' for write access: ");
    LogLine(opening.p, sink, nullptr, false);
    // Write access takes the exclusive lock, without waiting: a file someone
    // else holds is not written. An existing file only: a missing one is
    // not created.
    XFile file;
    if (!file.Open(path, XFILE_READWRITE | XFILE_READ, XFILE_OPEN_EXISTING, false, false)) {
        LogLine(L"", sink);
        LogError(FileOpenErrorText(path).p, sink, "IDTagWriter");
        return false;
    }
    LogLine(L"Opened", sink);

    clCAFHandler handler;
    if (!handler.Initialize(sink, file.fd, true) || handler.FindChunk("desc") < 0) {
        LogError(L"Invalid CAF File, tags not written.", sink, "IDTagWriter");
        return false;
    }
    const int info = handler.FindChunk("info");
    if (info >= 0 && handler.infoUnread && !deleteAll) {
        // Rewriting it would drop entries that were never read.
        LogError(L"The info chunk could not be read, tags not written.", sink, "IDTagWriter");
        return false;
    }
    NTag existing(handler.infoTags);

    XStr key;
    SettingsFamilyKey(key, L"\\Tagging");
    const uint32_t position = XRegistry::GetDWORD(kCAFInfoPosSetting, SettingsRootHKCU(), key.p);
    const uint32_t padding = CAFInfoPaddingBytes(XRegistry::GetDWORD(kCAFInfoPaddingSetting, SettingsRootHKCU(), key.p));

    if (deleteAll) {
        tags.Clear();
    } else if (deleteNamed) {
        for (int64_t i = 0; i < tags.Count(); ++i)
            existing.TakeValue(tags.GetAt(i)->Name.p);
        tags.Clear();
        tags.Merge(existing, false);
    } else {
        tags.Merge(existing, false);
    }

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
    // Contents moved by the edit become final only here.
    if (ok && !handler.Commit()) {
        LogError(L"Error writing to file, disk full?", sink, "IDTagWriter");
        ok = false;
    }
    if (!ok)
        LogError(L"Writing the info chunk failed.", sink, "IDTagWriter");
    return ok;
}
