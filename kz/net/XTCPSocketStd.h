// Layered client sockets for streaming: a non-blocking TCP socket whose every
// transfer waits within a time-out and an abort event, the same with TLS, and
// a read buffer over either.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "kz/net/XTCPSocket.h"

class XEvent;

namespace czplatform::tls {
class Session;
}

class XTCPSocketStd
{
public:
    uint32_t SendChunk = 0;   // most bytes per send(); 0 until connected
    uint32_t Timeout = 0;     // wait limit in ms for every transfer; 0 = none
    // GetTickCountMs() by which every wait (connect, TLS handshake, transfer)
    // ends, whatever Timeout leaves; 0 = none. Past it a wait fails with
    // ETIMEDOUT.
    uint64_t Deadline = 0;
    XStr Host;                // host connected to (also the TLS peer name)
    int32_t Port = 0;         // 0 for an attached descriptor
    int32_t Socket = -1;
    XNetThrottle* Throttle;
    uint8_t StopOnReply = 0;  // a send fails once the peer has sent data

    explicit XTCPSocketStd(uint32_t timeoutMs = 0);
    XTCPSocketStd(const XTCPSocketStd&) = delete;
    XTCPSocketStd& operator=(const XTCPSocketStd&) = delete;
    virtual ~XTCPSocketStd();

    // The connect itself is bounded by Timeout (30 s when 0) and ends when
    // the abort event is set; so does the TLS handshake of a TLS socket.
    bool Connect(const char* host, int port, bool numericHost, XEvent* abort = nullptr);
    bool Attach(int fd, const char* host);

    virtual int ShutdownSend();
    virtual int ShutdownReceive();
    virtual int Close();
    // Bytes received (> 0), 0 when the peer closed, -1 with errno:
    // ECONNABORTED (abort event or throttle), ETIMEDOUT (Deadline reached),
    // ECONNRESET (Timeout or error). Send fails with the same.
    virtual int Receive(void* buf, uint32_t len, XEvent* abort);
    virtual bool Send(const void* buf, uint32_t len);
    virtual bool AfterConnect(bool attached);

    bool Wait(bool* readable, bool* writable, XEvent* abort, uint32_t timeoutMs);
    // The limit of one wait asked to last t ms: Timeout and Deadline applied;
    // byDeadline tells whether Deadline set it.
    uint32_t EffectiveTimeout(uint32_t t) const;
    uint32_t EffectiveTimeout(uint32_t t, bool& byDeadline) const;
    // True when a receive would find data (or the end) now. Layers that keep
    // received bytes of their own count those too.
    virtual bool IsReadable();
    bool IsWritable();
    int SetSendBufferSize(int size);
    int SetReceiveBufferSize(int size);
    XNetThrottle* SetThrottle(XNetThrottle* throttle);

protected:
    // The abort event of the connect in progress, for AfterConnect.
    XEvent* ConnectAbort = nullptr;

private:
    // errno for a transfer whose wait failed without an abort.
    int WaitFailure() const;
    bool mDeadlineReached = false;   // the last failed wait ran into Deadline
};

class XTCPSocket_SSL : public XTCPSocketStd
{
public:
    uint8_t UseSSL = 0;   // run TLS on the next connection
    std::unique_ptr<czplatform::tls::Session> SSLContext;
    // PEM file of the certificates to trust; empty = the system trust store.
    XStr CAFile;

    explicit XTCPSocket_SSL(uint32_t timeoutMs = 0);
    ~XTCPSocket_SSL() override;

    int Close() override;
    bool IsReadable() override;
    // With TLS: 0 only after the peer's close notification; an end of the
    // connection without one is a failure (-1, ECONNRESET).
    int Receive(void* buf, uint32_t len, XEvent* abort) override;
    // With TLS and StopOnReply, only application data from the peer counts as
    // a reply (not the session tickets a TLS 1.3 server sends on its own).
    bool Send(const void* buf, uint32_t len) override;
    bool AfterConnect(bool attached) override;

    // TLS over the open connection (after a proxy tunnel was set up), with
    // host as the name the certificate must carry.
    bool StartTLS(const char* host, XEvent* abort);
    // The reason of the last TLS failure, for people; empty when none.
    XStr TLSError() const;

private:
    bool Handshake(XEvent* abort);
    void DropSession();
    // Maps the session's last failure to errno.
    void SetErrnoFromSession();

    // True when the peer has sent application data (or closed) by now.
    bool PeerHasAnswered();

    XEvent* mIoAbort = nullptr;  // abort event of the transfer in progress
    bool mNoWait = false;        // the transport takes what the socket has now, never waits
    XStr mTLSError;
};

template <class Base>
class XTCPSocketBuffered : public Base
{
public:
    static constexpr uint32_t kBufferSize = 32768;

    XMem ReadBuffer;       // dataLength is the fill level
    uint64_t ReadPos = 0;  // next unread byte

    explicit XTCPSocketBuffered(uint32_t timeoutMs = 0) : Base(timeoutMs) {}
    ~XTCPSocketBuffered() override { Close(); }

    int Close() override
    {
        const int r = Base::Close();
        ReadBuffer.dataLength = 0;
        ReadPos = 0;
        return r;
    }

    bool IsReadable() override { return Buffered() > 0 || Base::IsReadable(); }

    int Receive(void* buf, uint32_t len, XEvent* abort) override
    {
        if (ReadPos >= ReadBuffer.dataLength) {
            // A large read with nothing buffered goes straight to the caller's
            // memory instead of through the buffer.
            if (len >= kBufferSize)
                return Base::Receive(buf, len, abort);
            if (ReadBuffer.size < kBufferSize && !ReadBuffer.SetSize(kBufferSize)) {
                errno = ENOMEM;
                return -1;
            }
            const int n = Base::Receive(ReadBuffer.ptr, kBufferSize, abort);
            if (n < 1)
                return n;
            ReadBuffer.dataLength = uint64_t(n);
            ReadPos = 0;
        }
        const uint64_t available = ReadBuffer.dataLength - ReadPos;
        const uint32_t n = available < len ? uint32_t(available) : len;
        std::memcpy(buf, ReadBuffer.ptr + ReadPos, n);
        ReadPos += n;
        return int(n);
    }

    // Bytes received but not yet handed out.
    uint64_t Buffered() const { return ReadBuffer.dataLength - ReadPos; }
};

// Host, port and path of a URL without scheme handling (port 80 unless given).
void SplitHostPortPath(const wchar_t* url, XStr& host, uint32_t& port, XStr& path);
