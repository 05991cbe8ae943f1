// The operations of the album art engine that change files: embedding a
// cover into tracks, exporting it as a cover file, resizing an album's cover,
// reading the cover a track has now, and undoing a fix from the undo files.
#include "art/engine/AlbumArtWrite.h"

#include <dirent.h>

#include <string>
#include <vector>

#include "art/engine/AlbumArt.h"
#include "art/engine/UndoArtFiles.h"
#include "base/files/XFileRewrite.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/system/AppLog.h"
#include "decode/host/ModuleFile.h"
#include "library/tagwrite/FixTags.h"
#include "tags/model/NTag.h"
#include "tags/picture/ArtImage.h"

namespace {

// Pictures of these descriptions stay when a cover is embedded.
const wchar_t* const kKeptDescriptions[] = {
    L"32x32 Icon",        L"Other Icon",         L"Back Album Cover",  L"Leaflet Page",       L"Lead Artist",
    L"Media",             L"Artist",             L"Conductor",         L"Band",               L"Composer",
    L"Writer",            L"Recording Location", L"During Recording",  L"During Performance", L"Video Capture",
    L"Illustration",      L"Artist Logo",        L"Publisher Logo",    L"A Bright Coloured Fish",
};

const wchar_t* const kFrontCover = L"Front Album Cover";
const wchar_t* const kNoExport = L"(no export)";

bool IsKeptDescription(const XStr& description)
{
    for (const wchar_t* kept : kKeptDescriptions)
        if (XStrEqualNoCase(description.p, kept))
            return true;
    return false;
}

void PutU32(uint8_t* p, uint32_t v)
{
    for (int b = 0; b < 4; ++b)
        p[b] = uint8_t(v >> (8 * b));
}

// The file's pictures in number order: 1, 2, ... until one is missing.
std::vector<STInternalTag*> PicturesOf(NTag& tags)
{
    std::vector<STInternalTag*> pictures;
    XStr description, sub;
    for (int i = 1;; ++i) {
        STInternalTag* e = tags.GetArtwork(i, description, sub);
        if (!e)
            break;
        pictures.push_back(e);
    }
    return pictures;
}

// The first picture, replaced by every later front cover.
void CoverOf(NTag& tags, XMem& cover)
{
    XStr description, sub;
    bool have = false;
    for (int i = 1;; ++i) {
        STInternalTag* e = tags.GetArtwork(i, description, sub);
        if (!e)
            break;
        if (!have || XStrEqualNoCase(description.p, kFrontCover)) {
            cover.Assign(e->Data);
            have = true;
        }
    }
}

// Removals and new elements as one write where the module takes a change
// set; otherwise the removals first.
bool WriteEdit(ModuleFile& module, const STTagEdit& edit)
{
    if (module.TakesEdits() || edit.removals.Count() == 0)
        return module.Edit(edit);
    return module.Delete(&edit.removals) && (edit.set.Count() == 0 || module.Write(edit.set));
}

// Where the next record of an open undo file goes. When part of the file
// cannot be read, or a damaged record may have records behind it, the
// answer is no: cutting there would lose those records for good, and a
// record written after them would be found by no reader, so the change
// whose undo it is must not be made. The log says why.
bool AppendOffsetOrReport(XFile& file, const XStr& path, uint32_t marker, uint64_t& at)
{
    XStr why;
    if (UndoAppendOffset(file, marker, at, why))
        return true;
    AppLogWriteF(L"Album art: no undo record can be added to %s (%s): the file is left as it is, and the "
                 L"cover is not written where its undo could not be kept.\n",
                 path.p, why.p);
    return false;
}

// Appends a record at the offset UndoAppendOffset gave (a tail cut short
// there, which holds no record, is cut first); nothing of it stays when the
// write fails.
bool AppendUndoRecord(XFile& file, uint64_t at, uint32_t marker, uint32_t pathIndex, const void* head2,
                      uint32_t head2Size, const void* data, uint64_t dataSize)
{
    const uint64_t length = uint64_t(head2Size) + dataSize;
    if (length > UINT32_MAX)
        return false;
    const int64_t size = file.GetSize();
    if (size < 0 || (uint64_t(size) > at && !file.Truncate(int64_t(at))))
        return false;
    uint8_t head[kUndoRecordHeadBytes];
    PutU32(head, marker);
    PutU32(head + 4, pathIndex);
    PutU32(head + 8, uint32_t(length));
    bool ok = file.WriteFull(at, head, sizeof head);
    ok = ok && (!head2Size || file.WriteFull(at + sizeof head, head2, head2Size));
    ok = ok && (!dataSize || file.WriteFull(at + sizeof head + head2Size, data, dataSize));
    if (!ok)
        file.Truncate(int64_t(at));
    return ok;
}

// 0xFFFFFFFF over the record's path index.
bool MarkUndoRecordUsed(XFile& file, const UndoArtRecord& r)
{
    uint8_t used[4];
    PutU32(used, kUndoIndexNone);
    return file.WriteFull(r.Offset + 4, used, sizeof used);
}

bool ReadWhole(XFile& file, uint64_t offset, uint64_t count, XMem& out)
{
    if (!out.SetSize(count))
        return false;
    out.dataLength = count;
    uint64_t got = 0;
    return count == 0 || (file.ReadFull(offset, out.ptr, count, &got) && got == count);
}

// Replaces a cover file through a flushed temporary beside it; a cover file
// another program holds under an exclusive lock is left alone.
bool WriteCoverFile(const XStr& target, const XMem& bytes)
{
    XFile existing;
    if (FileExists(target) &&
        !existing.Open(target.p, XFILE_READ, XFILE_OPEN_EXISTING | XFILE_NO_LOCK, false, true))
        return false;
    if (existing.IsOpen() && !existing.Lock(false, true))
        return false;
    return WriteFileAtomically(target.p, bytes.ptr, bytes.size);
}

// Reads a whole cover file under a shared lock that is not waited for.
bool LoadCoverFile(const XStr& path, XMem& out)
{
    XFile file;
    if (!file.Open(path.p, XFILE_READ, XFILE_OPEN_EXISTING | XFILE_NO_LOCK, false, true) || !file.Lock(false, true))
        return false;
    const int64_t size = file.GetSize();
    if (size < 0 || !ReadWhole(file, 0, uint64_t(size), out))
        return false;
    out.size = uint64_t(size);
    return true;
}

// The names in a folder (empty when it cannot be listed).
std::vector<XStr> FolderNames(const XStr& folder)
{
    std::vector<XStr> names;
    DIR* dir = opendir(PathUtf8(folder).c_str());
    if (!dir)
        return names;
    while (dirent* e = readdir(dir))
        names.push_back(PathFromBytes(e->d_name));
    closedir(dir);
    return names;
}

}  // namespace

// ---------------------------------------------------------------- undo records

bool SaveEmbeddedArtUndo(const XStr& path)
{
    UndoHistoryLock history;
    const uint32_t index = UndoFileIndexAdd(path.p);
    if (index == kUndoIndexNone)
        return false;
    XFile file;
    if (!OpenUndoArtFile(UndoArtPath(), file))
        return false;
    UndoArtRecord found;
    if (FindUndoRecord(file, kUndoArtMarker, index, found))
        return true;  // the state before the first fix is kept already
    uint64_t appendAt = 0;
    if (!AppendOffsetOrReport(file, UndoArtPath(), kUndoArtMarker, appendAt))
        return false;
    ModuleFile module;
    NTag tags;
    if (!module.Load(path.p) || !module.ReadTags(tags))
        return false;
    XStr description, sub;
    XMem pictures;
    if (tags.GetArtwork(1, description, sub)) {
        XMem raw;
        if (!tags.ToRaw(raw) || !PicturesOfRawTags(raw.ptr, raw.dataLength, pictures))
            return false;
    }
    return AppendUndoRecord(file, appendAt, kUndoArtMarker, index, nullptr, 0, pictures.ptr,
                            pictures.ptr ? pictures.size : 0);
}

bool SaveExternalArtUndo(const XStr& trackPath, const XStr& coverPath)
{
    uint8_t name[kUndoCoverNameBytes];
    if (!EncodeUndoCoverName(GetFileName(coverPath), name))
        return false;
    bool isFolder = false;
    if (!FileExists(coverPath, &isFolder))
        return true;  // a new cover file: undo leaves it in place
    if (isFolder)
        return false;
    XMem bytes;
    if (!LoadCoverFile(coverPath, bytes))
        return false;
    if (bytes.size == 0)
        return true;
    UndoHistoryLock history;
    const uint32_t index = UndoFileIndexAdd(trackPath.p);
    if (index == kUndoIndexNone)
        return false;
    XFile file;
    if (!OpenUndoArtFile(UndoExternalArtPath(), file))
        return false;
    UndoArtRecord found;
    if (FindUndoRecord(file, kUndoExternalArtMarker, index, found))
        return true;
    uint64_t appendAt = 0;
    if (!AppendOffsetOrReport(file, UndoExternalArtPath(), kUndoExternalArtMarker, appendAt))
        return false;
    return AppendUndoRecord(file, appendAt, kUndoExternalArtMarker, index, name, sizeof name, bytes.ptr,
                            bytes.size);
}

// ---------------------------------------------------------------- reading covers

void FindExternalArtFile(const XStr& path, XMem& cover)
{
    cover = XMem();
    {
        ModuleFile module;
        NTag tags;
        if (!module.Load(path.p))
            return;
        if (module.ReadTags(tags))
            CoverOf(tags, cover);
    }
    if (cover.size)
        return;
    const XStr folder = GetFolderPath(path);
    const XStr title = GetFileTitle(path);
    std::vector<XStr> candidates = {L"folder.jpg", L"folder.jpeg", L"folder.png", L"cover.jpg", L"cover.png"};
    for (const wchar_t* ext : {L".png", L".jpg", L".jpeg"}) {
        XStr c = title;
        c.Append(ext);
        candidates.push_back(c);
    }
    const std::vector<XStr> names = FolderNames(folder);
    for (const XStr& candidate : candidates) {
        // The name as written first, then the folder's other spellings of it.
        std::vector<XStr> spellings;
        for (const XStr& n : names)
            if (XStrEqualExact(n.p, candidate.p))
                spellings.insert(spellings.begin(), n);
            else if (XStrEqualNoCase(n.p, candidate.p))
                spellings.push_back(n);
        for (const XStr& name : spellings) {
            XStr file = folder;
            file.Append(name.p);
            bool isFolder = false;
            if (!FileExists(file, &isFolder) || isFolder || FileSizeOf(file) < 17)
                continue;
            if (!LoadCoverFile(file, cover))
                cover = XMem();
            return;
        }
    }
}

// ---------------------------------------------------------------- writing

namespace {

// Embeds the cover as the front cover, keeping the pictures of the kept
// descriptions; false when the track could not be read or written.
bool EmbedCover(const XStr& path, const XMem& cover)
{
    ModuleFile module;
    NTag tags;
    if (!module.Load(path.p) || !module.ReadTags(tags))
        return false;
    const std::vector<STInternalTag*> pictures = PicturesOf(tags);
    STTagEdit edit;
    for (STInternalTag* e : pictures) {
        XStr description, sub;
        NTag::ParseArtworkName(e->Name.p, description, sub);
        if (!IsKeptDescription(description))
            edit.removals.Add(e->Name);
    }
    // The new cover follows the pictures that stay.
    const int64_t n = int64_t(pictures.size()), d = edit.removals.Count();
    const XStr name = XStrFormat(L"_albumart_%d_Front Album Cover", int(n - d + 1));
    if (d == 1 && XStrEqualExact(edit.removals[0].p, name.p))
        edit.removals.Clear();  // a lone front cover: the new one takes its place
    edit.set.AddBytes(name.p, cover.ptr, int64_t(cover.size));
    return WriteEdit(module, edit);
}

}  // namespace

bool dlgAlbumArt::WriteAlbumArt(const XMem& cover, const XStrList& paths, XStr& failedPath)
{
    const STArtOptions o = Options();
    const bool keepTimes = XRegistry::GetDWORD(L"Art-WritePreserveModDate") != 0;
    const bool exporting = !XStrEqualNoCase(o.Export.p, kNoExport);
    bool failed = false;
    XStrList folders;
    for (int64_t i = 0; i < paths.Count(); ++i) {
        const XStr& path = paths[i];
        if (o.Embed) {
            timespec accessTime{}, modifyTime{};
            const bool timesSaved = keepTimes && GetFileTimes(path, &accessTime, &modifyTime);
            // With undo on, a track whose pictures could not be kept is not
            // changed: the fix could not be undone.
            const bool ok = (!o.Undo || SaveEmbeddedArtUndo(path)) && EmbedCover(path, cover);
            if (timesSaved)
                SetFileTimes(path, accessTime, modifyTime);
            if (!ok) {
                failed = true;
                failedPath = path;
            }
        }
        const XStr folder = GetFolderPath(path);
        if (!exporting || folders.Find(folder.p, true))
            continue;
        folders.Add(folder);
        XStr name = o.Export;
        name.Replace(L"[filename]", GetFileTitle(path).p);
        XStr target = folder;
        target.Append(name.p);
        if (!IsSingleFileName(name) || (o.Undo && !SaveExternalArtUndo(path, target)) ||
            !WriteCoverFile(target, cover)) {
            failed = true;
            failedPath = folder;
        }
    }
    AppendOnlyUpdateTagsPaths(paths);
    return !failed;
}

bool dlgAlbumArt::ApplyArtToAlbum(const XMem& cover, int64_t album)
{
    if (album < 0 || album >= AlbumCount())
        return true;
    std::lock_guard<std::mutex> serial(WriteLockOf(album));
    XStrList paths;
    GetAlbumFilePaths(album, paths);
    XStr failedPath;
    const bool ok = WriteAlbumArt(cover, paths, failedPath);
    if (ok || paths.Count() == 0) {
        SetAlbumArt(album, cover);
    } else {
        XMem now;
        FindExternalArtFile(paths[0], now);
        SetAlbumArt(album, now);
    }
    return ok;
}

bool dlgAlbumArt::ReadAlbumCover(int64_t album, XMem& cover)
{
    if (album < 0 || album >= AlbumCount())
        return false;
    XStrList paths;
    GetAlbumFilePaths(album, paths);
    if (paths.Count() == 0)
        return false;
    ModuleFile module;
    NTag tags;
    if (!module.Load(paths[0].p) || !module.ReadTags(tags))
        return false;
    XStr description, sub;
    STInternalTag* picture = tags.GetArtwork(1, description, sub);
    if (!picture || picture->Data.size == 0)
        return false;
    cover.Assign(picture->Data);
    return cover.size != 0;
}

bool dlgAlbumArt::ResizeAlbumArt(uint32_t pixels, int64_t album, int64_t viewPosition, XMem* resized)
{
    if (ViewAlbumAt(viewPosition) < 0 || album < 0 || album >= AlbumCount())
        return false;
    XMem copy;
    if (!ReadAlbumCover(album, copy))
        return false;
    const uint64_t before = copy.size;
    ResizeArtImage(85, copy, pixels, false, true, nullptr, nullptr, 0);
    if (copy.size == before)
        return false;
    if (resized)
        *resized = std::move(copy);
    else if (AlbumArtResized)
        AlbumArtResized(album, viewPosition, copy);
    return true;
}

bool dlgAlbumArt::UndoArtFix(int64_t album)
{
    if (album < 0 || album >= AlbumCount())
        return false;
    std::lock_guard<std::mutex> serial(WriteLockOf(album));
    UndoHistoryLock history;
    XStrList paths;
    GetAlbumFilePaths(album, paths);
    XMem restored;
    bool complete = true;
    for (int64_t i = 0; i < paths.Count(); ++i) {
        const XStr& path = paths[i];
        const uint32_t index = UndoFileIndexAdd(path.p);
        if (index == kUndoIndexNone)
            continue;

        XFile file;
        UndoArtRecord r;
        if (OpenUndoArtFile(UndoArtPath(), file) && FindUndoRecord(file, kUndoArtMarker, index, r)) {
            ModuleFile module;
            NTag current;
            if (!module.Load(path.p) || !module.ReadTags(current))
                return false;  // the record stays for a later undo
            XMem data;
            NTag saved;
            if (!r.Whole || !ReadWhole(file, r.DataOffset(), r.Length, data) ||
                (r.Length && !saved.FromRaw(data.ptr, int64_t(r.Length)))) {
                complete = false;
            } else {
                for (int64_t k = saved.Count() - 1; k >= 0; --k)
                    if (!XStrEqual(saved.GetAt(k)->Name.p, L"_albumart_", 10, true))
                        saved.RemoveAt(k);
                STTagEdit edit;
                for (STInternalTag* e : PicturesOf(current))
                    edit.removals.Add(e->Name);
                edit.set = saved;
                const bool changes = edit.removals.Count() || edit.set.Count();
                if ((!changes || WriteEdit(module, edit)) && MarkUndoRecordUsed(file, r)) {
                    if (restored.size == 0)
                        CoverOf(saved, restored);
                } else {
                    complete = false;
                }
            }
        }
        file.Close();

        if (OpenUndoArtFile(UndoExternalArtPath(), file) &&
            FindUndoRecord(file, kUndoExternalArtMarker, index, r)) {
            XMem field, data;
            if (!r.Whole || r.Length < kUndoCoverNameBytes ||
                !ReadWhole(file, r.DataOffset(), kUndoCoverNameBytes, field)) {
                complete = false;
                continue;
            }
            const XStr name = DecodeUndoCoverName(field.ptr);
            if (!IsSingleFileName(name)) {
                complete = false;  // never outside the track's folder
                continue;
            }
            XStr target = GetFolderPath(path);
            target.Append(name.p);
            const uint64_t length = r.Length - kUndoCoverNameBytes;
            bool ok;
            if (length) {
                ok = ReadWhole(file, r.DataOffset() + kUndoCoverNameBytes, length, data);
                data.size = length;
                ok = ok && WriteCoverFile(target, data);
            } else {
                ok = DeleteFile(target) || !FileExists(target);
            }
            if (ok && MarkUndoRecordUsed(file, r)) {
                if (restored.size == 0 && length)
                    restored.Assign(data);
            } else {
                complete = false;
            }
        }
    }
    SetAlbumArt(album, restored);
    if (complete) {
        std::lock_guard<std::recursive_mutex> hold(mLock);
        mFixedEarlier.RemoveAll(uint64_t(album));
    }
    if (AlbumUndone)
        AlbumUndone(album);
    return complete;
}
