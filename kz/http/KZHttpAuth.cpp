// Authorization values (Basic, Digest with MD5 and MD5-sess), the proxy
// challenge cache and the CONNECT tunnel of the secure stream.
#include "kz/core/KZCommandLine.h"
#include "kz/core/KZString.h"
#include "kz/http/KZHttpRequest.h"
#include "kz/net/KZNetStream.h"
#include "kz/streams/KZCodecs.h"
#include "kz/streams/KZStreams.h"

#include <cstring>
#include <map>
#include <mutex>

namespace KZ {

// ---- proxy challenge cache ------------------------------------------------------------

namespace {

struct challengeStore {
    std::recursive_mutex mutex;
    std::map<std::string, std::list<std::string>> entries;
};

challengeStore& store()
{
    static challengeStore s;
    return s;
}

// Nonce counts by nonce: a server that sees the same count twice for one
// nonce takes it for a replay. Bounded: the oldest nonces are long expired
// by the time the map is cleared.
std::uint32_t nextNonceCount(const std::string& nonce)
{
    static std::mutex mutex;
    static std::map<std::string, std::uint32_t> counts;
    std::lock_guard<std::mutex> lock(mutex);
    if (counts.size() > 1024 && !counts.count(nonce))
        counts.clear();
    return ++counts[nonce];
}

} // namespace

void proxyChallengeCache::get(const std::string& key, std::list<std::string>& out)
{
    challengeStore& s = store();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto it = s.entries.find(key);
    out = it == s.entries.end() ? std::list<std::string>() : it->second;
}

void proxyChallengeCache::put(const std::string& key, const std::list<std::string>& list)
{
    challengeStore& s = store();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.entries[key] = list;
}

// ---- authorization values --------------------------------------------------------------

std::string httpRequest::credentialsOf(const url& u)
{
    if (u.user.empty())
        return std::string();
    return u.password.empty() ? u.user : u.user + ":" + u.password;
}

std::string httpRequest::hostKey(const url& u) { return u.host + u.portPart(); }

namespace {

std::string md5Hex(const std::string& text)
{
    hasherMD5 h;
    h.write(text.data(), text.size());
    return h.hexDigest();
}

} // namespace

void httpRequest::authorizationValue(const char* method, const std::list<std::string>& challenges,
                                     const char* credentials, const char* uri, std::string& out)
{
    authorizationValue(method, challenges, credentials, uri, out, nullptr);
}

void httpRequest::authorizationValue(const char* method, const std::list<std::string>& challenges,
                                     const char* credentials, const char* uri, std::string& out,
                                     const digestFixedInputs* fixed)
{
    if (challenges.empty()) {
        basicAuthorization(credentials, out);
        return;
    }
    const char* c = challenges.front().c_str();
    std::string scheme;
    if (!authScheme(c, scheme))
        throw auth_error();
    if (compareNoCase(scheme.c_str(), "basic") == 0) {
        basicAuthorization(credentials, out);
        return;
    }
    if (compareNoCase(scheme.c_str(), "digest") != 0)
        throw auth_error();

    // The parameters come after the scheme token.
    const char* params = c + std::strlen(scheme.c_str());
    while (*params == ' ')
        ++params;
    std::string nonce, realm, algorithm = "md5", qopOffer, opaque;
    if (!authParam(params, "nonce", nonce, true) || !authParam(params, "realm", realm, true))
        throw auth_error();
    const bool algorithmGiven = authParam(params, "algorithm", algorithm, false);
    const bool sess = compareNoCase(algorithm.c_str(), "md5-sess") == 0;
    if (!sess && compareNoCase(algorithm.c_str(), "md5") != 0)
        throw auth_error();
    // qop is a list ("auth,auth-int"); only "auth" is answered.
    std::string qop;
    if (authParam(params, "qop", qopOffer, true)) {
        std::list<std::string> offered;
        static const char kComma[] = ",";
        splitTrimmed(offered, qopOffer.data(), qopOffer.data() + qopOffer.size(), kComma, kComma + 1);
        for (const std::string& q : offered)
            if (compareNoCase(q.c_str(), "auth") == 0)
                qop = "auth";
        if (qop.empty())
            throw auth_error();
    }
    const bool hasOpaque = authParam(params, "opaque", opaque, true);

    const char* colon = std::strchr(credentials, ':');
    if (!colon)
        throw auth_error();
    const std::string user(credentials, colon);
    const std::string password(colon + 1);

    const std::string cnonce = fixed ? fixed->cnonce : randomHex();
    std::string nc;
    if (!qop.empty())
        nc = fixed ? fixed->nc : toHex(nextNonceCount(nonce), 8);

    const std::string ha2 = md5Hex(std::string(method) + ":" + uri);
    std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
    if (sess)
        ha1 = md5Hex(ha1 + ":" + nonce + ":" + cnonce);
    std::string toHash = ha1 + ":" + nonce;
    if (!qop.empty())
        toHash += ":" + nc + ":" + cnonce + ":" + qop;
    toHash += ":" + ha2;
    const std::string response = md5Hex(toHash);

    out = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\"";
    // The algorithm is echoed as offered: servers that name it expect it back.
    if (algorithmGiven)
        out += ", algorithm=" + algorithm;
    if (!qop.empty())
        out += ", qop=" + qop + ", nc=" + nc + ", cnonce=\"" + cnonce + "\"";
    out += ", response=\"" + response + "\"";
    if (hasOpaque)
        out += ", opaque=\"" + opaque + "\"";
}

// ---- CONNECT tunnel --------------------------------------------------------------------------

void netStreamSecure::connectThroughProxy(const char* host, const char* port)
{
    url proxy;
    if (!proxy.parse(m_proxyUrl.c_str(), "http"))
        throw invalid_proxy_url(text::invalidProxyUrl);
    const bool httpsProxy = compareNoCase(proxy.scheme.c_str(), "https") == 0;
    if (!httpsProxy && compareNoCase(proxy.scheme.c_str(), "http") != 0)
        throw invalid_proxy_url(text::invalidProxyUrl);

    const std::string proxyKey = proxy.host + ":" + proxy.port;
    std::list<std::string> challenges;
    proxyChallengeCache::get(proxyKey, challenges);
    const bool hasUser = !proxy.user.empty();
    const std::string target = (std::strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host)) + ":" + port;
    bool retried = false;

    for (;;) {
        // The proxy connection waits no longer than the stream's own time-out.
        if (httpsProxy)
            m_inner = defaultSecureProvider().newStream(insecureFor(proxy.host.c_str()) ? secureNetStreamProvider::flagInsecure
                                                                                        : 0);
        else
            m_inner = std::make_shared<netStream>();
        m_inner->setTimeout(m_timeout > 0 ? m_timeout : -1.0);
        m_inner->socketHandle()->deadline = m_deadline;
        for (const auto& hook : m_hooks)
            m_inner->addConnectHook(hook);
        m_inner->connect(proxy.host.c_str(), proxy.port.c_str(), httpsProxy ? connectTls : 0);

        std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
        if (!challenges.empty() && hasUser) {
            std::string value;
            httpRequest::authorizationValue("CONNECT", challenges, httpRequest::credentialsOf(proxy).c_str(),
                                            target.c_str(), value);
            request += "Proxy-Authorization: " + value + "\r\n";
        }
        request += "\r\n";
        write(request.data(), std::strlen(request.c_str()));

        // The proxy's answer is an HTTP head like any other: read strictly,
        // byte by byte up to its empty line, so that the first bytes of the
        // tunnel stay in the stream for what runs over it.
        std::string statusLine, headers;
        readResponseHead(*this, statusLine, headers, true);
        const httpStatus status = parseStrictStatusLine(statusLine);
        std::list<std::string> lines;
        for (std::size_t start = 0; start < headers.size();) {
            const std::size_t end = headers.find("\r\n", start);
            const std::string line = headers.substr(start, end - start);
            start = end + 2;
            // A field is a name, with no blank before its ':', and a value;
            // a folded line continues nothing a reader here agrees on.
            const std::size_t colon = line.find(':');
            if (colon == 0 || colon == std::string::npos || line[0] == ' ' || line[0] == '\t' ||
                line[colon - 1] == ' ' || line[colon - 1] == '\t' || lines.size() == 32)
                throw httpRequest::invalid_reply();
            lines.push_back(line);
        }
        // Any success opens the tunnel; whatever a 2xx says of a body does
        // not apply to one.
        if (status.code >= 200 && status.code < 300)
            return;
        // A 407 is answered once: with the first challenges, or with fresh
        // ones when the cached ones were refused (an expired nonce).
        if (status.code == 407 && hasUser && !retried) {
            std::list<std::string> fresh;
            for (const std::string& l : lines)
                if (startsWithNoCase(l.c_str(), "Proxy-Authenticate:")) {
                    const char* v = l.c_str() + std::strlen("Proxy-Authenticate:");
                    while (*v == ' ' || *v == '\t')
                        ++v;
                    fresh.emplace_back(v);
                }
            if (fresh.empty())
                throw httpRequest::invalid_reply();
            close();
            proxyChallengeCache::put(proxyKey, fresh);
            challenges = fresh;
            retried = true;
            continue;
        }
        throw httpRequest::error(status.text());
    }
}

} // namespace KZ
