/*
 * Finds files that sound alike by their stored fingerprints and puts them in groups, each with an
 * order that says which copy to keep. FindDuplicates loads the index, sends the fingerprints in
 * batches to a FingerPrintMatcher, turns shared matcher indexes into clusters, and reads tags,
 * audio data and covers for the members; OrderGroups then ranks them. FileNames, FileRecords,
 * ArtRecords, ArtThumbs and nameCursor are shared by the steps, so runs on one object must not
 * overlap. Errors and cancelling leave by exception, with the groups built so far still in Groups.
 */
#include "verify/dedup/DeDup.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/system/XTime.h"
#include "library/fingerprint/FingerPrintMatcher.h"
#include "library/text/LibraryText.h"
#include "tags/model/NTag.h"
#include "tags/picture/ArtImage.h"

namespace {

constexpr uint32_t kNoGroup = ~0u;

// One index record taking part in a run.
struct DupCandidate {
    FingerPrint4InOne FingerPrint;
    // The index the matcher answered, or kNoGroup for a record without a fingerprint; candidates
    // with equal values belong together.
    uint32_t GroupId;
    uint32_t FileIndexPos;
};

void CheckCancel(XEvent& cancel)
{
    if (cancel.IsSet())
        throw exception_user_abort();
}

// Whether the file is still a regular file, and its stamp and size.
bool StatFile(const XStr& path, uint64_t& stamp, uint64_t& size)
{
    struct stat st;
    if (stat(PathUtf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The nanoseconds are left out, so stamps compare at whole seconds.
    stamp = FileTimeFromUnixSeconds(int64_t(st.st_mtim.tv_sec));
    size = uint64_t(st.st_size);
    return true;
}

// A data file the index needs: it must exist once the index holds a
// processed record, and must open.
void OpenDataFile(DatabaseFileReader& reader, const XStr& path, bool needed)
{
    const std::string name = PathUtf8(GetFileName(path));
    if (needed && !FileExists(path))
        throw exception_database_missing("The library database is incomplete (\"" + name +
                                         "\" is missing): scan the library again");
    if (!reader.Open(path.p))
        throw exception_database_missing("The library database file \"" + name +
                                         "\" cannot be read: it is in use or not readable");
}

XStr TagValue(NTag& tags, const wchar_t* name)
{
    return tags.GetValue(name);
}

int32_t CompilationValue(NTag& tags)
{
    return int32_t(tags.GetValue(L"cOmpilation").ToInt64());
}

} // namespace

// Until OrderGroups has filled Order the answer is null; after that its first item is the position
// in Entries of the best copy.
STADupEntry* STADupGroup::Kept() const
{
    if (Order.Count() == 0)
        return nullptr;
    return Entries.GetAt(int64_t(Order.Items[0]));
}

// Artist "A" with album "B" gives "A-B", an artist alone "A-", an album alone "B"; the key is
// empty only when both are.
XStr DupAlbumKey(NTag& tags)
{
    XStr key = TagValue(tags, L"aLbum aRtist");
    if (!key.IsEmpty())
        key.Append(L"-");
    key.Append(TagValue(tags, L"aLbum").p);
    return key;
}

bool FileStillAsRecorded(const XStr& path, uint64_t stamp, uint64_t size)
{
    uint64_t s = 0, n = 0;
    return StatFile(path, s, n) && s == stamp && n == size;
}

// Covers and audio data fail differently: a missing or unreadable cover leaves artIndex at ~0u and
// the call goes on, while unreadable audio info, properties or tags make it answer false. thumbs
// is a cache shared by successive calls; only an item just added is removed, so indexes handed out
// earlier stay valid.
bool ReadDupEntryData(const FileIndexRecord& record, const ArtIndexList& artRecords, uint32_t thumbSize,
                      DatabaseFileReader& arts, DatabaseFileReader& info, uint32_t& artIndex, XMem& tags,
                      XMem& properties, STSnAudioInfo& audioInfo, XObjNoName<DupArtThumb>& thumbs)
{
    audioInfo = STSnAudioInfo{};
    tags = XMem();
    properties = XMem();
    artIndex = ~0u;

    // Item 0 is the placeholder for records without a cover. Its ArtSize of 0 never matches in the
    // search below, which runs only for a nonzero size.
    if (thumbs.Count() == 0) {
        DupArtThumb* placeholder = thumbs.New(false);
        placeholder->ArtCRC = 0;
        placeholder->ArtSize = 0;
        if (LoadFileToMem(CDDiscBlackImagePath().p, placeholder->Image, false) && placeholder->Image.size) {
            placeholder->Thumbnail.Assign(placeholder->Image);
            ResizeArtImage(95, placeholder->Thumbnail, thumbSize, true, false, nullptr, nullptr, 0);
        }
    }

    if (record.ArtSize == 0) {
        artIndex = 0;
    } else {
        for (int64_t i = 0; i < thumbs.Count(); ++i) {
            const DupArtThumb* t = thumbs.GetAt(i);
            if (t->ArtCRC == record.ArtCRC && t->ArtSize == record.ArtSize) {
                artIndex = uint32_t(i);
                break;
            }
        }
        if (artIndex == ~0u) {
            if (const ArtIndexEntry* a = artRecords.Find(record.ArtCRC, record.ArtSize)) {
                DupArtThumb* t = thumbs.New(false);
                t->ArtCRC = a->ArtCRC;
                t->ArtSize = a->ArtSize;
                if (arts.ReadBlock(a->ArtPos, a->ArtSize, t->Image)) {
                    t->Thumbnail.Assign(t->Image);
                    ResizeArtImage(95, t->Thumbnail, thumbSize, true, true, nullptr, nullptr, 0);
                    artIndex = uint32_t(thumbs.Count() - 1);
                } else {
                    // Left in the list without its image, the item would be found by later records
                    // with the same cover.
                    thumbs.DeleteAt(thumbs.Count() - 1);
                }
            }
        }
    }

    // From InfoPos the info file holds kStoredSize bytes of audio info, then PropsSize bytes of
    // properties, then TagsSize bytes of tags.
    uint8_t raw[STSnAudioInfo::kStoredSize];
    if (!info.ReadAt(record.InfoPos, raw, sizeof raw) || !audioInfo.FromBytes(raw, sizeof raw))
        return false;
    const uint64_t propsAt = record.InfoPos + STSnAudioInfo::kStoredSize;
    if (record.PropsSize != 0 && !info.ReadBlock(propsAt, record.PropsSize, properties))
        return false;
    if (record.TagsSize != 0 && !info.ReadBlock(propsAt + record.PropsSize, record.TagsSize, tags))
        return false;
    return true;
}

// A record without a fingerprint is no failure: the answer is true with Status -1, which
// FindDuplicates leaves out of matching. False means the read failed.
bool ReadRecordFingerPrint(const FileIndexRecord& record, DatabaseFileReader& prints, FingerPrint4InOne& out)
{
    std::memset(&out, 0, sizeof out);
    out.Status = -1;
    if (record.FingerPrintPos == kNoFingerPrint)
        return true;
    return prints.ReadAt(record.FingerPrintPos, &out, sizeof out);
}

// A file shorter than the structure is refused; bytes after it are not read.
bool ReadFingerPrintFile(const XStr& path, FingerPrint4InOne& out)
{
    XStr expanded = path;
    ExpandHomeFolder(expanded);
    XFile file;
    uint64_t got = 0;
    return file.Open(expanded.p, XFILE_READ, XFILE_OPEN_EXISTING, false, true) &&
           file.ReadFull(0, &out, sizeof out, &got) && got == sizeof out;
}

bool CompareFingerPrintFiles(const XStr& first, const XStr& second, bool& matched)
{
    matched = false;
    FingerPrint4InOne a, b;
    if (!ReadFingerPrintFile(first, a) || !ReadFingerPrintFile(second, b))
        return false;
    auto matcher = std::make_unique<FingerPrintMatcher>();
    if (!matcher->Reserve(2))
        return false;
    bool firstMatched = false;
    // The first call meets an empty store and serves to put a there; the second call's answer is
    // the one that counts.
    matcher->FindBest(a, firstMatched);
    matcher->FindBest(b, matched);
    return true;
}

clDeDupCommon::clDeDupCommon()
{
    HiddenGroups.Load(DeDupHiddenPath().p);
}

clDeDupCommon::~clDeDupCommon()
{
    try {
        SaveHiddenList();
    } catch (...) {
        // Nothing may leave a destructor; the set was only a convenience.
    }
}

void clDeDupCommon::ReportProgress(int, const wchar_t*) {}

void clDeDup::ReportProgress(int percent, const wchar_t*)
{
    if (Progress)
        Progress(percent);
}

void clDeDupCommon::ClearGroups()
{
    Groups.Clear();
}

// Searches from 16 places before the last hit to the end, then the start of the list, which is
// quick when keys come in about list order. With the cursor at 100 it looks at 84 to the end, then
// at 0 to 83; a miss leaves the cursor at 84 and gives ~0u.
uint32_t clDeDupCommon::FindFileNameIndex(uint32_t key)
{
    const int64_t count = FileNames.Count();
    const int64_t start = nameCursor < count ? nameCursor : 0;
    const int64_t begin = start < 16 ? 0 : start - 16;
    nameCursor = uint32_t(begin);
    for (int64_t i = begin; i < count; ++i)
        if (FileNames.GetAt(i)->FileKey == key) {
            nameCursor = uint32_t(i);
            return uint32_t(i);
        }
    if (start >= 17)
        for (int64_t i = 0; i < begin; ++i)
            if (FileNames.GetAt(i)->FileKey == key) {
                nameCursor = uint32_t(i);
                return uint32_t(i);
            }
    return ~0u;
}

void clDeDupCommon::FindDuplicates(uint32_t thumbSize, XEvent& cancel)
{
    ClearGroups();
    LoadFileNameList(FileNames);
    if (!LoadFileAndArtIndex(FileRecords, ArtRecords))
        throw exception_database_missing("The library index cannot be read: it is in use or not readable");
    // The list was just loaded anew, so a position from an earlier run means nothing.
    nameCursor = 0;

    const uint64_t n = uint64_t(FileRecords.Count());
    // Without a processed record nothing is read from the info and fingerprint files, so they are
    // then not tested for existence.
    bool anyProcessed = false;
    for (uint64_t i = 0; i < n && !anyProcessed; ++i)
        anyProcessed = FileRecords.GetAt(int64_t(i))->State == kFileStateProcessed;

    DatabaseFileReader arts, info, prints;
    OpenDataFile(arts, AlbumArtsPath(), false);
    OpenDataFile(info, InfPropsNTagsPath(), anyProcessed);
    OpenDataFile(prints, FingerPrintsPath(), anyProcessed);

    auto matcher = std::make_unique<FingerPrintMatcher>();
    if (!matcher->Reserve(uint32_t(n)))
        throw std::bad_alloc();

    std::vector<DupCandidate> candidates;
    std::vector<uint32_t> clusters;  // ids that got a second file, in the order they did
    std::unordered_set<uint32_t> listed;
    // Fingerprints are matched a batch at a time (the matcher reads its
    // store once for all of a batch); the candidates waiting for theirs.
    constexpr size_t kMatchBatch = 512;
    std::vector<size_t> waiting;
    std::vector<FingerPrint4InOne> waitingPrints;
    // waiting[k], waitingPrints[k] and answers[k] belong together. An index enters clusters only
    // when a later file matches it, and listed keeps a third file from entering it again.
    const auto matchWaiting = [&] {
        const std::vector<FingerPrintMatcher::Match> answers =
            matcher->FindBestMany(waitingPrints.data(), uint32_t(waitingPrints.size()), 0);
        for (size_t k = 0; k < waiting.size(); ++k) {
            candidates[waiting[k]].GroupId = answers[k].index;
            if (answers[k].matched && listed.insert(answers[k].index).second)
                clusters.push_back(answers[k].index);
        }
        waiting.clear();
        waitingPrints.clear();
    };
    for (uint64_t i = 0; i < n; ++i) {
        CheckCancel(cancel);
        // Grows with the square of i towards 90: with n at 1000, i at 500 gives 25 and then 22.
        ReportProgress(int((100 * i * i / std::max<uint64_t>(n * n, 1)) * 90 / 100), nullptr);
        const FileIndexRecord& record = *FileRecords.GetAt(int64_t(i));
        if (record.State != kFileStateProcessed)
            continue;
        DupCandidate c;
        c.FileIndexPos = uint32_t(i);
        c.GroupId = kNoGroup;
        if (!ReadRecordFingerPrint(record, prints, c.FingerPrint))
            throw exception_index_corrupted();
        if (c.FingerPrint.Status != -1) {
            // A position, not a pointer, since the candidates may move when the vector grows.
            waiting.push_back(candidates.size());
            waitingPrints.push_back(c.FingerPrint);
        }
        candidates.push_back(c);
        if (waiting.size() == kMatchBatch)
            matchWaiting();
        CheckCancel(cancel);
    }
    // Matches what the full batches left over: 1100 fingerprints go as 512, 512 and 76.
    matchWaiting();
    matcher.reset();

    // The members of each cluster, in candidate order.
    std::vector<std::vector<uint32_t>> members(clusters.size());
    {
        // Maps a matcher index to its place in clusters, -1 when no second file matched it. With
        // clusters 7 and 2, slot[7] is 0 and slot[2] is 1, so a candidate with GroupId 2 goes to
        // members[1]. The first file of a cluster, which had nothing to match yet, is picked up
        // here through its GroupId.
        std::vector<int64_t> slot(n, -1);
        for (size_t j = 0; j < clusters.size(); ++j)
            slot[clusters[j]] = int64_t(j);
        for (uint32_t k = 0; k < candidates.size(); ++k)
            if (candidates[k].GroupId != kNoGroup && candidates[k].GroupId < n && slot[candidates[k].GroupId] >= 0)
                members[size_t(slot[candidates[k].GroupId])].push_back(k);
    }

    const uint64_t m = clusters.size();
    for (uint64_t j = 0; j < m; ++j) {
        ReportProgress(int(90 + (100 * j / m) / 10), nullptr);
        STADupGroup* group = Groups.New(false);
        for (uint32_t k : members[j]) {
            const DupCandidate& c = candidates[k];
            const FileIndexRecord& record = *FileRecords.GetAt(c.FileIndexPos);
            // A record whose file is no longer listed has no path to show
            // or act on: it stays out of the group.
            const uint32_t nameIndex = FindFileNameIndex(record.FileKey);
            if (nameIndex == ~0u)
                continue;
            STADupEntry* e = group->AddNewEntry();
            e->Hidden = e->Deleted = false;
            e->FingerPrint = c.FingerPrint;
            e->Stamp = record.FileStamp;
            e->Path = FileNames.GetAt(nameIndex)->Path;
            uint64_t stamp = 0, size = 0;
            // A changed or vanished file is still listed, but with FileSize 0, since the index no
            // longer describes it.
            e->Unchanged = StatFile(e->Path, stamp, size) && stamp == e->Stamp;
            e->FileSize = e->Unchanged ? size : 0;
            if (!ReadDupEntryData(record, ArtRecords, thumbSize, arts, info, e->ArtIndex, e->Tags, e->Properties,
                                  e->AudioInfo, ArtThumbs))
                throw exception_index_corrupted();
        }
        // Members that had to stay out can leave a cluster of one.
        if (group->Entries.Count() < 2)
            Groups.DeleteAt(Groups.Count() - 1);
        CheckCancel(cancel);
    }
    // Back to 0 for the ordering step, which reports no progress of its own.
    ReportProgress(0, L"Processing Duplicates");
    candidates.clear();
    OrderGroups(cancel);
}

// The first pass counts, over all groups, how many entries each album key has; the second builds
// one text key per entry and sorts each group by it. The counts must be complete before the first
// key is built, since an album's tracks can be spread over many groups.
void clDeDupCommon::OrderGroups(XEvent& cancel)
{
    // Album keys compare with ASCII case folding.
    std::unordered_map<std::wstring, int32_t> albums;
    auto folded = [](const XStr& key) {
        std::wstring k(key.p);
        for (wchar_t& c : k)
            if (c >= L'a' && c <= L'z')
                c = wchar_t(c - 32);
        return k;
    };
    for (int64_t g = 0; g < Groups.Count(); ++g) {
        STADupGroup* group = Groups.GetAt(g);
        for (int64_t e = 0; e < group->Entries.Count(); ++e) {
            CheckCancel(cancel);
            NTag tags;
            const STADupEntry* entry = group->Entries.GetAt(e);
            tags.FromRaw(entry->Tags.ptr, int64_t(entry->Tags.size));
            const XStr key = DupAlbumKey(tags);
            if (key.IsEmpty())
                continue;
            albums[folded(key)] += 1;
        }
    }

    for (int64_t g = 0; g < Groups.Count(); ++g) {
        STADupGroup* group = Groups.GetAt(g);
        XStrList keys;
        for (int64_t e = 0; e < group->Entries.Count(); ++e) {
            CheckCancel(cancel);
            const STADupEntry* entry = group->Entries.GetAt(e);
            NTag tags, props;
            tags.FromRaw(entry->Tags.ptr, int64_t(entry->Tags.size));
            props.FromRaw(entry->Properties.ptr, int64_t(entry->Properties.size));
            // A lossy file at 320000 bps gets 320. A lossless one at 900000 bps, 16 bits and 44100
            // Hz gets 900 + 320 + 44 + 5000 = 6264, so the 5000 sets lossless files above usual
            // lossy rates.
            int32_t quality = entry->AudioInfo.bps / 1000;
            if (IsLosslessQuality(props)) {
                const tWAVEFORMATEX& f = entry->AudioInfo.WFXEx.Format;
                quality += 20 * int32_t(f.wBitsPerSample) + int32_t(f.nSamplesPerSec / 1000) + 5000;
            }
            const int32_t compilation = CompilationValue(tags);
            int32_t count = 0;
            const XStr key = DupAlbumKey(tags);
            if (!key.IsEmpty()) {
                const auto it = albums.find(folded(key));
                if (it != albums.end())
                    count = it->second;
            }
            // A compilation's count is capped at 3, however many of its entries are duplicates.
            if (count > 3 && compilation != 0)
                count = 3;
            const int32_t notCompilation = 1 - compilation;
            const XStr stamp = XStr::FromInt64(int64_t(entry->Stamp));
            // The fields weigh from the left: quality first, then not being a compilation, then
            // the stamp, then the album count. Zero padding makes the text order of the quality
            // follow its number: "000320" sorts below "006264". The entry's position travels along
            // as user data.
            keys.Add(XStrFormat(L"%06d-%d-%s-%03d", quality, notCompilation, stamp.p, count).p, uint64_t(e));
        }
        keys.Sort(false);
        group->Order.Clear();
        // Read from the end, so the last key of the sort becomes the first item of Order, the copy
        // Kept answers.
        for (int64_t k = keys.Count() - 1; k >= 0; --k)
            group->Order.Add(keys.GetAt(k)->UserData);
    }
}
