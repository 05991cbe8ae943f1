// The widget tests run offscreen inside the UI test harness.
#include "ui/qt/harness/UiHarness.h"

int main(int argc, char** argv) {
    return czuitest::RunUiTests(argc, argv);
}
