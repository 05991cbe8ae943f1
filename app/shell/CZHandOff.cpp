#include "app/shell/CZHandOff.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/PlatformFiles.h"
#include "platform/ProcessEnv.h"

namespace {

// FNV-1a of the profile folder: one socket per profile.
std::string ProfileKey(const std::string& profile) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : profile) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
    return buf;
}

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string HandOffSocketPath(const std::string& profileFolder, std::string* whyNot) {
    const auto no = [whyNot](std::string why) {
        if (whyNot)
            *whyNot = std::move(why);
        return std::string();
    };
    const char* dir = getenv("XDG_RUNTIME_DIR");
    std::string fallback;
    if (!dir || !*dir) {
        // Started outside a desktop session (a terminal's bare environment,
        // a service): the program's own private folder, made and checked as
        // only this user's, serves every start from such an environment.
        fallback = czplatform::UserTempFolder();
        if (fallback.empty())
            return no("$XDG_RUNTIME_DIR is not set, and no private temporary folder of this user's could be made");
        dir = fallback.c_str();
    }
    if (dir[0] != '/')
        return no("$XDG_RUNTIME_DIR (" + std::string(dir) + ") is not an absolute path");
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return no("$XDG_RUNTIME_DIR (" + std::string(dir) + ") is not a folder");
    if (st.st_uid != geteuid())
        return no("$XDG_RUNTIME_DIR (" + std::string(dir) + ") belongs to another user");
    if ((st.st_mode & 077) != 0)
        return no("others may enter $XDG_RUNTIME_DIR (" + std::string(dir) + ")");
    std::string path = dir;
    if (path.back() != '/')
        path += '/';
    path += "cadenzio-" + ProfileKey(profileFolder) + ".socket";
    // The path and its NUL must fit the address of a local socket.
    constexpr size_t kLimit = sizeof(sockaddr_un{}.sun_path);
    if (path.size() >= kLimit)
        return no("the socket's path " + path + " is too long for a local socket (" + std::to_string(path.size()) +
                  " bytes, at most " + std::to_string(kLimit - 1) + ")");
    return path;
}

bool HandOffToRunningProgram(const std::string& socketPath, const HandOffRequest& request) {
    if (socketPath.empty())
        return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string message = HandOffMessage(request);
        if (czplatform::WriteAll(fd, message.data(), message.size())) {
            // The program answers once it took the request; one that hangs
            // is given a few seconds before this start does it itself.
            std::string answer;
            const int64_t deadline = NowMs() + 5000;
            while (answer.find('\n') == std::string::npos) {
                const int64_t left = deadline - NowMs();
                if (left <= 0)
                    break;
                pollfd p{fd, POLLIN, 0};
                const int r = poll(&p, 1, int(left));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;
                char buf[16];
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                answer.append(buf, size_t(n));
            }
            ok = answer == "OK\n";
        }
    }
    close(fd);
    return ok;
}

CZHandOffServer::CZHandOffServer(std::function<void(const HandOffRequest&)> handler, QObject* parent)
    : QObject(parent), mHandler(std::move(handler)), mServer(new QLocalServer(this)) {
    mServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(mServer, &QLocalServer::newConnection, this, [this] { Accept(); });
}

CZHandOffServer::~CZHandOffServer() {
    close();
}

void CZHandOffServer::close() {
    // Closing removes the socket's file as well.
    mServer->close();
}

bool CZHandOffServer::isListening() const {
    return mServer->isListening();
}

bool CZHandOffServer::listen(const std::string& socketPath) {
    if (socketPath.empty())
        return false;
    mPath = socketPath;
    const QString path = QString::fromStdString(socketPath);
    // Someone answers there: another program of this profile serves it.
    // (Listening would put a new socket in the place of the old one.)
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(500))
        return false;
    // Nobody does: what is there was left behind by a program that ended.
    QLocalServer::removeServer(path);
    return mServer->listen(path);
}

void CZHandOffServer::Accept() {
    while (QLocalSocket* socket = mServer->nextPendingConnection()) {
        auto buffer = std::make_shared<std::string>();
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        // A sender that never finishes is dropped.
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(10000);
        connect(socket, &QLocalSocket::disconnected, socket, [socket] { socket->deleteLater(); });
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
            const QByteArray bytes = socket->readAll();
            buffer->append(bytes.constData(), size_t(bytes.size()));
            if (qint64(buffer->size()) > kMaxMessage) {
                buffer->clear();
                socket->abort();
                return;
            }
            const std::optional<HandOffRequest> request = ParseHandOffMessage(*buffer);
            if (!request)
                return;
            buffer->clear();
            socket->write("OK\n");
            socket->disconnectFromServer();
            if (mHandler)
                mHandler(*request);
        });
    }
}
