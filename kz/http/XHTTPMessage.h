// HTTP/1.1 messages over the streaming sockets: writing a request, reading a
// response head and its body (Content-Length, chunked or until the server
// closes), header lists, status lines and URLs.
//
// Header lists are XStrLists of whole header lines ("Name: value") without
// line ends; names compare without regard to ASCII case.
#pragma once

#include <cstdint>

#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "kz/http/KZHttpFraming.h"
#include "kz/net/XTCPSocketStd.h"

class XEvent;

// A head (status line, header lines and the blank line) holds at most this many bytes.
constexpr uint64_t kHTTPMaxHeadBytes = 65536;
// A chunk-size line holds at most this many bytes with its CR LF.
constexpr uint32_t kHTTPMaxChunkLine = 256;
// Larger chunk sizes end a chunked body as an error.
constexpr uint64_t kHTTPMaxChunkSize = 0x1000000;
// Length value for "no length: until the server closes" (and "no header").
constexpr uint64_t kHTTPNoLength = ~uint64_t(0);
// Trailer lines after the last chunk that are read (and dropped) at most.
constexpr int kHTTPMaxTrailerLines = 100;

struct XHTTPURLParts
{
    XStr Host;
    int32_t Port = 0;
    XStr Path;      // begins with "/"
    uint8_t Https = 0;

    // http:// or https:// (or no scheme: http), host, optional port 1 to
    // 65535, path; false for other schemes, an empty host and user
    // information ("user@host").
    bool Parse(const XStr& url);
    bool IsDefaultPort() const;
    // The absolute URL of a reference: "/x" on this host, "//host/x" with
    // this scheme, anything else relative to the folder of Path.
    XStr MakeAbsolute(const wchar_t* ref) const;
    XStr FullURL() const;
    XStr FileName() const;
    // Host, plus ":" and the port unless it is the scheme's default.
    XStr HostAndPort() const;
};

struct XHTTPStatusLine
{
    XStr Protocol;
    int32_t Code = 0;
    XStr Reason;
    XStr Line;

    bool Parse(const XStr& line);
    bool IsRedirect() const;
};

// ---- reading ----

bool ReadHTTPHeaderBlock(XTCPSocketStd& socket, XMem& block, XEvent* abort);
// Lines end with LF or CR LF and the head with its first empty line; a CR
// elsewhere or a NUL makes the block invalid (false). Each line is decoded as
// UTF-8, or as Windows-1252 when it is not valid UTF-8 (so one odd byte
// cannot hide the lines after it).
bool ParseHTTPHeaderBlock(const XMem& block, XStr& firstLine, XStrList& headers);
bool ReadHTTPHead(XTCPSocketStd& socket, XMem& block, XStr& firstLine, XStrList& headers,
                  XEvent* abort);
// How the body after a head ends (the rules of KZHttpFraming.h, which the KZ
// client follows too), decided on the head's bytes as read, lines split as
// ParseHTTPHeaderBlock splits them.
KZ::responseFraming HTTPBlockFraming(const XMem& block, int statusCode, bool headRequest);
// The line without its CR LF; empty on failure (see ReadHTTPLineChecked).
XStr ReadHTTPLine(XTCPSocketStd& socket, XEvent* abort);
// The same, telling a failure (false) from an empty line.
bool ReadHTTPLineChecked(XTCPSocketStd& socket, XEvent* abort, XStr& line);
// Reads up to length bytes (never more); true when the stream ended early
// with some bytes in (the caller compares the size), false on a receive error.
bool ReadHTTPBodyFixed(XTCPSocketStd& socket, uint64_t length, XMem& body, XEvent* abort);
// A chunked body; the trailer fields after the last chunk are read and dropped.
bool ReadHTTPBodyChunked(XTCPSocketStd& socket, uint64_t limit, XMem& body, XEvent* abort);
// The trailer section after the last chunk, up to and including its empty
// line; false when the stream fails or ends first, or past the head limits.
bool ReadHTTPTrailers(XTCPSocketStd& socket, XEvent* abort);
// A chunk-size line (KZ::parseChunkSizeLine): hexadecimal digits, optional
// blanks, an optional extension after ';' (ignored). False for anything else
// and for sizes above kHTTPMaxChunkSize.
bool ParseHTTPChunkSize(const XStr& line, uint64_t& size);

// How a response ended, for callers that need more than ReadHTTPResponse says.
struct XHTTPResponseEnd
{
    bool Incomplete = false;  // the connection cannot carry another request
    bool BodyCut = false;     // the body was longer than the limit: only its start was read
    bool HeadStarted = false; // at least one byte of the answer came
};

// Reads one response. 1xx interim responses (but 101) are passed over. A body
// that announced its length and came short, a broken chunked framing, a
// receive error and invalid framing fields (HTTPResponseFraming) fail.
bool ReadHTTPResponse(XTCPSocketStd& socket, XStr& statusLine, XStrList& headers, XMem* body,
                      uint64_t limit, XEvent* abort, bool* incomplete, bool headRequest = false,
                      XHTTPResponseEnd* end = nullptr);

// ---- writing ----

enum : uint32_t {
    kHTTPWatchEarlyAnswer = 1,  // stop sending the body once the server answers
    kHTTPHeadersOnly = 2,       // send the head without the body
};

// Refuses (false, nothing sent) a request line or header line holding CR, LF
// or NUL, which would split the request.
bool WriteHTTPRequest(XTCPSocketStd& socket, const XStr& requestLine, const XStrList& headers,
                      const void* body, uint32_t bodyLen, uint32_t flags, bool* answeredEarly);
bool WriteHTTPRequestText(XTCPSocketStd& socket, const XStr& requestLine, const XStrList& headers,
                          const wchar_t* text, uint32_t flags, bool* answeredEarly);

// ---- header lists ----

void FindHTTPHeaderValue(XStr& out, const XStrList& headers, const XStr& name, const wchar_t* def);
bool HasHTTPHeader(const XStrList& headers, const XStr& name);
bool RemoveHTTPHeader(XStrList& headers, const XStr& name);
XStr JoinHTTPHeaders(const XStrList& headers);
// Content-Length; kHTTPNoLength when missing or empty.
uint64_t HTTPContentLength(const XStrList& headers);
// The same decided on header lines already decoded (characters beyond ASCII
// count as bytes that are neither blanks nor digits).
KZ::responseFraming HTTPResponseFraming(const XStrList& headers, int statusCode, bool headRequest);
// False when the framing fields are invalid (see HTTPResponseFraming).
bool HTTPContentLengthValid(const XStrList& headers);
// The value of the first Transfer-Encoding line.
XStr HTTPTransferEncoding(const XStrList& headers);
// Chunked when chunked is the last of the transfer codings, over all lines.
bool IsChunkedTransfer(const XStrList& headers);
bool WantsKeepAlive(const XStrList& headers, bool def);
// Body length of a response that is not chunked: 0 for a HEAD request and for
// 1xx, 204 and 304; else Content-Length; else kHTTPNoLength (until close,
// also for a transfer coding or invalid framing).
uint64_t HTTPBodyLength(const XStrList& headers, int statusCode, bool headRequest);

// ---- start lines ----

bool SplitHTTPStartLine(const XStr& line, XStr parts[3]);
XStr HTTPLineProtocol(const XStr& line);
bool IsHTTP11Line(const XStr& line);
bool IsHTTP11StatusProtocol(const XStr parts[3]);
bool IsHTTP11RequestProtocol(const XStr parts[3]);

// ---- URL text ----

XStr UrlDecode(const XStr& text);
XStr UrlEncodeForm(const XStr& text);
// A request target as sent: the UTF-8 bytes outside printable ASCII
// (spaces, control characters, letters beyond ASCII) percent-encoded.
XStr HTTPRequestTarget(const XStr& target);
// Comparisons that fold ASCII letters only.
bool StartsWithNoCaseASCII(const XStr& text, const wchar_t* prefix);
bool EqualNoCaseASCII(const XStr& a, const XStr& b);
