#include "kz/http/KZHttpRequest.h"

#include "kz/core/KZCommandLine.h"
#include "kz/core/KZFileSystem.h"
#include "kz/core/KZString.h"
#include "kz/core/KZWait.h"
#include "kz/http/KZHttpFraming.h"
#include "kz/http/KZHttpUrl.h"
#include "kz/streams/KZStreams.h"

#include <cstring>
#include <stdexcept>

namespace KZ {

// ---- status line, dates, header walk ---------------------------------------------------

std::string httpStatus::text() const { return reason + " (" + toDecimal(code) + ")"; }

httpStatus parseStatusLine(const char* line)
{
    const char* p = std::strchr(line, ' ');
    if (!p)
        throw httpRequest::invalid_reply();
    while (*p == ' ')
        ++p;
    for (int i = 0; i < 3; ++i)
        if (p[i] < '0' || p[i] > '9')
            throw httpRequest::invalid_reply();
    if (p[3] != ' ' && p[3] != 0)
        throw httpRequest::invalid_reply();
    httpStatus st;
    st.code = static_cast<std::uint32_t>((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
    p += 3;
    while (*p == ' ')
        ++p;
    st.reason = *p ? p : "Unspecified HTTP Response";
    return st;
}

httpStatus parseStrictStatusLine(const std::string& line)
{
    const auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    if (line.compare(0, 5, "HTTP/") != 0 || !digit(5) || line.size() < 12 || line[6] != '.' || !digit(7) ||
        line[8] != ' ' || !digit(9) || !digit(10) || !digit(11) || (line.size() > 12 && line[12] != ' '))
        throw httpRequest::invalid_reply();
    return parseStatusLine(line.c_str());
}

namespace {

const char* skipWord(const char* p)
{
    while (*p && *p != ' ')
        ++p;
    while (*p == ' ')
        ++p;
    return p;
}

std::uint32_t leadingNumber(const char* p)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 9 && *p >= '0' && *p <= '9'; ++i, ++p)
        v = v * 10 + static_cast<std::uint32_t>(*p - '0');
    return v;
}

} // namespace

std::int64_t parseHttpDate(const char* text)
{
    if (std::strchr(text, '-') || !std::strchr(text, ','))
        return 0;
    const char* p = skipWord(text);
    if (!*p)
        return 0;
    dateTime d;
    d.day = leadingNumber(p);
    p = skipWord(p);
    if (!*p)
        return 0;
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::uint32_t m = 0; m < 12 && d.month == 0; ++m)
        if (startsWithNoCase(p, months[m]))
            d.month = m + 1;
    if (d.month == 0)
        return 0;
    p = skipWord(p);
    if (!*p)
        return 0;
    d.year = leadingNumber(p);
    p = skipWord(p);
    if (!*p)
        return 0;
    d.hour = leadingNumber(p);
    for (std::uint32_t* field : {&d.minute, &d.second}) {
        p = std::strchr(p, ':');
        if (!p)
            return 0;
        while (*p == ':')
            ++p;
        if (!*p)
            return 0;
        *field = leadingNumber(p);
    }
    if (d.year < 1601 || d.year > 9999 || d.day < 1 || d.day > 31 || d.hour > 23 || d.minute > 59 || d.second > 60)
        return 0;
    // dateTimeToFileTime reads the fields as UTC, which HTTP dates are.
    return static_cast<std::int64_t>(dateTimeToFileTime(d));
}

int compareNoCaseN(const char* a, std::uint64_t aLen, const char* b, std::uint64_t bLen)
{
    for (std::uint64_t i = 0;; ++i) {
        const char ca = i < aLen ? a[i] : 0;
        const char cb = i < bLen ? b[i] : 0;
        const signed char fa = static_cast<signed char>(ca >= 'A' && ca <= 'Z' ? ca + 32 : ca);
        const signed char fb = static_cast<signed char>(cb >= 'A' && cb <= 'Z' ? cb + 32 : cb);
        if (fa != fb)
            return fa < fb ? -1 : 1;
        if (fa == 0)
            return 0;
    }
}

namespace {

// Calls f(value, length) for every line of block named name, until f returns true.
template <typename F>
bool forEachHeader(const char* block, const char* name, F f)
{
    const char* line = block;
    while (*line) {
        const char* eol = std::strstr(line, "\r\n");
        const char* end = eol ? eol : line + std::strlen(line);
        const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<std::size_t>(end - line)));
        if (colon && compareNoCaseN(name, ~std::uint64_t(0), line, static_cast<std::uint64_t>(colon - line)) == 0) {
            const char* v = colon + 1;
            while (v < end && *v == ' ')
                ++v;
            if (f(v, static_cast<std::uint64_t>(end - v)))
                return true;
        }
        if (!eol)
            break;
        line = eol + 2;
    }
    return false;
}

} // namespace

bool findHeaderLine(const char* block, const char* name, const char*& value, std::uint64_t& length)
{
    return forEachHeader(block, name, [&](const char* v, std::uint64_t n) {
        value = v;
        length = n;
        return true;
    });
}

// ---- head and chunked body ------------------------------------------------------------

namespace {

// One line of a response head: up to LF, one CR before it dropped. A CR
// anywhere else, or a NUL, is refused: readers that disagree on where a line
// or a value ends would disagree on the framing. A head the connection ends
// is network_error, or invalid_reply with cutIsInvalid.
std::string readHeadLine(streamIn& in, bool cutIsInvalid)
{
    std::string line;
    char c;
    for (;;) {
        if (in.read(&c, 1) != 1) {
            if (cutIsInvalid)
                throw httpRequest::invalid_reply();
            throwNetworkError();
        }
        if (c == '\n')
            break;
        if (line.size() >= httpMaxLineLength)
            throwInvalidInput();
        line += c;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.find_first_of(std::string("\r\0", 2)) != std::string::npos)
        throw httpRequest::invalid_reply();
    return line;
}

} // namespace

void readResponseHead(streamIn& in, std::string& statusLine, std::string& headers, bool cutIsInvalid)
{
    statusLine = readHeadLine(in, cutIsInvalid);
    if (statusLine.empty())
        throw httpRequest::invalid_reply();
    std::uint64_t total = statusLine.size() + 2;
    std::size_t count = 0;
    for (;;) {
        const std::string line = readHeadLine(in, cutIsInvalid);
        if (line.empty())
            break;
        total += line.size() + 2;
        if (++count > httpMaxHeaderLines || total > httpMaxHeadBytes)
            throw httpRequest::invalid_reply();
        headers += line;
        headers += "\r\n";
    }
}

responseFraming responseFramingOf(const std::string& headers, std::uint32_t status, bool headRequest)
{
    responseFramingReader reader;
    std::size_t start = 0;
    while (start < headers.size()) {
        std::size_t end = headers.find("\r\n", start);
        if (end == std::string::npos)
            end = headers.size();
        reader.line(std::string_view(headers).substr(start, end - start));
        start = end + 2;
    }
    return reader.decide(status, headRequest);
}

std::uint64_t chunkedBody::read(streamIn& in, void* buf, std::uint64_t n)
{
    if (lastChunkSeen || n == 0)
        return 0;
    std::uint64_t done = 0;
    for (;;) {
        checkAbort();
        if (chunkRemaining == 0) {
            std::string line;
            readLine(in, line, httpMaxLineLength);
            if (!firstChunk) {
                if (!line.empty())
                    throw httpRequest::invalid_reply();
                readLine(in, line, httpMaxLineLength);
            }
            firstChunk = false;
            if (line.empty())
                throw httpRequest::invalid_reply();
            // Extensions after ';' are allowed and mean nothing here.
            std::uint64_t size;
            if (!parseChunkSizeLine(line, static_cast<std::uint64_t>(INT64_MAX), size))
                throw httpRequest::invalid_reply();
            if (size == 0) {
                std::size_t trailers = 0;
                while (readLine(in, line, httpMaxLineLength) && !line.empty())
                    if (++trailers > httpMaxHeaderLines)
                        throw httpRequest::invalid_reply();
                lastChunkSeen = true;
                return done;
            }
            chunkRemaining = size;
        }
        const std::uint64_t take = std::min(n - done, chunkRemaining);
        if (in.read(static_cast<std::uint8_t*>(buf) + done, take) != take)
            throw httpRequest::invalid_reply();
        done += take;
        chunkRemaining -= take;
        if (done == n)
            return done;
    }
}

// ---- the request object -----------------------------------------------------------------

httpRequest::httpRequest() { connection.setTimeout(60.0); }

void httpRequest::setDeadline(double seconds) { connection.setDeadline(seconds > 0 ? now() + seconds : 0); }

httpRequest::~httpRequest()
{
    try {
        close();
    } catch (...) {
    }
}

void httpRequest::checkedAppend(std::string& block, const char* line)
{
    if (std::strpbrk(line, "\r\n"))
        throw std::invalid_argument("invalid HTTP header");
    block += line;
    block += "\r\n";
}

void httpRequest::addHeader(const char* line) { checkedAppend(extraHeaders, line); }
void httpRequest::addProxyHeader(const char* line) { checkedAppend(proxyHeaders, line); }
void httpRequest::addDirectHeader(const char* line) { checkedAppend(directHeaders, line); }

void httpRequest::addRawHeaders(const char* text)
{
    if (!text || !*text)
        return;
    extraHeaders += text;
    if (extraHeaders.size() < 2 || extraHeaders.compare(extraHeaders.size() - 2, 2, "\r\n") != 0)
        extraHeaders += "\r\n";
}

namespace {

bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

// The line's field name is name: the bytes before its ':' with the blanks
// around them set aside, ASCII case ignored. A filter that took "Cookie :"
// for another field would let it through.
bool lineIsNamed(const std::string& line, const char* name)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    std::size_t b = 0, e = colon;
    while (b < e && isBlankByte(line[b]))
        ++b;
    while (e > b && isBlankByte(line[e - 1]))
        --e;
    return compareNoCaseN(line.data() + b, e - b, name, ~std::uint64_t(0)) == 0;
}

// The lines of a header block. Raw blocks (addRawHeaders) are not checked,
// so a bare LF ends a line too, as it may for a server: a filter that took
// "A: 1\nCookie: c" for one line would let the cookie through.
std::list<std::string> linesOf(const std::string& block)
{
    std::list<std::string> lines;
    const char lf[] = "\n";
    split(lines, block.data(), block.data() + block.size(), lf, lf + 1);
    for (std::string& l : lines)
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
    return lines;
}

// The lines of a CR LF block other than those for which drop is true.
template <typename Drop>
std::string withoutLines(const std::string& block, Drop drop)
{
    std::string out;
    for (const std::string& l : linesOf(block)) {
        if (l.empty() || drop(l))
            continue;
        out += l;
        out += "\r\n";
    }
    return out;
}

std::string withoutHeader(const std::string& block, const char* name)
{
    return withoutLines(block, [name](const std::string& l) { return lineIsNamed(l, name); });
}

// Credentials and cookies are meant for the one server the caller named.
std::string withoutCredentials(const std::string& block)
{
    return withoutLines(block, [](const std::string& l) {
        return lineIsNamed(l, "Authorization") || lineIsNamed(l, "Cookie") ||
               lineIsNamed(l, "Proxy-Authorization");
    });
}

} // namespace

bool httpRequest::hasExtraHeader(const char* name) const
{
    for (const std::string& l : linesOf(extraHeaders))
        if (lineIsNamed(l, name))
            return true;
    return false;
}

bool httpRequest::removeExtraHeader(const char* name)
{
    if (!hasExtraHeader(name))
        return false;
    extraHeaders = withoutHeader(extraHeaders, name);
    return true;
}

void httpRequest::close()
{
    connectionReusable = false;
    connection.close();
    connectedHost.clear();
    connectedPort.clear();
    connectedProxy.clear();
}

bool httpRequest::writeRaw(const void* buf, std::uint64_t n)
{
    connection.write(buf, n);
    return true;
}

std::string httpRequest::effectiveUrl() const
{
    std::string out = connectedSecure ? "https://" : "http://";
    out += connectedHost;
    if (!(connectedSecure ? connectedPort == "443" : connectedPort == "80"))
        out += ":" + connectedPort;
    return out + requestPath;
}

std::string httpRequest::defaultUserAgent() { return userAgentText(); }

void httpRequest::selectProxy(url& proxy, const char* target)
{
    if (proxyForUrl)
        proxyUrl = proxyForUrl(target);
    proxy = url();
    if (proxyUrl.empty())
        return;
    if (!proxy.parse(proxyUrl.c_str(), "http") ||
        (compareNoCase(proxy.scheme.c_str(), "http") != 0 && compareNoCase(proxy.scheme.c_str(), "https") != 0))
        throw invalid_proxy_url(text::invalidProxyUrl);
}

void httpRequest::connectTo(const char* host, const char* port, bool secure)
{
    if (connection.isOpen() && connectedHost == host && connectedPort == port && connectedSecure == secure &&
        connectedProxy == connection.proxy() && isReusable())
        return;
    const std::string tunnel = connection.proxy();
    close();
    connection.connect(host, port, secure ? netStreamBase::connectTls : 0);
    connectedHost = host;
    connectedPort = port;
    connectedSecure = secure;
    connectedProxy = tunnel;
}

// ---- response lookups --------------------------------------------------------------------

bool httpRequest::getHeader(const char* name, std::string& value) const
{
    return forEachHeader(responseHeaders.c_str(), name, [&](const char* v, std::uint64_t n) {
        value.assign(v, n);
        return true;
    });
}

bool httpRequest::getHeaders(const char* name, std::list<std::string>& values) const
{
    values.clear();
    forEachHeader(responseHeaders.c_str(), name, [&](const char* v, std::uint64_t n) {
        values.emplace_back(v, n);
        return false;
    });
    return !values.empty();
}

bool httpRequest::headerIs(const char* name, const char* text) const
{
    std::string v;
    return getHeader(name, v) && compareNoCase(v.c_str(), text) == 0;
}

bool httpRequest::headerEquals(const char* name, const char* text) const
{
    std::string v;
    return getHeader(name, v) && v == text;
}

std::string httpRequest::headerOrEmpty(const char* name) const
{
    std::string v;
    getHeader(name, v);
    return v;
}

std::uint64_t httpRequest::contentLength() const
{
    const responseFraming f = responseFramingOf(responseHeaders, 200, false);
    if (f.how == responseFraming::kind::invalid)
        throw invalid_reply();
    return f.how == responseFraming::kind::length ? f.length : ~std::uint64_t(0);
}

bool httpRequest::isReusable() const
{
    return connectionReusable && (chunked ? chunkState.lastChunkSeen : bodyRemaining == 0);
}

std::int64_t httpRequest::lastModified() const
{
    std::string v;
    if (!getHeader("last-modified", v))
        return 0;
    try {
        return parseHttpDate(v.c_str());
    } catch (...) {
        return 0;
    }
}

bool httpRequest::rangesSupported() const
{
    if (statusCode == 206)
        return true;
    std::string v, r;
    return getHeader("content-length", v) && getHeader("accept-ranges", r) && compareNoCase(r.c_str(), "none") != 0;
}

bool httpRequest::readHeaderBlock(bool endAtStartOk)
{
    responseHeaders.clear();
    for (;;) {
        char c;
        if (connection.read(&c, 1) != 1)
            return responseHeaders.empty() ? !endAtStartOk : true;
        if (c == 0)
            throw invalid_reply();
        responseHeaders += c;
        if (responseHeaders.size() > httpMaxHeadBytes)
            throw invalid_reply();
        if (responseHeaders == "\r\n" ||
            (responseHeaders.size() >= 4 && responseHeaders.compare(responseHeaders.size() - 4, 4, "\r\n\r\n") == 0))
            return false;
    }
}

// ---- body reading ----------------------------------------------------------------------------

std::uint64_t httpRequest::read(void* buf, std::uint64_t n)
{
    if (chunked) {
        const std::uint64_t got = chunkState.read(connection, buf, n);
        if (chunkState.lastChunkSeen && !connectionReusable && connection.isOpen())
            connection.shutdown(0);
        return got;
    }
    if (bodyRemaining >= 0 && static_cast<std::uint64_t>(bodyRemaining) < n) {
        n = static_cast<std::uint64_t>(bodyRemaining);
        if (n == 0)
            return 0;
    }
    if (n == 0)
        return 0;
    const std::uint64_t got = connection.read(buf, n);
    if (bodyRemaining >= 0) {
        if (got > static_cast<std::uint64_t>(bodyRemaining))
            throwBugCheck();
        bodyRemaining -= static_cast<std::int64_t>(got);
        // The connection ended before the announced length: a cut body must
        // never pass for a whole one.
        if (got < n)
            throwNetworkError();
        if (bodyRemaining == 0 && !connectionReusable)
            connection.shutdown(0);
    }
    return got;
}

// ---- request bodies -----------------------------------------------------------------------------

namespace {

// Text that goes into the request head as it is: a CR, LF or NUL in it would
// end a line early and let the rest pass for header lines of its own.
void refuseLineBreaks(const std::string& text, const char* what)
{
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw std::invalid_argument(what);
}

// A method is a token: no blank or control byte that would change the
// request line.
void checkMethod(const char* method)
{
    if (!method || !*method)
        throw std::invalid_argument("invalid HTTP method");
    for (const char* p = method; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7F)
            throw std::invalid_argument("invalid HTTP method");
}

} // namespace

void httpRequest::setPostData(const std::uint8_t* data, std::uint64_t size, const char* contentType)
{
    refuseLineBreaks(contentType ? contentType : "", "invalid content type");
    if (size != postData.size)
        postData.reset(size);
    if (size)
        std::memcpy(postData.data.get(), data, size);
    postContentType = contentType ? contentType : "";
}

void httpRequest::addFormField(const char* name, const void* data, std::uint64_t size, const char* fileName,
                               const char* contentType)
{
    refuseLineBreaks(contentType ? contentType : "", "invalid content type");
    httpFormField f;
    f.name = name ? name : "";
    f.fileName = fileName ? fileName : "";
    f.contentType = contentType ? contentType : "";
    const auto* p = static_cast<const std::uint8_t*>(data);
    f.data.assign(p, p + size);
    formFields.push_back(std::move(f));
}

bool httpRequest::formIsSimple() const
{
    std::uint64_t total = 0;
    for (const httpFormField& f : formFields) {
        if (!f.fileName.empty() || !f.contentType.empty())
            return false;
        total += f.data.size();
    }
    return total < 16384;
}

bool httpRequest::sendPostData(std::string& head)
{
    head += "Content-Length: ";
    appendDecimal(head, postData.size);
    head += "\r\n";
    if (!postContentType.empty())
        head += "Content-Type: " + postContentType + "\r\n";
    head += "\r\n";
    std::string all;
    all.reserve(head.size() + postData.size);
    all += head;
    all.append(reinterpret_cast<const char*>(postData.data.get()), postData.size);
    connection.write(all.data(), all.size());
    return true;
}

bool httpRequest::sendUrlEncodedForm()
{
    static const char contentType[] = "Content-Type: application/x-www-form-urlencoded\r\n";
    connection.write(contentType, sizeof contentType - 1);
    std::string body;
    for (const httpFormField& f : formFields) {
        if (!body.empty() || &f != &formFields.front())
            body += "&";
        // The name is encoded like the value: a '&' or '=' in it would
        // otherwise make fields of its own.
        appendFormEncoded(body, reinterpret_cast<const std::uint8_t*>(f.name.data()), f.name.size());
        body += "=";
        appendFormEncoded(body, f.data.data(), f.data.size());
    }
    std::string length = "Content-Length: ";
    appendDecimal(length, body.size());
    length += "\r\n\r\n";
    connection.write(length.data(), length.size());
    // No CR LF after the body: bytes beyond Content-Length are left unread
    // by a server that answers and closes, which then resets the connection
    // and can take its answer with it.
    connection.write(body.data(), body.size());
    return true;
}

namespace {

// A name in a Content-Disposition parameter: the quote and line ends would
// end the parameter or the part header, so they go as %22, %0D and %0A (the
// form the HTML form encoder uses).
std::string dispositionEscape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

} // namespace

bool httpRequest::sendMultipartForm()
{
    // RFC 2046 allows at most 70 characters; 48 random hex digits are plenty.
    const std::string boundary = randomHex().substr(0, 48);
    std::string head = "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    std::string body;
    for (const httpFormField& f : formFields) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + dispositionEscape(f.name) + "\"";
        if (!f.fileName.empty())
            body += "; filename=\"" + dispositionEscape(f.fileName) + "\"";
        body += "\r\nContent-Length: ";
        appendDecimal(body, f.data.size());
        body += "\r\n";
        if (!f.contentType.empty())
            body += "Content-Type: " + f.contentType + "\r\n";
        body += "\r\n";
        body.append(reinterpret_cast<const char*>(f.data.data()), f.data.size());
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    head += "Content-Length: ";
    appendDecimal(head, body.size());
    head += "\r\n\r\n";
    connection.write(head.data(), head.size());
    connection.write(body.data(), body.size());
    return true;
}

void httpRequest::buildAndWrite(std::string& head, const char* method)
{
    if (std::strcmp(method, "POST") == 0 || std::strcmp(method, "NOTIFY") == 0 || std::strcmp(method, "PUT") == 0) {
        if (postData.size > 0) {
            sendPostData(head);
            return;
        }
        connection.write(head.data(), head.size());
        if (formIsSimple())
            sendUrlEncodedForm();
        else
            sendMultipartForm();
        return;
    }
    head += "\r\n";
    connection.write(head.data(), head.size());
}

// ---- send ---------------------------------------------------------------------------------------

namespace {

bool isRedirect(std::uint32_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The URL with its fragment dropped (it is never sent), the bytes that may not
// stand in a request line escaped, and a '/' where the path is missing.
std::string requestUrlText(const std::string& text)
{
    std::string u = encodeRequestTarget(text.substr(0, text.find('#')));
    const std::size_t sep = u.find("://");
    if (sep != std::string::npos) {
        const std::size_t authEnd = u.find_first_of("/?", sep + 3);
        if (authEnd == std::string::npos)
            u += "/";
        else if (u[authEnd] != '/')
            u.insert(authEnd, "/");
    }
    return u;
}

} // namespace

void httpRequest::send(const char* urlText, const char* method, std::uint64_t rangeStart, std::uint64_t rangeEnd)
{
    checkMethod(method);
    // The form fields are public and may have been filled directly: checked
    // again before anything is connected or written.
    refuseLineBreaks(postContentType, "invalid content type");
    for (const httpFormField& f : formFields)
        refuseLineBreaks(f.contentType, "invalid content type");
    std::string current = requestUrlText(urlText);
    std::uint32_t budget = maxRedirects;
    std::list<std::string> targetChallenges;
    bool targetAnswered = false;
    bool proxyRetried = false;
    // After a redirect to another scheme, host or port, caller-set
    // Authorization, Cookie and Proxy-Authorization lines are no longer sent
    // to the server: credentials never travel to another origin.
    bool crossedServer = false;
    const bool isHead = std::strcmp(method, "HEAD") == 0;

    for (;;) {
        checkAbort();
        if (current.find("://") == std::string::npos)
            throw bad_url();
        url proxy;
        selectProxy(proxy, current.c_str());

        statusCode = 0;
        statusLine.clear();
        responseHeaders.clear();

        url target;
        if (!target.parse(current.c_str(), nullptr))
            throw bad_url();
        if (target.scheme != "http" && target.scheme != "https")
            throw bad_url();
        const bool secure = target.scheme == "https";
        // An https target always goes through a tunnel: a forward proxy
        // would see the request in clear text.
        const bool forward = !proxy.host.empty() && !tunnelAll && !secure;
        // What a forward proxy is asked for never carries the target's user
        // information: the proxy is not the server it is meant for.
        const std::string proxyTarget = target.toStringWithoutUser();

        std::list<std::string> proxyChallenges;
        std::string head;
        if (forward) {
            head = std::string(method) + " " + proxyTarget + " HTTP/1.1\r\n";
            proxyChallengeCache::get(hostKey(proxy), proxyChallenges);
        } else {
            head = std::string(method) + " " + target.path + " HTTP/1.1\r\n";
        }
        head += "Host: " + target.hostPart() + target.portPart() + "\r\n";

        if (!targetChallenges.empty()) {
            std::string value;
            authorizationValue(method, targetChallenges, credentialsOf(target).c_str(), target.path.c_str(), value);
            head += "Authorization: " + value + "\r\n";
        }
        if (forward && !proxyChallenges.empty() && !proxy.user.empty()) {
            std::string value;
            authorizationValue(method, proxyChallenges, credentialsOf(proxy).c_str(), proxyTarget.c_str(), value);
            head += "Proxy-Authorization: " + value + "\r\n";
        }

        removeExtraHeader("Connection");
        if (hasExtraHeader("Range") || hasExtraHeader("Connection"))
            throwInvalidInput();
        if (rangeStart != noRange || rangeEnd != noRange) {
            head += "Range: bytes=" + (rangeStart != noRange ? toDecimal(rangeStart) : std::string("0")) + "-";
            if (rangeEnd != noRange)
                head += toDecimal(rangeEnd);
            head += "\r\n";
        }
        if (!keepAlive)
            head += "Connection: close\r\n";
        if (!hasExtraHeader("User-Agent")) {
            const std::string agent = defaultUserAgent();
            if (!agent.empty())
                head += "User-Agent: " + agent + "\r\n";
        }
        if (!hasExtraHeader("Accept"))
            head += "Accept: */*\r\n";
        if (cookieJar) {
            std::map<std::string, std::string, compareNoCaseLess> cookies;
            cookieJar->match(cookies, target.host.c_str(), target.path.c_str(), true, secure);
            if (!cookies.empty()) {
                head += "Cookie: ";
                bool first = true;
                for (const auto& c : cookies) {
                    if (!first)
                        head += "; ";
                    first = false;
                    head += c.first + "=" + c.second;
                }
                head += "\r\n";
            }
        }
        if (forward)
            head += (crossedServer ? withoutCredentials(extraHeaders) : extraHeaders) + proxyHeaders;
        else
            head += crossedServer ? withoutCredentials(extraHeaders + directHeaders) : extraHeaders + directHeaders;

        connection.setProxy(std::string());
        if (forward) {
            connectTo(proxy.host.c_str(), proxy.port.c_str(), proxy.scheme == "https");
        } else {
            if (!proxy.host.empty())
                connection.setProxy(proxyUrl);
            connectTo(target.host.c_str(), target.port.c_str(), secure);
        }
        // From here on the connection carries this exchange: it is reusable
        // again only once the new response allows it and its body is read.
        connectionReusable = false;
        chunked = false;
        bodyRemaining = -1;
        buildAndWrite(head, method);

        std::string line;
        std::string headers;
        httpStatus status;
        // Interim answers (100 Continue, 103 Early Hints ...) come before the
        // real one and are passed over; 101 would switch protocols, which no
        // request here asks for, so it is final (and refused below).
        for (int interim = 0;; ++interim) {
            headers.clear();
            readResponseHead(connection, line, headers);
            status = parseStatusLine(line.c_str());
            if (status.code < 100 || status.code >= 200 || status.code == 101)
                break;
            if (interim >= maxInterimResponses)
                throw invalid_reply();
        }
        responseHeaders = headers;
        requestPath = target.path;
        statusLine = line;
        statusCode = status.code;

        // HTTP/1.0 closes after the response unless the server says keep-alive.
        const bool http10 = startsWithNoCase(statusLine.c_str(), "HTTP/1.0");
        connectionReusable = keepAlive && !headerIs("Connection", "close") &&
                             (!http10 || headerIs("Connection", "keep-alive"));

        // The framing is decided before anything of the reply is used, so a
        // reply whose end cannot be told never leaves bytes for the next one.
        const responseFraming framing = responseFramingOf(responseHeaders, statusCode, isHead);
        if (framing.how == responseFraming::kind::invalid) {
            close();
            throw invalid_reply();
        }
        if (framing.closeAfter || statusCode == 101)
            connectionReusable = false;
        chunked = framing.how == responseFraming::kind::chunked;
        if (chunked)
            chunkState.reset();
        if (framing.how == responseFraming::kind::none)
            bodyRemaining = 0;
        else if (framing.how == responseFraming::kind::length)
            bodyRemaining = static_cast<std::int64_t>(framing.length);
        else
            bodyRemaining = -1;

        if (cookieJar) {
            std::list<std::string> setCookies;
            getHeaders("Set-Cookie", setCookies);
            for (const std::string& c : setCookies)
                cookieJar->store(target.host.c_str(), target.path.c_str(), c.c_str(), secure);
        }

        const std::uint32_t s = statusCode;
        if (s >= 200 && s <= 299)
            return;
        if (isRedirect(s)) {
            if (std::strcmp(method, "GET") != 0 && !isHead)
                throw invalid_reply();
            if (budget == 0)
                throw invalid_reply();
            std::string location;
            if (!getHeader("location", location))
                throw invalid_reply();
            std::string next;
            if (startsWithScheme(location.c_str())) {
                next = location;
            } else {
                try {
                    next = resolveLocation(current.c_str(), location.c_str());
                } catch (const invalid_input&) {
                    throw invalid_reply();
                }
            }
            next = requestUrlText(next);
            url nextUrl;
            if (!nextUrl.parse(next.c_str(), nullptr))
                throw bad_url();
            // A secure request is never continued in clear text.
            if (secure && nextUrl.scheme != "https")
                throw invalid_reply();
            if (target.sameServer(nextUrl)) {
                if (!target.user.empty()) {
                    nextUrl.user = target.user;
                    nextUrl.password = target.password;
                    next = nextUrl.toString();
                }
            } else {
                // Another server: the challenges of the old one do not apply.
                targetChallenges.clear();
                targetAnswered = false;
                crossedServer = true;
            }
            current = next;
            --budget;
            continue;
        }
        if (s == 401) {
            if (target.user.empty() || targetAnswered) {
                if (acceptErrorStatus)
                    return;
                throw error(status.text());
            }
            if (!getHeaders("WWW-Authenticate", targetChallenges))
                throw error(status.text());
            targetAnswered = true;
            continue;
        }
        if (s == 407 && forward && !proxy.user.empty() && !proxyRetried) {
            // A new 407 replaces the cached challenges (an expired nonce is the
            // usual reason) and the request is repeated once with them.
            std::list<std::string> challenges;
            if (!getHeaders("Proxy-Authenticate", challenges))
                throw error(status.text());
            proxyChallengeCache::put(hostKey(proxy), challenges);
            proxyRetried = true;
            continue;
        }
        if (s == 403) {
            if (acceptErrorStatus)
                return;
            std::string message = status.text();
            std::string type;
            if (getHeader("content-type", type) && type.compare(0, 5, "text/") == 0) {
                try {
                    char buf[1024];
                    std::uint64_t got = 0, r;
                    while (got < sizeof buf && (r = read(buf + got, sizeof buf - got)) > 0)
                        got += r;
                    if (memFind(buf, static_cast<std::size_t>(got), "notukerror", 10) != npos)
                        message = "ni";
                } catch (const std::exception&) {
                }
            }
            throw denied(message);
        }
        if (s == 404) {
            if (acceptErrorStatus)
                return;
            throw file_not_found(text::fileNotFound);
        }
        if (acceptErrorStatus)
            return;
        throw error(status.text());
    }
}

} // namespace KZ
