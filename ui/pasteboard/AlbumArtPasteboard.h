// Reading a cover picture from what the user pasted or dropped: one picture
// file, a picture's bytes, or a web address typed or copied as text. Every
// panel that takes a picture from the clipboard or from a drop (the tag
// editor's picture rows, the album edit, the album art panel) reads it
// through here, so they all accept the same things and decode pictures
// under the same pixel cap.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/UiData.h"
#include "ui/image/KZImage.h"

class AlbumArtPasteboard {
public:
    explicit AlbumArtPasteboard(czui::UiDragData data) : mData(std::move(data)) {}
    // The clipboard's contents now.
    static AlbumArtPasteboard general();

    const czui::UiDragData& data() const { return mData; }

    // With a file: whether it is a picture file; else whether picture bytes
    // are there.
    bool albumArtAvailable() const;
    // The file when it is a picture file.
    std::optional<std::string> albumArtGetURL() const;
    // The bytes of a JPEG or PNG file, unchanged.
    std::optional<std::string> albumArtGetData() const;
    std::optional<std::string> albumArtGetJPEGData() const;
    // The picture decoded under the kit's pixel cap: from the picture file
    // when there is a file, else from the picture bytes; null when there is
    // none or it does not decode within the cap.
    KZImageRef albumArtGetImage() const;
    // The text (or the first address) when it begins with "http://",
    // "https://" or "www." in any case.
    std::optional<std::string> albumArtGetWebLink() const;

    // What a paste or a drop gives as bytes to store: a JPEG or PNG file's
    // bytes unchanged, else the decoded picture as JPEG at quality 0.8, else
    // the bytes of another picture file that decodes. None when there is
    // no picture (an address is for albumArtGetWebLink).
    std::optional<std::string> pictureBytes() const;

    // Whether the file's name says it is a picture ("public.image"), a
    // JPEG or a PNG.
    static bool isImagePath(const std::string& path);
    static bool isJPEGPath(const std::string& path);
    static bool isPNGPath(const std::string& path);

private:
    std::optional<std::string> file() const;
    std::optional<std::string> readFile() const;

    czui::UiDragData mData;
};
