// One file's tags through its decoder module: the module loaded for the
// path, the tags read in raw form, change sets written as one update where
// the module takes them, and elements removed.
#pragma once

#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "decode/host/SnDecoder.h"
#include "tags/model/NTag.h"

// Hands the host's module a set of tags for the file under `key` (the
// set's bytes, not its buffer's room); the module's answer, 0 when the set
// cannot be handed over.
uint32_t SetModuleTags(clSnDecoder& host, const wchar_t* path, const wchar_t* key, const NTag& set);

struct ModuleFile
{
    clSnDecoder host;
    XStr path;

    bool Load(const wchar_t* p);
    // The file's tags as the module hands them out (values joined as the
    // file joins them); false when the file cannot be opened.
    bool ReadTags(NTag& out);
    uint32_t SetTags(const wchar_t* key, const NTag& set);
    bool Write(const NTag& set) { return SetTags(L"IDTags", set) != 0; }
    // Whether the module takes a whole change set, removals included, as
    // one write of the file.
    bool TakesEdits();
    // A change set as one write; a module that cannot take one gets a set
    // of fields alone (one write too), and refuses removals.
    bool Edit(const STTagEdit& edit);
    // names null: every tag.
    bool Delete(const XStrList* names);
};
