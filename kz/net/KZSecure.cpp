#include "kz/net/KZSecure.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZWait.h"
#include "kz/net/KZNetStream.h"
#include "platform/tls/TlsClient.h"

#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace KZ {

namespace {

namespace tls = czplatform::tls;

[[noreturn]] void throwAuthentication() { throw exception_network_authentication(text::networkAuthentication); }

// The client context of every TLS stream, made on first use: the system's
// trust store (or what SSL_CERT_FILE / SSL_CERT_DIR name). Null when it
// cannot be made; every handshake then fails.
std::shared_ptr<tls::ClientContext> clientContext()
{
    static const std::shared_ptr<tls::ClientContext> context = tls::ClientContext::Create();
    return context;
}

// TLS over another KZ stream: a netStream of its own (newStream) or the
// connected stream handed to wrapStream.
class netStreamSSL_Impl_openssl final : public netStreamBase {
public:
    netStreamSSL_Impl_openssl(std::shared_ptr<netStreamBase> underlying, std::uint32_t flags)
        : m_underlying(std::move(underlying)), m_flags(flags)
    {
    }
    ~netStreamSSL_Impl_openssl()
    {
        try {
            close();
        } catch (...) {
        }
    }

    std::uint64_t read(void* buf, std::uint64_t n) override { return receive(buf, n, false); }
    // What one TLS record brings (blocking for at least one byte), so that a
    // stream over this one never waits for more than the peer has sent.
    std::uint64_t readNonBlocking(void* buf, std::uint64_t n) override { return receive(buf, n, true); }

    void connect(const char* host, const char* port, std::uint32_t flags) override
    {
        m_underlying->connect(host, port, flags & ~connectTls);
        handshake(host);
    }
    KZ::socketHandle* socketHandle() override { return m_underlying->socketHandle(); }
    // The hooks watch the plain connection under the TLS session.
    void addConnectHook(std::function<void(KZ::socketHandle&, int)> hook) override
    {
        m_underlying->addConnectHook(std::move(hook));
    }
    const KZ::socketHandle* socketHandle() const override { return m_underlying->socketHandle(); }

    void close() override
    {
        if (m_session) {
            // The close notification goes out only when the socket takes it
            // at once: closing never waits for a peer that reads nothing.
            try {
                m_underlying->socketHandle()->timeout = 0;
            } catch (const std::exception&) {
            }
            m_session->Close();
            m_session.reset();
            m_transportError = nullptr;
        }
        m_underlying->close();
    }
    void shutdown(int how) override { m_underlying->shutdown(how); }

    void write(const void* buf, std::uint64_t n) override
    {
        if (n == 0)
            return;
        if (!m_session)
            throwNetworkError();
        if (!m_session->Write(buf, n))
            fail(false);
    }

    void handshake(const char* host)
    {
        if (m_flags & secureNetStreamProvider::flagServer)
            throw not_implemented(text::notImplemented);
        const std::shared_ptr<tls::ClientContext> context = clientContext();
        if (!context || !host || !*host)
            throwAuthentication();
        tls::Transport transport;
        transport.read = [this](void* buf, std::size_t n) { return transportRead(buf, n); };
        transport.write = [this](const void* buf, std::size_t n) { return transportWrite(buf, n); };
        m_ended = false;
        m_transportError = nullptr;
        m_session = std::make_unique<tls::Session>(context, transport, host);
        if (!m_session->Handshake())
            fail(true);
    }

private:
    long transportRead(void* buf, std::size_t n)
    {
        try {
            m_underlying->waitReadable();
            std::uint64_t r = m_underlying->readNonBlocking(buf, n);
            if (r == 0)
                r = m_underlying->read(buf, 1); // nothing after all, or the end: wait for one byte
            return static_cast<long>(r);
        } catch (...) {
            m_transportError = std::current_exception();
            errno = EIO;
            return -1;
        }
    }

    long transportWrite(const void* buf, std::size_t n)
    {
        try {
            static_cast<streamOut&>(*m_underlying).write(buf, n);
            return static_cast<long>(n);
        } catch (...) {
            m_transportError = std::current_exception();
            errno = EIO;
            return -1;
        }
    }

    // After a failed handshake, read or write. An abort or a time-out of the
    // stream underneath is reported as what it is; every other failure is
    // "Network authentication error" in the handshake and "network error"
    // afterwards.
    [[noreturn]] void fail(bool inHandshake)
    {
        if (m_transportError) {
            std::exception_ptr e = m_transportError;
            m_transportError = nullptr;
            try {
                std::rethrow_exception(e);
            } catch (const user_abort&) {
                throw;
            } catch (const network_error_timeout&) {
                throw;
            } catch (...) {
            }
        }
        if (inHandshake)
            throwAuthentication();
        throwNetworkError();
    }

    std::uint64_t receive(void* buf, std::uint64_t n, bool once)
    {
        auto* p = static_cast<std::uint8_t*>(buf);
        std::uint64_t got = 0;
        while (got < n && !m_ended) {
            checkAbort();
            if (!m_session)
                throwNetworkError();
            const long r = m_session->Read(p + got, n - got);
            if (r > 0) {
                got += static_cast<std::uint64_t>(r);
                if (once)
                    break;
            } else if (r == 0) {
                // The close notification: the peer said this is the end.
                m_ended = true;
            } else {
                // A connection that ends without the close notification may
                // have been cut by anyone on the way: never the end of the
                // data, or a body framed by the close would pass for whole.
                fail(false);
            }
        }
        return got;
    }

    std::shared_ptr<netStreamBase> m_underlying;
    std::uint32_t m_flags;
    std::unique_ptr<tls::Session> m_session;
    std::exception_ptr m_transportError;
    bool m_ended = false;
};

secureNetStreamProvider* g_defaultProvider = &secureNetStreamProvider_openssl::instance();

} // namespace

// ---- providers --------------------------------------------------------------------

secureNetStreamProvider& defaultSecureProvider()
{
    if (!g_defaultProvider)
        throw not_implemented(text::notImplemented);
    return *g_defaultProvider;
}

void setDefaultSecureProvider(secureNetStreamProvider* provider) { g_defaultProvider = provider; }

secureNetStreamProvider_openssl& secureNetStreamProvider_openssl::instance()
{
    static secureNetStreamProvider_openssl provider;
    return provider;
}

std::shared_ptr<netStreamBase> secureNetStreamProvider_openssl::newStream(std::uint32_t flags)
{
    return std::make_shared<netStreamSSL_Impl_openssl>(std::make_shared<netStream>(),
                                                        flags & ~flagServer);
}

std::shared_ptr<netStreamBase> secureNetStreamProvider_openssl::wrapStream(
    const std::shared_ptr<netStreamBase>& connected, const char* host, std::uint32_t flags,
    const std::shared_ptr<void>& extra)
{
    if (extra)
        throw not_implemented(text::notImplemented);
    auto stream = std::make_shared<netStreamSSL_Impl_openssl>(connected, flags);
    stream->handshake(host);
    return stream;
}

// ---- netStreamSecure -----------------------------------------------------------------

namespace {

[[noreturn]] void throwSocketNotOpen() { throw std::runtime_error("Socket not open"); }

} // namespace

netStreamBase& netStreamSecure::requireInner()
{
    if (!m_inner)
        throwSocketNotOpen();
    return *m_inner;
}

std::uint64_t netStreamSecure::read(void* buf, std::uint64_t n) { return requireInner().read(buf, n); }

KZ::socketHandle* netStreamSecure::socketHandle() { return requireInner().socketHandle(); }

const KZ::socketHandle* netStreamSecure::socketHandle() const
{
    if (!m_inner)
        throwSocketNotOpen();
    return static_cast<const netStreamBase&>(*m_inner).socketHandle();
}

void netStreamSecure::setTimeout(double seconds)
{
    m_timeout = seconds;
    // 0 means "not set" here; for the stream underneath it would mean "one look".
    if (m_inner)
        m_inner->setTimeout(seconds > 0 ? seconds : -1.0);
}

void netStreamSecure::setDeadline(double at)
{
    m_deadline = at > 0 ? at : 0;
    if (m_inner)
        m_inner->socketHandle()->deadline = m_deadline;
}

void netStreamSecure::shutdown(int how)
{
    if (m_inner)
        m_inner->shutdown(how);
}

void netStreamSecure::addConnectHook(std::function<void(KZ::socketHandle&, int)> hook)
{
    m_hooks.push_back(std::move(hook));
}

void netStreamSecure::write(const void* buf, std::uint64_t n)
{
    if (n == 0)
        return;
    static_cast<streamOut&>(requireInner()).write(buf, n);
}

bool netStreamSecure::insecureFor(const char* host)
{
    if (m_insecurePolicy)
        m_insecure = m_insecurePolicy(host);
    return m_insecure;
}

void netStreamSecure::connect(const char* host, const char* port, std::uint32_t flags)
{
    close();
    try {
        if (!m_proxyUrl.empty()) {
            connectThroughProxy(host, port);
            if (flags & connectTls)
                startTls(host);
            return;
        }
        if (flags & connectTls)
            m_inner = defaultSecureProvider().newStream(insecureFor(host) ? secureNetStreamProvider::flagInsecure : 0);
        else
            m_inner = std::make_shared<netStream>();
        if (m_timeout > 0)
            m_inner->setTimeout(m_timeout);
        m_inner->socketHandle()->deadline = m_deadline;
        for (const auto& hook : m_hooks)
            m_inner->addConnectHook(hook);
        m_inner->connect(host, port, flags);
    } catch (...) {
        try {
            close();
        } catch (...) {
        }
        throw;
    }
}

void netStreamSecure::startTls(const char* host)
{
    startTls(host, std::shared_ptr<void>());
}

void netStreamSecure::startTls(const char* host, const startTlsExtra& extra)
{
    if (!extra.pointer)
        throw std::runtime_error("Not connected");
    startTls(host, extra.pointer);
}

void netStreamSecure::startTls(const char* host, const std::shared_ptr<void>& extra)
{
    if (!m_inner)
        throw std::runtime_error("Not connected");
    try {
        m_inner = defaultSecureProvider().wrapStream(
            m_inner, host, insecureFor(host) ? secureNetStreamProvider::flagInsecure : 0, extra);
    } catch (...) {
        // A connection whose TLS failed is of no further use.
        m_inner.reset();
        throw;
    }
}

} // namespace KZ
