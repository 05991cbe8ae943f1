/*
 * Runs TLS client sessions through OpenSSL over a socket or over caller-supplied read and write
 * functions. A ClientContext holds the trust settings and can be shared by sessions; a Session
 * sets up its SSL object with the host name to verify and then needs Handshake before data can
 * pass. OpenSSL reaches the transport through a custom BIO whose callbacks call back into
 * Session::Impl and note failures there. After a failed SSL call, Impl combines those notes with
 * OpenSSL's state into the Error that LastError returns.
 */
#include "platform/tls/TlsClient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace czplatform::tls {

namespace {

// Null when there is no context, which setUp turns into a usage error.
SSL_CTX* ctxOf(const std::shared_ptr<ClientContext>& c)
{
    return c ? static_cast<SSL_CTX*>(c->Native()) : nullptr;
}

// The first queued OpenSSL reason, or the fallback; empties the queue.
std::string opensslReason(const char* fallback)
{
    std::string text;
    const unsigned long e = ERR_peek_error();
    if (e != 0) {
        // Can be null for a code without a known reason; the fallback then applies.
        const char* r = ERR_reason_error_string(e);
        if (r)
            text = r;
    }
    ERR_clear_error();
    return text.empty() ? fallback : text;
}

// The monotonic clock keeps time limits right when the wall clock is changed.
int64_t nowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

BIO_METHOD* transportMethod();

} // namespace

// ---- ClientContext ----

std::shared_ptr<ClientContext> ClientContext::Create(const std::string& caFile, std::string* error)
{
    // Drops leftovers of earlier calls, so that a reason reported below belongs to this one.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Releases whatever has been made so far; error may be null if the caller wants no reason.
    auto fail = [&](const std::string& why) -> std::shared_ptr<ClientContext> {
        if (error)
            *error = why;
        if (ctx)
            SSL_CTX_free(ctx);
        return nullptr;
    };
    if (!ctx)
        return fail(opensslReason("cannot create a TLS context"));
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return fail(opensslReason("cannot set the lowest TLS version"));
    // Makes the handshake fail on a certificate that does not verify; a client would otherwise
    // carry on regardless.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A read that meets a record without application data goes on to the next one instead of
    // returning with a request to retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // Whole records per transport read instead of a header read and a body
    // read each.
    SSL_CTX_set_read_ahead(ctx, 1);
    // An empty name selects the system's trust store. A name with an embedded NUL is refused
    // because c_str() would end there and name a different file.
    if (caFile.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            return fail(opensslReason("cannot load the system trust store"));
    } else if (caFile.find('\0') != std::string::npos ||
               SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
        return fail("cannot load the CA file " + caFile + ": " + opensslReason("no certificates"));
    }
    std::shared_ptr<ClientContext> c(new ClientContext);
    // From here the ClientContext owns ctx and frees it in its destructor.
    c->ctx_ = ctx;
    return c;
}

std::shared_ptr<ClientContext> ClientContext::Shared(const std::string& caFile, std::string* error)
{
    static std::mutex lock;
    // Never destroyed: contexts must not outlive OpenSSL's own clean-up at exit.
    static auto* made = new std::map<std::string, std::shared_ptr<ClientContext>>;
    // Held during Create as well, so two threads asking for the same file cannot build two
    // contexts.
    std::lock_guard<std::mutex> guard(lock);
    auto it = made->find(caFile);
    if (it != made->end())
        return it->second;
    // A failure is not stored, so a later call tries again. A success is kept under the file name
    // as given, and later changes to the file are not picked up.
    auto c = Create(caFile, error);
    if (c)
        made->emplace(caFile, c);
    return c;
}

ClientContext::~ClientContext()
{
    // Drops one reference; OpenSSL keeps the context alive while SSL objects still use it.
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// ---- Session ----

struct Session::Impl
{
    // Shared ownership, so the caller may let go of its own pointer while the session runs.
    std::shared_ptr<ClientContext> context;
    SSL* ssl = nullptr;
    Transport transport;      // empty functions in the descriptor form
    // Borrowed: the session never closes the descriptor.
    int fd = -1;
    // Milliseconds for one wait; a negative value waits without limit.
    int timeoutMs = -1;
    // Readiness of this descriptor aborts a wait; negative means there is none.
    int abortFd = -1;
    bool closing = false;     // Close in progress: the descriptor form does not wait
    bool closed = false;
    bool handshakeDone = false;
    bool fatal = false;       // OpenSSL reported a fatal error: no close notification
    // Unlike the two fields below, this is not reset by beginCall: once the stream has ended it
    // stays ended.
    bool sawEnd = false;      // the transport reported the end of the stream
    // Set by the BIO callbacks together with the errno, and read by failed() to tell a transport
    // failure from a TLS one.
    bool transportFailed = false;
    int transportErrno = 0;
    Error error;

    // Descriptor form: waits for the socket within the limits. 1 ready, -1
    // with errno (ECONNABORTED, ETIMEDOUT or poll's own).
    int waitFor(short events)
    {
        const int limit = closing ? 0 : timeoutMs;
        const int64_t start = nowMs();
        for (;;) {
            pollfd p[2] = {{fd, events, 0}, {abortFd, POLLIN, 0}};
            const nfds_t count = (abortFd >= 0 && !closing) ? 2 : 1;
            int ms = -1;
            if (limit >= 0) {
                // Recomputed on each pass, so interruptions do not extend the limit: with a limit
                // of 500 ms and a signal after 200, the next poll gets 300. The limit covers a
                // single wait, so a handshake that needs several reads may take longer in all.
                const int64_t left = int64_t(limit) - (nowMs() - start);
                ms = left > 0 ? int(left < INT_MAX ? left : INT_MAX) : 0;
            }
            const int r = ::poll(p, count, ms);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            // Tested before the socket, so an abort wins when both are ready. The descriptor is
            // not drained, and later waits abort too while it stays ready.
            if (count == 2 && p[1].revents) {
                errno = ECONNABORTED;
                return -1;
            }
            if (p[0].revents)
                return 1; // an error condition shows in the transfer that follows
            // Checked against the clock because poll may return before the limit, for instance
            // when the time was capped at INT_MAX.
            if (limit >= 0 && nowMs() - start >= limit) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
    }

    // Returns the bytes read, 0 at the end of the stream, or -1 with errno set.
    long read(void* buf, size_t n)
    {
        if (transport.read)
            return transport.read(buf, n);
        for (;;) {
            if (waitFor(POLLIN) < 0)
                return -1;
            // Even after poll reports data a receive can find none, so it must not block; the loop
            // then waits again.
            const ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
            if (r >= 0)
                return long(r);
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return -1;
        }
    }

    long write(const void* buf, size_t n)
    {
        if (transport.write)
            return transport.write(buf, n);
        for (;;) {
            if (waitFor(POLLOUT) < 0)
                return -1;
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // SIGPIPE that could end the process.
            const ssize_t r = ::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r > 0)
                return long(r);
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return -1;
            // Close must not hang on a full socket buffer, so it gives up here instead of waiting
            // again.
            if (closing) {
                errno = EAGAIN;
                return -1;
            }
        }
    }

    void beginCall()
    {
        // SSL_get_error also looks at the error queue, so a stale entry would make a harmless
        // result look fatal.
        ERR_clear_error();
        transportFailed = false;
        transportErrno = 0;
        error = Error();
    }

    void setError(ErrorKind kind, std::string text, int sys = 0)
    {
        error.kind = kind;
        error.sysError = sys;
        error.text = std::move(text);
    }

    // Files the failure of an SSL call that returned ret.
    void failed(int ret)
    {
        // Has to come before the queue is cleared, as it reads it. The causes below are then tried
        // from the most specific to the general: transport, certificate, end of stream, protocol.
        const int e = SSL_get_error(ssl, ret);
        // A failure noted by the transport reaches OpenSSL as a retry and leaves the session
        // usable. Anything marked fatal here makes Close skip the shutdown, which OpenSSL forbids
        // after such errors.
        if (e == SSL_ERROR_SSL || (e == SSL_ERROR_SYSCALL && !transportFailed))
            fatal = true;
        if (transportFailed) {
            ERR_clear_error();
            if (transportErrno == ECONNABORTED)
                setError(ErrorKind::Aborted, "aborted", transportErrno);
            else if (transportErrno == ETIMEDOUT)
                setError(ErrorKind::TimedOut, "timed out", transportErrno);
            else
                setError(ErrorKind::Transport,
                         transportErrno ? std::strerror(transportErrno) : "transport failure",
                         transportErrno);
            return;
        }
        if (!handshakeDone) {
            // Stays X509_V_OK until a check fails, so a handshake that broke for another reason
            // falls through to the cases below.
            const long v = SSL_get_verify_result(ssl);
            if (v != X509_V_OK) {
                ERR_clear_error();
                setError(ErrorKind::Verification, X509_verify_cert_error_string(v));
                return;
            }
        }
        if (sawEnd) {
            ERR_clear_error();
            setError(ErrorKind::Truncated, handshakeDone
                                               ? "connection closed without a TLS close notification"
                                               : "connection closed during the TLS handshake");
            return;
        }
        setError(ErrorKind::Protocol, opensslReason("TLS failure"));
    }

    // The common body of Read and Peek, which differ just in the OpenSSL function passed as call.
    // Gives the byte count, 0 when the peer closed properly or n is 0, and -1 with the error
    // filed.
    long receive(void* buf, size_t n, int (*call)(SSL*, void*, size_t, size_t*))
    {
        if (!usable())
            return -1;
        if (!handshakeDone) {
            setError(ErrorKind::Usage, "no TLS handshake yet");
            return -1;
        }
        if (n == 0)
            return 0;
        beginCall();
        size_t got = 0;
        const int r = call(ssl, buf, n, &got);
        if (r == 1)
            return long(got);
        // The peer sent its close notification. A stream that ends without one goes to failed()
        // and becomes Truncated, so cut-off data is not mistaken for complete data.
        if (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN)
            return 0;
        failed(r);
        return -1;
    }

    bool usable()
    {
        if (!ssl) {
            // Keeps the reason setUp recorded, which says more than this general text.
            if (error.kind == ErrorKind::None)
                setError(ErrorKind::Usage, "no TLS context");
            return false;
        }
        if (closed) {
            setError(ErrorKind::Usage, "the TLS session is closed");
            return false;
        }
        return true;
    }
};

namespace {

int bioWrite(BIO* b, const char* data, int len)
{
    auto* s = static_cast<Session::Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0)
        return 0;
    // A transport function may fail without setting errno; 0 then leads to the general "transport
    // failure" text instead of a stale system error.
    errno = 0;
    const long n = s->write(data, size_t(len));
    if (n > 0)
        return int(n);
    // Reported to OpenSSL as "try again" so that its state survives a
    // time-out or an abort; the session reports the transport's reason.
    s->transportFailed = true;
    s->transportErrno = errno;
    BIO_set_retry_write(b);
    return -1;
}

int bioRead(BIO* b, char* out, int len)
{
    auto* s = static_cast<Session::Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0)
        return 0;
    errno = 0;
    const long n = s->read(out, size_t(len));
    if (n > 0)
        return int(n);
    if (n == 0) {
        // Returning 0 without a retry flag tells OpenSSL the stream is over; the flag lets
        // failed() name that cause.
        s->sawEnd = true;
        return 0;
    }
    s->transportFailed = true;
    s->transportErrno = errno;
    BIO_set_retry_read(b);
    return -1;
}

// OpenSSL flushes its BIO during the handshake and takes 0 as a failure, so that command has to
// answer 1.
long bioCtrl(BIO*, int cmd, long, void*)
{
    // Writes go straight to the transport: there is nothing to flush.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b)
{
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* transportMethod()
{
    // Built once, on first use, and shared by the sessions; it is never freed.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cadenzio transport");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

// Fills in the session's SSL object, or leaves it null with the reason.
void setUp(Session::Impl& s, const std::string& host)
{
    SSL_CTX* ctx = ctxOf(s.context);
    if (!ctx) {
        s.setError(ErrorKind::Usage, "no TLS context");
        return;
    }
    // OpenSSL takes an empty name as a request for no name check, and a NUL would cut the name
    // short. Either could let a certificate for another host pass.
    if (host.empty() || host.find('\0') != std::string::npos) {
        s.setError(ErrorKind::Usage, "no host name to verify");
        return;
    }
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx);
    BIO* bio = ssl ? BIO_new(transportMethod()) : nullptr;
    if (!bio) {
        if (ssl)
            SSL_free(ssl);
        s.setError(ErrorKind::Usage, opensslReason("cannot create a TLS session"));
        return;
    }
    // The BIO holds the bare address of the Impl, which therefore must stay in place as long as
    // the SSL object lives.
    BIO_set_data(bio, &s);
    // One BIO serves both directions, and the SSL object takes ownership of it, so SSL_free
    // releases both.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);

    // An address literal is matched against the IP names and sent without
    // SNI (which carries host names only); anything else is a DNS name.
    std::string literal = host;
    // Brackets around an IPv6 address are removed for the test: "[::1]" becomes "::1".
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    unsigned char addr[16];
    const bool isIp = ::inet_pton(AF_INET, literal.c_str(), addr) == 1 ||
                      ::inet_pton(AF_INET6, literal.c_str(), addr) == 1;
    bool ok;
    if (isIp) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), literal.c_str()) == 1;
    } else {
        // Only the subject-alternative names count: a subject common name
        // is not checked even when the certificate has no DNS names.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        // The first call sets the name the certificate must match, the second the name sent to the
        // server so that it can choose its certificate.
        ok = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    if (!ok) {
        SSL_free(ssl);
        s.setError(ErrorKind::Usage, "cannot use the host name " + host + ": " +
                                         opensslReason("invalid name"));
        return;
    }
    // Assigned last, so a non-null ssl means that name checking is in place.
    s.ssl = ssl;
}

} // namespace

// Does no network traffic. A setup failure is kept in LastError, and later calls such as Handshake
// then return failure.
Session::Session(std::shared_ptr<ClientContext> context, int fd, const std::string& host)
    : impl_(new Impl)
{
    impl_->context = std::move(context);
    impl_->fd = fd;
    setUp(*impl_, host);
}

Session::Session(std::shared_ptr<ClientContext> context, Transport transport, const std::string& host)
    : impl_(new Impl)
{
    impl_->context = std::move(context);
    impl_->transport = std::move(transport);
    // Without this check a missing function would fall through to the descriptor form, which has
    // no descriptor here.
    if (!impl_->transport.read || !impl_->transport.write) {
        impl_->setError(ErrorKind::Usage, "no transport functions");
        return;
    }
    setUp(*impl_, host);
}

Session::~Session()
{
    // Sends no close notification; that takes a call to Close beforehand.
    if (impl_->ssl)
        SSL_free(impl_->ssl);
}

// Affects the descriptor form alone; transport functions have to apply their own limits.
void Session::SetWaitLimits(int timeoutMs, int abortFd)
{
    impl_->timeoutMs = timeoutMs;
    impl_->abortFd = abortFd;
}

// May be called again: after success it returns true at once, and after a time-out it resumes
// where the handshake stopped.
bool Session::Handshake()
{
    Impl& s = *impl_;
    if (!s.usable())
        return false;
    if (s.handshakeDone)
        return true;
    s.beginCall();
    const int r = SSL_connect(s.ssl);
    if (r == 1) {
        s.handshakeDone = true;
        return true;
    }
    s.failed(r);
    return false;
}

long Session::Read(void* buf, size_t n)
{
    return impl_->receive(buf, n, SSL_read_ex);
}

long Session::Peek(void* buf, size_t n)
{
    return impl_->receive(buf, n, SSL_peek_ex);
}

// Sends the whole buffer or returns false, without telling how much had gone out. An empty buffer
// succeeds without an SSL call.
bool Session::Write(const void* buf, size_t n)
{
    Impl& s = *impl_;
    if (!s.usable())
        return false;
    if (!s.handshakeDone) {
        s.setError(ErrorKind::Usage, "no TLS handshake yet");
        return false;
    }
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        s.beginCall();
        size_t done = 0;
        const int r = SSL_write_ex(s.ssl, p, n, &done);
        if (r != 1) {
            s.failed(r);
            return false;
        }
        p += done;
        n -= done;
    }
    return true;
}

void Session::Close()
{
    Impl& s = *impl_;
    if (!s.ssl || s.closed)
        return;
    // Sends the notification without waiting for the peer's reply, and its outcome is ignored. It
    // is skipped if there is no finished handshake or after a fatal error.
    if (s.handshakeDone && !s.fatal) {
        s.closing = true;
        s.beginCall();
        SSL_shutdown(s.ssl);
        ERR_clear_error();
        s.closing = false;
    }
    // Set even when nothing was sent, so later reads and writes report a closed session and a
    // second Close does nothing.
    s.closed = true;
}

// Bytes already decrypted and waiting inside OpenSSL. Polling the socket does not reveal them, so
// a caller should look here before it waits.
size_t Session::Buffered() const
{
    return impl_->ssl ? size_t(SSL_pending(impl_->ssl)) : 0;
}

std::string Session::Version() const
{
    return impl_->ssl && impl_->handshakeDone ? SSL_get_version(impl_->ssl) : std::string();
}

// Refers to the session's own record, which later calls overwrite; copy it to keep it.
const Error& Session::LastError() const
{
    return impl_->error;
}

} // namespace czplatform::tls
