/*
 * Runs a TCP server with one accept thread, one dispatch thread and a fixed set of workers. An
 * accepted connection goes straight to a free worker or into Pending, from which the dispatch
 * thread hands it on once a worker is free; that thread also times out idle connections. The
 * worker runs OnConnection and then puts itself back in FreeWorkers. The recursive lock guards the
 * workers' connection state, FreeWorkers and Pending, while events wake the threads. Start begins
 * with Stop, so it can be called again with new settings.
 */
#include "kz/net/XTCPServerSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/system/XSystem.h"

// A zero linger time makes close reset the connection: unsent data is dropped and the descriptor
// is released without waiting for the peer.
void AbortiveClose(int fd)
{
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

XTCPServerSocket::XTCPServerSocket() = default;

XTCPServerSocket::~XTCPServerSocket()
{
    // A subclass's handlers are gone by now; the subclass should Stop in its
    // own destructor. This call only releases what is left.
    Stop();
}

// Both hooks are called with the lock held, so a slow one holds up accepting, dispatching and the
// return of workers.
void XTCPServerSocket::OnRejected(int, const sockaddr_in&) {}
void XTCPServerSocket::OnIdleTimeout(int, const sockaddr_in&) {}

// Asks the system rather than returning Port, so it also gives the port chosen by the system when
// Port is 0.
int XTCPServerSocket::BoundPort() const
{
    if (Listener == 0)
        return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

bool XTCPServerSocket::OpenListener()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        Listener = 0;
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(Port));
    if (BindAddress.IsEmpty()) {
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        // "localhost" means the loopback address; an address that does not
        // parse must not silently become "any".
        if (XStrEqualNoCase(BindAddress.p, L"localhost")) {
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else if (::inet_pton(AF_INET, BindAddress.Ansi(), &a.sin_addr) != 1) {
            ::close(fd);
            Listener = 0;
            return false;
        }
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        Listener = 0;
        return false;
    }
    Listener = fd;
    // A failed listen still counts as an opened listener: AcceptLoop sees the flag and tries
    // again.
    listening = ::listen(fd, 128) == 0;
    return true;
}

void XTCPServerSocket::CloseListener()
{
    if (Listener != 0) {
        ::close(Listener);
        Listener = 0;
    }
    listening = false;
}

bool XTCPServerSocket::Start(int port, int workerCount, uint32_t idleTimeoutMs, int maxPerAddress,
                             const char* bindAddress, bool restartOnFailure)
{
    Stop();
    // Kept in members because AcceptLoop may open the listener again later from the same settings.
    Port = port;
    WorkerCount = workerCount > 0 ? workerCount : 0;
    IdleTimeout = idleTimeoutMs;
    MaxPerAddress = maxPerAddress;
    BindAddress = bindAddress ? bindAddress : "";
    RestartOnFailure = restartOnFailure ? 1 : 0;
    WorkerFreed.Reset();
    ConnectionQueued.Reset();

    {
        std::lock_guard<std::recursive_mutex> g(lock);
        // Workers that finished during Stop may have put their indexes back after Stop cleared the
        // list.
        FreeWorkers.clear();
        for (int i = 0; i < WorkerCount; ++i) {
            auto w = std::make_unique<XTCPServerWorker>();
            w->Index = i;
            // The worker lives on the heap, so this pointer stays valid while the vector grows.
            XTCPServerWorker* raw = w.get();
            Workers.push_back(std::move(w));
            raw->Thread.Start([this, raw](XEvent& stop) { WorkerLoop(*raw, stop); });
            FreeWorkers.push_back(i);
        }
    }

    if (!OpenListener()) {
        Stop();
        return false;
    }
    AcceptStarted = 0;
    DispatchStarted = 0;
    AcceptThread.Start([this](XEvent& stop) { AcceptLoop(stop); });
    DispatchThread.Start([this](XEvent& stop) { DispatchLoop(stop); });
    while (!AcceptStarted && !DispatchStarted)
        SleepMs(0);
    return true;
}

void XTCPServerSocket::Stop()
{
    // Accepting and dispatching end first, so that no new connection is assigned while the workers
    // are being taken down.
    AcceptThread.Stop();
    DispatchThread.Stop();
    std::vector<std::unique_ptr<XTCPServerWorker>> workers;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        // Every worker is signalled before the first one is stopped, so their handlers can wind
        // down side by side.
        for (auto& w : Workers) {
            if (w->Thread.instance)
                w->Thread.instance->stop.Set();
            // Wake a handler blocked on its connection.
            if (w->Socket != 0 && w->WatchFd >= 0)
                ::shutdown(w->WatchFd, SHUT_RDWR);
        }
        // Moved out so that the threads are stopped without the lock. A worker needs the lock
        // after its handler returns and could not finish if it were held here.
        workers.swap(Workers);
        FreeWorkers.clear();
        // Connections nobody will serve any more are closed, not leaked.
        for (const PendingConnection& c : Pending)
            AbortiveClose(c.fd);
        Pending.clear();
        ConnectionQueued.Reset();
    }
    for (auto& w : workers)
        w->Thread.Stop();
    for (auto& w : workers)
        if (w->WatchFd >= 0)
            ::close(w->WatchFd);
    workers.clear();
    CloseListener();
}

// The caller must hold the lock. Queued connections count as well as served ones, and the peer's
// port is ignored.
int XTCPServerSocket::ConnectionsFrom(const sockaddr_in& peer) const
{
    int n = 0;
    for (const auto& w : Workers)
        if (w->Socket != 0 && w->Peer.sin_addr.s_addr == peer.sin_addr.s_addr)
            ++n;
    for (const PendingConnection& c : Pending)
        if (c.peer.sin_addr.s_addr == peer.sin_addr.s_addr)
            ++n;
    return n;
}

// The caller must hold the lock and have taken the worker out of FreeWorkers.
void XTCPServerSocket::Assign(XTCPServerWorker& worker, int fd, const sockaddr_in& peer)
{
    worker.Socket = fd;
    worker.Peer = peer;
    worker.IdleClosed = false;
    // The duplicate refers to the same connection but has its own number. A shutdown through it
    // still reaches the right connection after the handler has closed fd and the system has reused
    // that number.
    worker.WatchFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const uint32_t now = GetTickCountMs32();
    // 0 marks a connection exempt from the idle check, so a real tick of 0 is stored as 1.
    worker.StartTick = now != 0 ? now : 1;
    worker.Go.Set();
}

void XTCPServerSocket::AcceptLoop(XEvent& stop)
{
    AcceptStarted = 1;
    if (Listener == 0)
        return;
    while (!stop.IsSet()) {
        if (!listening) {
            if (::listen(Listener, 128) == 0) {
                // These three errors are retried every 100 ms on the same socket. For others the
                // socket is rebuilt, or the loop ends when RestartOnFailure is off.
                listening = true;
            } else if (errno != EMFILE && errno != ENOBUFS && errno != EISCONN) {
                if (!RestartOnFailure)
                    return;
                // Rebuild the listener from this thread; the other threads
                // and the workers keep running, so nothing joins itself.
                while (!stop.IsSet()) {
                    CloseListener();
                    if (OpenListener() && listening)
                        break;
                    stop.Wait(100);
                }
                continue;
            } else {
                stop.Wait(100);
                continue;
            }
        }
        if (Workers.empty()) {
            // Listening without workers: connections wait in the backlog.
            stop.Wait(-1);
            return;
        }
        // Polling the stop event's descriptor too lets Stop end a wait that has no time limit.
        pollfd p[2] = {{Listener, POLLIN, 0}, {stop.fd[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents & POLLIN)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(Listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Held from the count to the hand-over, so no worker or queue entry changes in between.
        std::lock_guard<std::recursive_mutex> g(lock);
        if (MaxPerAddress > 0 && ConnectionsFrom(peer) >= MaxPerAddress) {
            // The hook gets an open descriptor but must not close it, as that is done right after.
            // With a limit of 2, one served and one queued connection from an address cause the
            // third to be rejected.
            OnRejected(fd, peer);
            AbortiveClose(fd);
            continue;
        }
        if (!FreeWorkers.empty()) {
            const int idx = FreeWorkers.back();
            FreeWorkers.pop_back();
            Assign(*Workers[size_t(idx)], fd, peer);
        } else {
            Pending.push_back({fd, peer});
            ConnectionQueued.Set();
        }
    }
}

void XTCPServerSocket::CheckIdle(uint32_t& checkTick)
{
    // Unsigned subtraction survives the wrap of the 32-bit tick: from 0xFFFFFFF0 to 0x10 gives 32
    // ms.
    if (IdleTimeout == 0 || uint32_t(GetTickCountMs32() - checkTick) < IdleCheckIntervalMs)
        return;
    checkTick = GetTickCountMs32();
    std::lock_guard<std::recursive_mutex> g(lock);
    const uint32_t now = GetTickCountMs32();
    for (auto& w : Workers) {
        if (w->Socket == 0 || w->StartTick == 0 || w->IdleClosed)
            continue;
        if (uint32_t(now - w->StartTick) > IdleTimeout) {
            OnIdleTimeout(w->Socket, w->Peer);
            // The handler owns the descriptor: wake it with a
            // shutdown, and leave the close to it.
            if (w->WatchFd >= 0)
                ::shutdown(w->WatchFd, SHUT_RDWR);
            // Keeps the hook from being called again for this connection while its handler is
            // still finishing.
            w->IdleClosed = true;
        }
    }
}

void XTCPServerSocket::DispatchLoop(XEvent& stop)
{
    DispatchStarted = 1;
    uint32_t checkTick = GetTickCountMs32();
    // Idle checks need the loop to wake regularly, so the wait is the check interval, but 5
    // seconds at most.
    const int wait = int(IdleTimeout != 0 && IdleCheckIntervalMs < 5000 ? IdleCheckIntervalMs : 5000);
    for (;;) {
        const int r = XEvent::WaitForEither(stop, ConnectionQueued, wait);
        if (r == 1 || stop.IsSet())
            return;
        if (r == 2) {
            std::unique_lock<std::recursive_mutex> g(lock);
            while (!Pending.empty()) {
                if (!FreeWorkers.empty()) {
                    const int idx = FreeWorkers.back();
                    FreeWorkers.pop_back();
                    const PendingConnection c = Pending.front();
                    Pending.pop_front();
                    Assign(*Workers[size_t(idx)], c.fd, c.peer);
                    continue;
                }
                // A worker needs the lock to return itself to FreeWorkers, so waiting with it held
                // would block the very event awaited.
                g.unlock();
                // While the queue waits for a worker the idle check goes on:
                // an idle client must not keep every worker to itself.
                const int w = XEvent::WaitForEither(stop, WorkerFreed, wait);
                if (w == 1 || w < 0 || stop.IsSet())
                    return;
                // Reset before FreeWorkers is looked at again. A worker adds its index before
                // setting the event, so one that finishes just before the reset is still found
                // under the lock.
                if (w == 2)
                    WorkerFreed.Reset();
                CheckIdle(checkTick);
                g.lock();
            }
            // Done under the lock with Pending empty. AcceptLoop queues and sets the event under
            // the same lock, so no signal is lost.
            ConnectionQueued.Reset();
        }
        CheckIdle(checkTick);
    }
}

void XTCPServerSocket::WorkerLoop(XTCPServerWorker& worker, XEvent& stop)
{
    for (;;) {
        const int r = XEvent::WaitForEither(stop, worker.Go, -1);
        if (r != 2)
            return;
        int fd;
        sockaddr_in peer;
        {
            std::lock_guard<std::recursive_mutex> g(lock);
            fd = worker.Socket;
            peer = worker.Peer;
        }
        // Runs without the lock, so handlers work in parallel. The handler must close fd itself,
        // and gets the stop event so that it can notice a shutdown.
        OnConnection(fd, peer, &stop);
        std::lock_guard<std::recursive_mutex> g(lock);
        // Go must be reset before the worker is listed as free, or the reset could wipe out the
        // signal of the next Assign.
        worker.Go.Reset();
        worker.Socket = 0;
        worker.StartTick = 0;
        // The duplicate keeps the connection open even after the handler has closed its own
        // descriptor, so it must be closed here for the connection to end.
        if (worker.WatchFd >= 0) {
            ::close(worker.WatchFd);
            worker.WatchFd = -1;
        }
        FreeWorkers.push_back(worker.Index);
        WorkerFreed.Set();
    }
}

void XTCPServerSocket::TouchConnection(int fd, uint32_t extendMs, bool exempt)
{
    if (IdleTimeout == 0)
        return;
    std::lock_guard<std::recursive_mutex> g(lock);
    for (auto& w : Workers) {
        if (w->Socket != fd || fd == 0)
            continue;
        if (exempt) {
            // The exemption lasts until a later call without exempt, or until the worker takes
            // another connection.
            w->StartTick = 0;
        } else {
            // The cap keeps StartTick in the past, since a tick ahead of the clock would look like
            // a huge idle time in CheckIdle.
            const uint32_t room = IdleTimeout > 10 ? IdleTimeout - 10 : 0;
            const uint32_t extend = extendMs < room ? extendMs : room;
            // Backdates the start so that the limit is passed once extend has run out. With a
            // time-out of 60000 and an extension of 5000, the start is set 55000 ms back, leaving
            // 5000 ms.
            w->StartTick = GetTickCountMs32() - IdleTimeout + extend;
            if (w->StartTick == 0)
                w->StartTick = 1;
        }
    }
}
