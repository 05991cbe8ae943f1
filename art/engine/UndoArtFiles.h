// The album art module's two undo files in the library database folder:
// "Undo-Art.bin" keeps the pictures a track held before its first cover fix,
// "Undo-ExternalArt.bin" the cover file a fix replaced. Both are sequences of
// little-endian records (marker, path index, length n, n bytes) appended at
// the end; a record is used up by writing 0xFFFFFFFF over its path index.
// The path index is the track's index in the undo path table.
#pragma once

#include <cstdint>
#include <functional>

#include "base/files/XFile.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"

inline constexpr uint32_t kUndoArtMarker = 0x43848383u;
inline constexpr uint32_t kUndoExternalArtMarker = 0x43848382u;
inline constexpr uint32_t kUndoRecordHeadBytes = 12;
// The cover file's name field of an "Undo-ExternalArt.bin" record: 32-bit
// characters ended by a 0 character, the rest zero bytes.
inline constexpr uint32_t kUndoCoverNameBytes = 4096;
// Names of this many characters or more are not kept.
inline constexpr int kUndoCoverNameLimit = 1023;

struct UndoArtRecord {
    uint64_t Offset = 0;     // of the marker
    uint32_t PathIndex = 0;
    uint32_t Length = 0;     // bytes after the head
    uint64_t DataOffset() const { return Offset + kUndoRecordHeadBytes; }
    // The record's bytes lie inside the file.
    bool Whole = false;
};

// Reads at an offset: true only when every byte was read.
using UndoReadAt = std::function<bool(uint64_t offset, void* buffer, uint64_t count)>;

// Walks the records from the start: visit(record) for each head read whole
// with the right marker, until visit answers false, a head is short or
// carries another marker, or a read fails (then *unreadable is set, when
// given). Returns the offset after the last record that lies whole inside
// the file.
uint64_t WalkUndoRecords(const UndoReadAt& readAt, uint64_t fileSize, uint32_t marker,
                         const std::function<bool(const UndoArtRecord&)>& visit, bool* unreadable = nullptr);
uint64_t WalkUndoRecords(XFile& file, uint32_t marker, const std::function<bool(const UndoArtRecord&)>& visit,
                         bool* unreadable = nullptr);
// The live record of a path index (the first), or false.
bool FindUndoRecord(XFile& file, uint32_t marker, uint32_t pathIndex, UndoArtRecord& found);

// Where a new record goes: after the last record that lies whole in the
// file. What follows that point is given up only when it cannot hold a
// record a reader could still reach: a head cut short, or the bytes of a
// record cut short by a kill while it was appended, with no later head in
// them. False, with the reason in why, when part of the file could not be
// read or what follows may be records: nothing may then be appended (after
// them no reader would find the new record) nor cut.
bool UndoAppendOffset(const UndoReadAt& readAt, uint64_t fileSize, uint32_t marker, uint64_t& at, XStr& why);
bool UndoAppendOffset(XFile& file, uint32_t marker, uint64_t& at, XStr& why);

// Opens an undo file for reading and writing, created when missing, under an
// exclusive lock that is not waited for: 20 attempts 500 ms apart.
bool OpenUndoArtFile(const XStr& path, XFile& file);
// Tests shorten the retries (attempts, pause); 0 attempts restores them.
void SetUndoArtFileRetry(int attempts, uint32_t pauseMs);

// The name field of a cover file name; false when the name has 1023
// characters or more.
bool EncodeUndoCoverName(const XStr& name, uint8_t (&field)[kUndoCoverNameBytes]);
// The name up to its 0 character (the whole field when there is none);
// characters that are not Unicode scalar values end it.
XStr DecodeUndoCoverName(const uint8_t* field);
// Whether a name is one path component: not empty, no "/", no NUL, not "."
// or "..". Exported and restored cover files must be named so.
bool IsSingleFileName(const XStr& name);

// The elements of a raw tag set whose names begin with "_albumart_" (ASCII
// case ignored), in their raw form; false when the bytes do not parse.
bool PicturesOfRawTags(const void* raw, uint64_t size, XMem& out);
