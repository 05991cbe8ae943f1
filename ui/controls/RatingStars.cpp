/*
 * Works out the geometry of the star rating without drawing or keeping state. PlanRating chooses
 * between summary, full, unrated and partial stars, cutting control and picture at the same
 * fraction through DivideRect; RatingFromClick goes the other way, from a position to a rating.
 */
#include "ui/controls/RatingStars.h"

#include <cmath>

namespace czrating {

void DivideRect(const czui::UiRect& r, double fraction, czui::UiRect* left, czui::UiRect* right) {
    const double split = r.w * fraction;
    if (left)
        *left = {r.x, r.y, split, r.h};
    if (right)
        *right = {r.x + split, r.y, r.w - split, r.h};
}

DrawPlan PlanRating(double rating, bool summary, const czui::UiRect& bounds, double pictureWidth, double rowHeight) {
    const czui::UiRect filled{0, 0, pictureWidth, rowHeight};
    const czui::UiRect empty{0, rowHeight, pictureWidth, rowHeight};
    DrawPlan plan;
    if (summary) {
        plan.pieces.push_back({bounds, empty});
        plan.text = kRateAll;
        return plan;
    }
    const double r = rating / 10;
    if (r >= 1) {
        // Written as !(r > 0) so that NaN also counts as not rated.
        plan.pieces.push_back({bounds, filled});
    } else if (!(r > 0)) {
        plan.text = kNotRated;
        plan.colour = TextColour::Disabled;
    } else {
        // A rating of 7 in bounds 100 wide draws filled stars over the left 70 and empty ones over
        // the remaining 30.
        czui::UiRect left, right, srcLeft, srcRight;
        DivideRect(bounds, r, &left, &right);
        DivideRect(filled, r, &srcLeft, nullptr);
        DivideRect(empty, r, nullptr, &srcRight);
        plan.pieces.push_back({left, srcLeft});
        plan.pieces.push_back({right, srcRight});
    }
    return plan;
}

czui::UiRect TextRect(const czui::UiRect& bounds, double textWidth) {
    if (bounds.w > textWidth)
        return {bounds.x + std::floor((bounds.w - textWidth) / 2), bounds.y, textWidth, bounds.h};
    return bounds;
}

int RatingFromClick(double x, double width) {
    if (!(width > 0))
        return 0;
    // Rounds to the nearest tenth: at width 100, x = 34 gives 3, x = 35 gives 4, and below 5 gives
    // 0.
    const double v = std::floor(x * 10 / width + 0.5);
    return v < 0 ? 0 : v > 10 ? 10 : int(v);
}

}  // namespace czrating
