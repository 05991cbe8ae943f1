#include "kz/http/KZHttpFraming.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZString.h"
#include "kz/core/KZWait.h"
#include "kz/streams/KZStreams.h"

#include <algorithm>
#include <list>

namespace KZ {

namespace {

constexpr std::uint64_t chunkLineLimit = 4096;
constexpr std::uint64_t chunkWriteSize = 16384;
// A chunk is appended in pieces, so a chunk size that lies costs no more
// memory than the bytes that really arrive.
constexpr std::uint64_t chunkReadPiece = 65536;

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
    const char* connection = header("Connection");
    if (compareNatural(version.c_str(), npos, "HTTP/1.1", npos, false) < 0)
        return connection && compareNoCase(connection, "keep-alive") == 0;
    return !(connection && compareNoCase(connection, "close") == 0);
}

void httpMessageHead::readBody(streamIn& in, std::vector<std::uint8_t>& out, std::uint64_t maxSize) const
{
    if (const char* coding = header("Transfer-Encoding")) {
        // Any other coding leaves the end of the body unknown; reading it by
        // Content-Length would take its bytes for the next message.
        if (compareNoCase(coding, "chunked") != 0)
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
