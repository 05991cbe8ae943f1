/*
 * Reads an HTTP resource as a file by keeping one response open and remembering the position its
 * next byte belongs to. Opening, seeking and resuming all end in requestAt, which checks the reply
 * before it sets that position. A read that loses its connection, or gets less than the known
 * size, goes through reconnect and seek back to requestAt. Size and seekability come from the
 * opening request, so open has to run before a seek or read can work.
 */
#include "kz/http/KZFileHttp.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZString.h"
#include "kz/core/KZWait.h"
#include "kz/files/KZPosixFile.h"
#include "kz/http/KZHttpUrl.h"
#include "kz/net/KZNetStream.h"

#include <algorithm>

namespace KZ {

namespace {

// The position advances only after a whole step returns, so a break costs at most this many bytes,
// which are then asked for again.
constexpr std::uint64_t readStep = 4096;
constexpr std::uint64_t skipLimit = 16384;

// "bytes <first>-<last>/<total or *>": true when it starts at offset and, with
// a known size, names that size.
bool contentRangeFits(const std::string& value, std::uint64_t offset, std::uint64_t size)
{
    // For "bytes 500-999/1000" the dash is at 9 and the slash at 13, so "500" is compared with
    // offset and "1000" with size. A number that does not parse counts as a mismatch through the
    // catch.
    if (!startsWithNoCase(value.c_str(), "bytes "))
        return false;
    const std::size_t dash = value.find('-', 6);
    const std::size_t slash = value.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || slash < dash)
        return false;
    std::size_t b = 6;
    while (b < dash && value[b] == ' ')
        ++b;
    try {
        if (parseUInt64(value.data() + b, dash - b) != offset)
            return false;
        const std::string total = value.substr(slash + 1);
        return size == fileHttp::unknown || total == "*" || parseUInt64(total.data(), total.size()) == size;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

fileHttp::fileHttp() { request.connection.setTimeout(10.0); }

fileHttp::~fileHttp() = default;

void fileHttp::withRetry(const std::function<void()>& operation)
{
    retryNetworkOperation<void>(operation, [this] { request.close(); }, retryBudget);
}

void fileHttp::requestAt(std::uint64_t offset)
{
    request.send(m_url.c_str(), m_method.c_str(), offset ? offset : httpRequest::noRange, httpRequest::noRange);
    if (offset) {
        // The bytes that follow must be the ones asked for.
        if (request.statusCode != 206) {
            // The body on this connection does not start at offset, so it is closed before
            // anything can read from it.
            request.close();
            m_seekable = false;
            throwInvalidInput();
        }
        std::string range;
        if (!request.getHeader("content-range", range) || !contentRangeFits(range, offset, m_size)) {
            request.close();
            throw httpRequest::invalid_reply();
        }
    }
    m_position = offset;
    if (!m_opened) {
        m_seekable = request.rangesSupported();
        m_opened = true;
    }
    const std::int64_t modified = request.lastModified();
    // Zero and negative times become 0, since a negative one would turn into a huge unsigned
    // value.
    m_lastModified = modified > 0 ? static_cast<std::uint64_t>(modified) : 0;
    m_icyActive = false;
    if (m_icy)
        m_icyActive = m_icy->start([this](const char* name, std::string& value) { return request.getHeader(name, value); });
}

std::uint64_t fileHttp::open(const char* url, const char* method)
{
    m_url = url ? url : "";
    m_method = method ? method : "GET";
    withRetry([this] { requestAt(0); });
    // Only the opening reply sets the size: a range reply from 400 of a 1000-byte resource has a
    // Content-Length of 600.
    m_size = request.contentLength();
    return m_size;
}

std::uint64_t fileHttp::readRaw(void* buffer, std::uint64_t count)
{
    if (m_icyActive)
        return m_icy->read(request, buffer, count);
    return request.read(buffer, count);
}

void fileHttp::reconnect(double lastProgress, bool pause)
{
    // Closing comes first because seek returns at once when the connection is open and already at
    // the target.
    request.close();
    if (elapsed(lastProgress) > retryBudget)
        throwNetworkError();
    if (pause)
        sleepAbortable(reconnectPause);
    seek(m_position);
}

std::uint64_t fileHttp::read(void* buffer, std::uint64_t count)
{
    // With size 1000 and position 900, a count of 4096 becomes 100. The inner min keeps the
    // subtraction from wrapping.
    if (m_size != unknown && m_position != unknown)
        count = std::min(count, m_size - std::min(m_position, m_size));
    // Checked before the connection, because a seek to the end closes it and must still read as 0
    // bytes.
    if (count == 0)
        return 0;
    if (!request.connection.isOpen())
        throwNetworkError();
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint64_t total = 0;
    double lastProgress = now();
    while (total < count) {
        const std::uint64_t step = std::min(count - total, readStep);
        std::uint64_t got;
        try {
            got = readRaw(out + total, step);
        } catch (const network_error&) {
            // A resource that cannot seek cannot be taken up again; one that
            // can is, unless reconnecting has brought nothing for the budget.
            if (!m_seekable || elapsed(lastProgress) > retryBudget)
                throw;
            // Neither total nor m_position has moved, so the retry overwrites the same part of the
            // buffer.
            reconnect(lastProgress, true);
            continue;
        }
        m_position += got;
        total += got;
        if (got)
            lastProgress = now();
        // With size 10000 and a body that ends at 6000, the rest is requested from 6000, pausing
        // only if this step brought nothing.
        if (got < step) {
            if (!m_seekable || m_size == unknown || m_position == m_size)
                return total;
            // The body ended before the resource did: ask for the rest.
            reconnect(lastProgress, got == 0);
        }
    }
    return total;
}

void fileHttp::seek(std::uint64_t target)
{
    if (request.connection.isOpen() && m_position == target)
        return;
    withRetry([this, target] { seekTo(target); });
}

void fileHttp::seekTo(std::uint64_t target)
{
    if (m_url.empty() || !m_seekable)
        throwInvalidInput();
    if (m_size != unknown && target > m_size)
        throwInvalidInput();
    // No byte exists at the size itself, so there is nothing to request.
    if (target == m_size) {
        request.close();
        m_position = target;
        return;
    }
    // From position 1000, a target of 17384 is reached by reading on, and 17385 by a new request.
    // After a failed skip, withRetry has closed the connection, so the next try comes through
    // here.
    if (!request.connection.isOpen() || target < m_position || target > m_position + skipLimit) {
        requestAt(target);
        return;
    }
    if (target > m_position)
        skipExact(target - m_position);
}

std::uint64_t fileHttp::size()
{
    if (m_size == unknown)
        throwInvalidInput();
    return m_size;
}

bool fileHttp::queryProperty(std::string& value, const char* name) { return request.getHeader(name, value); }

fileInfo fileHttp::info() const
{
    fileInfo i;
    i.size = m_size;
    i.modified = m_lastModified;
    i.created = 0;
    return i;
}

void fileHttp::enableIcy(const icyOptions& options)
{
    if (m_icy)
        return;
    if (options.directHeader)
        request.addDirectHeader(icyState::requestHeader);
    else
        request.addHeader(icyState::requestHeader);
    m_icy = std::make_unique<icyState>(options);
}

bool fileHttp::getIcyInfo(httpHeaders& out) const { return m_icy && m_icy->getInfo(out); }

bool fileHttp::pollIcyMetadata(httpHeaders& out, std::uint64_t& position)
{
    return m_icy && m_icyActive && m_icy->poll(out, position);
}

namespace {

std::shared_ptr<fileIn> openNamed(const char* name, double timeout)
{
    if (isHttpUrl(name)) {
        // A timeout of 0 keeps the 10 seconds set by the constructor. It has to be changed before
        // open, which already connects.
        auto f = std::make_shared<fileHttp>();
        if (timeout > 0)
            f->request.connection.setTimeout(timeout);
        f->open(name, "GET");
        return f;
    }
    auto f = std::make_shared<fileInOutImpl_posix>();
    f->openRead(std::string(name));
    return f;
}

} // namespace

std::shared_ptr<fileIn> openForRead(const char* name) { return openNamed(name, 0); }

std::shared_ptr<fileIn> openForReadLongTimeout(const char* name) { return openNamed(name, 20.0); }

} // namespace KZ
