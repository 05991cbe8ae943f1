/*
 * Picks combo box completions and builds the rich text for links and pictures. The picture
 * functions all end in ImageHtmlSized, which tells the format from the bytes and embeds them in
 * the element; the named ones first load the file through NamedPicture. Nothing is kept between
 * calls, and a picture that cannot be used gives an empty optional rather than a broken element.
 */
#include "ui/controls/ControlText.h"

#include <cmath>

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "base/process/CommandLine.h"
#include "base/text/Base64.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "platform/text/UnicodeCase.h"
#include "tags/picture/ImageInfo.h"

namespace czcontrols {

namespace {

std::string Utf8(const XStr& s) {
    return std::string(s.UTF8());
}

}  // namespace

std::optional<std::string> CompletedString(const std::string& typed, const std::optional<std::string>& ownCompletion,
                                           const std::vector<std::string>& values) {
    // Only its presence is tested, so even an empty completion of the toolkit wins over the
    // values.
    if (ownCompletion)
        return ownCompletion;
    const XStr t(typed);
    // The value is cut to the typed length before both are lowercased, as lowercasing may change a
    // text's length. "ro" against "Rock" compares "Ro", folded to "ro", and matches. A value no
    // longer than the typed text is passed over, having nothing to add; empty typed text gives the
    // first non-empty value.
    const int n = t.Length();
    const std::string folded = czplatform::LowercaseUTF8(typed);
    for (const std::string& value : values) {
        const XStr v(value);
        if (v.Length() <= n)
            continue;
        if (czplatform::LowercaseUTF8(Utf8(v.Left(n))) == folded)
            return value;
    }
    return std::nullopt;
}

std::string EscapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an inserted entity is not escaped again: "a<b" gives
    // "a&lt;b". Bytes of multi-byte UTF-8 characters never equal these ASCII characters and pass
    // unchanged.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

const char* MimeTypeOf(const XBitmapInfo& info) {
    static const struct {
        const char* format;
        const char* mime;
    } kTypes[] = {{"JPEG", "image/jpeg"}, {"PNG", "image/png"},   {"GIF", "image/gif"},
                  {"BMP", "image/bmp"},   {"WebP", "image/webp"}, {"TIFF", "image/tiff"}};
    // The null test must come first, since a std::string is built from Format below.
    if (!info.Format || info.Width <= 0 || info.Height <= 0)
        return nullptr;
    for (const auto& t : kTypes)
        if (std::string(info.Format) == t.format)
            return t.mime;
    return nullptr;
}

// A side that is NaN, infinite, zero or negative falls back to the picture's own. Others are
// capped at 1e6 before rounding, which keeps lround within the range of long; 47.5 gives 48.
long Side(double wanted, int own) {
    return std::isfinite(wanted) && wanted > 0 ? std::lround(std::min(wanted, 1e6)) : own;
}

std::optional<std::string> ImageHtmlSized(const std::string& picture, std::optional<czui::UiSize> size) {
    const XBitmapInfo info = GetImageInfo(picture.data(), picture.size());
    const char* mime = picture.empty() ? nullptr : MimeTypeOf(info);
    if (!mime)
        return std::nullopt;
    std::string base64(Base64EncodedSize(picture.size(), Base64NoLineBreaks) + 1, '\0');
    // Goes in as the buffer's size and comes back as the length written, to which the string is
    // then cut.
    size_t length = base64.size();
    if (!Base64Encode(picture.data(), picture.size(), base64.data(), &length, Base64NoLineBreaks, true))
        return std::nullopt;
    base64.resize(length);
    // The sides are settled separately and proportions are not kept: a size of 64 x 0 for a 300 x
    // 200 picture gives 64 x 200.
    const long w = size ? Side(size->w, info.Width) : info.Width;
    const long h = size ? Side(size->h, info.Height) : info.Height;
    return "<img src=\"data:" + std::string(mime) + ";base64," + base64 + "\" width=\"" + std::to_string(w) +
           "\" height=\"" + std::to_string(h) + "\">";
}

// The bytes of the shipped picture of that name; nothing when there is none.
std::optional<std::string> NamedPicture(const std::string& name) {
    // Checked before a path is built: a slash or a leading dot would lead to something other than
    // a plain file name, and a NUL would cut the path short when it is passed as a C string.
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    // "star" is tried as "star", then as "star.png"; a folder or a file that fails to load moves
    // on to the next candidate.
    for (const std::string& file : {name, name + ".png"}) {
        const XStr path = BundleResourcePath(XStr(file).p);
        bool isFolder = false;
        XMem bytes;
        if (!FileExists(path, &isFolder) || isFolder || !LoadFileToMem(path.p, bytes, false))
            continue;
        const uint64_t n = bytes.dataLength ? bytes.dataLength : bytes.size;
        return std::string(reinterpret_cast<const char*>(bytes.ptr), size_t(n));
    }
    return std::nullopt;
}

std::optional<std::string> NamedImageHtmlSized(const std::string& name, std::optional<czui::UiSize> size) {
    const std::optional<std::string> picture = NamedPicture(name);
    return picture ? ImageHtmlSized(*picture, size) : std::nullopt;
}

}  // namespace

std::optional<std::string> ImageHtml(const std::string& picture) {
    return ImageHtmlSized(picture, std::nullopt);
}

std::optional<std::string> ImageHtml(const std::string& picture, czui::UiSize size) {
    return ImageHtmlSized(picture, size);
}

std::optional<std::string> NamedImageHtml(const std::string& name) {
    return NamedImageHtmlSized(name, std::nullopt);
}

std::optional<std::string> NamedImageHtml(const std::string& name, czui::UiSize size) {
    return NamedImageHtmlSized(name, size);
}

std::optional<std::string> NamedImageHtmlSquare(const std::string& name, double side) {
    return NamedImageHtmlSized(name, czui::UiSize{side, side});
}

std::string HyperlinkHtml(const std::string& text, const std::string& url) {
    // The address is escaped as well, because a quote in it would otherwise end the href
    // attribute.
    return "<a href=\"" + EscapeHtml(url) + "\" style=\"color: blue; text-decoration: underline\">" +
           EscapeHtml(text) + "</a>";
}

}  // namespace czcontrols
