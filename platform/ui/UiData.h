// Data that moves between programs: the clipboard and what is dragged.
#pragma once

#include <string>
#include <vector>

namespace czui {

// What a drag carries, or what the clipboard holds: any of the parts may be
// empty.  Pictures are kept as the bytes of an image file (PNG, JPEG ...)
// with their MIME type.
struct UiDragData {
    std::vector<std::string> filePaths;  // local files, absolute paths
    std::vector<std::string> urls;       // other addresses
    std::string text;
    std::string imageBytes;
    std::string imageMimeType;

    bool Empty() const { return filePaths.empty() && urls.empty() && text.empty() && imageBytes.empty(); }
};

enum class UiDragOperation { None, Copy, Move, Link };

class UiClipboard {
public:
    virtual ~UiClipboard() = default;
    virtual UiDragData Contents() const = 0;
    // Replaces everything the clipboard holds.
    virtual void SetContents(const UiDragData& data) = 0;
    virtual void Clear() = 0;
};

}  // namespace czui
