// The M4A module's own view of an MP4 file: the top-level atoms of a range
// of the file, the children of an atom held in memory, and the iTunes items
// of "udta" > "meta" > "ilst" read into an NTag and built back from one.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "tags/model/NTag.h"

class MP4AtomHandler;

// Four characters as a number, the first in the lowest byte.
constexpr uint32_t MP4Type(const char (&t)[5])
{
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

// One top-level atom of the scanned range; positions count from its base.
struct MP4Atom {
    uint64_t size = 0;          // header included
    uint32_t type = 0;
    uint64_t position = 0;      // of the header
    uint64_t dataOffset = 0;    // of the payload
    uint64_t payloadSize = 0;
    bool is64 = false;
    bool marker = false;
    MP4AtomHandler* handler = nullptr;

    uint64_t DataPosition() const;
    // The atom with its header, or its payload, into the buffer: 0 when it
    // does not fit and requireAll is set, else as much as fits.
    uint64_t ReadData(void* buffer, uint64_t bufferSize, bool withHeader, bool requireAll);
};

class MP4AtomHandler {
public:
    uint64_t base = 0;
    uint64_t length = ~uint64_t(0);   // all ones: to the end of the file
    XFile file;                       // the caller's descriptor, not owned
    XObj<MP4Atom> atoms;
    STNStdReport sink{};

    MP4AtomHandler() = default;
    ~MP4AtomHandler() { Close(); }
    MP4AtomHandler(const MP4AtomHandler&) = delete;
    MP4AtomHandler& operator=(const MP4AtomHandler&) = delete;

    bool Open(int descriptor, const STNStdReport* report, uint64_t base, uint64_t length);
    bool ScanFile();
    void Close();
    void ClearAtoms() { atoms.Clear(); }
    // The n-th atom (from 0) of that type, exactly or, with caseFlag, in its
    // all-upper or all-lower spelling; it becomes the current atom.
    MP4Atom* FindAtom(const char* name, bool caseFlag, int n);
};

// The child atoms of a buffer, each with a copy of its payload.
struct MP4AtomRecord {
    uint32_t type = 0;
    XMem payload;
    uint64_t payloadSize = 0;
};

class MP4AtomList {
public:
    XObjNoName<MP4AtomRecord> records;
    MP4AtomRecord* current = nullptr;
    STNStdReport sink{};

    bool Initialize(const uint8_t* buffer, uint64_t size, const STNStdReport* report);
    int64_t Count() const { return records.Count(); }
    MP4AtomRecord* GetAt(int64_t i) const { return records.GetAt(i); }
    // The first record of that type, or null.
    MP4AtomRecord* Find(uint32_t type);
};

// "M4aMultiTagHandling": how several values of one field are stored.
enum MP4MultiTagMode : int {
    kMP4OneItemPerValue = 0,
    kMP4OneItemPerValueReversed = 1,
    kMP4ValuesJoinedBySlash = 2,
};

class MP4TagReader {
public:
    NTag tags;
    STNStdReport sink{};

    // Reads the items of a "udta" payload into `tags`; items that give no
    // element go to `unknownItems` when it is given (type and payload).
    void Initialize2(const uint8_t* udta, uint64_t size, const STNStdReport* report, MP4AtomList* unknownItems,
                     int mode);
};

int ReadMP4Tags(MP4TagReader& reader, const uint8_t* udta, uint64_t size, const STNStdReport* report, int mode);

// The "ilst" items for the tags, then the unknown items.  False only when
// memory could not be had.
bool MapTagsToMP4Atoms(const MP4AtomList* unknownItems, const NTag& tags, XMem& out, int mode);

// A whole "udta" atom (header included): "meta" with "hdlr" and "ilst",
// "free" padding, then the kept children.  An atom that fits the old size
// is given exactly that size.
bool BuildUdtaAtom(const NTag& tags, XMem& out, uint64_t oldUdtaSize, const XMem& keptChildren, uint32_t padding,
                   const MP4AtomList* unknownItems, int mode);

// Every child of a "udta" payload except "meta" (and "free" unless kept).
void CopyUdtaChildrenExceptMeta(const uint8_t* udta, uint64_t size, XMem& out, bool keepFree);

// Grows the buffer (keeping its bytes) so that n more bytes fit after its
// dataLength.
bool EnsureBufferRoom(XMem& buffer, uint64_t n);

// The genre names of "gnre" numbers 1 to 127.
inline constexpr int kMP4GenreCount = 127;
const char* MP4GenreName(int number);
