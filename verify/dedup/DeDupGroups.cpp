// Which duplicate groups are shown, in which order, and the groups the user
// hid, remembered by a hash of their member paths in "DeDupHidden.bin".
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/text/Md5.h"
#include "tags/model/NTag.h"
#include "verify/dedup/DeDup.h"

namespace {

// Works from the highest byte down, so the result does not depend on the host's byte order and b
// needs no alignment. Eight readable bytes are required: 01 02 followed by six zeros gives 0x0201,
// 513.
uint64_t LittleEndian64(const uint8_t* b)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | b[i];
    return v;
}

} // namespace

int clQuickFindHiddenHashSortOrdered::Compare(const STHiddenHashes* element, const void* other)
{
    // An element and a bare key both start with the u64 hash.
    const uint64_t b = *static_cast<const uint64_t*>(other);
    // Compared rather than subtracted, because the difference of two u64 values does not fit the
    // int result.
    return element->Hash < b ? -1 : element->Hash > b ? 1 : 0;
}

// A null text hashes like an empty one. Each character goes in as four bytes whatever its code,
// and the saved hashes depend on that: another width or byte order would make the hidden groups of
// earlier runs unrecognisable.
uint64_t HashPathText(const XStr& text)
{
    Md5Context ctx;
    Md5Init(&ctx);
    for (const wchar_t* p = text.p; p && *p; ++p) {
        const uint32_t c = uint32_t(*p);
        const uint8_t bytes[4] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
        Md5Update(&ctx, bytes, 4);
    }
    unsigned char digest[16];
    Md5Final(digest, &ctx);
    return LittleEndian64(digest) ^ LittleEndian64(digest + 8);
}

// The sum wraps modulo 2^64, which is harmless for an identity, and an empty group gives 0. A
// member that is added, removed or moved to another path changes the sum, so a hidden group then
// shows up again.
uint64_t DupGroupHash(const STADupGroup& group)
{
    uint64_t sum = 0;
    for (int64_t i = 0; i < group.Entries.Count(); ++i)
        sum += HashPathText(group.Entries.GetAt(i)->Path);
    return sum;
}

// ---- HiddenPairList ----

void HiddenPairList::Clear()
{
    List.lstSorted.Clear();
    List.lstItems.Clear();
}

// False does not mean that the set is filled: a length that is zero or no multiple of 8 also
// returns false, with the set left empty.
bool HiddenPairList::FromBytes(const uint8_t* bytes, size_t size)
{
    Clear();
    Dirty = false;
    if (size % 8 != 0 || size < 8)
        return false;
    const size_t count = size / 8;
    bool ordered = true;
    uint64_t previous = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t h = LittleEndian64(bytes + 8 * i);
        // The strict comparison also catches equal neighbours: 5, 5 is rebuilt as a single 5. The
        // first hash is exempt, since a leading 0 would not be greater than the initial previous.
        if (i > 0 && !(previous < h))
            ordered = false;
        previous = h;
        List.AddNew(false)->Hash = h;
    }
    if (ordered)
        return false;
    // Out of order or repeated: sorted and made unique.
    std::set<uint64_t> unique;
    for (int64_t i = 0; i < List.lstItems.Count(); ++i)
        unique.insert(List.lstItems.GetAt(i)->Hash);
    Clear();
    for (uint64_t h : unique)
        List.AddNew(false)->Hash = h;
    return true;
}

void HiddenPairList::Load(const wchar_t* path)
{
    Clear();
    Dirty = false;
    const XStr p(path);
    bool error = false;
    const int64_t size = XFile::GetSizeOf(path, &error);
    // The size is checked before anything is read into memory. Exactly 33554432 bytes, or 4194304
    // hashes, still loads; a larger file is removed and the set starts empty.
    if (!error && size > kDeDupHiddenMaxBytes) {
        DeleteFile(p);
        return;
    }
    XMem bytes;
    if (error || size < 8 || size % 8 != 0 || !LoadFileToMem(path, bytes, false))
        return;
    // A file that changed size between the two looks is taken up to its
    // last whole record.
    const size_t whole = size_t(bytes.size) / 8 * 8;
    // A repaired set is written back at once, so the next load finds it in order.
    if (FromBytes(bytes.ptr, whole)) {
        Save(path);
        Dirty = false;
    }
}

// Walks the sorted positions, which gives the ascending order that FromBytes accepts without
// repair. The hash 0x0102 becomes 02 01 and six zero bytes.
std::string HiddenPairList::ToBytes() const
{
    std::string out;
    out.reserve(size_t(Count()) * 8);
    for (int64_t i = 0; i < Count(); ++i) {
        const uint64_t h = At(i);
        for (int b = 0; b < 8; ++b)
            out.push_back(char(uint8_t(h >> (8 * b))));
    }
    return out;
}

bool HiddenPairList::Save(const wchar_t* path)
{
    // The whole set replaces the file through a temporary beside it, so a
    // full disk or a crash leaves the previous set.
    const std::string bytes = ToBytes();
    XStr temporary(path);
    temporary.Append(L".tmp");
    bool written = false;
    {
        XFile file;
        // The chain stops at the first failure. The fsync has to come before the rename below, or
        // a crash could leave the final name on data that never reached the disk.
        written = file.Create(temporary.p) && file.WriteFull(0, bytes.data(), bytes.size()) && fsync(file.fd) == 0;
    }
    if (!written) {
        DeleteFile(temporary);
        return false;
    }
    if (!MoveFile(temporary, XStr(path))) {
        DeleteFile(temporary);
        return false;
    }
    return true;
}

void HiddenPairList::SaveIfDirty(const wchar_t* path)
{
    if (!Dirty)
        return;
    Save(path);
    Dirty = false;
}

// Hands over the address of the bare key, the second form that Compare accepts. Callers take a
// negative result as absent.
int64_t HiddenPairList::Find(uint64_t hash)
{
    return List.Find(&hash);
}

int64_t HiddenPairList::Add(uint64_t hash)
{
    // Looking first keeps the set free of repeats and leaves Dirty alone for a known hash, so no
    // needless write follows.
    const int64_t found = Find(hash);
    if (found >= 0)
        return found;
    List.AddNew(false)->Hash = hash;
    Dirty = true;
    // The position holds only until the next insertion: adding 7 to {5, 9} gives 1, and adding 6
    // afterwards moves 7 to 2.
    return List.Place();
}

void HiddenPairList::Reset(const wchar_t* path)
{
    DeleteFile(XStr(path));
    Clear();
    Dirty = false;
}

// ---- the engine's group views ----

uint32_t clDeDupCommon::BuildVisibleGroups(XList& identical, XList& possible, XEvent& cancel)
{
    uint32_t total = 0;
    for (int64_t g = 0; g < Groups.Count(); ++g) {
        // On a cancel the lists keep what was appended so far, so the caller must not take them as
        // complete.
        if (cancel.IsSet())
            throw exception_user_abort();
        STADupGroup* group = Groups.GetAt(g);
        // Each entry is held against the first one until a difference turns up; a group with fewer
        // than two entries counts as identical.
        bool same = true;
        if (group->Entries.Count() > 0) {
            const STADupEntry* first = group->Entries.GetAt(0);
            for (int64_t e = 1; e < group->Entries.Count() && same; ++e) {
                const STADupEntry* other = group->Entries.GetAt(e);
                same = other->AudioInfo.Lengthmsec == first->AudioInfo.Lengthmsec &&
                       std::memcmp(&other->FingerPrint, &first->FingerPrint, sizeof first->FingerPrint) == 0;
            }
        }
        // Hashed anew on each call, so a group passed to HideGroup drops out the next time the
        // lists are built.
        const bool hidden = HiddenGroups.Contains(DupGroupHash(*group));
        if (!hidden) {
            group->IsIdentical = same;
            (same ? identical : possible).Add(uint64_t(g));
            // Counts files, not groups: two visible groups of 2 and 3 entries add 5.
            total += uint32_t(group->Entries.Count());
        }
        group->IsHidden = hidden;
    }
    return total;
}

void clDeDupCommon::BuildMatchList(const XList& groups, XList& sorted)
{
    XStrList keys;
    for (int64_t i = 0; i < groups.Count(); ++i) {
        const uint64_t g = groups.Items[i];
        if (g >= uint64_t(Groups.Count()))
            continue;
        const STADupGroup* group = Groups.GetAt(int64_t(g));
        if (group->Entries.Count() == 0)
            continue;
        // The sort key comes from the first entry in index order, which need not be the copy to
        // keep.
        const STADupEntry* first = group->Entries.GetAt(0);
        NTag tags;
        tags.FromRaw(first->Tags.ptr, int64_t(first->Tags.size));
        XStr artist = CleanTagText(tags.GetValue(L"album aRtist"));
        if (artist.IsEmpty())
            artist = CleanTagText(tags.GetValue(L"aRtist"));
        const XStr title = CleanTagText(tags.GetValue(L"title"));
        // The file's title steps in only when both tags are missing; with a title alone the artist
        // part of the key stays empty.
        if (title.IsEmpty() && artist.IsEmpty())
            artist = CleanTagText(GetFileTitle(first->Path));
        const XStr album = CleanTagText(tags.GetValue(L"album"));
        const XStr track = tags.GetValue(L"track");
        keys.Add(XStrFormat(L"%s-%s-%s-%s", artist.p, album.p, track.p, title.p).p, g);
    }
    keys.Sort(true);
    // Emptied only after the last read of groups; the group numbers travel through the sort as
    // UserData.
    sorted.Clear();
    for (int64_t i = 0; i < keys.Count(); ++i)
        sorted.Add(keys.GetAt(i)->UserData);
}

// The index must be valid, as it is not checked here. The group's own IsHidden follows at the next
// BuildVisibleGroups, and the file changes only with SaveHiddenList.
int64_t clDeDupCommon::HideGroup(uint32_t group)
{
    STADupGroup* g = Groups.GetAt(group);
    for (int64_t e = 0; e < g->Entries.Count(); ++e)
        g->Entries.GetAt(e)->Hidden = true;
    return HiddenGroups.Add(DupGroupHash(*g));
}

void clDeDupCommon::SaveHiddenList()
{
    HiddenGroups.SaveIfDirty(DeDupHiddenPath().p);
}
