// KZ::httpRequest: the HTTP/1.1 client of the KZ namespace. One object
// performs one request at a time: send builds and writes the request head
// (and body), follows redirects, answers Basic and Digest challenges of
// servers and proxies, and returns once the head of the final response is
// read; the body is then read through the object itself (a streamIn).
//
// Plain and TLS connections go through the one netStreamSecure member; a
// proxy is used as a forward proxy for http targets (asked for the URL
// without its user information) and through a CONNECT tunnel for https
// targets always, or for all (tunnelAll).
//
// Limits that protect the caller from a hostile or broken server: a response
// line holds at most 4096 bytes (invalid_input), a head at most 100 header
// lines and 64 KiB (invalid_reply); a body that ends before its announced
// length is network_error, never a short success.
#pragma once

#include "kz/core/KZExceptions.h"
#include "kz/core/KZStream.h"
#include "kz/http/KZCookies.h"
#include "kz/http/KZHttpFraming.h"
#include "kz/http/KZHttpText.h"
#include "kz/http/KZUrl.h"
#include "kz/net/KZSecure.h"

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace KZ {

// ---- status lines and heads --------------------------------------------------------

struct httpStatus {
    std::string reason;
    std::uint32_t code = 0;

    // reason, " (", code, ")".
    std::string text() const;
};

// "<version> <3 digits>[ <reason>]"; invalid_reply when malformed. An absent
// reason is "Unspecified HTTP Response".
httpStatus parseStatusLine(const char* line);

// The RFC 1123 form ("Sun, 06 Nov 1994 08:49:37 GMT") in FILETIME units,
// read as UTC; 0 when not parsed (the RFC 850 and asctime forms give 0).
std::int64_t parseHttpDate(const char* text);

// A-Z folded, bytes signed, a position past a range's length counts as NUL;
// a length of all ones means up to the NUL.
int compareNoCaseN(const char* a, std::uint64_t aLen, const char* b, std::uint64_t bLen);
// The first line of a CR LF block whose name (before ':', compared in full)
// is name; value points at it after the spaces that follow the ':'.
bool findHeaderLine(const char* block, const char* name, const char*& value, std::uint64_t& length);

// The response head limits.
inline constexpr std::uint64_t httpMaxLineLength = 4096;
inline constexpr std::size_t httpMaxHeaderLines = 100;
inline constexpr std::uint64_t httpMaxHeadBytes = 65536;

// Interim (1xx) answers passed over before the real one.
inline constexpr int maxInterimResponses = 16;

// Reads a response head: the status line, then header lines up to the empty
// line, each appended with CR LF to headers. Lines end with LF or CR LF; a
// CR elsewhere, a NUL and a head past the line or byte cap are invalid_reply, a line
// over 4096 bytes invalid_input, and a head the connection ends before its
// empty line network_error (invalid_reply with cutIsInvalid). Bytes are read
// one at a time: nothing after the empty line is taken from the stream.
void readResponseHead(streamIn& in, std::string& statusLine, std::string& headers, bool cutIsInvalid = false);
// A status line as HTTP/1.x writes it: "HTTP/" digit "." digit, a blank,
// three digits, then the end or a blank and the reason; invalid_reply else.
httpStatus parseStrictStatusLine(const std::string& line);
// The framing of a response from its header block (lines ended by CR LF).
responseFraming responseFramingOf(const std::string& headers, std::uint32_t status, bool headRequest);

// The framing state of a chunked body and its reader. A chunk-size line is
// hex digits, optionally followed by an extension after ';' (ignored);
// trailers are read and dropped.
struct chunkedBody {
    std::uint64_t chunkRemaining = 0;
    bool lastChunkSeen = false;
    bool firstChunk = true;

    void reset()
    {
        chunkRemaining = 0;
        lastChunkSeen = false;
        firstChunk = true;
    }
    // Bytes delivered, 0 at the end of the body; invalid_reply for broken
    // framing or a connection that ends inside a chunk.
    std::uint64_t read(streamIn& in, void* buf, std::uint64_t n);
};

// ---- authentication ----------------------------------------------------------------

// Process-wide store of the Proxy-Authenticate challenges last received from
// each proxy.
class proxyChallengeCache {
public:
    static void get(const std::string& key, std::list<std::string>& out);
    static void put(const std::string& key, const std::list<std::string>& list);
};

// Fixed Digest inputs for checking against published vectors.
struct digestFixedInputs {
    std::string cnonce;
    std::string nc;
};

// ---- request bodies ----------------------------------------------------------------

struct httpFormField {
    std::string name;
    std::string fileName;
    std::string contentType;
    std::vector<std::uint8_t> data;
};

// ---- the request -----------------------------------------------------------------------

class httpRequest final : public streamIn {
public:
    class error : public std::runtime_error {
    public:
        explicit error(const char* message) : std::runtime_error(message) {}
        explicit error(const std::string& message) : std::runtime_error(message) {}
    };
    class invalid_reply : public error {
    public:
        explicit invalid_reply(const char* message = "invalid server response") : error(message) {}
    };
    class bad_url : public error {
    public:
        explicit bad_url(const char* message = "invalid URL") : error(message) {}
    };
    class auth_error : public error {
    public:
        explicit auth_error(const char* message = "authentication failure") : error(message) {}
    };

    static constexpr std::uint64_t noRange = ~std::uint64_t(0);

    httpRequest();
    ~httpRequest();
    httpRequest(const httpRequest&) = delete;
    httpRequest& operator=(const httpRequest&) = delete;

    // Settings.
    bool acceptErrorStatus = false;
    bool keepAlive = false;
    bool tunnelAll = false;
    ::KZ::cookieJar* cookieJar = nullptr;
    std::uint32_t maxRedirects = 10;
    std::list<httpFormField> formFields;
    netStreamSecure connection;
    std::function<std::string(const char* const& url)> proxyForUrl;

    void setProxy(const char* url) { proxyUrl = url ? url : ""; }
    // One limit for the whole exchange from now on, beside the time-out of
    // each wait (connection.setTimeout): connecting, sending, redirects and
    // reading the body all end with network_error_timeout once `seconds`
    // have passed. 0 or below removes it.
    void setDeadline(double seconds);

    // Header lines without CR LF; a CR or LF in one is std::invalid_argument
    // "invalid HTTP header". Extra and direct lines that carry credentials
    // (Authorization, Cookie, Proxy-Authorization) are not sent on after a
    // redirect to another scheme, host or port. Names are matched ignoring
    // ASCII case and blanks around them.
    void addHeader(const char* line);
    void addProxyHeader(const char* line);
    void addDirectHeader(const char* line);
    void addRawHeaders(const char* text);
    bool hasExtraHeader(const char* name) const;
    bool removeExtraHeader(const char* name);

    // Bodies of POST, NOTIFY and PUT.
    void setPostData(const std::uint8_t* data, std::uint64_t size, const char* contentType);
    void addFormField(const char* name, const void* data, std::uint64_t size, const char* fileName,
                      const char* contentType);

    // Performs the request; rangeStart / rangeEnd of noRange are not given.
    void send(const char* url, const char* method, std::uint64_t rangeStart = noRange,
              std::uint64_t rangeEnd = noRange);
    std::uint64_t read(void* buf, std::uint64_t n) override;
    void close();
    bool writeRaw(const void* buf, std::uint64_t n);
    std::string effectiveUrl() const;
    static std::string defaultUserAgent();

    // Response.
    std::string statusLine;
    std::uint32_t statusCode = 0;
    std::string responseHeaders;
    bool getHeader(const char* name, std::string& value) const;
    bool getHeaders(const char* name, std::list<std::string>& values) const;
    bool headerIs(const char* name, const char* text) const;
    bool headerEquals(const char* name, const char* text) const;
    std::string headerOrEmpty(const char* name) const;
    // The length the head gives the body: all ones when it has none (no
    // Content-Length, or a transfer coding that overrides it);
    // invalid_reply when its framing is invalid.
    std::uint64_t contentLength() const;
    bool isReusable() const;
    bool isChunked() const { return chunked; }
    std::int64_t lastModified() const;
    bool rangesSupported() const;
    // Reads the head one byte at a time into responseHeaders until it is CR LF
    // or ends with CR LF CR LF: false when complete, true when the connection
    // ended after some bytes, !endAtStartOk when it ended before the first.
    bool readHeaderBlock(bool endAtStartOk);

    // Authentication.
    static std::string credentialsOf(const url& u);
    static std::string hostKey(const url& u);
    static void authorizationValue(const char* method, const std::list<std::string>& challenges,
                                   const char* credentials, const char* uri, std::string& out);
    static void authorizationValue(const char* method, const std::list<std::string>& challenges,
                                   const char* credentials, const char* uri, std::string& out,
                                   const digestFixedInputs* fixed);

    void selectProxy(url& proxy, const char* url);
    void connectTo(const char* host, const char* port, bool secure);

private:
    void buildAndWrite(std::string& head, const char* method);
    bool sendPostData(std::string& head);
    bool sendUrlEncodedForm();
    bool sendMultipartForm();
    bool formIsSimple() const;
    void checkedAppend(std::string& block, const char* line);

    std::string proxyUrl;
    std::string extraHeaders;
    std::string proxyHeaders;
    std::string directHeaders;
    bool chunked = false;
    chunkedBody chunkState;
    bool connectionReusable = false;
    byteBuffer postData;
    std::string postContentType;
    std::int64_t bodyRemaining = 0;
    std::string connectedHost;
    std::string connectedPort;
    bool connectedSecure = false;
    std::string requestPath;
    std::string connectedProxy; // the tunnel proxy of the open connection
};

} // namespace KZ
