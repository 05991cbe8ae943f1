// The harness itself: Qt's warnings fail the test that is running, from
// whichever thread they come, while debug notes and the offscreen
// platform's own notes do not.
#include <gtest/gtest-spi.h>

#include <QLabel>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <thread>

#include "ui/qt/harness/UiHarness.h"

using namespace czuitest;

namespace {

class Harness : public UiTest {};

}  // namespace

TEST_F(Harness, QtWarningsFailTheRunningTest) {
    const struct {
        const char* what;
        std::function<void()> send;
        const char* reported;
    } cases[] = {
        {"warning", [] { qWarning("a control lost its model"); }, "Qt warning: a control lost its model"},
        {"critical message", [] { qCritical("no painter"); }, "Qt critical message: no painter"},
        {"warning of a background thread", [] { std::thread([] { qWarning("from a worker"); }).join(); },
         "Qt warning: from a worker"},
        {"Qt's own warning about a widget used wrongly",
         [] {
             QWidget widget;
             new QVBoxLayout(&widget);
             auto second = std::make_unique<QVBoxLayout>();  // refused, so still ours
             widget.setLayout(second.get());
         },
         "which already has a layout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(c.send(), c.reported);
    }
    // Neither these nor the offscreen platform's notes fail a test.
    qDebug("a debug note");
    qInfo("an informational note");
    QLabel label("shown");
    label.show();
    label.raise();
    qWarning("This plugin does not support raise()");
}
