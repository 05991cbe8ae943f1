/*
 * Replays a JSON flow of user interface steps inside the running program and ends it with a pass
 * or fail code. StartAutoTest parses the flow and registers a callback that builds a Runner, whose
 * 50 ms timer drives everything else. At each tick the Runner first checks that the windows lie on
 * the screen, then tries the current step once: the result moves it on, leaves it for the next
 * tick, or ends the program. Steps find their widgets by object name, so a flow depends on those
 * names staying stable.
 */
#include "app/tests/autotest/AutoTest.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QTreeView>
#include <QWidget>

#include <cstdio>
#include <memory>

#include "app/AppShell.h"
#include "ui/host/SNCPanelHost.h"

namespace {

// The visible widget of that name, in the active window first.
QWidget* Named(const QString& name)
{
    QWidget* found = nullptr;
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() != name || !w->isVisible())
            continue;
        // A match in the active window wins at once. Any other is only remembered, so a dialog and
        // the window behind it may use the same name. With no active window, the first visible
        // match is taken.
        if (w->window() == QApplication::activeWindow())
            return w;
        if (!found)
            found = w;
    }
    return found;
}

QString TextOf(QWidget* w)
{
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    if (auto* c = qobject_cast<QComboBox*>(w))
        return c->currentText();
    return w->isWindow() ? w->windowTitle() : w->accessibleName();
}

// The cell of an item view at row and column (of the view's own model), in
// view; an invalid index when there is none.
QModelIndex CellOf(QAbstractItemView* view, int row, int column)
{
    QAbstractItemModel* model = view->model();
    // Rows are counted at the root of the model, so in a tree only top-level items can be reached
    // this way.
    return model && row >= 0 && row < model->rowCount() ? model->index(row, column) : QModelIndex();
}

// A mouse click (press and release) at a point of the widget.
void ClickAt(QWidget* w, const QPointF& at)
{
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(t, at, w->mapToGlobal(at), Qt::LeftButton,
                      t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        // sendEvent delivers directly, so the widget's handlers have run by the time this returns.
        QApplication::sendEvent(w, &e);
    }
}

// The windows whose frame, title bar and borders included, does not lie
// wholly in the usable area of their screen, each as "title" at x,y WxH
// outside the area.  Menus and tool tips are left out: Qt places them.
QStringList FramesOffScreen()
{
    QStringList off;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || (w->windowType() != Qt::Window && w->windowType() != Qt::Dialog))
            continue;
        QScreen* screen = w->screen();
        if (!screen)
            continue;
        const QRect area = screen->availableGeometry(), frame = w->frameGeometry();
        // Touching the edge still counts as inside. In an area of 1920x1040 at 0,0, a frame 800
        // wide at x 1120 passes and one at x 1200 is listed.
        if (area.contains(frame))
            continue;
        off << QString("\"%1\" at %2,%3 %4x%5 outside the screen's %6,%7 %8x%9")
                   .arg(w->windowTitle())
                   .arg(frame.x())
                   .arg(frame.y())
                   .arg(frame.width())
                   .arg(frame.height())
                   .arg(area.x())
                   .arg(area.y())
                   .arg(area.width())
                   .arg(area.height());
    }
    return off;
}

const struct {
    const char* name;
    Qt::Key key;
} kKeys[] = {{"Escape", Qt::Key_Escape}, {"Return", Qt::Key_Return}, {"Tab", Qt::Key_Tab},
             {"Space", Qt::Key_Space},   {"Down", Qt::Key_Down},     {"Up", Qt::Key_Up}};

class Runner {
public:
    Runner(QJsonArray steps, QString shots) : mSteps(std::move(steps)), mShots(std::move(shots))
    {
        // Saving an image does not create directories, so the whole path is made before the first
        // screenshot.
        QDir().mkpath(mShots);
        mTimer.setInterval(50);
        QObject::connect(&mTimer, &QTimer::timeout, [this] { tick(); });
    }
    void start() { mTimer.start(); }

private:
    // One pass: the current step is done (next), still waited for, or failed.
    void tick()
    {
        // The frames are checked before the end of the list is, so the last step is held to the
        // screen check too.
        if (mBusy || !framesOnScreen())
            return;
        if (mIndex >= mSteps.size())
            return finish(0, "");
        const QJsonObject step = mSteps[mIndex].toObject();
        const QString what = step["do"].toString();
        const QString name = step["name"].toString();
        QString why;
        const int result = run(step, what, name, &why);
        if (result > 0) {
            std::fprintf(stderr, "autotest: step %lld done: %s %s\n", static_cast<long long>(mIndex + 1),
                         qPrintable(what), qPrintable(name));
            ++mIndex;
            mWaitedMs = 0;
            // The next tick looks at the windows again before it tries another step, as this one
            // may have opened or grown one.
            mCheckFrames = true;
            return;
        }
        mWaitedMs += mTimer.interval();
        // The wait is counted in ticks, not by a clock. With the default of 10 seconds, the 200th
        // unsuccessful try brings it to 10000 ms and is still allowed; the 201st fails the step. A
        // timeout of 0 allows a single try.
        const int limit = int(step["timeout"].toDouble(10) * 1000);
        if (result < 0 || mWaitedMs > limit)
            finish(1, QString("step %1 (%2 %3) failed: %4").arg(mIndex + 1).arg(what, name, why));
    }

    // After each step, every window's frame lies on the screen: the window
    // manager is given a few seconds to frame and place a new or grown
    // window.  False while that is awaited (or the flow failed on it).
    bool framesOnScreen()
    {
        if (!mCheckFrames)
            return true;
        const QStringList off = FramesOffScreen();
        if (off.isEmpty()) {
            mCheckFrames = false;
            mFramesWaitedMs = 0;
            return true;
        }
        mFramesWaitedMs += mTimer.interval();
        // mIndex has already moved on, so as a plain number it names the step just done; 0 means
        // the windows were wrong before the first step.
        if (mFramesWaitedMs > 5000)
            finish(1, QString("after step %1 a window lies partly off the screen: %2").arg(mIndex).arg(off.join("; ")));
        return false;
    }

    // 1 done, 0 not yet, -1 failed.
    int run(const QJsonObject& step, const QString& what, const QString& name, QString* why)
    {
        // Looked up afresh on every try, because windows and panels come and go between ticks and
        // a kept pointer could dangle.
        QWidget* w = name.isEmpty() ? nullptr : Named(name);
        if (what == "screenshot") {
            // A name picks the whole window that holds the widget. Without a name, or when no such
            // widget is visible, the active window is taken.
            QWidget* window = w ? w->window() : QApplication::activeWindow();
            if (!window) {
                *why = "no active window";
                return 0;
            }
            const QString file = mShots + "/" + step["file"].toString() + ".png";
            if (!window->grab().save(file)) {
                *why = "cannot save " + file;
                return -1;
            }
            std::fprintf(stderr, "autotest: screenshot %s\n", qPrintable(file));
            return 1;
        }
        if (what == "xdotool") {
            // Real keys through the X server, to the active window.
            QProcess xdotool;
            // The arguments are split at spaces and quotes have no meaning, so "key ctrl+a"
            // becomes two arguments and no argument can contain a space.
            QStringList args = step["args"].toString().split(' ', Qt::SkipEmptyParts);
            mBusy = true;
            xdotool.start("xdotool", args);
            // This blocks the program's own event loop for up to 5 seconds. The keys are therefore
            // handled only after the step counts as done, and their effect has to be awaited by a
            // later step.
            const bool ok = xdotool.waitForFinished(5000) && xdotool.exitCode() == 0;
            mBusy = false;
            *why = "xdotool " + args.join(' ');
            return ok ? 1 : -1;
        }
        if (what == "title") {
            QWidget* active = QApplication::activeWindow();
            *why = "the active window is \"" + (active ? active->windowTitle() : QString()) + "\"";
            return active && active->windowTitle() == step["text"].toString() ? 1 : 0;
        }
        // The steps below all need a widget. A missing one is waited for rather than failed, so a
        // step may name something in a window that is still to open.
        if (!w) {
            *why = "no visible widget of that name";
            return 0;
        }
        // The lookup above was the whole test: the widget exists and is visible.
        if (what == "wait")
            return 1;
        if (what == "click") {
            if (!w->isEnabled()) {
                *why = "disabled";
                return 0;
            }
            if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                b->click();
                return 1;
            }
            // Other widgets have no click() to call, so they get mouse events at their centre,
            // such as 50,15 in a widget of 100x30.
            ClickAt(w, QPointF(w->width() / 2.0, w->height() / 2.0));
            return 1;
        }
        if (what == "choose") {
            // A menu's item by its text, as a user's pick (activated).
            auto* combo = qobject_cast<QComboBox*>(w);
            const int index = combo ? combo->findText(step["text"].toString()) : -1;
            if (index < 0 || !combo->isEnabled()) {
                *why = combo ? "no enabled item of that text" : "not a menu";
                return combo ? 0 : -1;
            }
            combo->setCurrentIndex(index);
            // setCurrentIndex alone does not emit activated, which Qt keeps for a user's choice.
            // It is emitted by hand after the index is set, so that slots connected to it run and
            // see the new item.
            Q_EMIT combo->activated(index);
            return 1;
        }
        auto* items = qobject_cast<QAbstractItemView*>(w);
        if (what == "rows") {
            // A widget that is not a list gives -1, which matches no real count, so the step runs
            // into its timeout.
            const int rows = items && items->model() ? items->model()->rowCount() : -1;
            *why = QString("it has %1 rows").arg(rows);
            return rows == step["count"].toInt() ? 1 : 0;
        }
        if (what == "select") {
            // Down a tree by the items' texts, each level listed first.
            if (!items || !items->model()) {
                *why = "not a list";
                return -1;
            }
            QAbstractItemModel* model = items->model();
            QModelIndex at;
            // The walk starts at the root on every try. Levels fetched by an earlier try are
            // passed over quickly, and the walk gets one level further.
            for (const QJsonValue& part : step["path"].toArray()) {
                if (model->canFetchMore(at)) {
                    model->fetchMore(at);
                    *why = "a level is being listed";
                    // Returning lets the event loop run, so a model that lists in the background
                    // can deliver its rows before the next try.
                    return 0;
                }
                QModelIndex found;
                // The first item with that text wins when several siblings share it.
                for (int r = 0; r < model->rowCount(at) && !found.isValid(); ++r)
                    if (model->index(r, 0, at).data().toString() == part.toString())
                        found = model->index(r, 0, at);
                if (!found.isValid()) {
                    *why = "no item \"" + part.toString() + "\"";
                    return 0;
                }
                at = found;
                if (auto* tree = qobject_cast<QTreeView*>(items))
                    tree->expand(at);
            }
            items->scrollTo(at);
            items->setCurrentIndex(at);
            return 1;
        }
        if (what == "clickcell" || what == "contextmenu") {
            // A cell of a list as the mouse reaches it, on the list's viewport.
            if (!items) {
                *why = "not a list";
                return -1;
            }
            const QModelIndex cell = CellOf(items, step["row"].toInt(), step["column"].toInt());
            if (!cell.isValid()) {
                *why = "no such cell";
                return 0;
            }
            // visualRect is relative to what the viewport shows now, so the cell must be scrolled
            // into view before its centre is taken.
            items->scrollTo(cell);
            const QPoint at = items->visualRect(cell).center();
            QWidget* viewport = items->viewport();
            if (what == "clickcell") {
                ClickAt(viewport, at);
                return 1;
            }
            // Posted: the menu runs a loop of its own, in which the next
            // steps go on.
            QCoreApplication::postEvent(viewport,
                                        new QContextMenuEvent(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at)));
            return 1;
        }
        if (what == "type") {
            w->setFocus(Qt::OtherFocusReason);
            for (QChar c : step["text"].toString()) {
                // The event carries the character as text with key code 0, which serves text input
                // but not handlers that look for a certain key; those need the "key" step.
                QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
                QApplication::sendEvent(w, &press);
            }
            return 1;
        }
        if (what == "key") {
            for (const auto& k : kKeys)
                if (step["key"].toString() == k.name) {
                    QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier);
                    QApplication::sendEvent(w, &press);
                    return 1;
                }
            *why = "unknown key";
            return -1;
        }
        if (what == "text") {
            *why = "it reads \"" + TextOf(w) + "\"";
            // The text must match exactly, and a difference is retried, so the step also waits for
            // a label to change.
            return TextOf(w) == step["text"].toString() ? 1 : 0;
        }
        if (what == "focus") {
            *why = QString("the focus is on \"") + (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "") + "\"";
            return QApplication::focusWidget() == w ? 1 : 0;
        }
        if (what == "enabled") {
            *why = w->isEnabled() ? "enabled" : "disabled";
            // Without a "value" the widget is expected to be enabled; false expects it disabled.
            return w->isEnabled() == step["value"].toBool(true) ? 1 : 0;
        }
        *why = "unknown step";
        return -1;
    }

    void finish(int code, const QString& message)
    {
        // Stopped first, so that no tick starts another step while the panels are being closed.
        mTimer.stop();
        if (code)
            std::fprintf(stderr, "autotest: %s\n", qPrintable(message));
        else
            std::fprintf(stderr, "autotest: all %lld steps held\n", static_cast<long long>(mSteps.size()));
        SNCPanelHostBase::CloseAllForQuit();
        QCoreApplication::exit(code);
    }

    QJsonArray mSteps;
    QString mShots;
    QTimer mTimer;
    qsizetype mIndex = 0;
    int mWaitedMs = 0;
    bool mBusy = false;
    // Starts as true, so the first windows are checked before step 1.
    bool mCheckFrames = true;
    int mFramesWaitedMs = 0;
};

}  // namespace

bool StartAutoTest(const std::string& flowFile)
{
    QFile file(QString::fromStdString(flowFile));
    QJsonParseError error{};
    const QJsonDocument flow =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll(), &error) : QJsonDocument();
    // An unreadable file and broken JSON both leave a null document, which is not an object, so
    // one test refuses these as well as a flow without a "steps" array.
    if (!flow.isObject() || !flow.object()["steps"].isArray()) {
        std::fprintf(stderr, "autotest: %s is not a flow (%s)\n", flowFile.c_str(),
                     file.isOpen() ? qPrintable(error.errorString()) : "cannot be read");
        return false;
    }
    // Screenshots go to $CZ_AUTOTEST_SHOTS/<flow name>.
    const QString shots = qEnvironmentVariable("CZ_AUTOTEST_SHOTS", QDir::currentPath() + "/autotest-shots") + "/" +
                          QFileInfo(file).completeBaseName();
    const QJsonArray steps = flow.object()["steps"].toArray();
    // The callback runs after this function has returned, so it holds its own copies of the steps
    // and the path.
    SetAfterFirstWindowShown([steps, shots] {
        // Static, because the Runner and its timer must outlive the callback that starts them.
        static std::unique_ptr<Runner> runner;
        runner = std::make_unique<Runner>(steps, shots);
        runner->start();
    });
    return true;
}
