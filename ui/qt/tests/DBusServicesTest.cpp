// The dock progress and the idle-sleep inhibition over D-Bus, against a
// private bus daemon started by the test; a slow screen saver does not hold
// up the main thread.
#include <QDBusConnection>
#include <QProcess>
#include <QThread>

#include "platform/ui/qt/QtUi.h"
#include "ui/progress/SNCPreventSleep.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/tests/DBusPeers.h"

using namespace czuitest;

namespace {

// Runs the dock and power services against a real but private message bus, so that nothing reaches
// the user's desktop. SetUp starts the daemon as a child process, reads its address and opens two
// named connections: "cz-program" for the code under test and "cz-peer" for the fakes that listen
// or answer. Tests and services pick up these connections by name, so they work only between SetUp
// and TearDown. Signals and answers arrive asynchronously, which is why many checks wait for a
// condition instead of reading once.
class PrivateBus : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        daemon.setProgram("dbus-daemon");
        // Without forking, the daemon stays the process that QProcess can read from and kill. It
        // prints its address on descriptor 1, its standard output.
        daemon.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
        daemon.start();
        ASSERT_TRUE(daemon.waitForStarted(10000)) << "dbus-daemon (package dbus) is needed";
        // The printed line carries the address and must have come before it is read. A failed
        // ASSERT here skips the test body, but TearDown still runs.
        ASSERT_TRUE(daemon.waitForReadyRead(10000));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());
        ASSERT_TRUE(QDBusConnection::connectToBus(address, "cz-program").isConnected());
        ASSERT_TRUE(QDBusConnection::connectToBus(address, "cz-peer").isConnected());
    }
    void TearDown() override {
        // Connection names are global to the process. If they stayed registered, the next test's
        // connectToBus would get the old connection to a dead daemon.
        QDBusConnection::disconnectFromBus("cz-program");
        QDBusConnection::disconnectFromBus("cz-peer");
        daemon.kill();
        daemon.waitForFinished(10000);
        UiTest::TearDown();
    }
    QProcess daemon;
    QString address;
};

}  // namespace

TEST_F(PrivateBus, DockProgressIsTheLauncherEntrySignal) {
    LauncherEntryListener listener;
    QDBusConnection peer("cz-peer");
    // The empty service name accepts the signal from any sender. The subscription has to come
    // before the dock's first call, as the bus does not keep signals for later listeners.
    ASSERT_TRUE(peer.connect(QString(), czui::qt::QtDock::kObjectPath, "com.canonical.Unity.LauncherEntry", "Update",
                             &listener, SLOT(onUpdate(QString, QVariantMap))));
    czui::qt::QtDock dock("cz-program");
    dock.ShowProgress(0.42, false);
    dock.ShowProgress(1.7, true);
    dock.HideProgress();
    // Each dock call gives one update, delivered by the event loop. The wait is an ASSERT because
    // the lines below index all three.
    ASSERT_TRUE(WaitUntil([&] { return listener.updates.size() == 3; }));
    for (const auto& u : listener.updates)
        EXPECT_EQ(u.appUri, "application://cadenzio.desktop");
    EXPECT_DOUBLE_EQ(listener.updates[0].properties.value("progress").toDouble(), 0.42);
    EXPECT_TRUE(listener.updates[0].properties.value("progress-visible").toBool());
    EXPECT_DOUBLE_EQ(listener.updates[1].properties.value("progress").toDouble(), 1.0) << "kept within 0..1";
    EXPECT_FALSE(listener.updates[2].properties.value("progress-visible").toBool());
}

TEST_F(PrivateBus, IdleSleepInhibitionHoldsACookieUntilReleased) {
    czui::qt::QtPower power("cz-program");
    // Nobody owns the service name on a fresh bus, so the failed call must give no value rather
    // than a made-up cookie.
    EXPECT_FALSE(power.InhibitIdleSleep("working").has_value()) << "no screen saver on the bus yet";

    QThread serviceThread;
    serviceThread.start();
    auto* saver = new FakeScreenSaver;
    saver->moveToThread(&serviceThread);
    QDBusConnection peer("cz-peer");
    ASSERT_TRUE(peer.registerService("org.freedesktop.ScreenSaver"));
    ASSERT_TRUE(peer.registerObject("/org/freedesktop/ScreenSaver", saver, QDBusConnection::ExportAllSlots));
    const std::optional<uint32_t> cookie = power.InhibitIdleSleep("Cadenzio is working");
    ASSERT_TRUE(cookie.has_value());
    // The fake counts up from 100, so its first cookie is 101. It would hand out 0 and hold
    // nothing if the application name or the reason were empty.
    EXPECT_EQ(saver->Held(), QSet<uint>{*cookie});
    power.Release(*cookie);
    // Read without waiting, so Release may return only after the screen saver has handled the
    // call.
    EXPECT_TRUE(saver->Held().isEmpty());
    // First no more calls can reach the object, then its thread ends, and only then may this
    // thread delete it.
    peer.unregisterObject("/org/freedesktop/ScreenSaver");
    serviceThread.quit();
    serviceThread.wait();
    delete saver;
}

TEST_F(PrivateBus, IdleSleepIsAskedForWhileTheMainThreadKeepsTurning) {
    // A screen saver that answers only when the test lets it, installed as
    // the power service's peer; everything is put back however the test ends.
    struct SlowScreenSaver {
        QThread thread;
        FakeScreenSaver* saver = new FakeScreenSaver(true);
        QDBusConnection peer{"cz-peer"};
        czui::qt::QtPower power{"cz-program"};
        SlowScreenSaver() {
            thread.start();
            saver->moveToThread(&thread);
            czui::SetPower(&power);
        }
        ~SlowScreenSaver() {
            // Must come first: a call still waiting in Inhibit blocks the thread's event loop, so
            // quit would have no effect and wait would not return.
            saver->Answer();
            // The power member is destroyed with this struct, so it has to be replaced as the
            // installed service before that.
            czui::SetPower(&Power());
            peer.unregisterObject("/org/freedesktop/ScreenSaver");
            thread.quit();
            thread.wait();
            delete saver;
        }
    } slow;
    ASSERT_TRUE(slow.peer.registerService("org.freedesktop.ScreenSaver"));
    ASSERT_TRUE(slow.peer.registerObject("/org/freedesktop/ScreenSaver", slow.saver, QDBusConnection::ExportAllSlots));
    {
        SNCPreventSleep guard;
        // The screen saver has the call and keeps it waiting; meanwhile the
        // main thread handles its events.
        ASSERT_TRUE(WaitUntil([&] { return slow.saver->Asked(); }));
        bool turned = false;
        // The posted function runs only if the main loop turns, which it could not do if the
        // guard's constructor or the pending call blocked this thread.
        czui::MainLoop().Post([&] { turned = true; });
        EXPECT_TRUE(WaitUntil([&] { return turned; }));
        // Still without a cookie, as the answer is being held back.
        EXPECT_FALSE(guard.valid());
        slow.saver->Answer();
        EXPECT_TRUE(WaitUntil([&] { return guard.valid(); })) << "the screen saver's answer came back";
        EXPECT_EQ(slow.saver->Held().size(), 1u);
    }
    EXPECT_TRUE(WaitUntil([&] { return slow.saver->Held().isEmpty(); })) << "released when the guard went";
}
