#include "tags/ui/SNArtworkElem.h"

#include "base/text/DisplayText.h"
#include "tags/picture/ArtImage.h"
#include "tags/picture/ImageInfo.h"

namespace {

const char* const kDifferentDescription = "Files Contain Different Artworks";
const char* const kDifferentSubDescription = "Deleting This Clears All File Artworks";

XBitmapInfo Probe(const std::optional<std::string>& data)
{
    return data && !data->empty() ? GetImageInfo(data->data(), data->size()) : XBitmapInfo();
}

std::string SizeText(const std::optional<std::string>& data)
{
    return SNStringTools::formatFileSize(data ? data->size() : 0);
}

bool AllDigits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// SNArtworkElem

void SNArtworkElem::copyFrom(const SNArtworkElem& other)
{
    artDescription_ = other.artDescription_;
    subDescription_ = other.subDescription_;
    content_ = other.content_;
}

SNArtworkElemRef SNArtworkElem::copy() const
{
    auto elem = std::make_shared<SNArtworkElem>();
    elem->copyFrom(*this);
    return elem;
}

bool SNArtworkElem::isEqualToElem(const SNArtworkElem& other) const
{
    auto same = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        return a && b && *a == *b;
    };
    return same(artDescription_, other.artDescription_) && same(subDescription_, other.subDescription_) &&
           same(content_, other.content_);
}

bool SNArtworkElem::isEqual(const SNArtworkElem* other) const
{
    if (other == this)
        return true;
    return other && isEqualToElem(*other);
}

SNSize SNArtworkElem::imageSize() const
{
    return queryImageSizeOfImage(content_);
}

std::optional<std::string> SNArtworkElem::format() const
{
    const XBitmapInfo info = Probe(content_);
    return formatFromBI(&info);
}

std::optional<std::string> SNArtworkElem::formatFromBI(const XBitmapInfo* info)
{
    if (!info || !info->Format)
        return std::nullopt;
    return std::string(info->Format);
}

std::optional<std::string> SNArtworkElem::formatExtension() const
{
    const XStr ext = ImageFileExtension(Probe(content_));
    if (ext.IsEmpty())
        return std::nullopt;
    return std::string(ext.Mid(2).UTF8());
}

std::vector<std::string> SNArtworkElem::artworkInfoLines() const
{
    const XBitmapInfo info = Probe(content_);
    if (!info.Format)
        return {"Unknown format", SizeText(content_)};
    return {std::to_string(info.Width) + " x " + std::to_string(info.Height),
            SizeText(content_) + "  (" + info.Format + ")"};
}

std::string SNArtworkElem::artworkInfo() const
{
    const XBitmapInfo info = Probe(content_);
    if (!info.Format)
        return "Unknown format, " + SizeText(content_);
    return std::to_string(info.Width) + " x " + std::to_string(info.Height) + ", " + SizeText(content_) + ", (" +
           info.Format + ")";
}

bool SNArtworkElem::resizeToFitInPixels(uint32_t pixels, uint32_t kb)
{
    if ((pixels == 0 && kb == 0) || !content_ || content_->empty())
        return false;
    XMem out;
    if (!ArtResizeToFit(content_->data(), content_->size(), out, pixels, uint64_t(kb) * 1024) || out.size == 0)
        return false;
    content_ = NSDataFromXMem(out);
    return true;
}

bool SNArtworkElem::resizeToFitIn(uint32_t pixels)
{
    if (pixels == 0)
        return false;
    return resizeToFitInPixels(pixels, 0);
}

std::optional<std::string> SNArtworkElem::contentAsJPEG() const
{
    return artMakeJPEG(content_);
}

SNSize SNArtworkElem::queryImageSizeOfImage(const std::optional<std::string>& data)
{
    return data ? queryImageSizeOfImage(data->data(), data->size()) : SNSize();
}

SNSize SNArtworkElem::queryImageSizeOfImage(const void* bytes, size_t length)
{
    const XBitmapInfo info = length ? GetImageInfo(bytes, length) : XBitmapInfo();
    return SNSize{double(info.Width), double(info.Height)};
}

std::optional<std::string> SNArtworkElem::artMakeJPEG(const std::optional<std::string>& data)
{
    if (!data)
        return std::nullopt;
    if (IsJPEGImage(data->data(), data->size()))
        return data;
    XMem out;
    if (!MakeJPEGFromBytes(out, data->data(), data->size(), 85))
        return std::nullopt;
    return NSDataFromXMem(out);
}

bool SNArtworkElem::allFilesHaveSameArtwork(const std::vector<std::vector<SNArtworkElemRef>>& lists)
{
    if (lists.size() < 2)
        return true;
    const std::vector<SNArtworkElemRef>& first = lists[0];
    for (size_t i = 1; i < lists.size(); ++i) {
        if (lists[i].size() != first.size())
            return false;
        for (size_t k = 0; k < first.size(); ++k)
            if (!first[k] || !lists[i][k] || !lists[i][k]->isEqualToElem(*first[k]))
                return false;
    }
    return true;
}

std::optional<std::vector<SNArtworkElemRef>> SNArtworkElem::mergeMultiFileArtList(
    const std::vector<std::vector<SNArtworkElemRef>>& lists)
{
    if (lists.empty())
        return std::nullopt;
    if (allFilesHaveSameArtwork(lists))
        return lists[0];
    return std::vector<SNArtworkElemRef>{differentArtworksElemV2()};
}

SNArtworkElemRef SNArtworkElem::differentArtworksElemV2()
{
    auto elem = std::make_shared<SNArtworkElem>();
    elem->isDifferentArtworks_ = true;
    elem->artDescription_ = kDifferentDescription;
    elem->subDescription_ = kDifferentSubDescription;
    return elem;
}

// ---------------------------------------------------------------------------
// Picture methods of the tag objects

bool SNTag::isTagArtwork(int64_t index) const
{
    return index >= 0 && index < mTag.Count() && elemIsAlbumArt(mTag.GetAt(index)->Name.UTF8());
}

std::string SNTag::makeArtDescription(const std::string& description, std::set<std::string>& used)
{
    std::string name;
    if (description.empty()) {
        for (int i = 1;; ++i) {
            name = "Artwork " + std::to_string(i);
            if (!used.count(name))
                break;
        }
    } else if (!used.count(description)) {
        name = description;
    } else {
        for (int i = 1;; ++i) {
            name = description + " (#" + std::to_string(i) + ")";
            if (!used.count(name))
                break;
        }
    }
    used.insert(name);
    return name;
}

SNArtworkElemRef SNTag::artworkElemForTag(int64_t index, std::set<std::string>& used) const
{
    if (!isTagArtwork(index))
        return nullptr;
    const STInternalTag* e = mTag.GetAt(index);
    XStr description, subDescription;
    NTag::ParseArtworkName(e->Name.p, description, subDescription);
    auto elem = std::make_shared<SNArtworkElem>();
    elem->setArtDescription(makeArtDescription(description.UTF8(), used));
    elem->setSubDescription(std::string(subDescription.UTF8()));
    if (e->Data.size)
        elem->setContent(NSDataFromXMem(e->Data));
    return elem;
}

std::vector<SNArtworkElemRef> SNTag::artWorkElems() const
{
    std::vector<SNArtworkElemRef> elems;
    std::set<std::string> used;
    for (int64_t i = 0; i < mTag.Count(); ++i)
        if (SNArtworkElemRef elem = artworkElemForTag(i, used))
            elems.push_back(std::move(elem));
    return elems;
}

std::string SNMutableTag::importArtDescription(const std::string& description)
{
    const std::string_view d = description;
    if (d.substr(0, 8) == "Artwork " && AllDigits(d.substr(8)))
        return std::string();
    // "<text> (#<number>)"
    if (d.size() >= 4 && d.back() == ')') {
        const size_t open = d.rfind(" (#");
        if (open != std::string_view::npos && AllDigits(d.substr(open + 3, d.size() - open - 4)))
            return std::string(d.substr(0, open));
    }
    return description;
}

void SNMutableTag::setArtwork(const SNArtworkElem& art, int index)
{
    const std::string description = importArtDescription(art.artDescription().value_or(""));
    const std::string sub = art.subDescription().value_or("");
    std::string name = "_albumart_" + std::to_string(index);
    if (!description.empty() || !sub.empty())
        name += "_" + description;
    if (!sub.empty())
        name += "<subdesc>" + sub;
    const std::optional<std::string>& bytes = art.content();
    addTagBytes(name, bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0);
}

void SNMutableTag::setArtworks(const std::vector<SNArtworkElemRef>& arts)
{
    mTag.RemoveInternalEntries(~static_cast<uint32_t>(kKeepArtwork));
    int index = 0;
    for (const SNArtworkElemRef& art : arts)
        if (art && art->content() && !art->content()->empty())
            setArtwork(*art, ++index);
}
