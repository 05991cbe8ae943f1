// HTTP/1.x framing on any KZ stream, for the receiving side of a connection:
// request and response heads, header lookup, keep-alive, bodies framed by
// Content-Length or chunked transfer coding, chunked writing, and the split
// of a request target into path and query parameters.
//
// The readers are strict: every deviation from the framing throws
// invalid_input (a number too large for its type throws overflow), so a
// malformed or hostile message never yields a guessed body. A head object
// may be partly filled when a read throws.
#pragma once

#include "kz/core/KZStream.h"
#include "kz/http/KZHttpText.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace KZ {

// Header names differing only in ASCII case are one entry; the key keeps the
// case of its first insertion.
using httpHeaders = std::map<std::string, std::string, compareNoCaseLess>;

class httpMessageHead {
public:
    static constexpr std::uint64_t noContentLength = ~std::uint64_t(0);

    // From the Content-Length header, which is never kept in headers.
    std::uint64_t contentLength = noContentLength;
    httpHeaders headers;
    std::string version;

    // Header lines up to an empty line or the end of the stream. More than
    // maxHeaderLines lines, a line without ':', a second Content-Length or an
    // unreadable one, and a Content-Length or Transfer-Encoding with blanks
    // before its ':' or continued on a folded line are refused. Repeated
    // Transfer-Encoding lines are kept as one list.
    void readHeaders(streamIn& in, std::size_t maxLineLength, std::size_t maxHeaderLines);
    // Null when absent; names compared ignoring ASCII case.
    const char* header(const char* name) const;
    void setHeader(const char* name, const char* value);
    // False also for a head with both Transfer-Encoding and Content-Length.
    bool keepAlive() const;
    // The body that follows the head, chunked or of Content-Length bytes; more
    // than maxSize bytes are refused. A body the framing cannot delimit or
    // undo (Transfer-Encoding codings other than one "chunked", in any case,
    // over all list members) and a body that ends before its Content-Length
    // are invalid_input, never a shorter body.
    void readBody(streamIn& in, std::vector<std::uint8_t>& out, std::uint64_t maxSize) const;
};

class httpRequestHead : public httpMessageHead {
public:
    std::string method;
    std::string target;

    // False, with nothing changed, when the stream ends before the request
    // line is complete (an idle connection closed by the peer).
    bool read(streamIn& in, std::size_t maxLineLength, std::size_t maxHeaderLines);
    // The path of the target; params = its decoded query parameters.
    std::string splitTarget(std::map<std::string, std::string>& params) const;
};

class httpResponseHead : public httpMessageHead {
public:
    std::string reason;
    std::uint32_t status = 0;

    void read(streamIn& in, std::size_t maxLineLength, std::size_t maxHeaderLines);
};

// ---- response framing (the client side) -------------------------------------------

// How the body of a response ends, decided from its head as RFC 9112
// section 6.3 says. Both HTTP clients decide through responseFramingReader,
// so one reply is framed alike whichever reads it.
struct responseFraming {
    enum class kind {
        none,       // no body: HEAD, 1xx, 204, 304
        length,     // exactly `length` bytes
        chunked,    // chunked is the final transfer coding
        untilClose, // no length, or another final coding: the body ends with the connection
        invalid,    // the framing cannot be trusted: the reply is refused and the connection closed
    };
    kind how = kind::untilClose;
    std::uint64_t length = 0;
    // The connection carries no further request after this body (no length,
    // or both Transfer-Encoding and Content-Length were sent).
    bool closeAfter = false;
};

class responseFramingReader {
public:
    // One header line of the head, without its line end. Transfer-Encoding
    // is read across all its lines and list members; Content-Length must come
    // once, as plain decimal digits (at most 2^63 - 1): a list ("5, 50"), a
    // repeat (even of the same value), a sign or an empty value is invalid,
    // and so is a framing field with blanks before its ':' or continued on a
    // folded line.
    void line(std::string_view text);
    responseFraming decide(unsigned status, bool headRequest) const;

private:
    enum class field { other, length, coding };
    field m_last = field::other;
    unsigned m_lengthLines = 0;
    bool m_lengthValid = true;
    std::uint64_t m_length = 0;
    bool m_coded = false;
    std::string m_finalCoding;
    bool m_broken = false;
};

// A chunk-size line: hexadecimal digits, optional blanks and an ignored
// extension after ';'. False for anything else and for sizes above limit.
bool parseChunkSizeLine(std::string_view line, std::uint64_t limit, std::uint64_t& size);

// A chunked body (out is emptied first); trailers are read and dropped, so
// the next message on the stream can follow at once.
void readChunkedBody(streamIn& in, std::vector<std::uint8_t>& out, std::uint64_t maxSize);
// Everything `from` delivers, in chunks of what it has ready (at most 16 KiB),
// then the terminating zero-size chunk.
void writeChunkedBody(streamIn& from, streamOut& to);

// Adds the '&'-separated key=value pairs of text from start, percent-decoded
// ('+' is a blank); a repeated key keeps its last value.
void parseQuery(std::map<std::string, std::string>& params, const std::string& text, std::size_t start);
// The part before the first '?' (not decoded); params = the query after it.
std::string splitTarget(const std::string& target, std::map<std::string, std::string>& params);

} // namespace KZ
