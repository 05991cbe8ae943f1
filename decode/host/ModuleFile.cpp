/*
 * Runs one file's tag work through a decoder host. Load comes first: it picks the module and keeps
 * the path that later requests reuse. Tag sets travel as raw bytes inside a query, and Edit asks
 * the module which form of change it accepts.
 */
#include "decode/host/ModuleFile.h"

namespace {
const STNStdReport kQuiet{0, 0, 0};
}

bool ModuleFile::Load(const wchar_t* p)
{
    path = p;
    return p && *p && host.LoadFor(p, &kQuiet);
}

bool ModuleFile::ReadTags(NTag& out)
{
    out.Clear();
    STDecoderOpen request{};
    request.Path = path.p;
    request.Flags = kOpenTags;
    bool ok = host.Open(&request) != 0;
    if (ok && request.TagData && request.TagSize && !out.FromRaw(request.TagData, request.TagSize))
        ok = false;
    // The close comes after the tag bytes are parsed, and it also runs when the open failed.
    host.Close(nullptr);
    if (!ok)
        out.Clear();
    return ok;
}

uint32_t SetModuleTags(clSnDecoder& host, const wchar_t* path, const wchar_t* key, const NTag& set)
{
    XMem raw;
    if (!set.ToRaw(raw) || raw.dataLength > UINT32_MAX)
        return 0;
    STDecoderQuery query{};
    query.Text1 = path;
    query.Data = raw.ptr;
    query.Number = uint32_t(raw.dataLength);
    return host.Set(key, &query);
}

uint32_t ModuleFile::SetTags(const wchar_t* key, const NTag& set)
{
    return SetModuleTags(host, path.p, key, set);
}

bool ModuleFile::TakesEdits()
{
    STDecoderQuery query{};
    return host.Get(kIDTagsEditKey, &query) != 0;
}

bool ModuleFile::Edit(const STTagEdit& edit)
{
    if (TakesEdits()) {
        STTagEditRequest request;
        return request.Make(path.p, edit) && host.Set(kIDTagsEditKey, &request.query) != 0;
    }
    // Without change-set support, removals are refused before anything is written, so a mixed edit
    // is not half applied.
    return !edit.removeAll && edit.removals.Count() == 0 && Write(edit.set);
}

bool ModuleFile::Delete(const XStrList* names)
{
    if (!names)
        return host.DeleteATag(path.p, nullptr) != 0;
    XMem multi;
    if (!names->ToMultiString(multi, 1))
        return false;
    return host.DeleteATag(path.p, reinterpret_cast<const wchar_t*>(multi.ptr)) != 0;
}
