// The texts of the duplicates panel, the export of all groups and the
// choice of what a mass delete may move to the Trash.
#include <string>

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/text/DisplayText.h"
#include "library/database/TextList16.h"
#include "library/text/LibraryText.h"
#include "tags/model/NTag.h"
#include "verify/dedup/DeDup.h"

namespace {

NTag Parsed(const XMem& raw)
{
    NTag tags;
    tags.FromRaw(raw.ptr, int64_t(raw.size));
    return tags;
}

// Decided from the stored properties rather than the extension, since one container may hold
// either kind of audio.
bool IsLossless(const STADupEntry& entry)
{
    return IsLosslessQuality(Parsed(entry.Properties));
}

// Integer division to whole kbps: 1411000 gives 1411.
int32_t BitRate(const STADupEntry& entry)
{
    return entry.AudioInfo.bps / 1000;
}

// The fraction is dropped, so 44100 shows as 44.
uint32_t RateKHz(const STADupEntry& entry)
{
    return entry.AudioInfo.WFXEx.Format.nSamplesPerSec / 1000;
}

int BitDepth(const STADupEntry& entry)
{
    return entry.AudioInfo.WFXEx.Format.wBitsPerSample;
}

// Artist ("aRtist", else "album aRtist"), title (else the file's title) and album.
void EntryNames(const STADupEntry& entry, NTag& tags, XStr& artist, XStr& title, XStr& album)
{
    // The track's artist comes first here, while BuildMatchList prefers the album artist. The
    // emptiness test follows the cleaning, so a value that cleans to nothing also falls back.
    artist = CleanTagText(tags.GetValue(L"aRtist"));
    if (artist.IsEmpty())
        artist = CleanTagText(tags.GetValue(L"album aRtist"));
    title = CleanTagText(tags.GetValue(L"title"));
    if (title.IsEmpty())
        title = CleanTagText(GetFileTitle(entry.Path));
    album = CleanTagText(tags.GetValue(L"album"));
}

} // namespace

void GetDupEntryTexts(const STADupEntry& entry, XStr& artist, XStr& title, XStr& album)
{
    NTag tags = Parsed(entry.Tags);
    EntryNames(entry, tags, artist, title, album);
}

// After the codec name, a lossy file of 320000 bps at 44100 Hz reads " 320 kbps, 44 KHz" and a 16
// bit lossless one " Lossless, 16 bit, 44 KHz".
XStr FormatDupEntryQuality(const STADupEntry& entry)
{
    XStr text = CodecDisplayName(GetFileExtension(entry.Path));
    if (IsLossless(entry)) {
        text.Append(L" Lossless");
        text.Append(XStrFormat(L", %d bit", BitDepth(entry)).p);
    } else {
        text.Append(XStrFormat(L" %d kbps", BitRate(entry)).p);
    }
    text.Append(XStrFormat(L", %d KHz", int(RateKHz(entry))).p);
    return text;
}

// Both indices must be valid; they are used unchecked.
void clDeDupCommon::GetEntryDetailTexts(int group, int entry, XStr& type, XStr& quality, XStr& duration,
                                        XStr& description, XStr& path)
{
    const STADupEntry& e = *Groups.GetAt(group)->Entries.GetAt(entry);
    path = e.Path;
    type = GetFileTypeDescription(e.Path.p);
    if (IsLossless(e))
        quality = XStrFormat(L"Lossless, %d bit", BitDepth(e));
    else
        quality = XStrFormat(L"%5d kbps", BitRate(e));
    quality.Append(XStrFormat(L", %d KHz", int(RateKHz(e))).p);
    duration = FormatDuration(uint64_t(e.AudioInfo.Lengthmsec), 1);

    NTag tags = Parsed(e.Tags);
    XStr artist, title, album;
    EntryNames(e, tags, artist, title, album);
    // A track number that reads as 0 is left out; others are padded to two places, so 3 becomes "
    // 3 ".
    const int64_t number = tags.GetValue(L"Track").ToInt64();
    const XStr track = number != 0 ? XStrFormat(L"%2d ", int(number)) : XStr();

    // A separator is added only after text that is already there. Artist A, album B and title T
    // give "A - B - T", and without an album "A - T".
    description = artist;
    if (!description.IsEmpty() && !album.IsEmpty())
        description.Append(L" - ");
    description.Append(album.p);
    if (!description.IsEmpty())
        description.Append(L" - ");
    description.Append(track.p);
    description.Append(title.p);

    // Only the returned text is shortened; e.Path keeps the full path that file operations need.
    AbbreviateHomeFolder(path);
}

void clDeDupCommon::GetMassDeleteRowTexts(int group, int entry, XStrList& texts, XStr& path)
{
    const STADupGroup* g = Groups.GetAt(group);
    // Without a display order the entry stands in for the kept one, and its six texts appear
    // twice.
    const int kept = g->Order.Count() ? int(g->Order.Items[0]) : entry;
    for (int which : {entry, kept}) {
        XStr type, quality, duration, description, shortPath;
        GetEntryDetailTexts(group, which, type, quality, duration, description, shortPath);
        // Each round appends description, type, quality, duration, folder and file title, so one
        // call adds twelve texts to what the list already holds.
        for (const XStr* t : {&description, &type, &quality, &duration})
            texts.Add(t->p, 0);
        texts.Add(GetFolderPath(shortPath).p, 0);
        texts.Add(GetFileTitle(shortPath).p, 0);
        if (which == entry)
            path = shortPath;
    }
}

bool clDeDupCommon::GetMassDeletePaths(int group, int entry, XStr& path, XStr& keptPath)
{
    // Emptied first, so each refusal below returns with both paths empty.
    path.Empty();
    keptPath.Empty();
    if (group < 0 || group >= Groups.Count())
        return false;
    const STADupGroup* g = Groups.GetAt(group);
    if (entry < 0 || entry >= g->Entries.Count() || g->Order.Count() == 0)
        return false;
    const int kept = int(g->Order.Items[0]);
    // The kept copy is refused whatever its state, so a mass delete cannot remove a whole group.
    if (kept == entry)
        return false;
    const STADupEntry& e = *g->Entries.GetAt(entry);
    const STADupEntry& k = *g->Entries.GetAt(kept);
    // Only a file that is still the one the library analysed goes, and only
    // while the copy it duplicates is still there unchanged: a file replaced
    // since the scan may hold other music, and a kept file that is gone
    // would leave no copy at all.
    if (e.Deleted || k.Deleted || !e.Unchanged || !k.Unchanged)
        return false;
    // The Unchanged flags tell how the files were when the finder ran; this looks at the disk
    // again now.
    if (!FileStillAsRecorded(e.Path, e.Stamp, e.FileSize) || !FileStillAsRecorded(k.Path, k.Stamp, k.FileSize))
        return false;
    path = e.Path;
    keptPath = k.Path;
    return true;
}

std::vector<ETrashResult> clDeDupCommon::MassDelete(const std::vector<std::pair<int, int>>& items)
{
    // Filled with Failed beforehand, so a refused item needs no further handling.
    std::vector<ETrashResult> results(items.size(), ETrashResult::Failed);
    for (size_t i = 0; i < items.size(); ++i) {
        XStr path, kept;
        // Checked item by item, right before its move. As Deleted is set after a success, a pair
        // listed twice is trashed once and refused the second time.
        if (!GetMassDeletePaths(items[i].first, items[i].second, path, kept))
            continue;
        XStrList one;
        // One file per call, so that r[0] belongs to this item without doubt.
        one.Add(path);
        std::vector<ETrashResult> r;
        MoveFilesToTrash(one, &r);
        results[i] = r.empty() ? ETrashResult::Failed : r[0];
        if (results[i] == ETrashResult::Trashed)
            Groups.GetAt(items[i].first)->Entries.GetAt(items[i].second)->Deleted = true;
    }
    return results;
}

bool clDeDupCommon::ExportList(const XStr& path)
{
    // FF FE is the byte order mark of little-endian UTF-16.
    std::string bytes = "\xFF\xFE";
    for (int64_t g = 0; g < Groups.Count(); ++g) {
        const STADupGroup* group = Groups.GetAt(g);
        // The line break goes between groups, so none follows the last. The explicit lengths are
        // needed because the literals contain zero bytes, at which a plain append would stop.
        if (g > 0)
            bytes.append("\r\0\n\0", 4);
        // Following Order instead of Entries puts the kept file first; the others follow on the
        // same line, separated by tabs.
        for (int64_t k = 0; k < group->Order.Count(); ++k) {
            if (k > 0)
                bytes.append("\t\0", 2);
            AppendUTF16Text(bytes, group->Entries.GetAt(int64_t(group->Order.Items[k]))->Path.p);
        }
    }
    return WriteBufferToFile(path.p, bytes.data(), bytes.size());
}
