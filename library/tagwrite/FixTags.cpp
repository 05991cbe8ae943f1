#include "library/tagwrite/FixTags.h"

clFixTags::clFixTags() {}
clFixTags::~clFixTags() {}
clFixTags& clFixTags::Instance()
{
    static clFixTags instance;
    return instance;
}
void clFixTags::AddNew(const wchar_t*, const NTag&, bool) {}
uint32_t clFixTags::GetQueueCount() { return 0; }
bool clFixTags::WaitUntilIdle(int) { return true; }
void clFixTags::AddNotify(clFixTagsNotify*) {}
void clFixTags::RemoveNotify(clFixTagsNotify*) {}
bool clFixTags::Undo(uint32_t) { return false; }
void clFixTags::TakeErrors(XStrList& out) { out.Clear(); }
bool clFixTags::RemoveAllTags(const wchar_t*, bool) { return false; }
bool clFixTags::WriteItem(const FixTagsItem&) { return false; }
bool clFixTags::AppendUndoRecord(const wchar_t*, const NTag*) { return false; }
void clFixTags::WorkerLoop(XEvent&) {}
void clFixTags::AddError(const XStr&) {}
void clFixTags::AppendUpdatedPath(const XStr&) {}
bool ReadFileTagsAndProps(const wchar_t*, NTag*, NTag*) { return false; }
bool ReadFileTags(const wchar_t*, NTag&) { return false; }
