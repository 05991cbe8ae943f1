// The user-interface layer over Qt 6 Widgets: views that wrap widgets, the
// panel-host window, the standard pages, and the services of UiServices.h
// (main loop, alerts, file panels, clipboard, desktop, user defaults, dock
// progress, idle-sleep inhibition).  Only code that draws or handles widgets
// includes this; the logic above talks to the interfaces of platform/ui.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ui/UiHeadless.h"
#include "platform/ui/UiServices.h"

class QSettings;
class QTimer;
class QMimeData;

namespace czui::qt {

// Owns a widget for a view.  The widget is deleted with the holder unless Qt
// deleted it first.
class QtWidgetHolder {
public:
    explicit QtWidgetHolder(QWidget* widget) : mWidget(widget) {}
    virtual ~QtWidgetHolder();
    QWidget* Widget() const { return mWidget; }

protected:
    QPointer<QWidget> mWidget;
};

// The size of a widget as a view: its size once it was sized or shown,
// before that the size its layout asks for.
UiSize WidgetFrameSize(const QWidget* widget);

// A view of any widget (taking ownership of it).
template <class Interface = UiView>
class QtView : public Interface, public QtWidgetHolder {
public:
    explicit QtView(QWidget* widget) : QtWidgetHolder(widget) {}
    UiSize FrameSize() const override { return WidgetFrameSize(mWidget); }
    void SetFrameSize(UiSize s) override {
        if (mWidget)
            mWidget->resize(int(s.w), int(s.h));
    }
};

// The widget of a view made by this layer; null for others.
QWidget* WidgetOf(UiView* view);
// The top-level widget of a window made by QtToolkit; null for others.
QWidget* WindowWidget(UiWindow* window);
// The window of this layer that shows the widget, null when none.
UiWindow* WindowOfWidget(QWidget* widget);

class QtToolkit : public UiToolkit {
public:
    QtToolkit();
    ~QtToolkit() override;
    std::unique_ptr<UiWindow> CreateWindow() override;
    std::unique_ptr<UiProgressView> CreateProgressView() override;
    std::unique_ptr<UiMessageView> CreateMessageView() override;
    std::unique_ptr<UiWaitView> CreateWaitView() override;
    void PopUpMenu(const UiMenu& menu, UiView* view, bool pullsDown) override;
};

class QtMainLoop : public UiMainLoop {
public:
    QtMainLoop();  // on the main thread, with the application object made
    ~QtMainLoop() override;
    void Post(UiBlock block) override;
    UiTimerId After(int ms, UiBlock block) override;
    UiTimerId Every(int ms, UiBlock block) override;
    void Cancel(UiTimerId id) override;

private:
    UiTimerId Start(int ms, bool repeat, UiBlock block);
    QObject* mContext;
    std::map<UiTimerId, QTimer*> mTimers;
    UiTimerId mNextId = 1;
};

class QtAlerts : public UiAlerts {
public:
    int RunModal(const UiAlert& alert) override;
    void BeginSheet(UiWindow* parent, const UiAlert& alert, std::function<void(int)> done) override;
};

class QtFilePanels : public UiFilePanels {
public:
    UiOpenAnswer RunOpen(const UiOpenPanel& panel) override;
    UiSaveAnswer RunSave(const UiSavePanel& panel) override;
    void BeginOpenSheet(UiWindow* parent, const UiOpenPanel& panel, std::function<void(UiOpenAnswer)> done) override;
    void BeginSaveSheet(UiWindow* parent, const UiSavePanel& panel, std::function<void(UiSaveAnswer)> done) override;
};

// The clipboard and drag data in both directions.
UiDragData DragDataFromMime(const QMimeData* mime);
QMimeData* MimeFromDragData(const UiDragData& data);

class QtClipboard : public UiClipboard {
public:
    UiDragData Contents() const override;
    void SetContents(const UiDragData& data) override;
    void Clear() override;
};

// Reveal asks the file manager over D-Bus (org.freedesktop.FileManager1)
// and falls back to opening the folder; the rest is FreedesktopDesktop's.
class QtDesktop : public FreedesktopDesktop {
public:
    bool Reveal(const std::vector<std::string>& paths) override;
};

// Defaults in an INI file (created when missing), written at every change.
class QtUserDefaults : public UiUserDefaults {
public:
    explicit QtUserDefaults(const std::string& path);
    ~QtUserDefaults() override;
    std::optional<std::string> GetString(const std::string& key) const override;
    void SetString(const std::string& key, const std::string& value) override;
    void Remove(const std::string& key) override;

private:
    mutable std::mutex mMutex;
    std::unique_ptr<QSettings> mSettings;
};

// The launcher-entry signal (com.canonical.Unity.LauncherEntry "Update")
// that docks and task bars of Linux desktops listen to, for the desktop
// entry "cadenzio.desktop".  Nothing happens without a session bus.
// A named bus connection (QDBusConnection::connectToBus) may stand in for
// the session bus.
class QtDock : public UiDock {
public:
    static constexpr const char* kAppUri = "application://cadenzio.desktop";
    static constexpr const char* kObjectPath = "/com/cadenzio/Cadenzio";
    explicit QtDock(std::string busName = {}) : mBusName(std::move(busName)) {}
    void ShowProgress(double fraction, bool paused) override;
    void HideProgress() override;

private:
    void Send(double fraction, bool visible);
    std::string mBusName;
};

// org.freedesktop.ScreenSaver Inhibit / UnInhibit on the session bus.
class QtPower : public UiPower {
public:
    explicit QtPower(std::string busName = {}) : mBusName(std::move(busName)) {}
    std::optional<uint32_t> InhibitIdleSleep(const std::string& reason) override;
    void Release(uint32_t token) override;

private:
    std::string mBusName;
};

// Installs the Qt services (the application object must exist) with the
// user defaults in the file named, and takes them out again when it goes.
class QtServices {
public:
    explicit QtServices(const std::string& userDefaultsFile);
    ~QtServices();
    QtServices(const QtServices&) = delete;
    QtServices& operator=(const QtServices&) = delete;

    QtToolkit toolkit;
    QtMainLoop loop;
    QtAlerts alerts;
    QtFilePanels filePanels;
    QtClipboard clipboard;
    QtDesktop desktop;
    QtUserDefaults defaults;
    QtDock dock;
    QtPower power;
};

// Calls onSignal on the main thread when the process receives SIGTERM,
// SIGINT or SIGHUP (through a pipe read by the event loop), also when the
// process started with them blocked.  Once only per process, on the main
// thread.
void HandleQuitSignals(std::function<void()> onSignal);

// QString <-> UTF-8 std::string.
QString Q(const std::string& utf8);
std::string S(const QString& text);

}  // namespace czui::qt
