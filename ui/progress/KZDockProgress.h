// The progress bar on the program's entry in the desktop's dock: 50 steps,
// redrawn only when the step or the paused state changes, owned by the page
// created last.  Main thread only.
#pragma once

class KZDockProgress {
public:
    // The new instance becomes the owner, replacing any earlier one.
    KZDockProgress();
    ~KZDockProgress();
    KZDockProgress(const KZDockProgress&) = delete;
    KZDockProgress& operator=(const KZDockProgress&) = delete;

    // Forwarded to the class operations only while this instance owns the dock.
    void show(double fraction, bool paused = false);
    void hide();
    // Hides the progress and gives up ownership (when this instance owns it).
    void invalidate();
    bool isOwner() const;

    // The step of a fraction 0..1: floor(fraction * 50 + 0.5).
    static int StepFor(double fraction);
    static void showProgress(double fraction, bool paused = false);
    static void hideProgress();
    // Forgets the drawn state (tests).
    static void ResetForTesting();
};
