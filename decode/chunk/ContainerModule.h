// What the modules of the chunk containers (Wave64, AIFF, CAF) do alike at
// their entry points: the trace lines and steps of Open, the decode range of
// Set, the traced SetPosition, and the frame of a tag write (the raw form of
// "IDTags", the names of DeleteATag, the file opened for update and the
// edit made final).
#pragma once

#include <cstdint>
#include <functional>

#include "base/files/XFile.h"
#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "decode/host/DecoderModule.h"
#include "decode/host/SnDecoder.h"
#include "tags/model/NTag.h"

// "Opening file '" + path + "' for read access: " (or write access), the
// line left open for what the open says.
void LogOpeningFile(const wchar_t* path, bool forWrite, const STNStdReport* report);

// False (with the error line for external packets) when Open cannot serve
// the request: none given, or compressed packets asked for instead of a file.
bool OpenRequestServed(const STDecoderOpen* request, const STNStdReport* report);

// Opens the request's file through open(path), which gives the error text
// of a failure and an empty text on success: the opening line, then
// "Opened" and "Reading Audio Information", or an empty line and the error.
bool OpenRequestFile(const wchar_t* path, const std::function<XStr(const wchar_t* path)>& open,
                     const STNStdReport* report);

// The steps of Open once the file is scanned, each by the request's flags:
// the tags (for flag 8 or 16) and the properties (flag 16), which hand
// themselves out or are handed out by handOut (when set) after both; the
// audio information (flag 1 or 4) and the preparing to decode (flag 1), each
// between its trace lines. 1, or 0 when one of the last two fails.
struct STContainerOpenSteps {
    std::function<void(XStr& tagVersionText)> readTags;
    std::function<void(const XStr& tagVersionText)> readProperties;
    std::function<void()> handOut;
    std::function<bool()> fillInfo;
    std::function<bool()> prepareDecode;
};
uint32_t RunContainerOpenSteps(const STDecoderOpen* request, const STContainerOpenSteps& steps,
                               const STNStdReport* report);

// Points the request at a raw form its reader keeps (null: none): the tags
// only when flag 8 asks for them.
void HandOutRawTags(STDecoderOpen* request, const XMem* tags);
void HandOutRawProperties(STDecoderOpen* request, const XMem* properties);

// Creates the sub-decoder of compressed payloads (the MP3 module) and opens
// it for packets handed to it, with the trace lines of both steps.
bool StartPacketDecoder(clSnDecoder& subDecoder, const STNStdReport* report);
// After a jump the packet sub-decoder's buffered input and output belong to
// the old place: a fresh packet-mode open drops them (the caller drops what
// it still holds of its output).
bool RestartPacketDecoder(clSnDecoder& subDecoder, const STNStdReport* report);

// Takes the range of "Set Decode Range"; false for any other key.
bool TakeDecodeRange(const wchar_t* key, const STDecoderQuery* query, uint64_t& start, uint64_t& end);

// SetPosition between its "->->" and "<-<-" lines: 1 when seek succeeds.
uint32_t TracedSetPosition(const std::function<bool()>& seek, const STNStdReport* report);

// The write of an "IDTags" raw form: false without a path or data, "The
// tags to write are damaged." (context) when it does not parse, true when it
// holds no tags, else what write(tags) gives.
bool WriteRawTags(const wchar_t* path, const void* raw, uint64_t size, const char* context,
                  const std::function<bool(NTag& tags)>& write, const STNStdReport* report);

// The tags a DeleteATag request names, each with an empty value.
NTag NamedTagsToDelete(const XStrList& names);

// What a write keeps of the tags a file has (existing): without deleteNamed
// the fields the request does not name keep their values (every element of
// a name held more than once), a field it names takes the request's alone;
// with it the named fields go and the rest stay. tags becomes the set to
// write.
void MergeExistingTags(NTag& tags, NTag& existing, bool deleteNamed);

// The fields of request a tag chunk cannot hold: those with a text, and the
// pictures with bytes, whose set of that one alone `encode` makes nothing
// of, unless the file already reads the same value (writing back what was
// read changes nothing). Their names quoted ("the picture '<description>'"
// for a picture) and joined by ", "; empty when the chunk holds them all.
// Other internal entries (the file's other chunks) are not looked at: the
// modules pass over those they cannot hold.
XStr FieldsLeftOut(const NTag& request, const NTag& existing,
                   const std::function<bool(const NTag& one, XMem& body)>& encode);

// A number of the tag writers' settings (under the family key's "Tagging");
// 0 when it is missing.
uint32_t TaggingSetting(const wchar_t* name);

// Opens an existing file for a tag write between the lines "Opening file
// '...' for write access: " and "Opened" (for update with a shared lock, or
// with exclusive the exclusive lock, never waiting for it); an empty line
// and the open error (with the writer's context) when it cannot be opened.
bool OpenFileForTagWrite(XFile& file, const wchar_t* path, const STNStdReport* report, bool exclusive = false,
                         const char* context = "IDTagWriter");

// How a tag write starts: the file opened for update by the handler itself
// (so that its moves of the contents go into a replacement that only the
// commit puts in the file's place) and its scan done. False, with nothing
// written, when the file cannot be opened, its scan fails (the tags were not
// written, so the write did not succeed) or the chunk list does not describe
// it exactly (an edit computes every position from the list, so it would
// overwrite audio or cut off what follows).
template <class Handler>
bool StartTagWrite(Handler& handler, const wchar_t* path, const STNStdReport* report)
{
    if (!OpenFileForTagWrite(handler, path, report))
        return false;
    if (!handler.Initialize(handler.fd, report)) {
        LogError(L"Error the file could not be read, tags not written.", report, "IDTagWriter");
        return false;
    }
    if (!handler.layoutMatchesFile) {
        LogError(L"Error the chunks do not match the file, tags not written.", report, "IDTagWriter");
        return false;
    }
    return true;
}

// When the file refused a change because no journal of it could be kept
// beside it (a read-only folder, no room), the line that says so: the file
// was left as it was.
void LogJournalRefusal(const XFile& file, const STNStdReport* report, const char* context = "IDTagWriter");

// Makes the contents an edit moved final: true when the edit succeeded and
// the file commits; otherwise the error lines, the last one failure.
bool FinishTagEdit(XFile& file, bool ok, const wchar_t* failure, const STNStdReport* report);
