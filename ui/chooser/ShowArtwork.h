// What the artwork window shows of one picture: the picture and up to three
// information lines (pixel size; byte size and format; the address it came
// from). Completing an argument probes the bytes only; decoding is left to
// the window, off the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tags/ui/SNArtworkElem.h"
#include "ui/image/KZImage.h"

struct SNCShowArtworkArg {
    SNArtworkElemRef elem;
    std::optional<std::string> bytes;
    KZImageRef image;
    std::string sourceURL;
    std::optional<std::vector<std::string>> infoLines;
};

// An element made from bytes when there is none; the information lines
// when there are none: the element's two lines, then the source address
// ("http://" in front when it names no scheme); kept only when not empty.
void CompleteShowArtworkArg(SNCShowArtworkArg& arg);
// Whether the window gets its label: at least one information line.
bool ShowArtworkHasLabel(const SNCShowArtworkArg& arg);
