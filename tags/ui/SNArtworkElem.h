// One embedded picture as the user interface handles it: the picture's file
// bytes with a description (as a rule a picture-type name) and a
// sub-description; and the placeholder that stands for the differing
// pictures of several files edited at once.
#pragma once

#include "tags/ui/SNTag.h"

#include <optional>
#include <string>
#include <vector>

struct XBitmapInfo;

struct SNSize
{
    double width = 0;
    double height = 0;
};

class SNArtworkElem
{
public:
    SNArtworkElem() = default;
    virtual ~SNArtworkElem() = default;

    const std::optional<std::string>& artDescription() const { return artDescription_; }
    void setArtDescription(std::optional<std::string> text) { artDescription_ = std::move(text); }
    const std::optional<std::string>& subDescription() const { return subDescription_; }
    void setSubDescription(std::optional<std::string> text) { subDescription_ = std::move(text); }
    // The picture's bytes; none for the placeholder.
    const std::optional<std::string>& content() const { return content_; }
    void setContent(std::optional<std::string> bytes) { content_ = std::move(bytes); }
    bool isDifferentArtworks() const { return isDifferentArtworks_; }

    void copyFrom(const SNArtworkElem& other);
    // A new object of this class with the same texts and content.
    virtual SNArtworkElemRef copy() const;
    // Equal descriptions, sub-descriptions and contents; an absent text on
    // either side counts as different.
    bool isEqualToElem(const SNArtworkElem& other) const;
    bool isEqual(const SNArtworkElem* other) const;

    SNSize imageSize() const;
    // "JPEG", "PNG", ...; none when the probe does not know the picture.
    std::optional<std::string> format() const;
    static std::optional<std::string> formatFromBI(const XBitmapInfo* info);
    // "jpg", "png", ...; none when unknown.
    std::optional<std::string> formatExtension() const;
    // "W x H" and "size  (format)", or "Unknown format" and the size.
    std::vector<std::string> artworkInfoLines() const;
    std::string artworkInfo() const;
    // Shrinks to the pixel limit and/or re-encodes as JPEG to fit kb; true
    // when the content was replaced.
    bool resizeToFitInPixels(uint32_t pixels, uint32_t kb);
    bool resizeToFitIn(uint32_t pixels);
    std::optional<std::string> contentAsJPEG() const;

    static SNSize queryImageSizeOfImage(const std::optional<std::string>& data);
    static SNSize queryImageSizeOfImage(const void* bytes, size_t length);
    // The data itself when it is a JPEG, else a JPEG of it at quality 85;
    // none when it does not decode.
    static std::optional<std::string> artMakeJPEG(const std::optional<std::string>& data);
    static bool allFilesHaveSameArtwork(const std::vector<std::vector<SNArtworkElemRef>>& lists);
    // None for no lists; the first list when every file has the same
    // pictures, else the placeholder alone.
    static std::optional<std::vector<SNArtworkElemRef>> mergeMultiFileArtList(
        const std::vector<std::vector<SNArtworkElemRef>>& lists);
    static SNArtworkElemRef differentArtworksElemV2();

private:
    bool isDifferentArtworks_ = false;
    std::optional<std::string> artDescription_;
    std::optional<std::string> subDescription_;
    std::optional<std::string> content_;
};
