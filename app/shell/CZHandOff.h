// One program per user and profile: a start with files to edit hands them to
// the program already running, over a local socket in $XDG_RUNTIME_DIR that
// only the user can reach.  What arrives is only ever a list of absolute
// paths; nothing in a message is run or interpreted otherwise.
//
// Message: "CZ-HANDOFF 1", "edit-tags", then the paths, each ended by a NUL
// byte, and an empty record at the end; the program answers "OK\n" once it
// took them.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <vector>

#include "app/shell/HandOffMessage.h"

class QLocalServer;
class QLocalSocket;

// The socket's path for this profile folder; empty when $XDG_RUNTIME_DIR is
// unset, not an absolute path, not a folder of this user's own that only
// the user may enter, or the path would be too long for a local socket.
// Then whyNot, when given, says which of these it is.
std::string HandOffSocketPath(const std::string& profileFolder, std::string* whyNot = nullptr);

// The second start's half: sends the paths to the running program and waits
// for its answer (a few seconds at most); true when it took them.
bool HandOffToRunningProgram(const std::string& socketPath, const std::vector<std::string>& paths);

// The running program's half: listens on the socket (taking over one left
// behind by a program that ended) and hands every list it receives to the
// handler on the main thread.
class CZHandOffServer : public QObject {
    Q_OBJECT
public:
    explicit CZHandOffServer(std::function<void(const std::vector<std::string>&)> handler, QObject* parent = nullptr);
    ~CZHandOffServer() override;
    bool listen(const std::string& socketPath);
    bool isListening() const;

    static constexpr qint64 kMaxMessage = 4 << 20;

private:
    void Accept();
    std::function<void(const std::vector<std::string>&)> mHandler;
    QLocalServer* mServer;
    std::string mPath;
};
