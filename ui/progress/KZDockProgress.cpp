#include "ui/progress/KZDockProgress.h"

#include <cmath>

#include "platform/ui/UiServices.h"

namespace {

KZDockProgress* gOwner = nullptr;
int gLastStep = 0;
bool gLastPaused = false;
bool gInstalled = false;

}  // namespace

KZDockProgress::KZDockProgress() {
    gOwner = this;
}

KZDockProgress::~KZDockProgress() {
    invalidate();
}

bool KZDockProgress::isOwner() const {
    return gOwner == this;
}

void KZDockProgress::show(double fraction, bool paused) {
    if (isOwner())
        showProgress(fraction, paused);
}

void KZDockProgress::hide() {
    if (isOwner())
        hideProgress();
}

void KZDockProgress::invalidate() {
    if (!isOwner())
        return;
    hideProgress();
    gOwner = nullptr;
}

int KZDockProgress::StepFor(double fraction) {
    const double step = std::floor(fraction * 50 + 0.5);
    // Out-of-range values are clamped so the int conversion stays defined.
    if (!(step > -1e9))
        return -1000000000;
    if (step > 1e9)
        return 1000000000;
    return int(step);
}

void KZDockProgress::showProgress(double fraction, bool paused) {
    const int step = StepFor(fraction);
    if (step == gLastStep && paused == gLastPaused)
        return;
    gLastStep = step;
    gLastPaused = paused;
    czui::Dock().ShowProgress(step / 50.0, paused);
    gInstalled = true;
}

void KZDockProgress::hideProgress() {
    if (!gInstalled)
        return;
    gInstalled = false;
    // Back to the starting state: a later page that reaches the step drawn
    // last must show it again instead of finding it "already drawn".
    gLastStep = 0;
    gLastPaused = false;
    czui::Dock().HideProgress();
}

void KZDockProgress::ResetForTesting() {
    gOwner = nullptr;
    gLastStep = 0;
    gLastPaused = false;
    gInstalled = false;
}
