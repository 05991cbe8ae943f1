// The services of the layer over Qt: main loop, dialogs, clipboard, desktop,
// user defaults, dock progress and idle-sleep inhibition.
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFileDialog>
#include <QImage>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "platform/ui/qt/QtUi.h"

namespace czui::qt {

// ---------------------------------------------------------------- main loop

QtMainLoop::QtMainLoop() : mContext(new QObject) {}

// Each timer is a child of mContext and detaches itself when deleted, so deleting the timers first
// avoids a double delete. Timers that Cancel has already dropped from the map but Qt has not yet
// freed go with mContext, and so do posted blocks that have not run.
QtMainLoop::~QtMainLoop() {
    for (auto& [id, timer] : mTimers)
        delete timer;
    delete mContext;
}

// The block runs on a later pass of the event loop, even when Post is called on the main thread,
// so callers can rely on it not running inside the call.
void QtMainLoop::Post(UiBlock block) {
    // Safe from any thread: the call is queued to the context's (main) thread.
    QMetaObject::invokeMethod(
        mContext, [block = std::move(block)] { RunReportingErrors(block, "posted block"); }, Qt::QueuedConnection);
}

// Common part of After and Every. mNextId and mTimers have no lock and a QTimer must be started in
// its own thread, so unlike Post this belongs on the thread that owns mContext.
UiTimerId QtMainLoop::Start(int ms, bool repeat, UiBlock block) {
    const UiTimerId id = mNextId++;
    auto* timer = new QTimer(mContext);
    timer->setSingleShot(!repeat);
    timer->setInterval(ms > 0 ? ms : 0);
    QObject::connect(timer, &QTimer::timeout, mContext, [this, id, repeat, block = std::move(block)] {
        UiBlock run = block;  // the timer may be cancelled (and freed) while it runs
        // A one-shot timer leaves the map before its block runs, so a block that cancels its own
        // id finds nothing and does no harm.
        if (!repeat)
            Cancel(id);
        RunReportingErrors(run, "timer");
    });
    mTimers[id] = timer;
    timer->start();
    return id;
}

UiTimerId QtMainLoop::After(int ms, UiBlock block) {
    return Start(ms, false, std::move(block));
}

// The interval is at least 1 ms, because a repeating timer of 0 would fire on every pass of the
// event loop and keep the processor busy.
UiTimerId QtMainLoop::Every(int ms, UiBlock block) {
    return Start(ms > 0 ? ms : 1, true, std::move(block));
}

// An id that is unknown, already cancelled or already fired is ignored. The timer may be the one
// whose signal is being delivered right now, so it is stopped at once but only queued for
// deletion.
void QtMainLoop::Cancel(UiTimerId id) {
    auto it = mTimers.find(id);
    if (it == mTimers.end())
        return;
    it->second->stop();
    it->second->deleteLater();
    mTimers.erase(it);
}

// ---------------------------------------------------------------- alerts

namespace {

// The buttons stand in the order of the alert's titles, since their index becomes the answer; the
// order on screen is up to Qt. They belong to the box and are gone once it is deleted.
struct AlertBox {
    QMessageBox* box;
    std::vector<QAbstractButton*> buttons;
};

AlertBox MakeAlert(const UiAlert& alert, QWidget* parent) {
    AlertBox a{new QMessageBox(parent), {}};
    a.box->setObjectName("alert");
    a.box->setIcon(alert.style == UiAlertStyle::Critical  ? QMessageBox::Critical
                   : alert.style == UiAlertStyle::Warning ? QMessageBox::Warning
                                                          : QMessageBox::Information);
    a.box->setText(Q(alert.message));
    a.box->setInformativeText(Q(alert.informative));
    // An alert without buttons gets one, so the list is never empty and the lookups of the default
    // and escape buttons below are valid.
    const std::vector<std::string> titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    for (size_t i = 0; i < titles.size(); ++i) {
        auto* b = a.box->addButton(Q(titles[i]), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        b->setObjectName(QString("alertButton%1").arg(i));
        a.buttons.push_back(b);
    }
    // An index out of range falls back to the first button: 5 with two buttons gives 0.
    const size_t byDefault = alert.defaultButton < a.buttons.size() ? alert.defaultButton : 0;
    a.box->setDefaultButton(static_cast<QPushButton*>(a.buttons[byDefault]));
    // Escape and closing the box count as the last button, which is also what AlertAnswer falls
    // back to.
    a.box->setEscapeButton(a.buttons.back());
    if (!alert.suppressionTitle.empty()) {
        auto* box = new QCheckBox(Q(alert.suppressionTitle), a.box);
        box->setObjectName("alertSuppression");
        a.box->setCheckBox(box);
    }
    return a;
}

// Must run before the box is deleted. The answer is kUiAlertFirstButton plus the button's index,
// with kUiAlertSuppressed or-ed in when the checkbox is ticked: the third button gives
// kUiAlertFirstButton + 2. When no known button was clicked, the last one is reported.
int AlertAnswer(const AlertBox& a) {
    const int ticked = a.box->checkBox() && a.box->checkBox()->isChecked() ? kUiAlertSuppressed : 0;
    for (size_t i = 0; i < a.buttons.size(); ++i)
        if (a.box->clickedButton() == a.buttons[i])
            return (kUiAlertFirstButton + int(i)) | ticked;
    return (kUiAlertFirstButton + int(a.buttons.size()) - 1) | ticked;
}

// Extensions come without a dot: "wav" and "mp3" give "Files (*.wav *.mp3)". No extensions give an
// empty string, and the callers then set no filter, so every file is offered.
QString NameFilter(const std::vector<std::string>& extensions) {
    if (extensions.empty())
        return {};
    QStringList patterns;
    for (const std::string& e : extensions)
        patterns << "*." + Q(e);
    return QObject::tr("Files (%1)").arg(patterns.join(' '));
}

QFileDialog* MakeOpenDialog(const UiOpenPanel& p, QWidget* parent) {
    auto* d = new QFileDialog(parent, Q(p.title), Q(p.directory));
    d->setObjectName("openPanel");
    d->setAcceptMode(QFileDialog::AcceptOpen);
    // The folder mode applies only when files are not wanted as well; p.multiple matters just in
    // the file modes.
    if (p.chooseFolders && !p.chooseFiles) {
        d->setFileMode(QFileDialog::Directory);
        d->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        d->setFileMode(p.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    if (!p.prompt.empty())
        d->setLabelText(QFileDialog::Accept, Q(p.prompt));
    const QString filter = NameFilter(p.extensions);
    if (!filter.isEmpty())
        d->setNameFilter(filter);
    return d;
}

QFileDialog* MakeSaveDialog(const UiSavePanel& p, QWidget* parent) {
    auto* d = new QFileDialog(parent, Q(p.title), Q(p.directory));
    d->setObjectName("savePanel");
    d->setAcceptMode(QFileDialog::AcceptSave);
    d->setFileMode(QFileDialog::AnyFile);
    if (!p.name.empty())
        d->selectFile(Q(p.name));
    const QString filter = NameFilter(p.extensions);
    if (!filter.isEmpty())
        d->setNameFilter(filter);
    // Added when the user types a name without an extension: with "wav" first in the list, "song"
    // becomes "song.wav".
    if (!p.extensions.empty())
        d->setDefaultSuffix(Q(p.extensions.front()));
    return d;
}

std::vector<std::string> Selected(QFileDialog* d) {
    std::vector<std::string> out;
    for (const QString& f : d->selectedFiles())
        out.push_back(S(f));
    return out;
}

}  // namespace

// exec() runs a nested event loop until the box closes, so timers and posted blocks keep running
// while the caller waits here.
int QtAlerts::RunModal(const UiAlert& alert) {
    AlertBox a = MakeAlert(alert, QApplication::activeWindow());
    a.box->exec();
    const int answer = AlertAnswer(a);
    delete a.box;
    return answer;
}

// Returns at once; the answer reaches done later, from the finished signal. The closure holds a
// copy of the AlertBox, whose pointers stay valid because the box is deleted only after that
// signal.
void QtAlerts::BeginSheet(UiWindow* parent, const UiAlert& alert, std::function<void(int)> done) {
    AlertBox a = MakeAlert(alert, WindowWidget(parent));
    a.box->setWindowModality(Qt::WindowModal);
    QObject::connect(a.box, &QMessageBox::finished, a.box, [a, done = std::move(done)](int) {
        const int answer = AlertAnswer(a);
        // The box is still emitting its signal here, so it cannot be deleted directly.
        a.box->deleteLater();
        if (done)
            RunReportingErrors([&] { done(answer); }, "alert sheet");
    });
    a.box->open();
}

// A cancelled panel gives nullopt rather than an empty list.
UiOpenAnswer QtFilePanels::RunOpen(const UiOpenPanel& panel) {
    std::unique_ptr<QFileDialog> d(MakeOpenDialog(panel, QApplication::activeWindow()));
    if (d->exec() != QDialog::Accepted)
        return std::nullopt;
    return Selected(d.get());
}

UiSaveAnswer QtFilePanels::RunSave(const UiSavePanel& panel) {
    std::unique_ptr<QFileDialog> d(MakeSaveDialog(panel, QApplication::activeWindow()));
    if (d->exec() != QDialog::Accepted || d->selectedFiles().isEmpty())
        return std::nullopt;
    return S(d->selectedFiles().front());
}

void QtFilePanels::BeginOpenSheet(UiWindow* parent, const UiOpenPanel& panel, std::function<void(UiOpenAnswer)> done) {
    QFileDialog* d = MakeOpenDialog(panel, WindowWidget(parent));
    d->setWindowModality(Qt::WindowModal);
    QObject::connect(d, &QFileDialog::finished, d, [d, done = std::move(done)](int result) {
        // Stays empty unless the panel is accepted, so done is called after a cancel too and can
        // tell the two apart.
        UiOpenAnswer answer;
        if (result == QDialog::Accepted)
            answer = Selected(d);
        d->deleteLater();
        if (done)
            RunReportingErrors([&] { done(answer); }, "open panel");
    });
    d->open();
}

void QtFilePanels::BeginSaveSheet(UiWindow* parent, const UiSavePanel& panel, std::function<void(UiSaveAnswer)> done) {
    QFileDialog* d = MakeSaveDialog(panel, WindowWidget(parent));
    d->setWindowModality(Qt::WindowModal);
    QObject::connect(d, &QFileDialog::finished, d, [d, done = std::move(done)](int result) {
        UiSaveAnswer answer;
        // The emptiness test guards front(); an accepted panel without a file is reported like a
        // cancel.
        if (result == QDialog::Accepted && !d->selectedFiles().isEmpty())
            answer = S(d->selectedFiles().front());
        d->deleteLater();
        if (done)
            RunReportingErrors([&] { done(answer); }, "save panel");
    });
    d->open();
}

// ---------------------------------------------------------------- clipboard, drag data

UiDragData DragDataFromMime(const QMimeData* mime) {
    UiDragData data;
    if (!mime)
        return data;
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile())
            data.filePaths.push_back(S(url.toLocalFile()));
        else
            data.urls.push_back(S(url.toString()));
    }
    // QMimeData also offers a list of URLs as text, so without the second test a dropped file
    // would arrive once as a path and again as text.
    if (mime->hasText() && !mime->hasUrls())
        data.text = S(mime->text());
    // Encoded bytes are passed on untouched, and the first type in this order wins: a source with
    // both PNG and JPEG yields the PNG.
    for (const char* type : {"image/png", "image/jpeg", "image/webp", "image/gif"}) {
        if (mime->hasFormat(type)) {
            const QByteArray bytes = mime->data(type);
            data.imageBytes.assign(bytes.constData(), size_t(bytes.size()));
            data.imageMimeType = type;
            return data;
        }
    }
    // Reached only when none of the encoded types above is present; the decoded image is then
    // packed as PNG so that receivers always get bytes with a type.
    if (mime->hasImage()) {
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.isNull() && image.save(&buffer, "PNG")) {
            data.imageBytes.assign(bytes.constData(), size_t(bytes.size()));
            data.imageMimeType = "image/png";
        }
    }
    return data;
}

// The caller owns the result until it hands it to Qt. Paths and URLs share one list, which
// DragDataFromMime splits again by whether a URL is a local file.
QMimeData* MimeFromDragData(const UiDragData& data) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const std::string& p : data.filePaths)
        urls << QUrl::fromLocalFile(Q(p));
    for (const std::string& u : data.urls)
        urls << QUrl(Q(u));
    if (!urls.isEmpty())
        mime->setUrls(urls);
    if (!data.text.empty())
        mime->setText(Q(data.text));
    if (!data.imageBytes.empty()) {
        const std::string type = data.imageMimeType.empty() ? "image/png" : data.imageMimeType;
        mime->setData(Q(type), QByteArray(data.imageBytes.data(), qsizetype(data.imageBytes.size())));
        // The decoded image is offered beside the raw bytes, for receivers that ask for an image
        // and not for a certain format. Bytes that Qt cannot decode still travel under their type.
        const QImage image = QImage::fromData(
            reinterpret_cast<const uchar*>(data.imageBytes.data()), int(data.imageBytes.size()));
        if (!image.isNull())
            mime->setImageData(image);
    }
    return mime;
}

UiDragData QtClipboard::Contents() const {
    return DragDataFromMime(QGuiApplication::clipboard()->mimeData());
}

void QtClipboard::SetContents(const UiDragData& data) {
    // The clipboard takes ownership of the new object, so it must not be deleted here.
    QGuiApplication::clipboard()->setMimeData(MimeFromDragData(data));
}

void QtClipboard::Clear() {
    QGuiApplication::clipboard()->clear();
}

// ---------------------------------------------------------------- desktop

bool QtDesktop::Reveal(const std::vector<std::string>& paths) {
    if (paths.empty())
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QStringList uris;
        for (const std::string& p : paths)
            uris << QUrl::fromLocalFile(Q(p)).toString(QUrl::FullyEncoded);
        QDBusMessage call = QDBusMessage::createMethodCall(
            "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems");
        call << uris << QString();
        // Blocks the calling thread for up to 5 seconds. An error reply or a time-out falls
        // through to the base class's way of revealing.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
    }
    return FreedesktopDesktop::Reveal(paths);
}

// ---------------------------------------------------------------- user defaults

QtUserDefaults::QtUserDefaults(const std::string& path)
    : mSettings(std::make_unique<QSettings>(Q(path), QSettings::IniFormat)) {}

QtUserDefaults::~QtUserDefaults() = default;

// A QSettings object may not be used from several threads at once, hence the mutex in each
// accessor. A missing key gives nullopt, while a stored empty string comes back as an empty
// string.
std::optional<std::string> QtUserDefaults::GetString(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const QVariant v = mSettings->value(Q(key));
    if (!v.isValid())
        return std::nullopt;
    return S(v.toString());
}

void QtUserDefaults::SetString(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSettings->setValue(Q(key), Q(value));
    // Writes to disk now instead of at some later event loop pass, so the value survives a crash
    // right after the call.
    mSettings->sync();
}

void QtUserDefaults::Remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    // QSettings also removes the keys below this one: "a" takes "a/b" with it, and an empty key
    // clears everything.
    mSettings->remove(Q(key));
    mSettings->sync();
}

// ---------------------------------------------------------------- dock, power

namespace {

// A name only looks up a connection already registered with Qt under it and opens none. An unknown
// name gives a connection that is not connected, which is why the callers test isConnected().
QDBusConnection Bus(const std::string& name) {
    return name.empty() ? QDBusConnection::sessionBus() : QDBusConnection(Q(name));
}

}  // namespace

// A signal expects no reply, so this does not wait and does nothing visible when no launcher
// listens.
void QtDock::Send(double fraction, bool visible) {
    QDBusConnection bus = Bus(mBusName);
    if (!bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QtDock::kObjectPath, "com.canonical.Unity.LauncherEntry", "Update");
    QVariantMap properties;
    properties.insert("progress", fraction);
    properties.insert("progress-visible", visible);
    signal << QString(QtDock::kAppUri) << properties;
    bus.send(signal);
}

// The fraction is clamped to 0 through 1, so 1.4 is sent as 1 and -0.2 as 0.
void QtDock::ShowProgress(double fraction, bool) {
    // The launcher entry knows no paused state; the bar just stays where it is.
    Send(fraction < 0 ? 0 : fraction > 1 ? 1 : fraction, true);
}

void QtDock::HideProgress() {
    Send(0, false);
}

// The returned token is what Release needs to end the inhibition. No bus, an error reply or no
// reply within 5 seconds all give nullopt, and then there is nothing to release.
std::optional<uint32_t> QtPower::InhibitIdleSleep(const std::string& reason) {
    QDBusConnection bus = Bus(mBusName);
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                       "org.freedesktop.ScreenSaver", "Inhibit");
    call << QString("Cadenzio") << Q(reason);
    QDBusReply<uint> reply = bus.call(call, QDBus::Block, 5000);
    if (!reply.isValid())
        return std::nullopt;
    return uint32_t(reply.value());
}

void QtPower::Release(uint32_t token) {
    QDBusConnection bus = Bus(mBusName);
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                       "org.freedesktop.ScreenSaver", "UnInhibit");
    call << uint(token);
    // Waits for the service but ignores its reply; a failed release is not reported.
    bus.call(call, QDBus::Block, 5000);
}

// ---------------------------------------------------------------- installation

QtServices::QtServices(const std::string& userDefaultsFile) : defaults(userDefaultsFile) {
    // The registered pointers refer to members of this object, so it has to outlive every use of
    // the services. The members are all constructed by the time this body runs.
    SetToolkit(&toolkit);
    SetMainLoop(&loop);
    SetAlerts(&alerts);
    SetFilePanels(&filePanels);
    SetClipboard(&clipboard);
    SetDesktop(&desktop);
    SetUserDefaults(&defaults);
    SetDock(&dock);
    SetPower(&power);
}

// The body runs before the members are destroyed, so the registrations are cleared while the
// services they point to still exist.
QtServices::~QtServices() {
    SetToolkit(nullptr);
    SetMainLoop(nullptr);
    SetAlerts(nullptr);
    SetFilePanels(nullptr);
    SetClipboard(nullptr);
    SetDesktop(nullptr);
    SetUserDefaults(nullptr);
    SetDock(nullptr);
    SetPower(nullptr);
}

// ---------------------------------------------------------------- quit signals

namespace {

// Read end first, then write end. A read end of -1 means that HandleQuitSignals has not set up the
// pipe yet.
int gSignalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed, so it
// merely wakes the event loop. errno is restored because the interrupted code may be about to read
// it.
void OnQuitSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // A failure on a full pipe can be ignored: the bytes already in it will wake the loop.
    [[maybe_unused]] ssize_t n = write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

// Needs an existing application object. Only the first successful call counts; later ones return
// at once and their callback is dropped.
void HandleQuitSignals(std::function<void()> onSignal) {
    if (gSignalPipe[0] >= 0)
        return;
    // Non-blocking on both ends: the handler must not hang on a full pipe, and the draining loop
    // below ends when the pipe is empty. If this fails, the signals keep their previous handling.
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [onSignal = std::move(onSignal)] {
        char buf[64];
        // The notifier fires as long as bytes are left, so the pipe is emptied first. Three
        // signals that arrive before the loop gets here lead to one call of onSignal.
        while (read(gSignalPipe[0], buf, sizeof buf) > 0) {
        }
        RunReportingErrors(onSignal, "quit signal");
    });
    // Handlers are installed only after the pipe and notifier exist, so no signal can make the
    // handler write to an invalid descriptor.
    struct sigaction sa {};
    sa.sa_handler = OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    // Lets most interrupted system calls resume instead of failing with EINTR in code that does
    // not expect it.
    sa.sa_flags = SA_RESTART;
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
        sigaddset(&quitSignals, sig);
    }
    // The signal mask is inherited across exec: a parent that takes its own
    // signals through signalfd or sigwait may have left these blocked, and
    // then nothing but SIGKILL would end the program.  One sent meanwhile
    // arrives now.
    pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);
}

}  // namespace czui::qt
