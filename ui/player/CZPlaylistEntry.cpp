/*
 * Builds playlist entries and formats their text. An address is split from its query and unescaped
 * to give a name, while a local file is also opened once through its decoder for tags, bit rate
 * and length. Whatever was not found falls back to the file name or an "unknown" text. Embedded
 * artwork is reduced to a small picture before it is stored in the entry.
 */
#include "ui/player/CZPlaylistEntry.h"

#include <cmath>

#include "base/files/XPath.h"
#include "base/text/DisplayText.h"
#include "base/text/XStr.h"
#include "decode/host/SnDecoder.h"
#include "decode/input/DecoderInputFile.h"
#include "library/text/LibraryText.h"
#include "platform/image/Image.h"
#include "tags/model/NTag.h"

namespace {

// Static, so the pointer handed to the decoder stays valid after the return.
const STNStdReport* SilentReport() {
    static const STNStdReport report{0, 0, 0};
    return &report;
}

// The path of an address ("http://host/a/b.mp3?x" -> "/a/b.mp3"), with its
// %-escapes decoded.
std::string AddressPath(const std::string& url) {
    const size_t scheme = url.find("://");
    // The search starts behind "://", so its slashes are not taken for the start of the path;
    // without a scheme it starts at 0.
    const size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (start == std::string::npos)
        return "/";
    // With no "?" or "#" the count is larger than what remains, and substr stops at the end of the
    // string.
    std::string path = url.substr(start, url.find_first_of("?#", start) - start);
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        // Both digits must exist and be hexadecimal, which also keeps stoi from throwing; a stray
        // "%" is copied as it is. Decoding is done once: "%2541" becomes "%41".
        if (path[i] == '%' && i + 2 < path.size() && isxdigit((unsigned char)path[i + 1]) &&
            isxdigit((unsigned char)path[i + 2])) {
            out += char(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
}

CZPlaylistEntry::Picture Thumbnail(const XMem& bytes) {
    CZPlaylistEntry::Picture picture;
    czplatform::image::Image image;
    if (!image.Decode(bytes.ptr, size_t(bytes.size)))
        return picture;
    // The longer side becomes 64 and the ratio is kept: 600x300 gives 64x32. For 1000x5 the height
    // rounds to 0, so it is raised to 1. Smaller pictures are never enlarged.
    const uint32_t side = CZPlaylistEntry::kPictureSide;
    if (image.Width() > side || image.Height() > side) {
        const double scale = double(side) / std::max(image.Width(), image.Height());
        image.Resample(std::max(1u, uint32_t(std::lround(image.Width() * scale))),
                       std::max(1u, uint32_t(std::lround(image.Height() * scale))),
                       czplatform::image::Filter::BicubicSpline);
    }
    picture.width = image.Width();
    picture.height = image.Height();
    picture.channels = image.Channels();
    picture.pixels = image.Pixels();
    return picture;
}

}  // namespace

bool CZPlaylistEntry::isStream() const {
    return DecoderInputFile::IsURL(PathFromBytes(URL.data(), URL.size()));
}

XStr CZPlaylistEntry::source() const {
    return PathFromBytes(URL.data(), URL.size());
}

// A failed LoadFor still yields an entry, with empty tags; only a failed Open gives null.
std::shared_ptr<CZPlaylistEntry> CZPlaylistEntry::entryWithURL(const std::string& url) {
    // A file's name need not be UTF-8: its bytes are kept as they are, so
    // that the file opened is the one named.
    const XStr whole = PathFromBytes(url.data(), url.size());
    const bool stream = DecoderInputFile::IsURL(whole);
    const std::string pathBytes = stream ? AddressPath(url) : url;
    const XStr path = PathFromBytes(pathBytes.data(), pathBytes.size());
    NTag tags, properties;
    uint32_t bitRate = 0;
    int64_t lengthMs = 0;
    if (!stream) {
        clSnDecoder decoder;
        if (decoder.LoadFor(path.p, SilentReport())) {
            STDecoderOpen request{};
            request.Path = path.p;
            request.Flags = kOpenInfo | kOpenTags | kOpenProperties;
            if (!decoder.Open(&request))
                return nullptr;
            if (request.TagData && request.TagSize)
                tags.FromRaw(request.TagData, request.TagSize);
            if (request.PropData && request.PropSize)
                properties.FromRaw(request.PropData, request.PropSize);
            // A negative rate would wrap to a huge unsigned number, so it counts as 0.
            bitRate = uint32_t(std::max<int32_t>(request.Info.bps, 0));
            lengthMs = std::max<int64_t>(request.Info.Lengthmsec, 0);
            decoder.DeleteInstance();
        }
    }
    auto entry = std::make_shared<CZPlaylistEntry>();
    entry->URL = url;
    XStr title = tags.GetValue(L"title");
    entry->title = title.IsEmpty() ? GetFileName(path).UTF8() : title.UTF8();
    std::string artist = tags.GetValue(L"artist").UTF8();
    // Carriage returns separate several artists: "A\rB" becomes "A; B". The loop ends because the
    // replacement contains none.
    for (size_t at; (at = artist.find('\r')) != std::string::npos;)
        artist.replace(at, 1, "; ");
    entry->artist = artist.empty() ? "unknown artist" : artist;
    const XStr album = tags.GetValue(L"album");
    entry->album = album.IsEmpty() ? "unknown album" : album.UTF8();
    entry->duration = double(lengthMs) / 1000.0;
    XStr description, subDescription;
    if (const STInternalTag* art = tags.GetArtwork(1, description, subDescription); art && art->Data.size > 0)
        entry->image = Thumbnail(art->Data);
    std::string info = CodecDisplayName(GetFileExtension(path)).UTF8();
    if (IsLosslessQuality(properties))
        info += " Lossless";
    else
        info += " " + std::to_string(bitRate / 1000) + " kbps";
    entry->info = info;
    return entry;
}

CZPlaylistEntry::ArtistTitle CZPlaylistEntry::formatArtistTitle(const std::string& artist, const std::string& title) {
    ArtistTitle out;
    if (artist.empty()) {
        out.plain = title;
        return out;
    }
    out.bold = artist;
    if (!title.empty())
        out.plain = " - " + title;
    return out;
}

std::string CZPlaylistEntry::formatInfo(const std::string& info, double seconds) {
    const double ms = std::rint(seconds * 1000.0);
    // Negative times become 0 before the cast, since converting a negative double to an unsigned
    // type is undefined.
    return info + ", " + FormatDuration(uint64_t(std::max(ms, 0.0)), 1).UTF8();
}
