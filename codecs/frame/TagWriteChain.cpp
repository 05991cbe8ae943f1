#include "codecs/frame/TagWriteChain.h"

#include <sys/stat.h>

#include "decode/chunk/ContainerModule.h"
#include "tags/ape/TagAPEv2.h"
#include "tags/id3v1/TagID3v1.h"
#include "tags/id3v2/TagID3v2.h"

bool TagWriteChain::Open(const wchar_t* p, const STNStdReport* report, const char* context)
{
    path = XStr(p ? p : L"");
    return OpenFileForTagWrite(current, p, report, true, context);
}

bool TagWriteChain::Attach(BaseTag& tag)
{
    return tag.File.AttachCopy(current);
}

bool TagWriteChain::Follow(BaseTag& tag)
{
    struct stat was{}, now{};
    if (tag.File.fd == -1 || fstat(current.fd, &was) != 0 || fstat(tag.File.fd, &now) != 0)
        return false;
    if (was.st_dev == now.st_dev && was.st_ino == now.st_ino)
        return true;
    return current.AttachCopy(tag.File);
}

bool TagWriteFailed(const wchar_t* kind, const STNStdReport* report, const char* context, const XFile* file)
{
    if (file)
        LogJournalRefusal(*file, report, context);
    XStr e(L"Error writing the ");
    e.Append(kind);
    e.Append(L" tag, disk full? (tags written before it stay)");
    LogError(e.p, report, context);
    return false;
}

uint32_t DeleteAPEv2AndID3Tags(TagWriteChain& chain, const XStrList& list, bool all,
                               const std::function<void(BaseTag&)>& id3v2Options, const STNStdReport* report,
                               const char* context)
{
    // APEv2: each named field, checked by reading the tag again.
    {
        TagAPEv2 ape(-1);
        if (!chain.Attach(ape))
            return 0;
        if (ape.HasTag()) {
            if (all) {
                if (!ape.RemoveTag())
                    return TagWriteFailed(L"APEv2", report, context) ? 1 : 0;
            } else {
                for (int64_t i = 0; i < list.Count(); ++i) {
                    const wchar_t* name = list.GetAt(i)->p;
                    NTag before, after;
                    if (!ape.Read(before, 0))
                        return TagWriteFailed(L"APEv2", report, context) ? 1 : 0;
                    if (before.IndexOf(name) < 0)
                        continue;
                    ape.RemoveField(name);
                    if (!ape.Read(after, 0) || after.IndexOf(name) >= 0)
                        return TagWriteFailed(L"APEv2", report, context) ? 1 : 0;
                }
            }
        }
        if (!chain.Follow(ape))
            return 0;
    }
    // ID3v2: the named fields in one write.
    {
        TagID3v2 id3v2(-1, 0);
        if (!chain.Attach(id3v2))
            return 0;
        if (id3v2Options)
            id3v2Options(id3v2);
        if (id3v2.HasTag()) {
            bool ok = true;
            if (all) {
                ok = id3v2.RemoveTag();
            } else {
                NTag named = NamedTagsToDelete(list);
                ok = id3v2.Write(named, 1);
            }
            if (!ok)
                return TagWriteFailed(L"ID3v2", report, context) ? 1 : 0;
        }
        if (!chain.Follow(id3v2))
            return 0;
    }
    // ID3v1.
    {
        TagID3v1 id3v1(-1);
        if (!chain.Attach(id3v1))
            return 0;
        if (id3v1.HasTag()) {
            bool ok = true;
            if (all) {
                ok = id3v1.RemoveTag();
            } else {
                NTag present;
                ok = id3v1.Read(present, 0);
                bool removed = false;
                for (int64_t i = 0; ok && i < list.Count(); ++i)
                    removed = present.RemoveAll(list.GetAt(i)->p) || removed;
                if (ok && removed)
                    ok = id3v1.Write(present, 0);
            }
            if (!ok)
                return TagWriteFailed(L"ID3v1", report, context) ? 1 : 0;
        }
    }
    return 1;
}
