/*
 * Hands blocks to the process runner or the main loop's timer, turning delays in seconds into
 * whole milliseconds.
 */
#include "ui/progress/KzBlocks.h"

#include <cmath>

#include "base/process/XBlockRunner.h"

void performBlockOnMainThread(std::function<void()> block) {
    RunBlockOnMainThread(std::move(block));
}

void performBlockInBackground(std::function<void()> block) {
    RunBlockInBackground(std::move(block));
}

czui::UiTimerId performBlockAfterDelay(std::function<void()> block, double seconds) {
    // Rounds up, so 0.0004 s waits 1 ms rather than 0; negative and NaN delays give 0.
    const double ms = seconds > 0 ? std::ceil(seconds * 1000) : 0;
    return czui::MainLoop().After(ms > 2e9 ? 2000000000 : int(ms), std::move(block));
}

czui::UiTimerId performAfterDelay(double seconds, std::function<void()> block) {
    return performBlockAfterDelay(std::move(block), seconds);
}
