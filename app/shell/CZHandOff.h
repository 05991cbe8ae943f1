// One program per user and profile: a later start hands what it was asked
// for to the program already running and ends, over a local socket in
// $XDG_RUNTIME_DIR (without one, in the program's private temporary folder)
// that only the user can reach: files to edit, or, for a plain start, the
// launcher to bring up.  What arrives is only ever one of
// those two commands and a list of absolute paths; nothing in a message is
// run or interpreted otherwise.
//
// Message: see HandOffMessage.h; the program answers "OK\n" once it took
// the request.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <vector>

#include "app/shell/HandOffMessage.h"

class QLocalServer;
class QLocalSocket;

// The socket's path for this profile folder, in $XDG_RUNTIME_DIR, or when
// that is unset in the user's private temporary folder; empty when the
// folder is not an absolute path, not a folder of this user's own that only
// the user may enter, or the path would be too long for a local socket.
// Then whyNot, when given, says which of these it is.
std::string HandOffSocketPath(const std::string& profileFolder, std::string* whyNot = nullptr);

// The later start's half: sends the request to the running program and
// waits for its answer (a few seconds at most); true when it took it.
bool HandOffToRunningProgram(const std::string& socketPath, const HandOffRequest& request);

// The running program's half: listens on the socket (taking over one left
// behind by a program that ended) and hands every request it receives to
// the handler on the main thread.
class CZHandOffServer : public QObject {
    Q_OBJECT
public:
    explicit CZHandOffServer(std::function<void(const HandOffRequest&)> handler, QObject* parent = nullptr);
    ~CZHandOffServer() override;
    bool listen(const std::string& socketPath);
    bool isListening() const;
    // Stops taking requests: a later start finds nobody and runs itself.
    void close();

    static constexpr qint64 kMaxMessage = 4 << 20;

private:
    void Accept();
    std::function<void(const HandOffRequest&)> mHandler;
    QLocalServer* mServer;
    std::string mPath;
};
