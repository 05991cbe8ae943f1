// Listening IPv4 TCP socket that hands each accepted connection to one of a
// fixed set of worker threads, with a per-address limit, a queue for busy
// times and an idle time-out.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/process/XEvent.h"
#include "base/text/XStr.h"
#include "base/process/XThread.h"

class XTCPServerSocket;

struct XTCPServerWorker
{
    XThread Thread;
    int32_t Index = 0;
    XEvent Go;
    uint32_t StartTick = 0;  // 0 = exempt from the idle time-out
    int32_t Socket = 0;      // 0 = idle
    sockaddr_in Peer{};
    // Server-owned duplicate of Socket: lets the server wake a handler with
    // shutdown() without touching a descriptor the handler may have closed.
    int32_t WatchFd = -1;
    bool IdleClosed = false;
};

// Closes with SO_LINGER 0: the peer receives a reset.
void AbortiveClose(int fd);

class XTCPServerSocket
{
public:
    int32_t Listener = 0;
    XThread AcceptThread;
    XThread DispatchThread;
    std::atomic<uint8_t> AcceptStarted{0};
    std::atomic<uint8_t> DispatchStarted{0};
    uint8_t RestartOnFailure = 0;
    XStr BindAddress;
    int32_t Port = 0;
    int32_t WorkerCount = 0;
    uint32_t IdleTimeout = 0;
    int32_t MaxPerAddress = 0;
    // How often the dispatcher looks for idle connections.
    uint32_t IdleCheckIntervalMs = 5000;

    XTCPServerSocket();
    XTCPServerSocket(const XTCPServerSocket&) = delete;
    XTCPServerSocket& operator=(const XTCPServerSocket&) = delete;
    virtual ~XTCPServerSocket();

    // Called on a worker thread; the handler owns fd and closes it.
    virtual void OnConnection(int fd, const sockaddr_in& peer, XEvent* stop) = 0;
    // Called with the lock held before a refused connection is reset.
    virtual void OnRejected(int fd, const sockaddr_in& peer);
    // Called with the lock held before an idle connection is shut down.
    virtual void OnIdleTimeout(int fd, const sockaddr_in& peer);

    // bindAddress: dotted IPv4 address, or "localhost" for local use only
    // (null or empty = every address).
    bool Start(int port, int workerCount, uint32_t idleTimeoutMs, int maxPerAddress,
               const char* bindAddress, bool restartOnFailure);
    void Stop();
    void TouchConnection(int fd, uint32_t extendMs, bool exempt);
    // The port actually bound (useful after starting on port 0); 0 when none.
    int BoundPort() const;

private:
    struct PendingConnection
    {
        int fd;
        sockaddr_in peer;
    };

    std::vector<std::unique_ptr<XTCPServerWorker>> Workers;
    std::vector<int> FreeWorkers;
    XEvent WorkerFreed;
    std::recursive_mutex lock;
    XEvent ConnectionQueued;
    std::deque<PendingConnection> Pending;
    bool listening = false;

    void AcceptLoop(XEvent& stop);
    void DispatchLoop(XEvent& stop);
    // Shuts down connections idle longer than IdleTimeout, at most once per
    // IdleCheckIntervalMs (checkTick: when it last looked).
    void CheckIdle(uint32_t& checkTick);
    void WorkerLoop(XTCPServerWorker& worker, XEvent& stop);
    bool OpenListener();
    void CloseListener();
    void Assign(XTCPServerWorker& worker, int fd, const sockaddr_in& peer);
    int ConnectionsFrom(const sockaddr_in& peer) const;
};
