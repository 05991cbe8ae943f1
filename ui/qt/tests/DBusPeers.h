// The far ends of the desktop's D-Bus services for the tests: a listener for
// the dock's launcher-entry signal and a screen saver that hands out
// inhibition cookies, on a private bus daemon.
#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QSet>
#include <QVariantMap>

#include <condition_variable>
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

// Lives on a thread of its own: the calls of the service under test block
// the thread they are made on.  With holdAnswers, Inhibit keeps its caller
// waiting until the test lets it answer, as a busy desktop would.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    explicit FakeScreenSaver(bool holdAnswers = false) : mHolding(holdAnswers) {}
    QSet<uint> Held() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeld;
    }
    // An Inhibit call has come (and, when held, waits for Answer).
    bool Asked() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAsked > 0;
    }
    void Answer() {
        std::lock_guard<std::mutex> lock(mMutex);
        mHolding = false;
        mAnswer.notify_all();
    }

public slots:
    uint Inhibit(const QString& application, const QString& reason) {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mAsked;
        mAnswer.wait(lock, [this] { return !mHolding; });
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
    std::condition_variable mAnswer;
    bool mHolding;
    int mAsked = 0;
    QSet<uint> mHeld;
    uint mNext = 100;
};
