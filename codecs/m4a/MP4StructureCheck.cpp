/*
 * Hops from one top-level box header to the next without reading the contents, counting box types
 * and collecting messages, then judges the counts for boxes that are missing or doubled. The same
 * walk serves the plain check and the repair, which differ in whether the reported cut position is
 * used. Whether a file counts as damaged is decided afterwards from the message texts alone, so
 * the wording is part of the logic.
 */
#include "codecs/m4a/MP4StructureCheck.h"

#include <cstring>
#include <map>

namespace {

const char kGarbage[] = "File is corrupted, garbage found at the end.";
// This start and the ending below are what MP4StructureIsDamaged looks for; messages must be built
// from these constants to be recognised.
const char kBadHeaderStart[] = "Invalid box header found at ";
const char kTruncatedEnd[] = " bytes is truncated.";

std::string BadHeader(uint64_t pos)
{
    return kBadHeaderStart + lib4pm::to_string(int64_t(pos)) + " bytes, giving up.";
}

} // namespace

void CheckMP4Structure(lib4pm::file_reader& file, uint64_t& truncateAt, std::vector<std::string>& messages)
{
    file.seek(0);
    const uint64_t fileSize = file.size();
    std::map<uint32_t, int> counts;
    auto count = [&](const char* type) {
        auto it = counts.find(lib4pm::load_u32be(reinterpret_cast<const uint8_t*>(type)));
        return it == counts.end() ? 0 : it->second;
    };

    for (;;) {
        const uint64_t pos = file.tell();
        uint8_t header[8];
        const uint64_t got = file.read(header, sizeof header);
        if (got == 0)
            break;
        // One to seven bytes are left, too few for a header. They are reported, but truncateAt
        // stays untouched, so the repair does not cut them.
        if (got < sizeof header) {
            messages.emplace_back(kGarbage);
            break;
        }
        // Tested before the bytes are taken as a header, since "TAG" would otherwise be read as a
        // box size. Exactly 128 bytes must remain: in a file of 1128 bytes the tag has to start at
        // 1000.
        if (std::memcmp(header, "TAG", 3) == 0 && pos + 128 == fileSize) {
            messages.emplace_back("File is corrupted, apparent ID3 tag found at the end.");
            truncateAt = pos;
            break;
        }
        bool printable = true;
        // Rejects control characters, zero bytes included; values from 0x80 up pass, as some box
        // types use them.
        for (int i = 4; i < 8; ++i)
            printable = printable && header[i] >= 0x20;
        if (!printable) {
            messages.push_back(BadHeader(pos));
            break;
        }
        const uint32_t type = lib4pm::load_u32be(header + 4);
        uint64_t size = lib4pm::load_u32be(header);
        uint64_t headerLength = 8;
        // A size of 1 means the real size follows as 64 bits, big-endian, which makes the header
        // 16 bytes long.
        if (size == 1) {
            uint8_t wide[8];
            if (file.read(wide, sizeof wide) < sizeof wide) {
                messages.emplace_back(kGarbage);
                break;
            }
            size = 0;
            for (uint8_t b : wide)
                size = size << 8 | b;
            headerLength = 16;
        }
        // The size includes the header, so a smaller one, 0 included, is refused. The second test
        // catches a sum that wraps past 64 bits; either could send the walk backwards or keep it
        // in place for ever.
        if (size < headerLength || pos + size < pos) {
            messages.push_back(BadHeader(pos));
            break;
        }
        // Counted before the length test, so a truncated "mdat" is not reported as missing too.
        ++counts[type];
        if (pos + size > fileSize) {
            const std::string name(reinterpret_cast<const char*>(header + 4), 4);
            messages.push_back("Object \"" + name + "\" at " + lib4pm::to_string(int64_t(pos)) + kTruncatedEnd);
            if (name == "mdat")
                messages.emplace_back("Media data is truncated, the file may not be playable completely.");
            break;
        }
        file.seek(pos + size);
    }

    // Reached however the walk ended, so after an early stop a box lying further on is reported as
    // missing as well.
    const int moovs = count("moov");
    if (moovs == 0)
        messages.emplace_back("No MOOV boxes found, the file is unplayable.");
    else if (moovs > 1)
        messages.emplace_back("Invalid file, multiple MOOV boxes found.");
    if (count("mdat") == 0)
        messages.emplace_back("No MDAT box found, the file does not contain valid media data to play.");
    if (count("ftyp") == 0)
        messages.emplace_back("No FTYP atom found, the file is invalid.");
}

void CheckMP4File(lib4pm::file_reader& file, std::vector<std::string>& messages)
{
    uint64_t unused = ~uint64_t(0);
    CheckMP4Structure(file, unused, messages);
}

bool RemoveMP4TrailingGarbage(lib4pm::file_reader_writer& file, std::vector<std::string>& messages,
                              std::string* removed)
{
    uint64_t at = ~uint64_t(0);
    CheckMP4Structure(file, at, messages);
    // All ones still standing means no tag was found, and the file is left alone.
    if (at == ~uint64_t(0))
        return false;
    const uint64_t size = file.size();
    if (removed) {
        removed->assign(size_t(size - at), '\0');
        file.seek(at);
        // Saved before the cut: a short read throws here, while the file is still whole.
        file.read_exact(removed->data(), size - at);
    }
    file.truncate(at);
    messages.push_back("Removed " + lib4pm::to_string(int64_t(size - at)) + " bytes of trailing garbage.");
    return true;
}

bool MP4StructureIsDamaged(const std::vector<std::string>& messages)
{
    for (const std::string& m : messages) {
        if (m.rfind(kBadHeaderStart, 0) == 0)
            return true;
        // sizeof counts the closing zero of the array, hence the - 1 when comparing the ending.
        if (m.size() > sizeof kTruncatedEnd && m.compare(m.size() - (sizeof kTruncatedEnd - 1), std::string::npos,
                                                         kTruncatedEnd) == 0)
            return true;
    }
    return false;
}
