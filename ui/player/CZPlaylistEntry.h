// One track of the player's playlist: its address, a small picture, the
// format line and the artist, album and title, read from the file's tags
// and audio properties.  Made on any thread (the ID tags panel makes its
// entries inside a task): it touches only the decoder and the new entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/text/XStr.h"

class CZPlaylistEntry {
public:
    // A small picture as 8-bit samples, rows top-down; empty: the default
    // disc picture.
    struct Picture {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t channels = 0;   // 1 gray, 3 RGB, 4 RGBA
        std::vector<uint8_t> pixels;
        bool empty() const { return pixels.empty(); }
    };
    // The artist in bold, then the plain rest.
    struct ArtistTitle {
        std::string bold;
        std::string plain;
        std::string text() const { return bold + plain; }
    };

    // The entry for a local path or an http(s) address; null when the file's
    // decoder module cannot open it.  A file no module takes, and a stream
    // (whose tags would cost a request), get an entry from the name alone.
    static std::shared_ptr<CZPlaylistEntry> entryWithURL(const std::string& url);

    // "A; B" in bold and " - T" plain; without an artist the title alone.
    static ArtistTitle formatArtistTitle(const std::string& artist, const std::string& title);
    // "FLAC Lossless, 3:25": the info, ", " and the duration as m:ss
    // (h:mm:ss from an hour on).
    static std::string formatInfo(const std::string& info, double seconds);

    ArtistTitle artistTitle() const { return formatArtistTitle(artist, title); }
    std::string infoDuration() const { return formatInfo(info, duration); }
    // An address with a host: played by its whole address.
    bool isStream() const;
    // What the player opens: the address, or the path with the bytes of a
    // name that is not UTF-8 kept.
    XStr source() const;

    // The address, or the path's bytes as the file system names it.
    std::string URL;
    Picture image;
    std::string info;
    std::string artist;
    std::string album;
    std::string title;
    double duration = 0;

    // The edge of the picture kept for the list.
    static constexpr uint32_t kPictureSide = 64;
};
