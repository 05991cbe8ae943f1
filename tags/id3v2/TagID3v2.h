// ID3v2 tags on a file at a given offset: at the start of an MP3 or AAC
// file, or inside the "id3 " / "ID3 " chunk of a Wave or AIFF file (the
// offset is then the chunk's body). Reads the tag into an NTag (pictures as
// "_albumart_" elements, the CD table of contents as "_cdtoc") and writes an
// NTag back into the same place, growing or shrinking the file behind it.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "tags/id3v2/Id3Tag.h"
#include "tags/model/BaseTag.h"
#include "tags/model/NTag.h"

class TagID3v2 : public BaseTag
{
public:
    // Encoding of new text frames: 0 Windows-1252, 1 UTF-16, 2 UTF-8 (UTF-16
    // in version 2.3 tags).
    uint32_t TextEncoding = 0;
    // Only 3 matters: a new tag is version 2.4 then, 2.3 otherwise. An existing
    // tag keeps its version (2.2 becomes 2.3).
    uint32_t WriteVersion = 2;
    uint64_t TagOffset = 0;
    bool FullDateInYear = false;   // "Year" written as given, not its leading number
    bool StrictYearDate = false;   // the same, split into year and date frames in 2.3
    uint32_t MaxPadding = 0;
    uint32_t SizeAlignment = 1;
    // Frame identifier -> field name ("TPE2" -> "Orchestra").
    NTag FieldOverrides;
    // Bytes that belong to the tag's place from TagOffset on (the body of the
    // enclosing chunk); an existing tag's room never reaches beyond it nor
    // beyond the end of the file.
    uint64_t RoomLimit = std::numeric_limits<uint64_t>::max();
    // Whether a write that moved the bytes behind the tag makes the move
    // final itself. A caller with more to change in the same update (a
    // header that names the file's size) clears it, writes the rest and
    // commits the file: the whole update then becomes the file's at once.
    bool CommitMoves = true;
    // Whether the tag's write is the last change of the file's update (the
    // caller changes nothing after it): a tag that fits its room is then
    // written as the edit's declared last write (see XFile::WriteLast).
    bool LastChange = false;

    TagID3v2(int descriptor, unsigned long long tagOffset);
    // Writable opens read-write (creating a missing file) under an exclusive
    // lock; otherwise read-only under a shared one. A failed open reads as no tag.
    TagID3v2(const wchar_t* path, bool writable, unsigned long long tagOffset);

    void SetOption(const wchar_t* word) override;
    void SetFieldOverride(const wchar_t* name, const wchar_t* value);
    XStr GetName() override { return XStr(L"ID3v2"); }
    // Always true: a missing or damaged tag reads as an empty out.
    bool Read(NTag& out, int addVersion) override;
    bool HasTag() override { return ID3v2TagSize() != 0; }
    // Flag bit 0 clear sets the fields `fields` names (an empty value, or a
    // picture name without bytes, removes that field), set removes them; the
    // other fields stay, unless flag bit 1 makes the fields the whole new
    // tag. False, with the file as it was, when the existing
    // tag does not parse, the new one cannot be serialised, the file is
    // locked by someone else, or a file operation fails.
    bool Write(NTag& fields, int flags) override;
    bool RemoveTag() override;
    void RemoveField(const wchar_t* name) override;

    // Header size + 10 (+ 10 for a footer) of the tag at TagOffset; 0 when
    // there is none or its header is invalid.
    uint32_t ID3v2TagSize();
    bool ParseFile(id3parser::tag& t);
    // The same with the caller's callback (pictures' images kept apart).
    bool ParseFile(id3parser::tag& t, id3parser::parseCallback& callback);

private:
    // The bytes the existing tag occupies: its header's claim (with the pad
    // byte of an odd tag in a chunk), cut to what the file and RoomLimit
    // hold; `claimFits` tells whether the claim was within that.
    uint64_t ExistingRoom(bool& claimFits);
    void PrepareTag(id3parser::tag& t);
    bool ReplaceRoom(uint64_t room, const std::vector<uint8_t>& bytes);
};

// Restores "/" in a value that a reader split at "/" (the M4A items with all
// values joined by "/"), when the whole value is one of the built-in names
// containing "/".
void SlashArtistNames(XStr& value);
