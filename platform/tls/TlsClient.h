// TLS client over OpenSSL: a client context (trust store, protocol versions)
// shared by sessions, and a session that runs the handshake, reads and writes
// either over a connected socket descriptor or over blocking read and write
// functions supplied by the caller (a stream of its own under the TLS layer).
//
// Verification cannot be turned off: the server's chain must lead to a trusted
// certificate and the certificate must name the host (DNS names and IP
// addresses of the subject-alternative names). The host name is sent as SNI
// unless it is an IP address. TLS 1.2 is the lowest version offered.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace czplatform::tls {

class ClientContext
{
public:
    // caFile: PEM file of the certificates to trust; empty = the system trust
    // store. Null on failure, with the reason in *error when given.
    static std::shared_ptr<ClientContext> Create(const std::string& caFile = std::string(),
                                                 std::string* error = nullptr);
    // The same, made once per CA file for the whole process (the file is read
    // on first use only); a failure is not remembered.
    static std::shared_ptr<ClientContext> Shared(const std::string& caFile = std::string(),
                                                 std::string* error = nullptr);
    ~ClientContext();
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    // The OpenSSL context (SSL_CTX*), for callers that must look inside.
    void* Native() const { return ctx_; }

private:
    ClientContext() = default;
    void* ctx_ = nullptr;
};

// Blocking byte transport under a session. read: bytes read (> 0), 0 at the
// end of the stream, negative on failure with errno telling why. write: bytes
// written (> 0; a short write is continued), negative on failure with errno.
// A failure ends the call in progress but leaves the session usable, so that a
// call cut short by a time-out or an abort may be repeated.
struct Transport
{
    std::function<long(void* buf, size_t n)> read;
    std::function<long(const void* buf, size_t n)> write;
};

enum class ErrorKind
{
    None,
    Aborted,       // the abort descriptor turned readable (errno ECONNABORTED)
    TimedOut,      // no progress within the time-out (errno ETIMEDOUT)
    Transport,     // the transport failed; `sysError` holds its errno
    Truncated,     // the peer ended the connection without a close notification
    Verification,  // untrusted chain, expired or wrong-name certificate
    Protocol,      // any other TLS failure (no common version, bad record, alert)
    Usage,         // no host name, no context, a call out of order
};

struct Error
{
    ErrorKind kind = ErrorKind::None;
    int sysError = 0;   // errno of a transport failure
    std::string text;   // one line for people, e.g. "certificate has expired"
};

class Session
{
public:
    // Over a connected stream socket, which stays the caller's (never closed
    // here). The socket may be blocking or not: every transfer waits with
    // poll() within the limits of SetWaitLimits, and sends never raise SIGPIPE.
    Session(std::shared_ptr<ClientContext> context, int fd, const std::string& host);
    // Over the caller's blocking functions; the transport does its own waiting.
    Session(std::shared_ptr<ClientContext> context, Transport transport, const std::string& host);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Descriptor form only: a wait for the socket fails with TimedOut after
    // timeoutMs without progress (negative = no limit), and with Aborted as
    // soon as abortFd (-1 = none) is readable. Takes effect with the next call.
    void SetWaitLimits(int timeoutMs, int abortFd);

    // Runs the client handshake with verification; false with LastError().
    bool Handshake();
    // Up to n bytes of application data: the count (> 0), 0 once the peer
    // closed with its close notification, -1 on failure (LastError()).
    long Read(void* buf, size_t n);
    // As Read, but the bytes stay in the session for the next Read.
    long Peek(void* buf, size_t n);
    // All n bytes, or false (LastError()).
    bool Write(const void* buf, size_t n);
    // Sends the close notification once after a completed handshake; never
    // waits (a full send buffer drops it). Reads and writes fail afterwards.
    void Close();

    // Decrypted bytes waiting inside the session (readable without the
    // transport).
    size_t Buffered() const;
    // Negotiated protocol, e.g. "TLSv1.3"; empty before the handshake.
    std::string Version() const;
    const Error& LastError() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace czplatform::tls
