// The far ends of the desktop's D-Bus services for the tests: a listener for
// the dock's launcher-entry signal and a screen saver that hands out
// inhibition cookies, on a private bus daemon.
#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QSet>
#include <QVariantMap>

#include <mutex>

class LauncherEntryListener : public QObject {
    Q_OBJECT
public:
    struct Update {
        QString appUri;
        QVariantMap properties;
    };
    QList<Update> updates;

public slots:
    void onUpdate(const QString& appUri, const QVariantMap& properties) { updates.append({appUri, properties}); }
};

// Lives on a thread of its own: the program's calls block the main thread.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    QSet<uint> Held() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeld;
    }

public slots:
    uint Inhibit(const QString& application, const QString& reason) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (application.isEmpty() || reason.isEmpty())
            return 0;
        mHeld.insert(++mNext);
        return mNext;
    }
    void UnInhibit(uint cookie) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld.remove(cookie);
    }

private:
    std::mutex mMutex;
    QSet<uint> mHeld;
    uint mNext = 100;
};
