/*
 * Runs the open, seek and tag-write sequences of a container handler, with the format's own work
 * coming in as callbacks. An open passes OpenRequestServed first, because RunContainerOpenSteps
 * reads the request without testing it for null. A tag write parses its raw form, merges it with
 * the tags the file holds and ends in FinishTagEdit, where the commit happens. No state is kept
 * here between calls; requests, files and sub-decoders belong to the caller.
 */
#include "decode/chunk/ContainerModule.h"

#include <cstring>

#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"

void LogOpeningFile(const wchar_t* path, bool forWrite, const STNStdReport* report)
{
    XStr opening(L"Opening file '");
    opening.Append(path ? path : L"");
    opening.Append(forWrite ? L"' for write access: " : L"' for read access: ");
    LogLine(opening.p, report, nullptr, false);
}

bool OpenRequestServed(const STDecoderOpen* request, const STNStdReport* report)
{
    if (!request)
        return false;
    if (request->Flags & kOpenExternalPackets) {
        LogError(L"Error cannot decode external-packet data.", report, "Open");
        return false;
    }
    return true;
}

bool OpenRequestFile(const wchar_t* path, const std::function<XStr(const wchar_t*)>& open,
                     const STNStdReport* report)
{
    LogOpeningFile(path, false, report);
    // A null path does not reach the open callback; its error text comes from FileOpenErrorText
    // instead.
    const XStr error = path ? open(path) : FileOpenErrorText(path);
    if (!error.IsEmpty()) {
        // LogOpeningFile left its line open, so an empty text ends it before the error is logged.
        LogLine(L"", report);
        LogError(error.p, report, "Open");
        return false;
    }
    LogLine(L"Opened", report);
    LogLine(L"Reading Audio Information", report);
    return true;
}

uint32_t RunContainerOpenSteps(const STDecoderOpen* request, const STContainerOpenSteps& steps,
                               const STNStdReport* report)
{
    XStr tagVersion;
    // A request for properties alone still runs the tag step, because the version text that step
    // may fill is passed on to readProperties.
    if (request->Flags & (kOpenTags | kOpenProperties))
        steps.readTags(tagVersion);
    if (request->Flags & kOpenProperties)
        steps.readProperties(tagVersion);
    // This is the one step that may be left empty; calling another empty std::function would throw
    // std::bad_function_call.
    if (steps.handOut)
        steps.handOut();
    if (request->Flags & (kOpenDecode | kOpenInfo)) {
        LogLine(L"Writing Audio Information", report);
        if (!steps.fillInfo())
            return 0;
        LogLine(L"Written Audio Information", report);
    }
    if (request->Flags & kOpenDecode) {
        LogLine(L"Preparing to Decode", report);
        if (!steps.prepareDecode())
            return 0;
        LogLine(L"Prepared Decoding", report);
    }
    return 1;
}

void HandOutRawTags(STDecoderOpen* request, const XMem* tags)
{
    // The tag step also runs for a properties request, so the flag is tested again here. The
    // request gets a pointer and no copy: the XMem must outlive its use.
    if (tags && (request->Flags & kOpenTags)) {
        request->TagData = tags->ptr;
        request->TagSize = uint32_t(tags->size);
    }
}

void HandOutRawProperties(STDecoderOpen* request, const XMem* properties)
{
    if (properties) {
        request->PropData = properties->ptr;
        request->PropSize = uint32_t(properties->size);
    }
}

namespace {

bool OpenForPackets(clSnDecoder& subDecoder, const STNStdReport* report, const char* context)
{
    // This is the same flag OpenRequestServed refuses: a container reads a file, while its
    // sub-decoder is handed packets and gets no path.
    STDecoderOpen request{};
    request.Flags = kOpenExternalPackets;
    if (!subDecoder.Open(&request)) {
        LogError(L"Error opening external Decoder.", report, context);
        return false;
    }
    return true;
}

} // namespace

bool StartPacketDecoder(clSnDecoder& subDecoder, const STNStdReport* report)
{
    LogLine(L"Creating External Decoder", report);
    if (!subDecoder.NewInstance(report)) {
        LogError(L"Error creating external Decoder.", report, "InitializeExternalDecoder");
        return false;
    }
    LogLine(L"Opening External Decoder", report);
    return OpenForPackets(subDecoder, report, "InitializeExternalDecoder");
}

bool RestartPacketDecoder(clSnDecoder& subDecoder, const STNStdReport* report)
{
    subDecoder.Close(nullptr);
    return OpenForPackets(subDecoder, report, "SetPosition");
}

bool TakeDecodeRange(const wchar_t* key, const STDecoderQuery* query, uint64_t& start, uint64_t& end)
{
    if (!XStrEqualExact(key, L"Set Decode Range"))
        return false;
    start = query->RangeStart;
    end = query->RangeEnd;
    return true;
}

uint32_t TracedSetPosition(const std::function<bool()>& seek, const STNStdReport* report)
{
    LogLine(L"->->", report, "SetPosition");
    // A failed seek leaves the arrow line without its counterpart, which is how the trace shows
    // it.
    if (!seek())
        return 0;
    LogLine(L"<-<-", report, "SetPosition");
    return 1;
}

bool WriteRawTags(const wchar_t* path, const void* raw, uint64_t size, const char* context,
                  const std::function<bool(NTag&)>& write, const STNStdReport* report)
{
    if (!path || !raw || size == 0)
        return false;
    NTag tags;
    if (!tags.FromRaw(raw, int64_t(size))) {
        LogError(L"The tags to write are damaged.", report, context);
        return false;
    }
    // Intact data without tags is a success, and write is not called, so a file it would open
    // stays untouched.
    if (tags.Count() == 0)
        return true;
    return write(tags);
}

NTag NamedTagsToDelete(const XStrList& names)
{
    NTag tags;
    // The empty values are placeholders: MergeExistingTags with deleteNamed reads just the names
    // and then clears the set.
    for (int64_t i = 0; i < names.Count(); ++i)
        tags.Add(names.GetAt(i)->p, L"");
    return tags;
}

// Tries each field in a set of its own, because encoding the whole request at once would not tell
// which field the encoder dropped. A body of length 0 means the field was left out.
XStr FieldsLeftOut(const NTag& request, const NTag& existing,
                   const std::function<bool(const NTag& one, XMem& body)>& encode)
{
    XStr names;
    for (int64_t i = 0; i < request.Count(); ++i) {
        const STInternalTag* e = request.GetAt(i);
        const int64_t present = existing.IndexOf(e->Name.p);
        const STInternalTag* had = present >= 0 ? existing.GetAt(present) : nullptr;
        // A picture without bytes asks for its removal, which leaves out
        // nothing.
        const bool picture = TagNameStartsWith(e->Name.p, kTagArtPrefix) && e->Data.size > 0;
        NTag one;
        if (picture) {
            // The sizes are compared first, so memcmp stays within both buffers; picture already
            // guarantees at least one byte.
            if (had && had->Data.size == e->Data.size &&
                std::memcmp(had->Data.ptr, e->Data.ptr, size_t(e->Data.size)) == 0)
                continue;
            one.AddData(e->Name.p, e->Data);
        } else {
            if (IsInternalTagName(e->Name.p) || e->Value.IsEmpty() || (had && XStrEqualExact(had->Value.p, e->Value.p)))
                continue;
            one.Add(e->Name.p, e->Value.p);
        }
        XMem body;
        if (!encode(one, body) || body.dataLength)
            continue;  // held (a failing encoder fails the write itself)
        // A text field Mood and a picture described as Cover, both left out, give: 'Mood', the
        // picture 'Cover'. The closing quote below serves both branches.
        if (!names.IsEmpty())
            names.Append(L", ");
        if (picture) {
            XStr description, subDescription;
            NTag::ParseArtworkName(e->Name.p, description, subDescription);
            names.Append(L"the picture '");
            names.Append(description.p);
        } else {
            names.Append(L"'");
            names.Append(e->Name.p);
        }
        names.Append(L"'");
    }
    return names;
}

// Changes both sets. With A=1, B=2, B=3 in the file and A=9 requested, tags ends as A=9, B=2, B=3;
// with deleteNamed and A named, it ends as B=2, B=3.
void MergeExistingTags(NTag& tags, NTag& existing, bool deleteNamed)
{
    if (deleteNamed) {
        for (int64_t i = 0; i < tags.Count(); ++i)
            existing.TakeValue(tags.GetAt(i)->Name.p);
        // The names to delete must not stay in tags, or they would be written as fields with empty
        // values.
        tags.Clear();
    }
    // Every element of a name the request leaves, where the file holds it
    // more than once.
    tags.MergeNewNames(existing);
}

uint32_t TaggingSetting(const wchar_t* name)
{
    XStr key;
    SettingsFamilyKey(key, L"\\Tagging");
    // A stored 0 and a missing value look the same to the caller.
    return XRegistry::GetDWORD(name, SettingsRootHKCU(), key.p);
}

bool OpenFileForTagWrite(XFile& file, const wchar_t* path, const STNStdReport* report, bool exclusive,
                         const char* context)
{
    LogOpeningFile(path, true, report);
    const auto open = [&] {
        return exclusive ? file.Open(path, XFILE_READWRITE | XFILE_READ, int(XFILE_OPEN_EXISTING | XFILE_JOURNAL), false,
                                     false)
                         : file.OpenUpdateMedia(path);
    };
    if (!path || !*path || !open()) {
        LogLine(L"", report);
        LogError(FileOpenErrorText(path).p, report, context);
        return false;
    }
    LogLine(L"Opened", report);
    return true;
}

void LogJournalRefusal(const XFile& file, const STNStdReport* report, const char* context)
{
    // Does nothing without a recorded refusal, so it can be called after a failure of another
    // kind.
    if (file.JournalRefusal().empty())
        return;
    XStr line(L"Error the file was left unchanged: ");
    line.Append(XStr(file.JournalRefusal().c_str(), true).p);
    line.Append(L".");
    LogError(line.p, report, context);
}

// An edit that already failed skips the commit, so its moved contents are not made final. A failed
// commit takes the same path as a failed edit: the journal's reason is logged first, then the
// caller's failure text.
bool FinishTagEdit(XFile& file, bool ok, const wchar_t* failure, const STNStdReport* report)
{
    // Contents moved by the edit become final only here.
    if (ok && !file.Commit()) {
        LogError(L"Error writing to file, disk full?", report, "IDTagWriter");
        ok = false;
    }
    if (!ok) {
        LogJournalRefusal(file, report, "IDTagWriter");
        LogError(failure, report, "IDTagWriter");
    }
    return ok;
}
