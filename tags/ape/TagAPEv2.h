// APE tags (version 1 "APEv1" and 2 "APEv2") at the end of an audio file, in
// front of an ID3v1 block when there is one: read into a tag set, written
// back as a complete new tag, removed whole or field by field.
#pragma once

#include "tags/model/BaseTag.h"
#include "tags/model/NTag.h"
#include "base/text/XList.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// An item kept as the tag holds it: the kinds the tag model has no element
// for (external locators, the reserved kind).
struct APERawItem
{
    std::string key;     // as stored
    uint32_t flags = 0;  // as stored (read-only bit and kind)
    std::string value;
};

class TagAPEv2 : public BaseTag
{
public:
    int64_t Version = 0;      // 1000 or 2000 of the tag last read, 0 when none
    int64_t TagStart = -1;    // where the tag (header included) begins, or a new one would
    bool Complete = true;     // every item of the tag last read was read
    bool WriteAPEv1 = false;
    uint8_t SavedID3v1[128] = {};  // first byte 'T' when the last read saved one
    // Of the tag last read: the items kept as stored, and the read-only bit
    // of the others by key (ASCII letters folded). A write puts both back:
    // an item it does not name stays as it was, one it names keeps its bit.
    std::vector<APERawItem> RawItems;
    std::map<std::string, uint32_t> ReadOnlyKeys;

    // Over the caller's descriptor (not owned).
    explicit TagAPEv2(int descriptor);
    // By path: read-only (the file must exist) or read-write (created when missing).
    TagAPEv2(const wchar_t* path, bool writable);

    void SetOption(const wchar_t* word) override;
    XStr GetName() override { return XStr(L"APE"); }
    bool Read(NTag& out, int addVersion) override;
    bool HasTag() override;
    // Flag bit 0: update (the fields are merged into the existing tag, and a
    // rating is stored on the tag's 0-5 scale). Text outside ASCII makes a
    // version 1 tag version 2. False, with the file as it was, when the tag
    // there does not parse or holds items that could not be read, or when
    // an item or the tag would be larger than the reader takes.
    bool Write(NTag& fields, int flags) override;
    bool RemoveTag() override;
    void RemoveField(const wchar_t* name) override;
    // Removes every field named (pictures by their "_albumart_" names) in
    // one write. True when the file holds none of them (nothing written) or
    // the write succeeded; false, with the file as it was, when the tag
    // there does not parse, holds items that could not be read, or the
    // write failed.
    bool RemoveFields(const XStrList& names);
    // A change set in one write: the named fields removed (or, with
    // replaceAll, every item), then the fields merged in as Write's update
    // merges them. False, with the file as it was, as for Write.
    bool Edit(const XStrList& removals, NTag& fields, bool replaceAll);

    // raw: keys as stored ("Media JukeBox: " kept, rating not rescaled).
    bool ReadItems(NTag& out, bool addVersion, bool raw);

private:
    struct Location;
    bool Locate(Location& at);
    bool Update(const XStrList* removals, NTag& fields, bool replaceAll, bool scaleRating, bool dropRawItems);
    bool ReplaceTail(const uint8_t* bytes, uint64_t count);
};

// Little-endian value of four bytes.
uint32_t ReadLittleEndian32(const uint8_t* bytes);
