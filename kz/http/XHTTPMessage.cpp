/*
 * Reads and writes HTTP/1.1 messages over a blocking-style socket and takes apart the URLs, start
 * lines and header lists they need. A response goes through ReadHTTPResponse: it collects the head
 * byte by byte, splits it into decoded lines, asks the shared framing rules how the body ends,
 * then hands over to the fixed-length or the chunked reader. Framing is settled on the raw head
 * bytes, so the same block must still be in hand after the lines are parsed. In the other
 * direction WriteHTTPRequest checks the lines first, sends the head, then the body. Failures come
 * back as false, and the functions share no state beyond the socket and the buffers passed in.
 */
#include "kz/http/XHTTPMessage.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/process/XEvent.h"
#include "kz/http/KZHttpFraming.h"

namespace {

constexpr uint64_t kBodyStep = 0x80000;  // first size of a body buffer
constexpr int kMaxInterim = 16;          // 1xx heads passed over before the real one

inline uint64_t min64(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

inline wchar_t lowerAscii(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? wchar_t(c + 32) : c;
}

// Bytes as text: UTF-8 when they decode as UTF-8 without loss, else
// Windows-1252. The decoder passes over what it cannot read (a stray
// continuation byte, a sequence beyond U+10FFFF), which would make bytes
// vanish from the text ("5\x8D" read as "5"): only a text that encodes back
// to the very bytes counts as UTF-8.
XStr decodeBytes(const char* bytes, size_t n)
{
    // Pure ASCII reads the same in both encodings, so such text skips the round trip below.
    bool ascii = true;
    for (size_t i = 0; i < n && ascii; ++i)
        ascii = static_cast<unsigned char>(bytes[i]) < 0x80;
    XStr text = XStr::FromUTF8Bytes(bytes, n);
    if (ascii)
        return text;
    // The round trip compares length as well as bytes. strlen stops at the first NUL, so non-ASCII
    // text with a NUL inside fails the test and is taken as Windows-1252.
    const char* back = text.UTF8();
    if (std::strlen(back) == n && std::memcmp(back, bytes, n) == 0)
        return text;
    return XStr::FromAnsiBytes(bytes, n);
}

bool hasLineBreakOrNul(const XStr& s)
{
    // Goes by Length() and not by the terminator, so a NUL inside the text is found too.
    for (int i = 0; i < s.Length(); ++i)
        if (s.p[i] == L'\r' || s.p[i] == L'\n' || s.p[i] == 0)
            return true;
    return false;
}

// The line begins with the name (which ends with ':'), ASCII case aside
// (no other folding: a look-alike letter never makes a framing header).
bool lineHasName(const XStr& line, const XStr& name)
{
    return StartsWithNoCaseASCII(line, name.p);
}

XStr withColon(const XStr& name)
{
    // The colon makes a name match whole: "Content:" does not match a "Content-Length: 5" line,
    // while "Content" would.
    XStr n(name);
    if (!n.EndsWith(L":"))
        n.AppendChar(L':');
    return n;
}

XStr trimSpaces(XStr s)
{
    s.TrimLeft();
    s.TrimRight();
    return s;
}

// Strict decimal: digits only, at most 19 of them.
bool parseDecimal(const XStr& s, uint64_t& value)
{
    // The largest 19-digit number, 9999999999999999999, is below 2^64, so the sum below cannot
    // overflow. Signs, blanks and lists such as "5, 5" are refused. On failure value may hold a
    // partial result, so callers must test the return value first.
    if (s.IsEmpty() || s.Length() > 19)
        return false;
    value = 0;
    for (int i = 0; i < s.Length(); ++i) {
        if (s.p[i] < L'0' || s.p[i] > L'9')
            return false;
        value = value * 10 + uint64_t(s.p[i] - L'0');
    }
    return true;
}

} // namespace

// Turns the decoded line back into bytes for the shared parser. A character outside 1 to 0x7F
// refuses the whole line, even when it stands in the extension after the size.
bool ParseHTTPChunkSize(const XStr& line, uint64_t& size)
{
    size = 0;
    std::string bytes;
    for (int i = 0; i < line.Length(); ++i) {
        if (line.p[i] <= 0 || line.p[i] >= 0x80)
            return false;
        bytes.push_back(char(line.p[i]));
    }
    return KZ::parseChunkSizeLine(bytes, kHTTPMaxChunkSize, size);
}

namespace {

bool receiveByte(XTCPSocketStd& socket, uint8_t& byte, XEvent* abort)
{
    // End of stream, an error and an abort all count as failure here: anything but exactly one
    // byte is false.
    return socket.Receive(&byte, 1, abort) == 1;
}

bool readCrLf(XTCPSocketStd& socket, XEvent* abort)
{
    uint8_t cr = 0, lf = 0;
    // The order of the tests matters: the second byte is taken from the stream only when the first
    // was CR.
    return receiveByte(socket, cr, abort) && cr == '\r' && receiveByte(socket, lf, abort) && lf == '\n';
}

} // namespace

// ---- URLs ----

bool XHTTPURLParts::Parse(const XStr& url)
{
    Https = 0;
    XStr rest(url);
    // Positions in XStr count from 1 and 0 means not found, hence the "- 1" to stop before a
    // character and "+ 1" to start after it. Indexing through p counts from 0.
    const int hash = rest.FindChar(L'#');
    if (hash)
        rest = rest.Left(hash - 1); // a fragment is never sent
    if (rest.Find(L"://")) {
        if (StartsWithNoCaseASCII(rest, L"http://")) {
            rest = rest.Mid(8);
        } else if (StartsWithNoCaseASCII(rest, L"https://")) {
            rest = rest.Mid(9);
            Https = 1;
        } else {
            return false;
        }
    }
    // Finds the first '/' or '?', as a 1-based position, since a query may follow the host
    // directly.
    int cut = 0;
    for (int i = 0; i < rest.Length() && !cut; ++i)
        if (rest.p[i] == L'/' || rest.p[i] == L'?')
            cut = i + 1;
    if (cut == 1)
        return false;
    if (cut) {
        // Path must begin with '/', so "h?q=1" gives "/?q=1".
        Path = rest.p[cut - 1] == L'?' ? XStr(L"/", rest.Mid(cut).p) : rest.Mid(cut);
        rest = rest.Left(cut - 1);
    } else {
        Path = L"/";
    }
    // User information is refused: nothing here could use it, and it must
    // never reach a proxy or a Host line.
    if (rest.FindChar(L'@'))
        return false;
    const int colon = rest.FindLastChar(L':');
    // A colon in first place leaves no host before it. A colon with nothing after it is refused
    // too, because parseDecimal rejects empty text.
    if (colon == 1)
        return false;
    if (colon) {
        uint64_t port = 0;
        if (!parseDecimal(rest.Mid(colon + 1), port) || port == 0 || port > 65535)
            return false;
        Port = int32_t(port);
        Host = rest.Left(colon - 1);
    } else {
        Port = Https ? 443 : 80;
        Host = rest;
    }
    return !Host.IsEmpty();
}

bool XHTTPURLParts::IsDefaultPort() const
{
    return Port == (Https ? 443 : 80);
}

XStr XHTTPURLParts::HostAndPort() const
{
    XStr s(Host);
    if (!IsDefaultPort())
        s.Append(XStrFormat(L":%d", Port).p);
    return s;
}

XStr XHTTPURLParts::MakeAbsolute(const wchar_t* ref) const
{
    // A null reference counts as an empty one, which gives the folder of Path.
    const XStr r(ref ? ref : L"");
    XStr out(Https ? L"https:" : L"http:");
    // This test has to come before the single '/' test below, which would match as well and put
    // this host in front of the other one.
    if (r.Length() >= 2 && r.p[0] == L'/' && r.p[1] == L'/') {
        out.Append(r.p); // same scheme, another host
        return out;
    }
    out.Append(L"//");
    out.Append(HostAndPort().p);
    if (r.Length() >= 1 && r.p[0] == L'/') {
        out.Append(r.p);
    } else {
        // Keeps Path up to and including its last '/': with Path "/a/b.html" and ref "c.png", last
        // is 3, "/a/" is kept and the result ends in "/a/c.png".
        const int last = Path.FindLastChar(L'/');
        if (last)
            out.Append(Path.Left(last).p);
        else
            out.Append(L"/");
        out.Append(r.p);
    }
    return out;
}

XStr XHTTPURLParts::FullURL() const
{
    return MakeAbsolute(Path.p);
}

XStr XHTTPURLParts::FileName() const
{
    // The last segment is cut out before decoding, so an encoded slash (%2F) inside the name does
    // not split it. "/dir/my%20file.txt" gives "my file.txt".
    const int last = Path.FindLastChar(L'/');
    return UrlDecode(last ? Path.Mid(last + 1) : Path);
}

XStr UrlDecode(const XStr& text)
{
    // Collects bytes first and decodes them together at the end, because one character may be
    // spread over several escapes: "%C3%A9" is two bytes but one letter.
    std::string bytes;
    bytes.reserve(size_t(text.Length()));
    for (int i = 0; i < text.Length(); ++i) {
        const wchar_t c = text.p[i];
        if (c == L'%') {
            // A '%' without two hexadecimal digits after it, or too near the end, is kept as it
            // stands. "%41" gives 4 * 16 + 1 = 65, the letter A, while "%zz" stays "%zz".
            const int hi = i + 1 < text.Length() ? HexDigitValue(text.p[i + 1]) : -1;
            const int lo = i + 2 < text.Length() ? HexDigitValue(text.p[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c == L'+' ? ' ' : char(c & 0xFF));
    }
    return decodeBytes(bytes.data(), bytes.size());
}

namespace {

// The UTF-8 bytes of the text, those that keep() refuses as "%" and two
// upper-case hexadecimal digits (a space as "+" when asked).
template <class Keep>
XStr percentEncode(const XStr& text, Keep keep, bool spaceAsPlus)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Works on UTF-8 bytes, so a letter beyond ASCII becomes several escapes: é is C3 A9 and gives
    // "%C3%A9". keep() is asked before the space rule, so it must refuse a space for that rule to
    // apply.
    for (const char* q = text.UTF8(); *q; ++q) {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (keep(c)) {
            out.push_back(char(c));
        } else if (c == ' ' && spaceAsPlus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return XStr::FromASCII(out.c_str());
}

} // namespace

XStr UrlEncodeForm(const XStr& text)
{
    // Letters, digits, '-', '.' and '_' pass unchanged. "a b&c" becomes "a+b%26c", which UrlDecode
    // turns back.
    return percentEncode(
        text,
        [](unsigned char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_';
        },
        true);
}

XStr HTTPRequestTarget(const XStr& target)
{
    // '%' lies within the range kept, so escapes already in the target are not encoded twice: "/a
    // b%20c" becomes "/a%20b%20c".
    return percentEncode(target, [](unsigned char c) { return c > 0x20 && c < 0x7F; }, false);
}

bool StartsWithNoCaseASCII(const XStr& text, const wchar_t* prefix)
{
    const size_t n = wcslen(prefix);
    // The length test keeps the loop from reading past the end of a text shorter than the prefix.
    if (size_t(text.Length()) < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (lowerAscii(text.p[i]) != lowerAscii(prefix[i]))
            return false;
    return true;
}

bool EqualNoCaseASCII(const XStr& a, const XStr& b)
{
    // With equal lengths, a matching prefix is the whole text.
    return a.Length() == b.Length() && StartsWithNoCaseASCII(a, b.p);
}

// ---- status and start lines ----

bool XHTTPStatusLine::Parse(const XStr& line)
{
    // Line is set even when parsing fails. For "HTTP/1.1 404 Not Found" the spaces are at 9 and
    // 13, so Code comes from characters 10 to 12 and Reason from 14 on. The reason phrase may be
    // missing, but the first space may not.
    Line = line;
    const int first = line.FindChar(L' ');
    if (!first)
        return false;
    Protocol = line.Left(first - 1);
    const int second = line.FindChar(L' ', first + 1);
    if (second) {
        Code = int32_t(line.Mid(first + 1, second - 1).ToInt64());
        Reason = line.Mid(second + 1);
    } else {
        Code = int32_t(line.Mid(first + 1).ToInt64());
    }
    return true;
}

bool XHTTPStatusLine::IsRedirect() const
{
    return Code == 301 || Code == 302 || Code == 303 || Code == 307 || Code == 308;
}

bool SplitHTTPStartLine(const XStr& line, XStr parts[3])
{
    // Splits at the first two spaces only; any further space stays in parts[2]. "GET /a b
    // HTTP/1.1" therefore gives "b HTTP/1.1" as the last part, which does not pass as HTTP/1.1. On
    // failure parts is left untouched.
    const int first = line.FindChar(L' ');
    const int second = first ? line.FindChar(L' ', first + 1) : 0;
    if (!second)
        return false;
    parts[0] = line.Left(first - 1);
    parts[1] = line.Mid(first + 1, second - 1);
    parts[2] = line.Mid(second + 1);
    return true;
}

XStr HTTPLineProtocol(const XStr& line)
{
    // A status line carries the protocol first and a request line carries it last, so the start of
    // the line tells which end to read. The result is empty when a request line has fewer than two
    // spaces.
    if (line.Length() >= 5 && XStrEqual(line.p, L"HTTP/", 5)) {
        const int space = line.FindChar(L' ');
        return space ? line.Left(space - 1) : line;
    }
    XStr parts[3];
    return SplitHTTPStartLine(line, parts) ? parts[2] : XStr();
}

bool IsHTTP11Line(const XStr& line)
{
    return XStrEqualExact(HTTPLineProtocol(line).p, L"HTTP/1.1");
}

bool IsHTTP11StatusProtocol(const XStr parts[3])
{
    return XStrEqualExact(parts[0].p, L"HTTP/1.1");
}

bool IsHTTP11RequestProtocol(const XStr parts[3])
{
    return XStrEqualExact(parts[2].p, L"HTTP/1.1");
}

// ---- header lists ----

void FindHTTPHeaderValue(XStr& out, const XStrList& headers, const XStr& name, const wchar_t* def)
{
    // The first matching line wins. def is used only when no line has the name: a header that is
    // present with an empty value gives empty text. For "Host: a" the name with its colon is 5
    // long, so the value starts at 6 and is then trimmed.
    const XStr n = withColon(name);
    for (int64_t i = 0; i < headers.Count(); ++i) {
        const XStr* line = headers.GetAt(i);
        if (line && lineHasName(*line, n)) {
            out = trimSpaces(line->Mid(n.Length() + 1));
            return;
        }
    }
    out = def ? def : L"";
}

bool HasHTTPHeader(const XStrList& headers, const XStr& name)
{
    const XStr n = withColon(name);
    for (int64_t i = 0; i < headers.Count(); ++i)
        if (headers.GetAt(i) && lineHasName(*headers.GetAt(i), n))
            return true;
    return false;
}

bool RemoveHTTPHeader(XStrList& headers, const XStr& name)
{
    const XStr n = withColon(name);
    bool removed = false;
    // Runs backwards, since removing an entry shifts the later ones down and a forward loop would
    // skip a neighbour. All lines with the name go, not just the first.
    for (int64_t i = headers.Count() - 1; i >= 0; --i) {
        if (headers.GetAt(i) && lineHasName(*headers.GetAt(i), n)) {
            headers.RemoveAt(i);
            removed = true;
        }
    }
    return removed;
}

XStr JoinHTTPHeaders(const XStrList& headers)
{
    // Each entry gets its own CR LF, but the blank line that closes a head is not added.
    XStr out;
    for (int64_t i = 0; i < headers.Count(); ++i) {
        if (headers.GetAt(i))
            out.Append(headers.GetAt(i)->p);
        out.Append(L"\r\n");
    }
    return out;
}

uint64_t HTTPContentLength(const XStrList& headers)
{
    XStr v;
    // Looks at the first Content-Length line only, and a value that is not plain decimal counts as
    // missing. To learn whether the header lines agree with each other, use HTTPResponseFraming.
    FindHTTPHeaderValue(v, headers, L"Content-Length", L"");
    uint64_t n = 0;
    if (v.IsEmpty() || !parseDecimal(v, n))
        return kHTTPNoLength;
    return n;
}

KZ::responseFraming HTTPResponseFraming(const XStrList& headers, int statusCode, bool headRequest)
{
    KZ::responseFramingReader reader;
    std::string bytes;
    for (int64_t i = 0; i < headers.Count(); ++i) {
        const XStr* line = headers.GetAt(i);
        if (!line)
            continue;
        // The framing fields are ASCII: every other character stands as one
        // byte that is neither a blank nor a digit, so a line decoded from
        // Windows-1252 (where a byte may even have no character) frames the
        // body as its raw bytes do.
        bytes.clear();
        for (int k = 0; k < line->Length(); ++k)
            bytes.push_back(line->p[k] > 0 && line->p[k] < 0x80 ? char(line->p[k]) : '\xFF');
        reader.line(bytes);
    }
    // A negative status would turn into a huge number when made unsigned, so it is passed as 0.
    return reader.decide(statusCode < 0 ? 0u : unsigned(statusCode), headRequest);
}

bool HTTPContentLengthValid(const XStrList& headers)
{
    // Asked as for a 200 answer to a request other than HEAD, because a response that may have a
    // body is judged by its framing fields rather than by its status.
    return HTTPResponseFraming(headers, 200, false).how != KZ::responseFraming::kind::invalid;
}

XStr HTTPTransferEncoding(const XStrList& headers)
{
    XStr v;
    FindHTTPHeaderValue(v, headers, L"Transfer-Encoding", L"");
    return v;
}

bool IsChunkedTransfer(const XStrList& headers)
{
    return HTTPResponseFraming(headers, 200, false).how == KZ::responseFraming::kind::chunked;
}

bool WantsKeepAlive(const XStrList& headers, bool def)
{
    XStr v;
    // Compares the whole value of the first Connection line, so a list of several options falls
    // through to def.
    FindHTTPHeaderValue(v, headers, L"Connection", L"");
    if (EqualNoCaseASCII(v, L"close"))
        return false;
    if (EqualNoCaseASCII(v, L"keep-alive"))
        return true;
    return def;
}

uint64_t HTTPBodyLength(const XStrList& headers, int statusCode, bool headRequest)
{
    const KZ::responseFraming f = HTTPResponseFraming(headers, statusCode, headRequest);
    if (f.how == KZ::responseFraming::kind::none)
        return 0;
    // Chunked, until-close and invalid framing all end up as kHTTPNoLength here; callers that must
    // tell them apart use HTTPResponseFraming.
    return f.how == KZ::responseFraming::kind::length ? f.length : kHTTPNoLength;
}

// ---- reading ----

bool ReadHTTPHeaderBlock(XTCPSocketStd& socket, XMem& block, XEvent* abort)
{
    // Reads one byte at a time on purpose: a larger read could swallow the start of the body, and
    // nothing here could put it back. The block starts at 16384 bytes and doubles to 32768 and
    // 65536, where the head limit stops it. A buffer that is already larger is kept.
    if (block.size < 16384 && !block.SetSize(16384))
        return false;
    block.dataLength = 0;
    uint64_t lineStart = 0;
    for (;;) {
        if (block.dataLength >= kHTTPMaxHeadBytes)
            return false;
        // The true argument is needed to keep the bytes read so far while the buffer grows.
        if (block.dataLength == block.size && !block.SetSize(block.size * 2, true))
            return false;
        if (socket.Receive(block.ptr + block.dataLength, 1, abort) != 1)
            return false;
        ++block.dataLength;
        if (block.ptr[block.dataLength - 1] != '\n')
            continue;
        // A line of nothing (LF, or CR LF) ends the head.
        const uint64_t length = block.dataLength - 1 - lineStart;
        if (length == 0 || (length == 1 && block.ptr[lineStart] == '\r'))
            return true;
        lineStart = block.dataLength;
    }
}

KZ::responseFraming HTTPBlockFraming(const XMem& block, int statusCode, bool headRequest)
{
    // Must split lines just as ParseHTTPHeaderBlock does, or the body would be framed by other
    // fields than those the caller sees. The start line is skipped and the first empty line after
    // it ends the scan.
    KZ::responseFramingReader reader;
    const char* data = reinterpret_cast<const char*>(block.ptr);
    const uint64_t n = data ? block.dataLength : 0;
    bool first = true;
    for (uint64_t start = 0; start < n;) {
        const void* lf = std::memchr(data + start, '\n', size_t(n - start));
        const uint64_t end = lf ? uint64_t(static_cast<const char*>(lf) - data) : n;
        uint64_t lineEnd = end;
        // CR is dropped only when an LF follows it. A last line without LF keeps its CR, which
        // ParseHTTPHeaderBlock then refuses.
        if (lf && lineEnd > start && data[lineEnd - 1] == '\r')
            --lineEnd;
        if (!first) {
            if (lineEnd == start)
                break;
            reader.line(std::string_view(data + start, size_t(lineEnd - start)));
        }
        first = false;
        start = end + 1;
    }
    return reader.decide(statusCode < 0 ? 0u : unsigned(statusCode), headRequest);
}

bool ParseHTTPHeaderBlock(const XMem& block, XStr& firstLine, XStrList& headers)
{
    const char* data = reinterpret_cast<const char*>(block.ptr);
    const uint64_t n = block.dataLength;
    if (!data || n == 0)
        return false;
    // Clears the list only once there is data, so an empty block leaves it as it was. A block
    // refused further down leaves the lines added up to that point.
    headers.Clear();
    bool first = true;
    uint64_t start = 0;
    while (start < n) {
        const void* lf = std::memchr(data + start, '\n', size_t(n - start));
        const uint64_t end = lf ? uint64_t(static_cast<const char*>(lf) - data) : n;
        uint64_t lineEnd = end;
        if (lf && lineEnd > start && data[lineEnd - 1] == '\r')
            --lineEnd;
        // A CR that ends no line, or a NUL: readers that disagree on where a
        // line or a value ends would disagree on the framing.
        if (std::memchr(data + start, '\r', size_t(lineEnd - start)) ||
            std::memchr(data + start, 0, size_t(lineEnd - start)))
            return false;
        // An empty start line does not end the loop; it is stored as an empty firstLine.
        if (!first && lineEnd == start)
            break;
        const XStr line = decodeBytes(data + start, size_t(lineEnd - start));
        if (first)
            firstLine = line;
        else
            headers.Add(line);
        first = false;
        start = end + 1;
    }
    return true;
}

bool ReadHTTPHead(XTCPSocketStd& socket, XMem& block, XStr& firstLine, XStrList& headers, XEvent* abort)
{
    return ReadHTTPHeaderBlock(socket, block, abort) && ParseHTTPHeaderBlock(block, firstLine, headers);
}

bool ReadHTTPLineChecked(XTCPSocketStd& socket, XEvent* abort, XStr& line)
{
    // The limit includes CR LF, so the text holds at most 254 characters. Only CR LF ends the
    // line, a lone LF is kept as text, and a line that fills the area without CR LF fails.
    char area[kHTTPMaxChunkLine];
    uint32_t n = 0;
    while (n < kHTTPMaxChunkLine) {
        uint8_t c = 0;
        if (!receiveByte(socket, c, abort))
            return false;
        area[n++] = char(c);
        if (n >= 2 && area[n - 2] == '\r' && area[n - 1] == '\n') {
            line = XStr::FromAnsiBytes(area, n - 2);
            return true;
        }
    }
    return false;
}

XStr ReadHTTPLine(XTCPSocketStd& socket, XEvent* abort)
{
    XStr line;
    if (!ReadHTTPLineChecked(socket, abort, line))
        return XStr();
    return line;
}

bool ReadHTTPBodyFixed(XTCPSocketStd& socket, uint64_t length, XMem& body, XEvent* abort)
{
    // The buffer grows with what really arrives, so a huge announced length does not reserve
    // memory at once. For a length of 1300000 it goes 524288, 1048576, 1300000. With kHTTPNoLength
    // the loop runs until the stream ends.
    body.dataLength = 0;
    if (!body.SetSize(min64(length, kBodyStep)))
        return false;
    body.dataLength = 0;
    while (body.dataLength < length) {
        if (body.dataLength == body.size && !body.SetSize(min64(body.size * 2, length), true))
            return false;
        // Never past the length: what follows belongs to the next response.
        const uint64_t want = min64(min64(body.size, length) - body.dataLength, 0x40000000);
        const int n = socket.Receive(body.ptr + body.dataLength, uint32_t(want), abort);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (uint64_t(n) > want)
            return false;
        body.dataLength += uint64_t(n);
    }
    // Shrinks the buffer to the bytes received, which may be fewer than length.
    return body.SetSize(body.dataLength, true);
}

bool ReadHTTPTrailers(XTCPSocketStd& socket, XEvent* abort)
{
    uint64_t total = 0;
    // The bound is inclusive, which leaves room for 100 trailer lines and the empty one after
    // them. The bytes of all lines together also stay within kHTTPMaxHeadBytes.
    for (int lines = 0; lines <= kHTTPMaxTrailerLines; ++lines) {
        uint64_t length = 0;
        uint8_t first = 0;
        for (;;) {
            uint8_t c = 0;
            if (!receiveByte(socket, c, abort) || ++total > kHTTPMaxHeadBytes)
                return false;
            if (c == '\n')
                break;
            // Nothing is stored; the first byte is enough to know a line holding just a CR.
            if (length++ == 0)
                first = c;
        }
        // The empty line ends the body; any other line is a trailer field,
        // which nothing here uses.
        if (length == 0 || (length == 1 && first == '\r'))
            return true;
    }
    return false;
}

bool ReadHTTPBodyChunked(XTCPSocketStd& socket, uint64_t limit, XMem& body, XEvent* abort)
{
    body.dataLength = 0;
    for (;;) {
        XStr line;
        uint64_t size = 0;
        if (!ReadHTTPLineChecked(socket, abort, line) || !ParseHTTPChunkSize(line, size))
            return false;
        uint64_t remaining = size;
        while (remaining > 0) {
            // The buffer may come in larger than limit from earlier use, so room is the smaller of
            // the two. Growth goes from 0 to 524288, then doubles, and is cut at limit. A body of
            // exactly limit bytes still succeeds, since the limit is tested only while chunk bytes
            // remain.
            const uint64_t room = min64(body.size, limit);
            if (body.dataLength >= room) {
                if (body.dataLength >= limit)
                    return false; // the body does not fit under the limit
                uint64_t grown = body.dataLength * 2 > kBodyStep ? body.dataLength * 2 : kBodyStep;
                if (grown > limit)
                    grown = limit;
                if (!body.SetSize(grown, true))
                    return false;
                continue;
            }
            const uint64_t want = min64(remaining, room - body.dataLength);
            const int n = socket.Receive(body.ptr + body.dataLength, uint32_t(want), abort);
            if (n < 1 || uint64_t(n) > want)
                return false;
            body.dataLength += uint64_t(n);
            remaining -= uint64_t(n);
        }
        // The zero chunk carries no data and no CR LF of its own: the trailer section follows
        // directly. Reading it to its end leaves the connection at the start of the next response.
        if (size == 0)
            return ReadHTTPTrailers(socket, abort) && body.SetSize(body.dataLength, true);
        if (!readCrLf(socket, abort))
            return false;
    }
}

// The order is fixed: heads until a final one, then framing, then the body. Without a body buffer
// nothing of the body is read, and a response that has one is marked incomplete, because its bytes
// still wait on the connection. The result flags are reset first, so they hold for this call even
// when it fails.
bool ReadHTTPResponse(XTCPSocketStd& socket, XStr& statusLine, XStrList& headers, XMem* body,
                      uint64_t limit, XEvent* abort, bool* incomplete, bool headRequest,
                      XHTTPResponseEnd* end)
{
    XHTTPResponseEnd local;
    XHTTPResponseEnd& e = end ? *end : local;
    e = XHTTPResponseEnd();
    if (incomplete)
        *incomplete = false;
    auto mark = [&] {
        e.Incomplete = true;
        if (incomplete)
            *incomplete = true;
    };

    XMem block;
    XHTTPStatusLine status;
    for (int interim = 0;; ++interim) {
        const bool head = ReadHTTPHead(socket, block, statusLine, headers, abort);
        // Tested before the failure return, so a caller can tell a head that broke off from a
        // server that sent nothing.
        if (block.dataLength > 0)
            e.HeadStarted = true;
        if (!head || !status.Parse(statusLine))
            return false;
        // "100 Continue" and the like come before the real answer.
        if (status.Code < 100 || status.Code >= 200 || status.Code == 101)
            break;
        // 16 interim heads are passed over; a 17th fails, so a server cannot keep the loop going
        // for ever.
        if (interim >= kMaxInterim)
            return false;
    }
    if (body)
        body->dataLength = 0;
    if (status.Code == 101) {
        mark(); // the connection now speaks another protocol
        return true;
    }
    // Decided on the bytes as they came, not on their decoded text.
    const KZ::responseFraming framing = HTTPBlockFraming(block, status.Code, headRequest);
    if (framing.how == KZ::responseFraming::kind::invalid)
        return false;
    if (framing.closeAfter)
        mark();
    if (framing.how == KZ::responseFraming::kind::chunked) {
        if (!body) {
            mark();
            return true;
        }
        return ReadHTTPBodyChunked(socket, limit, *body, abort);
    }
    const bool untilClose = framing.how == KZ::responseFraming::kind::untilClose;
    uint64_t length = framing.how == KZ::responseFraming::kind::length ? framing.length
                      : untilClose                                       ? kHTTPNoLength
                                                                         : 0;
    // With limit 1000 and a Content-Length of 5000, the first 1000 bytes are read, BodyCut is set,
    // and the connection is marked because 4000 bytes stay unread. For a body that runs until
    // close the cut is not known yet; it is decided after reading, by whether the limit was
    // reached.
    if (length > limit) {
        if (!untilClose)
            e.BodyCut = true;
        mark();
        length = limit;
    }
    if (length == 0)
        return true;
    if (!body) {
        mark();
        return true;
    }
    if (!ReadHTTPBodyFixed(socket, length, *body, abort))
        return false;
    if (body->dataLength < length) {
        // A body that announced its length and came short is no body.
        if (!untilClose)
            return false;
    } else if (untilClose && length != kHTTPNoLength) {
        e.BodyCut = true; // stopped at the limit; the server may have had more
    }
    return true;
}

// ---- writing ----

bool WriteHTTPRequest(XTCPSocketStd& socket, const XStr& requestLine, const XStrList& headers,
                      const void* body, uint32_t bodyLen, uint32_t flags, bool* answeredEarly)
{
    // All lines are checked before the first byte goes out, so a refusal leaves the connection
    // unused. errno is set as a failed send would leave it, which gives callers one place to look.
    if (hasLineBreakOrNul(requestLine)) {
        errno = EINVAL;
        return false;
    }
    for (int64_t i = 0; i < headers.Count(); ++i) {
        if (headers.GetAt(i) && hasLineBreakOrNul(*headers.GetAt(i))) {
            errno = EINVAL;
            return false;
        }
    }
    if (!body)
        bodyLen = 0;

    XStr text;
    text.Grow(2000);
    text.Append(requestLine.p);
    text.Append(L"\r\n");
    // Outside GET and HEAD the length is announced even when it is 0. With kHTTPHeadersOnly it
    // still names the full body, which the caller then has to send.
    if (!XStrEqual(requestLine.p, L"GET ", 4) && !XStrEqual(requestLine.p, L"HEAD ", 5))
        text.Append(XStrFormat(L"Content-Length: %u\r\n", unsigned(bodyLen)).p);
    for (int64_t i = 0; i < headers.Count(); ++i) {
        const XStr* line = headers.GetAt(i);
        // An empty entry is skipped, because it would put a blank line into the head and end it
        // early.
        if (line && !line->IsEmpty()) {
            text.Append(line->p);
            text.Append(L"\r\n");
        }
    }
    text.Append(L"\r\n");
    const char* head = text.UTF8();
    if (!socket.Send(head, uint32_t(std::strlen(head))))
        return false;
    if (bodyLen == 0 || (flags & kHTTPHeadersOnly))
        return true;
    if (!(flags & kHTTPWatchEarlyAnswer))
        return socket.Send(body, bodyLen);

    // StopOnReply is switched on for this one send and off again whatever the outcome, so later
    // sends on the socket are not affected.
    socket.StopOnReply = 1;
    const bool sent = socket.Send(body, bodyLen);
    // errno is saved at once, since the calls that follow may change it, and put back before the
    // failure return.
    const int err = errno;
    socket.StopOnReply = 0;
    if (sent)
        return true;
    // The send was broken off and an answer is waiting: that counts as success, though the body
    // may be only partly sent. answeredEarly is written only here, so the caller must set it to
    // false beforehand.
    if (err == ECONNABORTED && socket.IsReadable()) {
        if (answeredEarly)
            *answeredEarly = true;
        return true;
    }
    errno = err;
    return false;
}

bool WriteHTTPRequestText(XTCPSocketStd& socket, const XStr& requestLine, const XStrList& headers,
                          const wchar_t* text, uint32_t flags, bool* answeredEarly)
{
    const XStr t(text ? text : L"");
    const std::string bytes = t.Ansi();
    if (HasHTTPHeader(headers, L"Content-Type"))
        return WriteHTTPRequest(socket, requestLine, headers, bytes.data(), uint32_t(bytes.size()), flags,
                                answeredEarly);
    // Works on a copy, so the default Content-Type does not show up in the caller's list.
    XStrList withType(headers);
    withType.Add(L"Content-Type: text/plain");
    return WriteHTTPRequest(socket, requestLine, withType, bytes.data(), uint32_t(bytes.size()), flags,
                            answeredEarly);
}
