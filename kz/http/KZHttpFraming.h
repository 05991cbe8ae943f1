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
    // unreadable one are refused.
    void readHeaders(streamIn& in, std::size_t maxLineLength, std::size_t maxHeaderLines);
    // Null when absent; names compared ignoring ASCII case.
    const char* header(const char* name) const;
    void setHeader(const char* name, const char* value);
    bool keepAlive() const;
    // The body that follows the head, chunked or of Content-Length bytes; more
    // than maxSize bytes are refused. A body the framing cannot delimit (a
    // Transfer-Encoding other than chunked) and a body that ends before its
    // Content-Length are invalid_input, never a shorter body.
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
