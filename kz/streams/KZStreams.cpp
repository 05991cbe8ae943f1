/*
 * Implements streams over memory, a repeated pattern, a chain of sources and byte-swapped groups,
 * plus the free functions that move typed data through them. The memory streams share
 * memoryCursor::take for both reading and skipping. The chain and the byte swapper carry state
 * between calls, a look-ahead byte and a partly filled group, so a request may stop anywhere and
 * the next one goes on from there. The helpers build on each other: whole-file reads end in
 * readRemaining, which falls back to the growing read when the length is unknown, and the string
 * map is read as NUL-terminated strings.
 */
#include "kz/streams/KZStreams.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZString.h"

#include <algorithm>
#include <cstring>

namespace KZ {

// ---- memory streams -----------------------------------------------------------

std::uint64_t memoryCursor::take(void* buf, std::uint64_t n)
{
    // position stays at or below size (seek refuses more, and count is capped here), so the
    // subtraction cannot wrap around.
    const std::uint64_t count = std::min(size - position, n);
    if (buf && count)
        std::memcpy(buf, data + position, count);
    position += count;
    return count;
}

fileInMemRef::fileInMemRef(const void* data, std::uint64_t size)
    : m_cursor{static_cast<const std::uint8_t*>(data), size}
{
}

void fileInMemRef::seek(std::uint64_t position)
{
    if (position > m_cursor.size)
        throwInvalidInput();
    m_cursor.position = position;
}

streamInMemRef::streamInMemRef(const void* data, std::uint64_t size)
    : m_cursor{static_cast<const std::uint8_t*>(data), size}
{
}

streamInRepeat::streamInRepeat(const void* data, std::uint64_t length)
{
    // read takes the position modulo the pattern length, which must therefore not be 0.
    if (length == 0)
        throwInvalidInput();
    const auto* p = static_cast<const std::uint8_t*>(data);
    m_pattern.assign(p, p + length);
}

std::uint64_t streamInRepeat::read(void* buf, std::uint64_t n)
{
    auto* out = static_cast<std::uint8_t*>(buf);
    const std::uint64_t len = m_pattern.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = m_pattern[m_position];
        m_position = (m_position + 1) % len;
    }
    return n;
}

// ---- streamInChain ------------------------------------------------------------

std::uint64_t streamInChain::readNonBlocking(void* buf, std::uint64_t n)
{
    auto* out = static_cast<std::uint8_t*>(buf);
    std::uint64_t got = 0;
    // The look-ahead byte has already left its source, so it has to be delivered before that
    // stream's next bytes.
    if (m_hasLookAhead && n > 0) {
        out[got++] = m_lookAhead;
        m_hasLookAhead = false;
    }
    while (got < n && !m_streams.empty()) {
        streamIn* s = m_streams.front();
        // Later streams are not tried when the front one has nothing yet, or bytes would come out
        // of order.
        if (!s->readyToRead())
            break;
        const std::uint64_t r = s->readNonBlocking(out + got, n - got);
        // The stream was ready and at least one byte was asked for, so 0 means its end and the
        // next one takes over.
        if (r == 0)
            m_streams.pop_front();
        got += r;
    }
    return got;
}

std::uint64_t streamInChain::skipNonBlocking(std::uint64_t n)
{
    std::uint64_t got = 0;
    if (m_hasLookAhead && n > 0) {
        ++got;
        m_hasLookAhead = false;
    }
    while (got < n && !m_streams.empty()) {
        streamIn* s = m_streams.front();
        if (!s->readyToRead())
            break;
        const std::uint64_t r = s->skipNonBlocking(n - got);
        if (r == 0)
            m_streams.pop_front();
        got += r;
    }
    return got;
}

bool streamInChain::fillLookAhead(bool mayWait, bool& ready)
{
    // An empty list also leaves ready true: at end of data a read returns 0 at once and has
    // nothing to wait for.
    ready = true;
    while (!m_streams.empty()) {
        streamIn* s = m_streams.front();
        if (mayWait) {
            s->waitReadable();
        } else if (!s->readyToRead()) {
            ready = false;
            return false;
        }
        // Being readable can also mean end of data; only taking a byte tells the two apart, and a
        // stream without one is dropped.
        if (s->readNonBlocking(&m_lookAhead, 1) == 1) {
            m_hasLookAhead = true;
            return true;
        }
        m_streams.pop_front();
    }
    return false;
}

void streamInChain::waitReadable()
{
    bool ready;
    if (!m_hasLookAhead)
        fillLookAhead(true, ready);
}

bool streamInChain::readyToRead()
{
    if (m_hasLookAhead)
        return true;
    bool ready;
    fillLookAhead(false, ready);
    return ready;
}

// ---- streamInByteSwap ---------------------------------------------------------

streamInByteSwap::streamInByteSwap(streamIn& source, std::uint64_t width) : m_source(source), m_width(width)
{
    if (width == 0)
        throwInvalidInput();
    m_group.resize(width);
}

std::uint64_t streamInByteSwap::readSource(std::uint8_t* buf, std::uint64_t n, bool nonBlocking)
{
    return nonBlocking ? m_source.readNonBlocking(buf, n) : m_source.read(buf, n);
}

std::uint64_t streamInByteSwap::read(void* buffer, std::uint64_t n, bool nonBlocking)
{
    auto* buf = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t w = m_width;
    if (n == 0)
        return 0;
    std::uint64_t got = 0;
    for (;;) {
        // Whole groups go straight into the caller's buffer.
        if (m_held == 0 && m_handed == 0) {
            // Rounded down to full groups: with 9 bytes still wanted and width 4 this asks for 8.
            const std::uint64_t whole = (n - got) / w * w;
            if (whole > 0) {
                std::uint64_t r = readSource(buf + got, whole, nonBlocking);
                // The source may stop inside a group. Its loose tail moves to the group buffer
                // until the rest arrives: 2 bytes read at width 3 give partial 2 and r 0, so
                // nothing is delivered yet.
                const std::uint64_t partial = r % w;
                if (partial) {
                    std::memcpy(m_group.data(), buf + got + r - partial, partial);
                    m_held = partial;
                    r -= partial;
                }
                if (r == 0)
                    return got;
                for (std::uint64_t g = 0; g < r; g += w)
                    std::reverse(buf + got + g, buf + got + g + w);
                got += r;
                if (got == n)
                    return n;
            }
        }
        // Otherwise the next group is assembled in the group buffer and handed
        // out from its end, one byte at a time.
        if (m_held < w) {
            m_held += readSource(m_group.data() + m_held, w - m_held, nonBlocking);
            if (m_held < w)
                return got;
        }
        ++m_handed;
        // For the group "abcd" m_handed runs 1 to 4 and picks indexes 3, 2, 1, 0, that is "dcba".
        buf[got] = m_group[w - m_handed];
        // Both counters go back to 0 together, which opens the direct path for whole groups again.
        if (m_handed == w)
            m_held = m_handed = 0;
        if (++got >= n)
            return got;
    }
}

// ---- lines and whole streams -------------------------------------------------

bool readLine(streamIn& in, std::string& line, std::uint64_t maxLength)
{
    // Collected apart from line, which thus keeps its old content when the length check throws.
    std::string collected;
    char c;
    while (in.read(&c, 1) == 1) {
        if (c == '\r')
            continue;
        if (c == '\n') {
            line.swap(collected);
            return true;
        }
        // Tested before the byte is added, so a line of exactly maxLength bytes passes; CR bytes
        // do not count.
        if (collected.size() >= maxLength)
            throwInvalidInput();
        collected += c;
    }
    line.swap(collected);
    return false;
}

std::string readLineExact(streamIn& in, std::uint64_t maxLength)
{
    std::string line;
    if (!readLine(in, line, maxLength))
        throwInvalidInput();
    return line;
}

namespace {

// The growth of readWholeStream and readWholeText: the buffer doubles from
// 1024 bytes; a short read (end of data) or maxSize ends the loop. A buffer
// that comes in larger than maxSize is cut first, so the result never
// exceeds the limit.
template <typename Buffer>
void readGrowing(streamIn& in, Buffer& out, std::uint64_t maxSize, bool dropUtf8Bom)
{
    if (out.size() > maxSize)
        out.resize(maxSize);
    if (out.size() < std::min<std::uint64_t>(maxSize, 1024))
        out.resize(std::min<std::uint64_t>(maxSize, 1024));
    std::uint64_t got = 0;
    bool bomChecked = !dropUtf8Bom;
    for (;;) {
        const std::uint64_t want = out.size() - got;
        const std::uint64_t r = in.read(reinterpret_cast<std::uint8_t*>(out.data()) + got, want);
        got += r;
        // Until three bytes are there the mark cannot be told. A text that ends earlier keeps its
        // bytes.
        if (!bomChecked && got >= 3) {
            bomChecked = true;
            const std::size_t bom = utf8BomLength(out.data(), got);
            if (bom) {
                out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(bom));
                got -= bom;
                // Erasing shrank the buffer; growing it back lets the text after the mark use the
                // full limit.
                out.resize(out.size() + bom);
            }
        }
        // want and r still hold the counts from before the mark was dropped, so the test for a
        // short read is not disturbed.
        if (r != want || got == maxSize) {
            out.resize(got);
            return;
        }
        if (got < out.size())
            continue; // room freed by the dropped mark
        // The buffer is full here, so this doubles it up to the limit: with maxSize 5000 it goes
        // 1024, 2048, 4096, 5000.
        out.resize(std::min<std::uint64_t>(2 * got, maxSize));
    }
}

} // namespace

void readWholeStream(streamIn& in, std::vector<std::uint8_t>& out, std::uint64_t maxSize)
{
    readGrowing(in, out, maxSize, false);
}

std::string readWholeText(streamIn& in, std::uint32_t maxSize, bool dropUtf8Bom)
{
    std::string out;
    readGrowing(in, out, maxSize, dropUtf8Bom);
    return out;
}

void readRemaining(fileIn& in, std::vector<std::uint8_t>& out, std::uint64_t maxSize)
{
    std::uint64_t size, position;
    // Only the two queries are inside the try, before any byte is consumed, so the fallback starts
    // at the current position.
    try {
        size = in.size();
        position = in.tell();
    } catch (const invalid_input&) {
        readWholeStream(in, out, maxSize);
        return;
    }
    const std::uint64_t count = std::min(position < size ? size - position : 0, maxSize);
    out.resize(count);
    in.readExact(out.data(), count);
}

void readWholeFile(fileIn& in, std::vector<std::uint8_t>& out, std::uint64_t maxSize)
{
    // Sources without a known length must accept seek(0) as well, as the fallback in readRemaining
    // comes after it.
    in.seek(0);
    readRemaining(in, out, maxSize);
}

std::vector<std::uint8_t> readWholeFile(fileIn& in, std::uint64_t maxSize)
{
    std::vector<std::uint8_t> out;
    readWholeFile(in, out, maxSize);
    return out;
}

std::uint64_t copyStream(streamIn& in, streamOut& out, std::uint64_t maxBytes, std::uint64_t bufferSize)
{
    if (bufferSize == 0)
        return 0;
    std::vector<std::uint8_t> buffer(bufferSize);
    std::uint64_t done = 0;
    for (;;) {
        // After the wait, a non-blocking read of 0 bytes means end of data rather than nothing
        // yet.
        in.waitReadable();
        const std::uint64_t chunk =
            maxBytes == UINT64_MAX ? bufferSize : std::min(maxBytes - done, bufferSize);
        if (chunk == 0)
            break;
        const std::uint64_t r = in.readNonBlocking(buffer.data(), chunk);
        if (r == 0)
            break;
        out.write(buffer.data(), r);
        done += r;
    }
    return done;
}

std::uint64_t findBytes(const std::uint8_t* data, std::uint64_t length, const std::string& pattern)
{
    if (pattern.empty())
        return 0;
    const std::size_t hit = memFind(data, length, pattern.data(), pattern.size());
    if (hit == npos)
        throwInvalidInput();
    return hit;
}

// ---- integers and strings ----------------------------------------------------

namespace {

template <unsigned N>
std::uint32_t readUnsigned(streamIn& in, bool bigEndian)
{
    std::uint8_t b[N];
    in.readExact(b, N);
    std::uint32_t v = 0;
    // For the bytes 12 34 the big-endian shifts are 8 and 0, giving 0x1234; the little-endian ones
    // are 0 and 8, giving 0x3412.
    for (unsigned i = 0; i < N; ++i)
        v |= std::uint32_t(b[i]) << (8 * (bigEndian ? N - 1 - i : i));
    return v;
}

void writeU32(streamOut& out, std::uint32_t v, bool bigEndian)
{
    std::uint8_t b[4];
    for (unsigned i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(v >> (8 * (bigEndian ? 3 - i : i)));
    out.write(b, 4);
}

// Runs while the arguments of writeU32 are evaluated, so a value that is too large throws before a
// byte goes out.
std::uint32_t checkedSize(std::uint64_t v)
{
    if (v > 0xFFFFFFFFu)
        throwInvalidInput();
    return static_cast<std::uint32_t>(v);
}

} // namespace

std::uint8_t readU8(streamIn& in) { return static_cast<std::uint8_t>(readUnsigned<1>(in, false)); }
std::uint16_t readU16LE(streamIn& in) { return static_cast<std::uint16_t>(readUnsigned<2>(in, false)); }
std::uint16_t readU16BE(streamIn& in) { return static_cast<std::uint16_t>(readUnsigned<2>(in, true)); }
std::uint32_t readU32LE(streamIn& in) { return readUnsigned<4>(in, false); }
std::uint32_t readU32BE(streamIn& in) { return readUnsigned<4>(in, true); }
void writeU32LE(streamOut& out, std::uint32_t v) { writeU32(out, v, false); }
void writeU32BE(streamOut& out, std::uint32_t v) { writeU32(out, v, true); }
void writeSizeU32LE(streamOut& out, std::uint64_t v) { writeU32(out, checkedSize(v), false); }
void writeSizeU32BE(streamOut& out, std::uint64_t v) { writeU32(out, checkedSize(v), true); }

void writeStringU32(streamOut& out, const char* s)
{
    const std::size_t len = std::strlen(s);
    writeSizeU32LE(out, len);
    if (len)
        out.write(s, len);
}

std::string readStringU32(streamIn& in, std::uint32_t maxLength)
{
    const std::uint32_t len = readU32LE(in);
    // Checked before the string is allocated, so a wrong length field cannot ask for more than
    // maxLength bytes.
    if (len > maxLength)
        throwInvalidInput();
    std::string s(len, '\0');
    in.readExact(s.data(), len);
    return s;
}

std::string readStringZ(streamIn& in, std::uint32_t maxLength)
{
    std::string s;
    for (;;) {
        char c;
        in.readExact(&c, 1);
        if (c == 0)
            return s;
        if (s.size() >= maxLength)
            throwInvalidInput();
        s += c;
    }
}

void writeStringMap(streamOut& out, const std::map<std::string, std::string>& map)
{
    // A pass of its own over the whole map, so that a bad later entry is found before earlier ones
    // go out.
    for (const auto& [key, value] : map)
        if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            throwInvalidInput();
    std::string bytes;
    for (const auto& [key, value] : map) {
        // An empty key would read back as the end mark and cut off the entries after it.
        if (key.empty())
            continue;
        bytes += key;
        bytes += '\0';
        bytes += value;
        bytes += '\0';
    }
    bytes += '\0';
    out.write(bytes.data(), bytes.size());
}

std::map<std::string, std::string> readStringMap(streamIn& in)
{
    constexpr std::uint32_t maxText = 16777216;
    std::map<std::string, std::string> map;
    for (;;) {
        std::string key = readStringZ(in, maxText);
        // The empty key is the end mark; reading stops right after its NUL.
        if (key.empty())
            return map;
        map[key] = readStringZ(in, maxText);
    }
}

} // namespace KZ
