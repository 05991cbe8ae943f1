/*
 * Answers what picture or web address a paste or drop holds, working on one stored copy of its
 * data. A file takes precedence over loose picture bytes: where file() gives a path, its extension
 * decides and the bytes are not looked at. Reading goes through readFile, which caps the size, and
 * decoding through KZImage; pictureBytes combines both into bytes to store.
 */
#include "ui/pasteboard/AlbumArtPasteboard.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "platform/ui/UiServices.h"
#include "platform/AsciiText.h"

namespace {

// Nothing larger is read from a pasted or dropped file.
constexpr std::streamoff kMaxPictureFileBytes = 64ll << 20;

// The dot must come after the last slash: "/a.b/cover" gives an empty string, "/a.b/Cover.PNG"
// gives "png". The lower-casing here lets the callers compare with lower-case names only.
std::string ExtensionOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return LowerAscii(path.substr(dot + 1));
}

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

std::string Trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    // At least one character is not blank here, so the second search cannot fail. For "  ab " the
    // start is 2 and the last is 3, giving 2 characters.
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

AlbumArtPasteboard AlbumArtPasteboard::general()
{
    return AlbumArtPasteboard(czui::Clipboard().Contents());
}

bool AlbumArtPasteboard::isImagePath(const std::string& path)
{
    static const char* const kinds[] = {"jpg", "jpeg", "jpe", "png", "gif", "bmp", "webp", "tif", "tiff"};
    const std::string ext = ExtensionOf(path);
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return ext == k; });
}

bool AlbumArtPasteboard::isJPEGPath(const std::string& path)
{
    const std::string ext = ExtensionOf(path);
    return ext == "jpg" || ext == "jpeg" || ext == "jpe";
}

bool AlbumArtPasteboard::isPNGPath(const std::string& path)
{
    return ExtensionOf(path) == "png";
}

std::optional<std::string> AlbumArtPasteboard::file() const
{
    if (mData.filePaths.empty())
        return std::nullopt;
    // Of several files only the first counts, even when a later one is a picture and this one is
    // not.
    return mData.filePaths.front();
}

std::optional<std::string> AlbumArtPasteboard::readFile() const
{
    const std::optional<std::string> path = file();
    if (!path)
        return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A failed tellg gives -1 and is refused here together with an empty file. A file of exactly
    // 64 MiB still passes.
    if (size <= 0 || size > kMaxPictureFileBytes)
        return std::nullopt;
    in.seekg(0);
    std::string bytes(size_t(size), '\0');
    // A file that shrank after it was measured fails here, so no half-filled buffer is returned.
    if (!in.read(bytes.data(), size))
        return std::nullopt;
    return bytes;
}

bool AlbumArtPasteboard::albumArtAvailable() const
{
    // Only the name is checked, so a yes does not promise that the picture decodes.
    if (const auto path = file())
        return isImagePath(*path);
    return !mData.imageBytes.empty();
}

std::optional<std::string> AlbumArtPasteboard::albumArtGetURL() const
{
    const auto path = file();
    if (path && isImagePath(*path))
        return path;
    return std::nullopt;
}

std::optional<std::string> AlbumArtPasteboard::albumArtGetData() const
{
    const auto path = file();
    if (path && (isJPEGPath(*path) || isPNGPath(*path)))
        return readFile();
    return std::nullopt;
}

std::optional<std::string> AlbumArtPasteboard::albumArtGetJPEGData() const
{
    const auto path = file();
    if (path && isJPEGPath(*path))
        return readFile();
    return std::nullopt;
}

KZImageRef AlbumArtPasteboard::albumArtGetImage() const
{
    if (const auto path = file()) {
        if (!isImagePath(*path))
            return nullptr;
        const auto bytes = readFile();
        return bytes ? KZImage::imageWithWebPAuto(bytes->data(), bytes->size()) : nullptr;
    }
    if (mData.imageBytes.empty())
        return nullptr;
    return KZImage::imageWithWebPAuto(mData.imageBytes.data(), mData.imageBytes.size());
}

std::optional<std::string> AlbumArtPasteboard::albumArtGetWebLink() const
{
    std::string text = Trimmed(mData.text);
    // Addresses are a fallback for blank text only; other text that is no link gives none.
    if (text.empty() && !mData.urls.empty())
        text = Trimmed(mData.urls.front());
    const std::string lower = LowerAscii(text);
    if (StartsWith(lower, "http://") || StartsWith(lower, "https://") || StartsWith(lower, "www."))
        return text;
    return std::nullopt;
}

std::optional<std::string> AlbumArtPasteboard::pictureBytes() const
{
    if (auto data = albumArtGetData()) {
        // A JPEG or PNG file is kept byte for byte, but only when it decodes.
        if (KZImage::imageWithWebPAuto(data->data(), data->size()))
            return data;
        // No second attempt through albumArtGetImage: it would decode the same file.
        return std::nullopt;
    }
    // Other picture files and loose picture bytes are re-encoded, even when those bytes were a
    // JPEG already.
    if (KZImageRef image = albumArtGetImage()) {
        if (auto jpeg = image->exportJPEG())
            return std::string(jpeg->begin(), jpeg->end());
    }
    return std::nullopt;
}
