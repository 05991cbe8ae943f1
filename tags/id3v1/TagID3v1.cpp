/*
 * Reads, builds and writes the 128-byte ID3v1 block that ends a file. Reading, testing, writing
 * and removing all go through Probe, which fetches the tail and tells a missing tag from a file
 * that cannot be read; ParseBlock then turns the block into fields. Write gathers the fields, has
 * BuildBlock lay them out and chooses between cutting, appending and overwriting. A change
 * succeeds only once File.Commit has returned true.
 */
#include "tags/id3v1/TagID3v1.h"

#include <cstring>

#include "tags/fields/FieldLists.h"

const char* ID3v1GenreName(int index)
{
    if (index >= 0 && index < kBuiltInGenreCount)
        return kBuiltInGenres[index];
    if (index == 126)
        return "Undefined";
    if (index == 127)
        return "[No Genre]";
    return nullptr;
}

namespace {

struct FieldSlot {
    const wchar_t* name;
    int offset;
    int width;
};

// Text fields in reading order; the comment is 28 bytes when a track follows.
const FieldSlot kFields[] = {
    {L"Title", 3, 30}, {L"Artist", 33, 30}, {L"Album", 63, 30}, {L"Year", 93, 4}, {L"Comment", 97, 30},
};

// Both bytes lie in the comment's slot, 97 to 126: a zero at 125 and a number at 126 leave the
// text 97 to 124, which is 28 bytes.
constexpr int kTrackMarker = 125;
constexpr int kTrack = 126;
constexpr int kGenre = 127;
constexpr uint8_t kNoGenre = 255;

const wchar_t* const kMultiValueFields[] = {L"artist", L"genre", L"composer", L"style", L"Album Artist"};

} // namespace

TagID3v1::TagID3v1(int descriptor)
{
    AttachDescriptor(descriptor);
}

TagID3v1::TagID3v1(const wchar_t* path, bool writable)
{
    OpenPath(path, writable);
}

void TagID3v1::SetOption(const wchar_t* word)
{
    if (word && std::wcscmp(word, L"ID3v1Write10") == 0)
        Write10 = true;
}

XStr TagID3v1::GetName()
{
    return XStr(L"ID3v1");
}

void TagID3v1::MapMultiValues(const wchar_t* name, XStr& value, bool forWriting)
{
    for (const wchar_t* multi : kMultiValueFields) {
        if (XStrEqualNoCase(name, multi)) {
            if (forWriting)
                value.Replace(L"\r", L"; ");
            else
                value.Replace(L"; ", L"\r");
            return;
        }
    }
}

bool TagID3v1::Probe(int64_t& size, bool& hasTag, uint8_t* block)
{
    hasTag = false;
    bool error = false;
    size = File.GetSize(&error);
    if (!File.IsOpen() || error)
        return false;
    // A file too short for the probe is a success without a tag, and block stays unfilled.
    if (size < kProbeSize)
        return true;
    uint8_t probe[kProbeSize];
    uint64_t got = 0;
    if (!File.ReadFull(static_cast<uint64_t>(size - kProbeSize), probe, kProbeSize, &got) || got != kProbeSize)
        return false;
    // An APE header that starts 131 bytes before the end puts the TAG of APETAGEX exactly where an
    // ID3v1 tag would begin, so the three bytes in front decide.
    hasTag = std::memcmp(probe + 3, "TAG", 3) == 0 && std::memcmp(probe, "APE", 3) != 0;
    std::memcpy(block, probe + 3, kTagSize);
    return true;
}

bool TagID3v1::HasTag()
{
    int64_t size = 0;
    bool hasTag = false;
    uint8_t block[kTagSize];
    return Probe(size, hasTag, block) && hasTag;
}

void TagID3v1::ParseBlock(const uint8_t* block, NTag& out, int addVersion)
{
    for (const FieldSlot& f : kFields) {
        const char* bytes = reinterpret_cast<const char*>(block + f.offset);
        // A field that fills its slot has no terminator, hence the bounded length. In version 1.1
        // the zero at 125 ends the comment by itself.
        XStr value = XStr::FromAnsiBytes(bytes, strnlen(bytes, static_cast<size_t>(f.width)));
        // Mapping before trimming keeps a trailing separator: "a; b; " becomes a, CR, b, CR, while
        // trimming first would leave "b;" at the end.
        MapMultiValues(f.name, value, false);
        value.TrimLeft();
        value.TrimRight();
        if (!value.IsEmpty())
            out.Add(f.name, value.p);
    }
    if (block[kGenre] <= 126)
        out.Add(L"Genre", XStr(ID3v1GenreName(block[kGenre]), false).p);
    bool v11 = block[kTrackMarker] == 0 && block[kTrack] != 0;
    if (v11)
        out.Add(L"Track", XStr(static_cast<int>(block[kTrack])).p);
    if (addVersion && out.Count() > 0)
        out.Add(kTagVersion, v11 ? L"ID3v1.1" : L"ID3v1.0");
}

bool TagID3v1::Read(NTag& out, int addVersion)
{
    out.Clear();
    int64_t size = 0;
    bool hasTag = false;
    uint8_t block[kTagSize];
    if (!Probe(size, hasTag, block))
        return false;
    if (hasTag)
        ParseBlock(block, out, addVersion);
    return true;
}

bool TagID3v1::BuildBlock(NTag& work, uint8_t* block) const
{
    std::memset(block, 0, kTagSize);
    std::memcpy(block, "TAG", 3);
    block[kGenre] = kNoGenre;
    bool written = false;

    uint32_t track = 0;
    if (!Write10) {
        if (STInternalTag* t = work.Find(L"Track")) {
            int64_t n = t->Value.ToInt64();
            track = n > 0 ? static_cast<uint32_t>(n) : 0;
        }
    }
    for (const FieldSlot& f : kFields) {
        int width = (f.offset == 97 && track != 0) ? 28 : f.width;
        STInternalTag* e = work.Find(f.name);
        if (!e || e->Value.IsEmpty())
            continue;
        XStr value(e->Value);
        MapMultiValues(f.name, value, true);
        const char* bytes = value.Ansi();
        std::memcpy(block + f.offset, bytes, strnlen(bytes, static_cast<size_t>(width)));
        written = true;
    }
    if (track != 0) {
        block[kTrackMarker] = 0;
        block[kTrack] = static_cast<uint8_t>(track);
        written = true;
    }
    if (STInternalTag* g = work.Find(L"Genre")) {
        XStr genre(g->Value);
        // FindChar counts from 1: in ROCK, CR, Jazz it gives 5, and length 4 keeps the first
        // genre.
        int cr = genre.FindChar(L'\r');
        if (cr > 0)
            genre.SetLength(cr - 1);
        for (int i = 0; i < 128; ++i) {
            if (XStrEqualNoCase(genre.p, XStr(ID3v1GenreName(i), false).p)) {
                // The name at 127 matches but stores nothing: the byte stays 255, and such a genre
                // alone, like an unknown one, makes no tag.
                if (i < 127) {
                    block[kGenre] = static_cast<uint8_t>(i);
                    written = true;
                }
                break;
            }
        }
    }
    return written;
}

bool TagID3v1::Write(NTag& fields, int flags)
{
    int64_t size = 0;
    bool hasTag = false;
    uint8_t old[kTagSize];
    // The lock precedes the probe because size and old must still hold when the block is written.
    if (!File.Lock(true, true) || !Probe(size, hasTag, old))
        return false;

    NTag work;
    if (hasTag && (flags & 1))
        ParseBlock(old, work, 0);
    work.Merge(fields, true);

    uint8_t block[kTagSize];
    bool any = BuildBlock(work, block);
    const int64_t audioEnd = hasTag ? size - kTagSize : size;

    if (!any) {
        // Nothing to store: the file is left without an ID3v1 tag.
        if (!hasTag)
            return true;
        return CutTag(size);
    }
    // BuildBlock zeroes what it does not fill, so whole blocks can be compared, and an unchanged
    // tag costs no write.
    if (hasTag && std::memcmp(old, block, kTagSize) == 0)
        return true;
    if (!hasTag) {
        // A new tag lengthens the file through a move, so that the longer
        // file and the tag in it become the file's together with the commit
        // (a kill in between leaves the old file, never a part of a tag).
        if (!File.ShiftContents(size, kTagSize, true) || !File.WriteFull(static_cast<uint64_t>(size), block, kTagSize))
            return false;
        return File.Commit();
    }
    if (!File.WriteFull(static_cast<uint64_t>(audioEnd), block, kTagSize)) {
        // Put back what was there.
        File.WriteFull(static_cast<uint64_t>(audioEnd), old, kTagSize);
        return false;
    }
    return File.Commit();
}

// Callers must have seen hasTag under the lock: the last 128 bytes are cut whatever they hold, and
// without a tag they would be audio.
bool TagID3v1::CutTag(int64_t size)
{
    // Through a move, as every writer shortens a file: on a replacement
    // where one can be made, which the commit puts in the file's place.
    return File.ShiftContents(size, -kTagSize, false) && File.Commit();
}

bool TagID3v1::RemoveTag()
{
    int64_t size = 0;
    bool hasTag = false;
    uint8_t block[kTagSize];
    // Having no tag to remove is a failure here, whereas Write with nothing to store succeeds on
    // an untagged file.
    if (!File.Lock(true, true) || !Probe(size, hasTag, block) || !hasTag)
        return false;
    return CutTag(size);
}

void TagID3v1::RemoveField(const wchar_t* name)
{
    NTag tag;
    // Flag 0 is needed: a merge would read the old block again and bring the removed field back.
    // If nothing remains, Write cuts the tag.
    if (Read(tag, 0) && tag.RemoveAll(name))
        Write(tag, 0);
}
