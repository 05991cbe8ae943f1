// The tag writes of files that carry APEv2, ID3v2 and ID3v1 tags around
// their audio (MPEG audio, raw AAC): the file is opened once, under the
// exclusive lock, and handed from writer to writer. Each works on a copy of
// the descriptor under the file's path, so that a writer that must move
// bytes (a tag of another size) builds a replacement beside the file which
// its commit puts in the file's place; the next writer goes on with the new
// file. Where the file is changed in place, every writer's changes are one
// edit of the chain (one journal), so that a kill between two tags leaves
// the old file. The audio between the tags is never touched.
#pragma once

#include <functional>

#include "base/files/XFile.h"
#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "decode/host/DecoderModule.h"
#include "tags/model/BaseTag.h"

class TagAPEv2;
class TagID3v2;
class TagID3v1;

class TagWriteChain
{
public:
    XFile current;
    XStr path;

    bool Open(const wchar_t* p, const STNStdReport* report, const char* context);
    // The writer works on its own copy of the descriptor, known by the path;
    // in a shared update, on the chain's replacement itself.
    bool Attach(BaseTag& tag);
    // After a writer replaced the file, the chain goes on with the new one.
    bool Follow(BaseTag& tag);
    // Makes the writers that follow one update: they work on one replacement
    // beside the file (their moves happen there, their commits only flush
    // it), and Finish puts it in the file's place. Where no replacement can
    // be made (no room for a copy, a file with several names, an owner that
    // cannot be given) the writers change the file in place, as one edit,
    // with room for `growth` bytes reserved first. False when the file
    // cannot be read or the disk is full.
    bool Share(uint64_t growth);
    // Ends the update (the replacement in the file's place, or the edit in
    // place flushed and its journal gone): the change set is the file's.
    // What a writer replaced and committed itself is final already.
    bool Finish();
    // Ends the update undone: the file as it was before it.
    void Abandon();
    bool Shared() const { return shared; }

private:
    bool shared = false;
};

// Which of the tag kinds get the fields of a write.
struct STTagKinds
{
    bool ape = false;
    bool id3v2 = false;
    bool id3v1 = false;
};

// What a module tells the change-set writer below.
struct STAPEv2AndID3Edit
{
    // The file is one the module writes (its audio found); reports why not.
    std::function<bool(XFile&)> check;
    // Where the fields go, from the kinds the file holds and the fields.
    std::function<STTagKinds(const STTagKinds& present, const NTag& fields)> kinds;
    // Sets the writers up (options, padding).
    std::function<void(TagAPEv2&, TagID3v2&, TagID3v1&)> configure;
};

// A change set (removals and fields to set, or every tag replaced) written
// into a file's APEv2, ID3v2 and ID3v1 tags as one update: the kinds that
// get the fields are written with them (with removeAll, as their whole new
// content), the other kinds the file holds get the removals (with
// removeAll, they go). When more than one tag changes, they change in one
// shared update, so that a failure in any of them leaves the file as it was.
bool EditAPEv2AndID3Tags(const wchar_t* path, const STTagEdit& edit, const STAPEv2AndID3Edit& how,
                         const STNStdReport* report, const char* context);

// "Error writing the <kind> tag, disk full? ..."; false.
// With the file, first why it was left unchanged when its journal was refused.
bool TagWriteFailed(const wchar_t* kind, const STNStdReport* report, const char* context,
                    const XFile* file = nullptr);

// Removes the named fields (all: the whole tags) of the chain's APEv2, ID3v2
// and ID3v1 tags, in that order, as one edit; id3v2Options sets the ID3v2
// writer up. 1 when done; 0 after a failure (reported when a tag could not
// be written), with the file as it was.
uint32_t DeleteAPEv2AndID3Tags(TagWriteChain& chain, const XStrList& names, bool all,
                               const std::function<void(BaseTag&)>& id3v2Options, const STNStdReport* report,
                               const char* context);
