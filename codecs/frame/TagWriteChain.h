// The tag writes of files that carry APEv2, ID3v2 and ID3v1 tags around
// their audio (MPEG audio, raw AAC): the file is opened once, under the
// exclusive lock, and handed from writer to writer. Each works on a copy of
// the descriptor under the file's path, so that a writer that must move
// bytes (a tag of another size) builds a replacement beside the file which
// its commit puts in the file's place; the next writer goes on with the new
// file. Each tag is thus written whole or not at all; the audio between
// them is never touched.
#pragma once

#include <functional>

#include "base/files/XFile.h"
#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "tags/model/BaseTag.h"

class TagWriteChain
{
public:
    XFile current;
    XStr path;

    bool Open(const wchar_t* p, const STNStdReport* report, const char* context);
    // The writer works on its own copy of the descriptor, known by the path.
    bool Attach(BaseTag& tag);
    // After a writer replaced the file, the chain goes on with the new one.
    bool Follow(BaseTag& tag);
};

// "Error writing the <kind> tag, disk full? ..."; false.
// With the file, first why it was left unchanged when its journal was refused.
bool TagWriteFailed(const wchar_t* kind, const STNStdReport* report, const char* context,
                    const XFile* file = nullptr);

// Removes the named fields (all: the whole tags) of the chain's APEv2, ID3v2
// and ID3v1 tags, in that order; id3v2Options sets the ID3v2 writer up. 1
// when done; 0 after a failure (reported when a tag could not be written).
uint32_t DeleteAPEv2AndID3Tags(TagWriteChain& chain, const XStrList& names, bool all,
                               const std::function<void(BaseTag&)>& id3v2Options, const STNStdReport* report,
                               const char* context);
