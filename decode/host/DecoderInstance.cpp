/*
 * Provides the shared base of decoder instances and the plain functions that reach it through a
 * void pointer. Guard casts that pointer, makes the virtual call and turns an exception into an
 * error line and a 0 result. Answers and raw tag forms are kept in members of the instance, so the
 * pointers a caller receives last only until those members are refilled. A tag edit travels as a
 * raw form plus a name list: STTagEditRequest::Make packs it, TagEditFromQuery unpacks it, and
 * TagsAfterEdit or TagEditAsFields shapes it for a writer.
 */
#include "decode/host/DecoderModule.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

clDecoderInstance::clDecoderInstance(const STNStdReport* report)
{
    // Without a report the copy is zeroed, so Report can be passed on without a null check on the
    // instance's side.
    if (report)
        Report = *report;
    else
        Report = STNStdReport{0, 0, 0};
}

clDecoderInstance::~clDecoderInstance() = default;

uint32_t clDecoderInstance::Get(const wchar_t*, STDecoderQuery*)
{
    return 0;
}

uint32_t clDecoderInstance::Set(const wchar_t*, STDecoderQuery*)
{
    return 0;
}

uint32_t clDecoderInstance::Open(STDecoderOpen*)
{
    return 0;
}

uint32_t clDecoderInstance::Close(void*)
{
    return 1;
}

uint32_t clDecoderInstance::DecodeBlock(STDecodeBlock*)
{
    return 0;
}

uint32_t clDecoderInstance::SetPosition(uint64_t)
{
    return 0;
}

uint32_t clDecoderInstance::DeleteATag(const wchar_t*, const wchar_t*)
{
    return 0;
}

uint32_t clDecoderInstance::Answer(STDecoderQuery* query, const wchar_t* text1, const wchar_t* text2,
                                   const wchar_t* text3)
{
    const wchar_t* texts[3] = {text1, text2, text3};
    const wchar_t** slots[3] = {&query->Text1, &query->Text2, &query->Text3};
    for (int i = 0; i < 3; ++i) {
        if (texts[i]) {
            // The copy comes first and the query points at it, so the caller's text may go away
            // after the call.
            answers[i] = XStr(texts[i]);
            *slots[i] = answers[i].p;
        } else {
            *slots[i] = nullptr;
        }
    }
    return 1;
}

uint32_t clDecoderInstance::AnswerFileTypes(STDecoderQuery* query, const STDecoderFileType* rows, int count)
{
    // Cleared before the range check, so a caller never sees the previous row's texts. With 3
    // rows, indexes 0 to 2 are answered and 3 returns 0, which lets a caller count upwards until
    // it gets 0.
    query->Text1 = query->Text2 = query->Text3 = nullptr;
    if (query->Index >= static_cast<uint32_t>(count))
        return 0;
    const STDecoderFileType& row = rows[query->Index];
    return Answer(query, row.Extension, row.FormatName, nullptr);
}

uint32_t clDecoderInstance::AnswerOptionRow(STDecoderQuery* query, const STDecoderOptionRow* rows, int count)
{
    query->Text1 = query->Text2 = query->Text3 = nullptr;
    if (query->Index >= static_cast<uint32_t>(count))
        return 0;
    const STDecoderOptionRow& row = rows[query->Index];
    // The value list has no count, so it is walked up to its null end; indexing directly with
    // Number could read past it.
    for (uint32_t i = 0; row.Values && row.Values[i]; ++i)
        if (i == query->Number)
            return Answer(query, row.Label, row.SettingsKey, row.Values[i]);
    return 0;
}

void clDecoderInstance::HandOutTags(STDecoderOpen* request, const NTag* tags, const NTag* properties)
{
    // The references let one loop fill both the instance's buffers and the matching request
    // fields.
    struct Slot {
        uint32_t flag;
        const NTag* tag;
        XMem& mem;
        const uint8_t*& data;
        uint32_t& size;
    } slots[] = {
        {kOpenTags, tags, handedTags, request->TagData, request->TagSize},
        {kOpenProperties, properties, handedProperties, request->PropData, request->PropSize},
    };
    for (Slot& s : slots) {
        // Fields that were not asked for stay as the caller set them, and the buffer from an
        // earlier hand-out is kept.
        if (!(request->Flags & s.flag))
            continue;
        NTag empty;
        // A missing tag, a failed conversion or a form too large for the 32-bit size is replaced
        // by the raw form of an empty tag.
        if (!(s.tag ? s.tag : &empty)->ToRaw(s.mem) || s.mem.size > UINT32_MAX)
            empty.ToRaw(s.mem);
        s.data = s.mem.ptr;
        s.size = static_cast<uint32_t>(s.mem.size);
    }
}

bool clDecoderInstance::TagsFromQuery(const STDecoderQuery* query, NTag& out)
{
    out.Clear();
    if (!query || !query->Data || query->Number == 0)
        return false;
    return out.FromRaw(query->Data, query->Number);
}

bool clDecoderInstance::TagEditFromQuery(const STDecoderQuery* query, STTagEdit& out)
{
    // Reset before anything can fail, so a refused request leaves no removals from an earlier use.
    out.removeAll = false;
    out.removals.Clear();
    if (!TagsFromQuery(query, out.set))
        return false;
    out.removeAll = (query->Index & kTagEditRemoveAll) != 0;
    // The result of ParseTagNames is ignored on purpose: it reports an empty list as "every tag",
    // but here an empty list means no removals, and only the flag in Index removes everything.
    if (!out.removeAll && query->Text2)
        ParseTagNames(query->Text2, out.removals);
    return true;
}

// With removeAll nothing is kept and the result is just the set. Otherwise, if the file holds A
// twice and B once, removing B and setting C leaves C and both A elements.
NTag TagsAfterEdit(const NTag& present, const STTagEdit& edit)
{
    NTag kept;
    if (!edit.removeAll) {
        kept = present;
        for (int64_t i = 0; i < edit.removals.Count(); ++i) {
            const XStr& name = *edit.removals.GetAt(i);
            if (TagNameStartsWith(name.p, kTagArtPrefix)) {
                XStr description, sub;
                NTag::ParseArtworkName(name.p, description, sub);
                kept.RemoveArtwork(description, sub);
            } else {
                kept.RemoveAll(name.p);
            }
        }
    }
    // A field the set does not name keeps every element of it: a file may
    // hold a name more than once, and each comes through the write.
    NTag out(edit.set);
    out.MergeNewNames(kept);
    return out;
}

NTag TagEditAsFields(const STTagEdit& edit)
{
    NTag out;
    // Removals go in first, so a writer that applies the fields in order ends with the new value
    // when a name is both removed and set.
    for (int64_t i = 0; i < edit.removals.Count(); ++i)
        out.Add(edit.removals.GetAt(i)->p, L"");
    for (int64_t i = 0; i < edit.set.Count(); ++i)
        out.Append(*edit.set.GetAt(i));
    return out;
}

// The query points into raw, names and the caller's path, so it is usable only while this request
// and the path exist unchanged.
bool STTagEditRequest::Make(const wchar_t* path, const STTagEdit& edit)
{
    // Starting from a zeroed query keeps flags and names of an earlier Make out; Text2 stays null
    // when nothing is to be removed.
    query = STDecoderQuery{};
    if (!edit.set.ToRaw(raw) || raw.dataLength > UINT32_MAX)
        return false;
    query.Text1 = path;
    query.Data = raw.ptr;
    query.Number = uint32_t(raw.dataLength);
    if (edit.removeAll) {
        query.Index = kTagEditRemoveAll;
    } else if (edit.removals.Count()) {
        names = TagEditRemovalNames(edit);
        query.Text2 = names.c_str();
    }
    return true;
}

std::wstring TagEditRemovalNames(const STTagEdit& edit)
{
    std::wstring names;
    for (int64_t i = 0; i < edit.removals.Count(); ++i) {
        const XStr& name = *edit.removals.GetAt(i);
        // An empty name would read as the end of the list, so it is spelled out: "A" and "" become
        // A, 0, [Empty], 0, 0.
        names += name.IsEmpty() ? L"[Empty]" : name.p;
        // Appended as a character, because a string literal holding only a 0 would add nothing.
        names += L'\0';
    }
    names += L'\0';
    return names;
}

bool clDecoderInstance::ParseTagNames(const wchar_t* names, XStrList& out)
{
    out.Clear();
    if (!names || !*names)
        return true;
    const wchar_t* p = names;
    while (*p) {
        XStr name(p);
        if (XStrEqualExact(name.p, L"[Empty]"))
            name.Empty();
        out.Add(name);
        // Steps over the name and its 0 to the next name. Only the closing empty name stops the
        // loop, so the list must have one.
        p += std::wcslen(p) + 1;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Entry points over clDecoderInstance

namespace decoder_detail {

clDecoderInstance* Instance(void* p)
{
    // Matches New, which converts to the base pointer before it becomes void; casting from another
    // type would be wrong if the base were not at the start of the object.
    return static_cast<clDecoderInstance*>(p);
}

void ReportException(clDecoderInstance* instance, const char* entryPoint, const std::exception* e)
{
    XStr text(L"C++ Exception: ");
    // A null e means that something not derived from std::exception was thrown, so there is no
    // text to show.
    text.Append(e ? XStr(e->what(), true).p : L"unknown");
    LogError(text.p, &instance->Report, entryPoint);
}

namespace {

// Runs one entry point; a null instance answers `none`, an exception 0.
template <class Call>
uint32_t Guard(void* p, const char* entryPoint, uint32_t none, Call call)
{
    clDecoderInstance* instance = Instance(p);
    if (!instance)
        return none;
    try {
        return call(instance);
    } catch (const std::exception& e) {
        ReportException(instance, entryPoint, &e);
    } catch (...) {
        ReportException(instance, entryPoint, nullptr);
    }
    return 0;
}

} // namespace

uint32_t Delete(void* p)
{
    // The virtual destructor runs the module's own clean-up, and deleting null does nothing, so a
    // null instance also gives 1.
    delete Instance(p);
    return 1;
}

uint32_t Get(void* p, const wchar_t* key, STDecoderQuery* query)
{
    if (!key || !query)
        return 0;
    return Guard(p, "Get", 0, [&](clDecoderInstance* i) { return i->Get(key, query); });
}

uint32_t Set(void* p, const wchar_t* key, STDecoderQuery* query)
{
    if (!key || !query)
        return 0;
    return Guard(p, "Set", 0, [&](clDecoderInstance* i) { return i->Set(key, query); });
}

uint32_t Open(void* p, STDecoderOpen* request)
{
    if (!request)
        return 0;
    return Guard(p, "Open", 0, [&](clDecoderInstance* i) { return i->Open(request); });
}

uint32_t Close(void* p, void* passOn)
{
    return Guard(p, "Close", 0, [&](clDecoderInstance* i) { return i->Close(passOn); });
}

uint32_t DecodeBlock(void* p, STDecodeBlock* block)
{
    if (!block)
        return 0;
    return Guard(p, "DecodeBlock", 0, [&](clDecoderInstance* i) { return i->DecodeBlock(block); });
}

uint32_t SetPosition(void* p, uint64_t frame)
{
    return Guard(p, "SetPosition", 0, [&](clDecoderInstance* i) { return i->SetPosition(frame); });
}

uint32_t DeleteATag(void* p, const wchar_t* path, const wchar_t* names)
{
    // Null names are let through because they mean every tag; path is not checked here either, so
    // an override has to handle both.
    return Guard(p, "DeleteATag", 0, [&](clDecoderInstance* i) { return i->DeleteATag(path, names); });
}

} // namespace decoder_detail
