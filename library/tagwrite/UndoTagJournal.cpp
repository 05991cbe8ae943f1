#include "library/tagwrite/UndoTagJournal.h"

std::vector<UndoTagRecord> ParseUndoTagRecords(const uint8_t*, size_t) { return {}; }
void AppendUndoTagRecord(XMem&, uint32_t, const XMem&) {}
std::vector<UndoTagRecord> ReadUndoTagJournal(const wchar_t*) { return {}; }
XStr UndoTagArtFolder() { return XStr(); }
XStr UndoTagArtPath(const XStr&) { return XStr(); }
