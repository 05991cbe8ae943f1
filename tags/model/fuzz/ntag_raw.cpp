// The tag raw forms come from database files, edit journals and the tag
// requests of the decoder modules: any bytes must parse or be refused
// without reading outside them, and what parses must write back as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <vector>

#include "tags/model/NTag.h"
#include "tags/model/NTagRaw.h"

namespace {

// The reader of views (kept buffers, as a build keeps them) accepts and
// refuses what NTag::FromRaw does and gives the same texts.
void CheckViewsAgree(const uint8_t* form, int64_t n, bool ok, NTag& tag)
{
    static std::vector<wchar_t> units;
    static std::vector<RawTagText> views;
    if (DecodeRawTag(form, n, units, views) != ok || int64_t(views.size()) != tag.Count())
        abort();
    for (size_t i = 0; i < views.size(); ++i) {
        const STInternalTag* e = tag.GetAt(int64_t(i));
        if (views[i].NameLength != size_t(e->Name.Length()) || views[i].ValueLength != size_t(e->Value.Length()) ||
            std::wmemcmp(views[i].Name, e->Name.p, views[i].NameLength + 1) != 0 ||
            std::wmemcmp(views[i].Value, e->Value.p, views[i].ValueLength + 1) != 0)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    bool utf8 = data[0] & 1;
    const uint8_t* form = data + 1;
    int64_t n = static_cast<int64_t>(size - 1);

    NTag tag;
    bool ok = utf8 ? tag.FromRawUTF8(form, n) : tag.FromRaw(form, n);
    if (!utf8)
        CheckViewsAgree(form, n, ok, tag);
    if (!ok) {
        if (tag.Count() != 0)
            abort();   // a refused form leaves nothing behind
        return 0;
    }
    XMem out;
    if (!(utf8 ? tag.ToRawUTF8(out) : tag.ToRaw(out)))
        abort();
    if (!utf8 && n >= 4 && (out.size > uint64_t(n) || std::memcmp(out.ptr, form, out.size) != 0))
        abort();   // 16-bit units read and written back unchanged
    NTag again;
    if (!(utf8 ? again.FromRawUTF8(out.ptr, int64_t(out.size)) : again.FromRaw(out.ptr, int64_t(out.size))))
        abort();
    XMem twice;
    if (!(utf8 ? again.ToRawUTF8(twice) : again.ToRaw(twice)) || !(twice == out))
        abort();
    tag.Dump();
    tag.RemoveArtwork(XStr(L"Front Album Cover"), XStr());
    return 0;
}
