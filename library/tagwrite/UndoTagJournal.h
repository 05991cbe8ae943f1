// "Undo-Tag.bin": the tags of each edited file before its first journalled
// change. Records follow each other without a file header, little-endian:
// magic 0x43848383, the file's undo-path index ("Undo-FileIndex.bin";
// 0xFFFFFFFF once undone), the payload length and the payload: the
// serialised tag set without binary elements. Pictures a record needs are
// kept beside the journal, one file per picture named by its hash, and the
// payload names them in text elements "_undoart_<n>" ("<hash>:<element>").
#pragma once

#include <cstdint>
#include <vector>

#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "tags/model/NTag.h"

inline constexpr uint32_t kUndoTagMagic = 0x43848383;
inline constexpr uint32_t kUndoTagUndone = 0xFFFFFFFF;
// Prefix of the payload elements that name a kept picture.
inline constexpr const wchar_t* kUndoArtPrefix = L"_undoart_";

struct UndoTagRecord
{
    uint64_t offset = 0;      // of the record's magic in the journal
    uint32_t undoIndex = 0;
    XMem payload;             // serialised NTag
};

// Walks the records from the start; stops at a wrong magic or a record cut
// short. Returns the records read.
std::vector<UndoTagRecord> ParseUndoTagRecords(const uint8_t* data, size_t size);
// The bytes of one record.
void AppendUndoTagRecord(XMem& out, uint32_t undoIndex, const XMem& payload);
// The journal file's records (empty when it cannot be read).
std::vector<UndoTagRecord> ReadUndoTagJournal(const wchar_t* path);

// The folder of kept pictures beside the journal, and the file of one.
XStr UndoTagArtFolder();
XStr UndoTagArtPath(const XStr& hash);
