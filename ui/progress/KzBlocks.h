// Small hand-offs of work used around panels: to the main thread, to a new
// background thread, and after a delay on the main thread.
#pragma once

#include <functional>

#include "platform/ui/UiServices.h"

// Any thread: runs the block on the main thread, later, without waiting.
void performBlockOnMainThread(std::function<void()> block);
// Runs the block on a new background thread (one per call).
void performBlockInBackground(std::function<void()> block);
// Main thread: runs the block on the main thread after the delay.
czui::UiTimerId performBlockAfterDelay(std::function<void()> block, double seconds);
czui::UiTimerId performAfterDelay(double seconds, std::function<void()> block);
