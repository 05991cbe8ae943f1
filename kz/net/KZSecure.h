// TLS for the KZ network streams.
//
// A provider makes TLS client streams: newStream gives one that opens its own
// TCP connection on connect, wrapStream runs TLS over a stream that is
// already connected. The process-wide default provider runs TLS over
// OpenSSL and trusts the system's certificate store (OpenSSL's SSL_CERT_FILE
// and SSL_CERT_DIR point it elsewhere). The server's certificate chain and
// the host name are always verified: the "insecure" flag is accepted for
// callers that pass it but never switches verification off. The data of a
// TLS stream ends only with the peer's close notification: a connection that
// ends without one is network_error, since anyone on the way could have cut it.
//
// netStreamSecure is the connection object of the HTTP request: on connect it
// makes a plain TCP stream or a TLS stream of the default provider and
// forwards every operation to it.
#pragma once

#include "kz/core/KZStream.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace KZ {

class secureNetStreamProvider {
public:
    // Flag bits of newStream and wrapStream.
    static constexpr std::uint32_t flagInsecure = 1;
    static constexpr std::uint32_t flagServer = 2;

    // A TLS client stream that is not connected yet; its connect opens the
    // TCP connection and runs the handshake.
    virtual std::shared_ptr<netStreamBase> newStream(std::uint32_t flags) = 0;
    // TLS over a connected stream, the handshake done before returning. A
    // non-empty extra argument is not_implemented.
    virtual std::shared_ptr<netStreamBase> wrapStream(const std::shared_ptr<netStreamBase>& connected,
                                                      const char* host, std::uint32_t flags,
                                                      const std::shared_ptr<void>& extra) = 0;

protected:
    secureNetStreamProvider() = default;
    ~secureNetStreamProvider() = default;
};

// The default provider; not_implemented when none is set.
secureNetStreamProvider& defaultSecureProvider();
// Replaces the default provider (null: none). Call before any stream is made.
void setDefaultSecureProvider(secureNetStreamProvider* provider);

// The provider over OpenSSL, the default one. Client side only: a server
// handshake (flagServer) is not_implemented, as nothing supplies a server
// certificate.
class secureNetStreamProvider_openssl final : public secureNetStreamProvider {
public:
    static secureNetStreamProvider_openssl& instance();

    std::shared_ptr<netStreamBase> newStream(std::uint32_t flags) override;
    std::shared_ptr<netStreamBase> wrapStream(const std::shared_ptr<netStreamBase>& connected, const char* host,
                                              std::uint32_t flags, const std::shared_ptr<void>& extra) override;

private:
    secureNetStreamProvider_openssl() = default;
};

// Holder of a shared pointer for the second form of startTls.
struct startTlsExtra {
    std::shared_ptr<void> pointer;
};

class netStreamSecure final : public netStreamBase {
public:
    netStreamSecure() = default;
    netStreamSecure(const netStreamSecure&) = delete;
    netStreamSecure& operator=(const netStreamSecure&) = delete;

    // "Socket not open" (std::runtime_error) without a connection.
    std::uint64_t read(void* buf, std::uint64_t n) override;
    // Flag bit 0: TLS to host, verified against host. A proxy URL set with
    // setProxy makes the connection through a CONNECT tunnel, with TLS to
    // host (and its name verified) over the tunnel.
    void connect(const char* host, const char* port, std::uint32_t flags) override;
    KZ::socketHandle* socketHandle() override;
    const KZ::socketHandle* socketHandle() const override;
    // Seconds; 0 or below means no limit, before and after connect alike.
    void setTimeout(double seconds) override;
    // The time (KZ::now) by which every wait of this and later connections
    // must end, beside the time-out of each wait; 0 = none.
    void setDeadline(double at);
    double deadline() const { return m_deadline; }
    bool isOpen() override { return m_inner != nullptr; }
    void close() override { m_inner.reset(); }
    void shutdown(int how) override;
    void addConnectHook(std::function<void(KZ::socketHandle&, int)> hook) override;
    void write(const void* buf, std::uint64_t n) override;

    // Kept for callers that ask for it; verification stays on either way.
    void setInsecure(bool insecure) { m_insecure = insecure; }
    void setInsecurePolicy(std::function<bool(const char* host)> policy) { m_insecurePolicy = std::move(policy); }
    bool insecureFor(const char* host);
    void setProxy(const std::string& proxyUrl) { m_proxyUrl = proxyUrl; }
    const std::string& proxy() const { return m_proxyUrl; }

    // Runs TLS over the open connection (after a plain connect or through a
    // tunnel). "Not connected" (std::runtime_error) without one.
    void startTls(const char* host);
    void startTls(const char* host, const startTlsExtra& extra);

    // Connects to the proxy of setProxy (http or https, "http" when the URL
    // names none) and opens a tunnel to host:port, answering one 407 with the
    // proxy URL's credentials. Every wait is bounded by the time-out.
    void connectThroughProxy(const char* host, const char* port);

    // The stream the operations go to; null while not connected.
    const std::shared_ptr<netStreamBase>& inner() const { return m_inner; }

private:
    netStreamBase& requireInner();
    void startTls(const char* host, const std::shared_ptr<void>& extra);

    std::shared_ptr<netStreamBase> m_inner;
    bool m_insecure = false;
    std::function<bool(const char* host)> m_insecurePolicy;
    double m_timeout = 0; // 0 = not set
    double m_deadline = 0; // 0 = none
    std::list<std::function<void(KZ::socketHandle&, int)>> m_hooks;
    std::string m_proxyUrl;
};

} // namespace KZ
