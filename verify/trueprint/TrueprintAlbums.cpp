/*
 * Groups the indexed library files into album records and sorts out the albums that cannot be
 * verified. LoadAlbums reads the tags of each processed file, derives an album key from them and
 * adds a track to the album with that key, creating it when needed. PreCheckAlbums then works out
 * the album flags from the tracks and puts each album into Excluded, CannotCheck or the list to
 * verify. ReadOptions belongs before both, because it fills the process-wide options and the
 * excluded keys they consult. The remaining functions convert result tags and the excluded-album
 * file to and from values.
 */
#include "verify/trueprint/TrueprintAlbums.h"

#include <algorithm>
#include <atomic>

#include "base/files/XFileRewrite.h"
#include "base/files/XMemFile.h"
#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "library/text/LibraryText.h"
#include "tags/model/NTag.h"
#include "tags/picture/ArtImage.h"
#include "verify/trueprint/TrueprintCheck.h"
#include "verify/trueprint/TrueprintDiscID.h"
#include "verify/trueprint/TrueprintOptions.h"

namespace {

// Where the last file-name search hit (any engine of the process); any
// value is valid.
std::atomic<uint32_t> gFileNameHint{0};

int hexValue(wchar_t c)
{
    return HexDigitValue(c);
}

} // namespace

STTPOptions& TrueprintOptions()
{
    static STTPOptions options;
    return options;
}

bool IsCDQuality(const STSnAudioInfo& info, NTag& properties)
{
    const tWAVEFORMATEX& f = info.WFXEx.Format;
    return f.nChannels == 2 && f.wBitsPerSample == 16 && f.nSamplesPerSec == 44100 && IsLosslessQuality(properties);
}

uint32_t TagCRCFromResultText(const XStr& text)
{
    // Positions are 1-based, 0 meaning not found. For "[TPv1 CRC 0A1B2C3D]" open is 1 and close
    // 19, so the inner text is p[1] to p[17]; the digits start at p[10], and the space at p[9]
    // marks the program's own form.
    const int open = text.FindLastChar(L'[');
    const int close = text.FindLastChar(L']');
    if (open == 0 || close == 0 || close <= open)
        return 0;
    // 0-based: the inner text is [open, close - 1).
    const int begin = open, end = close - 1;
    // The program's own "[TPv1 CRC 0A1B2C3D]" and "[TPv2 CRC …]": the last
    // 8 hexadecimal digits before the "]".
    if (end - begin >= 8) {
        bool allHex = true;
        for (int i = end - 8; i < end; ++i)
            allHex = allHex && hexValue(text.p[i]) >= 0;
        const bool ownText = end - begin > 8 && text.p[end - 9] == L' ';
        if (allHex && (ownText || end - begin == 8)) {
            uint32_t v = 0;
            for (int i = end - 8; i < end; ++i)
                v = v << 4 | uint32_t(hexValue(text.p[i]));
            return v;
        }
    }
    // Any other text is read from the "[" up to the first character that is not a hexadecimal
    // digit: "[1A2B]" gives 0x1A2B, and a text starting with "T" gives 0. Beyond 8 digits the
    // shift drops the leading ones.
    uint32_t v = 0;
    for (int i = begin; i < end && hexValue(text.p[i]) >= 0; ++i)
        v = v << 4 | uint32_t(hexValue(text.p[i]));
    return v;
}

XStr TrueprintVerifiedText(uint32_t confidence, int32_t offset, uint32_t crc, int version)
{
    // TagCRCFromResultText reads this text back, so the checksum must stay last before the "]"
    // with a space in front. "%+d" always writes a sign, so offset 0 appears as "+0".
    return XStrFormat(L"Trueprint Verified Confidence %d, Pressing Offset %+d [TPv%d CRC %ls]", int(confidence),
                      int(offset), version, XStr::FromHex32(crc).p);
}

XStr DiscIDFromTag(const XStr& tagValue)
{
    XStr id = tagValue;
    // Only the last "-" is cut, so an identifier may contain others. dash is 1-based, hence
    // Left(dash - 1); a value without a dash is tested whole.
    const int dash = id.FindLastChar(L'-');
    if (dash > 0)
        id = id.Left(dash - 1);
    // Only an identifier of the program's own form may later become a path
    // or a request line.
    return IsTrueprintDiscIDList(id.p) ? id : XStr();
}

XStrList LoadIgnoredAlbums(bool* read)
{
    XMemFile mem;
    const bool loaded = mem.LoadFromFile(TPIgnoredAlbumsPath().p);
    if (read)
        *read = loaded;
    if (!loaded || mem.dataLength == 0)
        return XStrList();
    return ParseIgnoredAlbums(mem.ptr, size_t(mem.dataLength));
}

XStrList ParseIgnoredAlbums(const void* bytes, size_t size)
{
    XStrList keys;
    const char* p = static_cast<const char*>(bytes);
    size_t start = 0;
    // The extra pass at i == size ends a last line that has no line break; p[i] is not read there.
    // CR and LF each end a line, so CR LF leaves an empty piece that is skipped: "A\r\nB" gives
    // "A" and "B".
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && p[i] != '\r' && p[i] != '\n')
            continue;
        if (i > start) {
            // A line that is not UTF-8 throughout (a damaged file) is no
            // key the program wrote: read up to its first bad byte it could
            // name another album.
            const std::string line(p + start, i - start);
            const XStr key = XStr::FromUTF8Bytes(line.data(), line.size());
            if (!key.IsEmpty() && line == key.UTF8())
                keys.Add(key);
        }
        start = i + 1;
    }
    return keys;
}

bool SaveIgnoredAlbums(const XStrList& keys)
{
    // The whole file is replaced, so keys must be the complete list, not just the additions.
    const std::string bytes = IgnoredAlbumsText(keys);
    return WriteFileAtomically(TPIgnoredAlbumsPath().p, bytes.data(), bytes.size());
}

std::string IgnoredAlbumsText(const XStrList& keys)
{
    std::string bytes;
    for (int64_t i = 0; i < keys.Count(); ++i) {
        const XStr& key = keys[i];
        // A key that cannot stand on one line would come back as other keys.
        if (key.IsEmpty() || key.FindChar(L'\r') || key.FindChar(L'\n'))
            continue;
        bytes += key.UTF8();
        bytes += "\r\n";
    }
    return bytes;
}

void clTrueprintCommon::ReadOptions()
{
    STTPOptions& o = TrueprintOptions();
    o.NoGroupAlbums = XRegistry::GetDWORD(L"TP-NoGroupAlbums");
    o.NoQuickLookupBasedOnCRCInTag = XRegistry::GetDWORD(L"TP-NoQuickLookupBasedOnCRCInTag");
    o.SkipNonCDQualityReport = XRegistry::GetDWORD(L"TP-SkipNonCDQualityReport");
    o.ReqTwoOrMore = XRegistry::GetDWORD(L"TP-ReqTwoOrMore");
    Ignored = LoadIgnoredAlbums(&IgnoredRead);
}

bool clTrueprintCommon::ReadPropsAndTags(const FileIndexRecord& record, DatabaseFileReader& reader, NTag& tags,
                                         NTag& properties, STSnAudioInfo& info)
{
    return reader.ReadInfoBlock(record, info, &properties, &tags);
}

bool clTrueprintCommon::ReadAlbumArt(const FileIndexRecord& record, DatabaseFileReader& reader, XMem& thumbnail)
{
    // Emptied first so that no earlier picture remains. A file without art, or whose art is not in
    // the index, returns true with an empty thumbnail; false means a failed read, which LoadAlbums
    // treats as a corrupted index.
    thumbnail.SetSize(0);
    thumbnail.dataLength = 0;
    if (record.ArtSize == 0)
        return true;
    const ArtIndexEntry* entry = ArtIndex.Find(record.ArtCRC, record.ArtSize);
    if (!entry)
        return true;
    return reader.ReadBlock(entry->ArtPos, record.ArtSize, thumbnail);
}

uint32_t clTrueprintCommon::FindFileNameEntry(uint32_t fileKey)
{
    const int64_t count = FileNames.Count();
    if (count == 0)
        return kTPNotFound;
    // The hint only picks the starting point. With 100 names and a hint of 50 the search visits 34
    // to 99, then 0 to 33, so a stale value costs time but never changes whether a key is found.
    // That is why relaxed ordering is enough.
    uint32_t from = gFileNameHint.load(std::memory_order_relaxed);
    if (from >= count)
        from = 0;
    const int64_t start = from >= 16 ? int64_t(from) - 16 : 0;
    for (int64_t n = 0; n < count; ++n) {
        const int64_t i = (start + n) % count;
        if (FileNames.GetAt(i)->FileKey == fileKey) {
            gFileNameHint.store(uint32_t(i), std::memory_order_relaxed);
            return uint32_t(i);
        }
    }
    return kTPNotFound;
}

uint32_t clTrueprintCommon::FindAlbumByKey(const XStr& key)
{
    // Pays off when consecutive files share an album. The size test keeps the initial kTPNotFound
    // from being used as an index.
    if (lastAlbumHit < Albums.size() && XStrEqualExact(Albums[lastAlbumHit].AlbumKey.p, key.p))
        return lastAlbumHit;
    for (size_t i = 0; i < Albums.size(); ++i) {
        if (XStrEqualExact(Albums[i].AlbumKey.p, key.p)) {
            lastAlbumHit = uint32_t(i);
            return lastAlbumHit;
        }
    }
    return kTPNotFound;
}

// Appends to Albums, AllAlbums and Corrupted without clearing them. A cancelled load returns
// normally with the albums gathered so far, so the caller has to look at the event itself.
void clTrueprintCommon::LoadAlbums(uint32_t thumbnailSize, XEvent* cancelEvent)
{
    DatabaseFileReader arts, infos;
    if (!arts.Open(AlbumArtsPath().p) || !infos.Open(InfPropsNTagsPath().p))
        throw exception_index_corrupted();
    const STTPOptions& options = TrueprintOptions();
    const int64_t count = FileIndex.Count();
    for (int64_t i = 0; i < count; ++i) {
        if (cancelEvent && cancelEvent->IsSet())
            return;
        ReportStatus(uint32_t(i * 100 / count), nullptr);
        const FileIndexRecord& record = *FileIndex.GetAt(i);
        if (record.State != kFileStateProcessed) {
            if (!(record.State & 2))
                Corrupted.push_back(uint32_t(i));
            continue;
        }
        const uint32_t nameIndex = FindFileNameEntry(record.FileKey);
        if (nameIndex == kTPNotFound)
            continue;
        const XStr path = FileNames.GetAt(nameIndex)->Path;

        NTag tags, props;
        STSnAudioInfo info{};
        if (!ReadPropsAndTags(record, infos, tags, props, info))
            throw exception_index_corrupted();
        const bool cdQuality = IsCDQuality(info, props);
        // A file left out here still counts in the album's track total, so the rest of its album
        // can later come out as incomplete.
        if (!cdQuality && options.SkipNonCDQualityReport)
            continue;

        XStr albumArtist = tags.GetValue(L"album artist");
        XStr album = tags.GetValue(L"album");
        if (albumArtist.IsEmpty())
            albumArtist = tags.GetValue(L"compilation").ToInt64() != 0 ? XStr(L"Various Artists")
                                                                        : tags.GetValue(L"artist");
        uint32_t number = 0, total = 0;
        ParseNumberAndTotal(tags.GetValue(L"track").p, number, total);
        if (number == 0 && total != 0)
            continue;
        const int32_t disc = int32_t(tags.GetValue(L"disc").ToInt64());

        const XStr cleanArtist = CleanTagText(albumArtist);
        XStr cleanAlbum = CleanTagText(album);
        const XStr folder = GetFolderPath(path);
        const XStr extension = GetFileExtension(path);
        XStr key = NormaliseAlbumKeyWithDisc(cleanArtist, cleanAlbum, disc,
                                             options.NoGroupAlbums ? L"" : folder.p, extension.p);
        // Without a key from the tags, folder and extension group the files, so different formats
        // in one folder stay separate albums.
        if (key.IsEmpty()) {
            XStr name, rest = path;
            SplitLastPathComponent(name, rest, false);
            cleanAlbum = name.IsEmpty() ? XStr(L"Unknown Album") : name;
            key = folder;
            key.Append(extension.p);
        }

        uint32_t a = FindAlbumByKey(key);
        if (a != kTPNotFound) {
            // A text survives only while every file agrees. Once emptied it stays empty, since a
            // later text either differs from it or is empty too.
            STTPAlbum& found = Albums[a];
            if (!XStrEqualExact(found.AlbumArtist.p, cleanArtist.p))
                found.AlbumArtist.Empty();
            if (!XStrEqualExact(found.Album.p, cleanAlbum.p))
                found.Album.Empty();
        } else {
            STTPAlbum fresh;
            fresh.AlbumArtist = cleanArtist;
            fresh.Album = cleanAlbum;
            fresh.AlbumKey = key;
            // The total and the thumbnail come from the album's first file alone; later files do
            // not fill them in.
            fresh.TrackTotal = total;
            if (!ReadAlbumArt(record, arts, fresh.Thumbnail))
                throw exception_index_corrupted();
            if (fresh.Thumbnail.dataLength != 0)
                ResizeArtImage(90, fresh.Thumbnail, thumbnailSize, true, true, nullptr, nullptr, 0);
            Albums.push_back(std::move(fresh));
            a = uint32_t(Albums.size() - 1);
            lastAlbumHit = a;
            AllAlbums.push_back(a);
        }
        // Taken only after the push_back, which can move the elements of Albums.
        STTPAlbum& target = Albums[a];

        if (target.DiscID.IsEmpty())
            target.DiscID = DiscIDFromTag(tags.GetValue(L"TrueprintDiscID"));

        // Collects the digits and skips everything else, so "12,345" counts as 12345 and a missing
        // value as 0.
        XStr countText = props.GetValue(L"Sample Count");
        uint64_t samples = 0;
        for (int k = 0; k < countText.Length(); ++k)
            if (countText.p[k] >= L'0' && countText.p[k] <= L'9')
                samples = samples * 10 + uint64_t(countText.p[k] - L'0');

        STTPTrack track;
        track.FileNameIndex = nameIndex;
        // The division drops a partial frame, which PreCheckAlbums detects by multiplying back: at
        // 588 samples a frame, 588100 samples give 1000 frames, and 588000 is not 588100.
        track.Frames = uint32_t(samples / kTPFrameSamples);
        track.TrackNumber = number;
        track.SampleCount = samples;
        track.CDQuality = cdQuality ? 1 : 0;
        track.TagCRC = TagCRCFromResultText(tags.GetValue(L"TrueprintResult"));
        track.FingerprintOffset = record.FingerPrintPos;
        target.Tracks.push_back(track);
    }
}

// The first reason that applies wins, and a verdict already set is kept. The three flags must be
// computed beforehand, because their default of 0 reads as a failure.
void clTrueprintCommon::SetCannotCheckText(STTPAlbum& album)
{
    if (album.Verdict.IsEmpty() && !album.AllCDQuality)
        album.Verdict = L"Cannot Check: Not Lossless CD Quality";
    if (album.Verdict.IsEmpty() && !album.WholeFrames)
        album.Verdict = L"Cannot Check: Track Different Length Than CD Original";
    if (album.Verdict.IsEmpty() && !album.Complete)
        album.Verdict = L"Cannot Check: Incomplete Album";
}

void clTrueprintCommon::PreCheckAlbums(XEvent* cancelEvent, std::vector<uint32_t>& toCheck)
{
    const STTPOptions& options = TrueprintOptions();
    for (size_t a = 0; a < Albums.size(); ++a) {
        if (cancelEvent && cancelEvent->IsSet())
            return;
        STTPAlbum& album = Albums[a];
        if (Ignored.Find(album.AlbumKey.p)) {
            Excluded.push_back(uint32_t(a));
            continue;
        }
        album.AllCDQuality = 1;
        album.WholeFrames = 1;
        album.Complete = 1;
        album.QuickLookup = options.NoQuickLookupBasedOnCRCInTag ? 0 : 1;
        bool allNumbered = true;
        for (const STTPTrack& t : album.Tracks) {
            if (t.TagCRC == 0)
                album.QuickLookup = 0;
            if (!t.CDQuality)
                album.AllCDQuality = 0;
            if (uint64_t(t.Frames) * kTPFrameSamples != t.SampleCount)
                album.WholeFrames = 0;
            if (t.TrackNumber == 0)
                allNumbered = false;
        }
        const size_t count = album.Tracks.size();
        bool incomplete = album.TrackTotal != 0 && album.TrackTotal != count;
        // With count tracks all numbered, finding each of 1 to count also rules out duplicates: 1,
        // 2, 4 and 1, 2, 2 both lack 3. Without a track total, a missing last track goes
        // unnoticed. One unnumbered track leaves the decision to the total alone.
        if (allNumbered) {
            for (uint32_t n = 1; n <= count && !incomplete; ++n)
                incomplete = std::none_of(album.Tracks.begin(), album.Tracks.end(),
                                          [n](const STTPTrack& t) { return t.TrackNumber == n; });
        }
        album.Complete = incomplete ? 0 : 1;
        // An album whose tracks all carry a tag checksum gets no verdict here even when a flag is
        // 0, so it still goes on to be checked.
        if (!album.QuickLookup)
            SetCannotCheckText(album);
        if (album.Verdict.IsEmpty())
            toCheck.push_back(uint32_t(a));
        else
            CannotCheck.push_back(uint32_t(a));
    }
}
