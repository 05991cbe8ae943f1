#include "kz/http/KZHttpFraming.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZString.h"
#include "kz/core/KZWait.h"
#include "kz/streams/KZStreams.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <string_view>
#include <vector>

namespace KZ {

namespace {

constexpr std::uint64_t chunkLineLimit = 4096;
constexpr std::uint64_t chunkWriteSize = 16384;
// A chunk is appended in pieces, so a chunk size that lies costs no more
// memory than the bytes that really arrive.
constexpr std::uint64_t chunkReadPiece = 65536;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool sameNoCase(std::string_view a, const char* b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i])
            return false;
    }
    return i == a.size() && !b[i];
}

// The codings of a Transfer-Encoding value in order: its list members
// without parameters and blanks, empty members left out.
void addTransferCodings(std::string_view value, std::vector<std::string>& codings)
{
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos)
            comma = value.size();
        std::string_view coding = value.substr(start, comma - start);
        coding = trimBlanks(coding.substr(0, coding.find(';')));
        if (!coding.empty())
            codings.emplace_back(coding);
        start = comma + 1;
    }
}

std::list<std::string> splitAtBlanks(const std::string& line)
{
    static const char blank[] = " ";
    std::list<std::string> fields;
    split(fields, line.data(), line.data() + line.size(), blank, blank + 1);
    return fields;
}

} // namespace

// ---- heads -----------------------------------------------------------------------

void httpMessageHead::readHeaders(streamIn& in, std::size_t maxLineLength, std::size_t maxHeaderLines)
{
    std::size_t taken = 0;
    bool framingAbove = false;   // the line before was Content-Length or Transfer-Encoding
    for (;;) {
        checkAbort();
        std::string line;
        readLine(in, line, maxLineLength);
        if (line.empty())
            return;
        if (taken >= maxHeaderLines)
            throwInvalidInput();
        ++taken;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            throwInvalidInput();
        const std::string name = line.substr(0, colon);
        // "Content-Length : 5" or a framing field continued on a folded line
        // is a field to some readers on the way and none to others: which
        // bytes are the body would be open to doubt.
        const bool folded = isBlank(line.front());
        if ((folded && framingAbove) ||
            (!name.empty() && isBlank(name.back()) &&
             (sameNoCase(trimBlanks(name), "content-length") || sameNoCase(trimBlanks(name), "transfer-encoding"))))
            throwInvalidInput();
        framingAbove = !folded && (sameNoCase(name, "content-length") || sameNoCase(name, "transfer-encoding"));
        std::size_t valueStart = colon + 1;
        while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t'))
            ++valueStart;
        const std::string value = line.substr(valueStart);
        if (compareNoCase(name.c_str(), "content-length") == 0) {
            // Two lengths, even equal ones, leave the framing open to doubt.
            if (contentLength != noContentLength)
                throwInvalidInput();
            const std::uint64_t length = parseUInt64(value.data(), value.size());
            if (length == noContentLength)
                throwInvalidInput();
            contentLength = length;
        } else if (const char* earlier = sameNoCase(name, "transfer-encoding") ? header(name.c_str()) : nullptr) {
            // Every line counts, as one list (the codings in the order sent):
            // the last line alone could say "chunked" over a coding before it.
            setHeader(name.c_str(), (std::string(earlier) + ", " + value).c_str());
        } else {
            setHeader(name.c_str(), value.c_str());
        }
    }
}

const char* httpMessageHead::header(const char* name) const
{
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : it->second.c_str();
}

void httpMessageHead::setHeader(const char* name, const char* value)
{
    const auto it = headers.find(name);
    if (it == headers.end())
        headers.emplace(name, value);
    else
        it->second = value;
}

bool httpMessageHead::keepAlive() const
{
    // A length beside a transfer coding is ignored, but a reader on the way
    // may have taken it: nothing after this message on the connection is
    // sure to be where this reader sees it.
    if (header("Transfer-Encoding") && contentLength != noContentLength)
        return false;
    const char* connection = header("Connection");
    if (compareNatural(version.c_str(), npos, "HTTP/1.1", npos, false) < 0)
        return connection && compareNoCase(connection, "keep-alive") == 0;
    return !(connection && compareNoCase(connection, "close") == 0);
}

void httpMessageHead::readBody(streamIn& in, std::vector<std::uint8_t>& out, std::uint64_t maxSize) const
{
    if (const char* value = header("Transfer-Encoding")) {
        // The codings of every list member, in any case, as the clients read
        // them: chunked must be the last one, or the end of the body is
        // unknown (reading it by Content-Length would take its bytes for the
        // next message). No other coding can be undone here, so chunked is
        // the only one taken.
        std::vector<std::string> codings;
        addTransferCodings(value, codings);
        if (codings.size() != 1 || !sameNoCase(codings.back(), "chunked"))
            throwInvalidInput();
        readChunkedBody(in, out, maxSize);
        return;
    }
    if (contentLength == 0 || contentLength == noContentLength) {
        out.clear();
        return;
    }
    if (contentLength > maxSize)
        throwInvalidInput();
    readWholeStream(in, out, contentLength);
    if (out.size() != contentLength)
        throwInvalidInput(); // cut short: never a complete-looking body
}

bool httpRequestHead::read(streamIn& in, std::size_t maxLineLength, std::size_t maxHeaderLines)
{
    std::string line;
    if (!readLine(in, line, maxLineLength))
        return false;
    const std::list<std::string> fields = splitAtBlanks(line);
    if (fields.size() != 3)
        throwInvalidInput();
    auto field = fields.begin();
    method = *field++;
    target = *field++;
    version = *field;
    readHeaders(in, maxLineLength, maxHeaderLines);
    return true;
}

std::string httpRequestHead::splitTarget(std::map<std::string, std::string>& params) const
{
    return KZ::splitTarget(target, params);
}

void httpResponseHead::read(streamIn& in, std::size_t maxLineLength, std::size_t maxHeaderLines)
{
    std::string line;
    readLine(in, line, maxLineLength);
    const std::list<std::string> fields = splitAtBlanks(line);
    auto field = fields.begin();
    version = *field++;
    if (field == fields.end())
        throwInvalidInput();
    status = parseUInt32(field->data(), field->size());
    reason.clear();
    for (++field; field != fields.end(); ++field) {
        if (!reason.empty())
            reason += ' ';
        reason += *field;
    }
    readHeaders(in, maxLineLength, maxHeaderLines);
}

// ---- response framing ----------------------------------------------------------------

void responseFramingReader::line(std::string_view text)
{
    if (!text.empty() && isBlank(text.front())) {
        // An obsolete folded continuation: it would change the value of the
        // field above it, which no reader agrees on for a framing field.
        if (m_last != field::other)
            m_broken = true;
        return;
    }
    m_last = field::other;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = trimBlanks(text.substr(colon + 1));
    if (!name.empty() && isBlank(name.back())) {
        // "Content-Length : 5" is no field to this reader but may be one to
        // another on the way.
        const std::string_view bare = trimBlanks(name);
        if (sameNoCase(bare, "content-length") || sameNoCase(bare, "transfer-encoding"))
            m_broken = true;
        return;
    }
    if (sameNoCase(name, "content-length")) {
        m_last = field::length;
        ++m_lengthLines;
        std::uint64_t n = 0;
        bool ok = !value.empty();
        for (const char c : value) {
            if (c < '0' || c > '9' || n > (static_cast<std::uint64_t>(INT64_MAX) - (c - '0')) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        m_lengthValid = m_lengthValid && ok;
        m_length = n;
    } else if (sameNoCase(name, "transfer-encoding")) {
        m_last = field::coding;
        m_coded = true;
        std::vector<std::string> codings;
        addTransferCodings(value, codings);
        if (!codings.empty())
            m_finalCoding = codings.back();
    }
}

responseFraming responseFramingReader::decide(unsigned status, bool headRequest) const
{
    responseFraming f;
    if (headRequest || (status >= 100 && status < 200) || status == 204 || status == 304) {
        f.how = responseFraming::kind::none;
        return f;
    }
    if (m_broken) {
        f.how = responseFraming::kind::invalid;
        return f;
    }
    if (m_coded) {
        // Content-Length does not count beside a transfer coding.
        f.closeAfter = m_lengthLines != 0;
        if (m_finalCoding.empty())
            f.how = responseFraming::kind::invalid;
        else if (sameNoCase(m_finalCoding, "chunked"))
            f.how = responseFraming::kind::chunked;
        else
            f.how = responseFraming::kind::untilClose;
        if (f.how == responseFraming::kind::untilClose)
            f.closeAfter = true;
        return f;
    }
    if (m_lengthLines == 0) {
        f.how = responseFraming::kind::untilClose;
        f.closeAfter = true;
        return f;
    }
    if (m_lengthLines > 1 || !m_lengthValid) {
        f.how = responseFraming::kind::invalid;
        return f;
    }
    f.how = responseFraming::kind::length;
    f.length = m_length;
    return f;
}

bool parseChunkSizeLine(std::string_view line, std::uint64_t limit, std::uint64_t& size)
{
    size = 0;
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        if (size > limit / 16 || d > limit - size * 16)
            return false;
        size = size * 16 + d;
    }
    if (i == 0)
        return false;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    return i == line.size() || line[i] == ';';
}

// ---- chunked coding ----------------------------------------------------------------

void readChunkedBody(streamIn& in, std::vector<std::uint8_t>& out, std::uint64_t maxSize)
{
    out.clear();
    for (;;) {
        checkAbort();
        // A stream that ends where a size line should be was cut: taking that
        // for the last chunk would pass a truncated body as complete.
        const std::string sizeLine = readLineExact(in, chunkLineLimit);
        const std::uint64_t size = parseHex64(sizeLine.data(), sizeLine.size());
        if (size == 0) {
            std::string trailer;
            while (readLine(in, trailer, chunkLineLimit) && !trailer.empty())
                checkAbort();
            return;
        }
        if (size > maxSize || out.size() > maxSize - size)
            throwInvalidInput();
        for (std::uint64_t left = size; left > 0;) {
            const std::uint64_t piece = std::min(left, chunkReadPiece);
            const std::size_t at = out.size();
            out.resize(at + piece);
            in.readExact(out.data() + at, piece);
            left -= piece;
        }
        char end[2];
        in.readExact(end, 2);
        if (end[0] != '\r' || end[1] != '\n')
            throwInvalidInput();
    }
}

void writeChunkedBody(streamIn& from, streamOut& to)
{
    // Size line (at most 4 hex digits), data and CR LF go out in one write.
    std::vector<std::uint8_t> buffer(chunkWriteSize + 8);
    for (;;) {
        checkAbort();
        from.waitReadable();
        std::uint8_t* data = buffer.data() + 6;
        const std::uint64_t n = from.readNonBlocking(data, chunkWriteSize);
        const std::string sizeLine = toHex(n) + "\r\n";
        std::uint8_t* start = data - sizeLine.size();
        std::copy(sizeLine.begin(), sizeLine.end(), start);
        data[n] = '\r';
        data[n + 1] = '\n';
        to.write(start, sizeLine.size() + n + 2);
        if (n == 0)
            return;
    }
}

// ---- targets and queries -----------------------------------------------------------

void parseQuery(std::map<std::string, std::string>& params, const std::string& text, std::size_t start)
{
    std::size_t pos = start;
    while (pos < text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string::npos)
            amp = text.size();
        const std::string piece = text.substr(pos, amp - pos);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string::npos)
                params[percentDecode(piece.c_str())] = std::string();
            else
                params[percentDecode(piece.substr(0, eq).c_str())] = percentDecode(piece.c_str() + eq + 1);
        }
        pos = amp + 1;
    }
}

std::string splitTarget(const std::string& target, std::map<std::string, std::string>& params)
{
    params.clear();
    const std::size_t question = target.find('?');
    if (question == std::string::npos)
        return target;
    parseQuery(params, target, question + 1);
    return target.substr(0, question);
}

} // namespace KZ
