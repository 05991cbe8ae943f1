/*
 * Fills in the element and information lines an argument lacks, leaving those already set, and
 * tells whether there is label text.
 */
#include "ui/chooser/ShowArtwork.h"

#include <memory>

void CompleteShowArtworkArg(SNCShowArtworkArg& arg)
{
    if (!arg.elem && arg.bytes) {
        arg.elem = std::make_shared<SNArtworkElem>();
        arg.elem->setContent(arg.bytes);
    }
    // Follows the element step because the lines are read from the element. A list that is present
    // but empty is kept.
    if (!arg.infoLines) {
        std::vector<std::string> lines;
        if (arg.elem)
            lines = arg.elem->artworkInfoLines();
        if (!arg.sourceURL.empty())
            lines.push_back(arg.sourceURL.find("://") == std::string::npos ? "http://" + arg.sourceURL
                                                                           : arg.sourceURL);
        if (!lines.empty())
            arg.infoLines = std::move(lines);
    }
}

bool ShowArtworkHasLabel(const SNCShowArtworkArg& arg)
{
    return arg.infoLines && !arg.infoLines->empty();
}
