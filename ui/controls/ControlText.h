// Text decisions of the small controls: completion in a combo box without
// regard to case, rich-text links, and what key events mean.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/UiTypes.h"

namespace czcontrols {

// The completion of typed text: the toolkit's own completion when it has
// one; otherwise the first value longer than the typed text whose beginning
// (as many characters as were typed) equals it ignoring case; nothing when
// none does.
std::optional<std::string> CompletedString(const std::string& typed, const std::optional<std::string>& ownCompletion,
                                           const std::vector<std::string>& values);

// Rich text (the HTML subset of the toolkit's labels) of a link: the text,
// escaped, as a blue, underlined link to the address.
std::string HyperlinkHtml(const std::string& text, const std::string& url);
// Text escaped for rich text (& < > " ').
std::string EscapeHtml(const std::string& text);

// Rich text holding one picture: an image element whose source is the
// picture's bytes (a data address), at the picture's own size or at the
// size given (logical pixels; a side of 0 or less keeps the picture's own).
// Nothing for no picture: no bytes, or bytes no picture header of a format
// the program reads (JPEG, PNG, GIF, BMP, WebP, TIFF).
std::optional<std::string> ImageHtml(const std::string& picture);
std::optional<std::string> ImageHtml(const std::string& picture, czui::UiSize size);
// The same with the program's picture of that name: one of the files it
// ships beside itself (see BundleResourcePath), named with or without its
// ".png".  Nothing for no name, a name that is no plain file name, or no
// such picture.
std::optional<std::string> NamedImageHtml(const std::string& name);
std::optional<std::string> NamedImageHtml(const std::string& name, czui::UiSize size);
// At side x side.
std::optional<std::string> NamedImageHtmlSquare(const std::string& name, double side);

// Key events.  The modifiers are already device independent.
inline bool IsKeyDown(const czui::UiKeyEvent& e) { return e.type == czui::UiKeyType::KeyDown; }
inline uint32_t ModifierFlagsDI(const czui::UiKeyEvent& e) {
    return e.modifiers & (czui::kUiShift | czui::kUiControl | czui::kUiAlt | czui::kUiMeta);
}
// A key-down whose modifiers are exactly the command key (Control) / Shift.
inline bool IsCmdKeyDown(const czui::UiKeyEvent& e) { return IsKeyDown(e) && ModifierFlagsDI(e) == czui::kUiControl; }
inline bool IsShiftKeyDown(const czui::UiKeyEvent& e) { return IsKeyDown(e) && ModifierFlagsDI(e) == czui::kUiShift; }

}  // namespace czcontrols
