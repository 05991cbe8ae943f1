// The iTunes album search source, and the picture workers of the web
// search templates with the checks a downloaded picture must pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "art/lookup/ArtSearch.h"
#include "tags/picture/ImageInfo.h"

// The search term: apostrophes, double quotes and "&" removed, a trailing
// ", the" moved to the front as "The ", then every byte of its UTF-8 that
// is not an ASCII letter or digit written as "%XX".
XStr ITunesSearchTerm(const XStr& searchText);
// The address of the first result's picture from a search reply, rewritten
// to name the large picture; empty when the reply has none.
XStr ParseITunesArtworkUrl(const uint8_t* body, size_t length);

void LookupITunesArt(const XStr& searchText, XMem& image, XEvent* abort);
void SearchITunesArt(const std::shared_ptr<STAAInstance>& instance, XEvent& stop);

// Any picture a source hands on: a format the probe knows, within the pixel
// cap. info gets the probe's answer.
bool IsAcceptablePicture(const uint8_t* bytes, size_t length, XBitmapInfo& info);
// The web-template checks beyond that: at least 100 bytes, a BMP whose size
// field is the download's size, a PNG ending in its IEND chunk, a JPEG
// ending in FF D9, and at least 101 x 101 pixels.
bool IsAcceptableCandidatePicture(const uint8_t* bytes, size_t length, XBitmapInfo& info);

// The work one template's picture workers share.
struct CandidateImageWork
{
    std::atomic<int64_t> next{0};
    XStrList urls;
};
void FetchCandidateImages(CandidateImageWork& work, const std::shared_ptr<STAAInstance>& instance, XEvent* abort);
