// Plain value types of the user-interface layer: sizes and rectangles in the
// toolkit's logical pixels (the y axis points down, as on every Linux
// toolkit: a window's (x, y) is its top left corner), key events and the
// modifier keys.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace czui {

struct UiSize {
    double w = 0;
    double h = 0;
    bool operator==(const UiSize&) const = default;
};

struct UiRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool operator==(const UiRect&) const = default;

    UiSize Size() const { return {w, h}; }
    // True when the two rectangles share an area (touching edges do not count).
    bool Intersects(const UiRect& o) const {
        return w > 0 && h > 0 && o.w > 0 && o.h > 0 && x < o.x + o.w && o.x < x + w && y < o.y + o.h &&
               o.y < y + h;
    }
    // This rectangle moved, and made no larger than the area, so that it
    // lies wholly inside the area: where it fits it keeps its place; a part
    // beyond an edge is brought back over that edge (a window grown past the
    // bottom grows upward instead); one larger than the area keeps its top
    // left corner, with the title bar, inside.
    UiRect FittedInto(const UiRect& area) const {
        UiRect f;
        f.w = std::min(w, area.w);
        f.h = std::min(h, area.h);
        f.x = std::max(area.x, std::min(x, area.x + area.w - f.w));
        f.y = std::max(area.y, std::min(y, area.y + area.h - f.h));
        return f;
    }
    // The area the two rectangles share; 0 when they do not intersect.
    double SharedArea(const UiRect& o) const {
        if (!Intersects(o))
            return 0;
        return (std::min(x + w, o.x + o.w) - std::max(x, o.x)) * (std::min(y + h, o.y + o.h) - std::max(y, o.y));
    }
};

// The largest size a window may be given: no limit.
constexpr double kUiNoSizeLimit = 3.4028234663852886e38;

enum UiModifier : uint32_t {
    kUiShift = 1u << 0,
    kUiControl = 1u << 1,  // the command key of Linux desktops
    kUiAlt = 1u << 2,
    kUiMeta = 1u << 3,     // the "super" key
};

enum class UiKeyType { KeyDown, KeyUp };

// A key event as the window hands it to panels: key is the toolkit-neutral
// key code (printable keys: their upper-case character; others: the values
// of UiKey), text what the key types.
struct UiKeyEvent {
    UiKeyType type = UiKeyType::KeyDown;
    uint32_t key = 0;
    uint32_t modifiers = 0;
    std::string text;
};

namespace UiKey {
constexpr uint32_t Escape = 0x01000000;
constexpr uint32_t Tab = 0x01000001;
constexpr uint32_t Backspace = 0x01000003;
constexpr uint32_t Return = 0x01000004;
constexpr uint32_t Enter = 0x01000005;
constexpr uint32_t Delete = 0x01000007;
constexpr uint32_t Left = 0x01000012;
constexpr uint32_t Up = 0x01000013;
constexpr uint32_t Right = 0x01000014;
constexpr uint32_t Down = 0x01000015;
}  // namespace UiKey

// Standard answers of dialogs and sheets.
constexpr int kUiResponseCancel = 0;
constexpr int kUiResponseOK = 1;

}  // namespace czui
