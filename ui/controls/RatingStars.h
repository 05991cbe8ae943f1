// The decisions of the star-rating control, apart from any drawing: which
// part of the stars picture goes where for a rating, where a text sits, and
// which rating a click means.
//
// The stars picture holds two rows of equal height: filled stars in its top
// half, empty stars in its bottom half (y pointing down).  A rating of 10 is
// all stars filled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/UiTypes.h"

namespace czrating {

constexpr const char* kRateAll = "Rate All";
constexpr const char* kNotRated = "Not Rated";

// One piece of the picture drawn into the control.
struct Piece {
    czui::UiRect dest;
    czui::UiRect source;  // in the picture's pixels
    bool operator==(const Piece&) const = default;
};

enum class TextColour { Normal, Disabled };

struct DrawPlan {
    std::vector<Piece> pieces;
    std::optional<std::string> text;  // drawn over the pieces
    TextColour colour = TextColour::Normal;
};

// The left fraction of the rectangle and the rest.
void DivideRect(const czui::UiRect& r, double fraction, czui::UiRect* left, czui::UiRect* right);

// What to draw for a rating 0..10 in the bounds, with a picture of
// pictureWidth x (2 * rowHeight) pixels.
DrawPlan PlanRating(double rating, bool summary, const czui::UiRect& bounds, double pictureWidth, double rowHeight);

// Where a text of that width is drawn: centred (starting at the whole-number
// part of half the spare width) when it fits, else over the whole bounds.
czui::UiRect TextRect(const czui::UiRect& bounds, double textWidth);

// The rating a click at x (control coordinates) means: floor(x * 10 / width
// + 0.5), kept to 0..10.
int RatingFromClick(double x, double width);

}  // namespace czrating
