/*
 * Reads a decoder's input from a local file or over HTTP through one set of read, seek and size
 * calls. Open picks the source and isURL records it; the other calls branch on that flag. An HTTP
 * seek is normally a new GET with a range header, so OpenURL serves both the first open and later
 * seeks. The place in the resource is rangeStart plus the client's own position in the current
 * body, and both must change together.
 */
#include "decode/input/DecoderInputFile.h"

#include "kz/http/XHTTPMessage.h"

namespace {

// The first offset of a "content-range" value ("bytes 1000-1999/2000"); -1
// when it does not parse.
int64_t ContentRangeStart(const XStr& value)
{
    if (!StartsWithNoCaseASCII(value, L"bytes "))
        return -1;
    int64_t start = 0;
    int digits = 0;
    for (int i = 6; i < value.Length(); ++i) {
        const wchar_t c = value.p[i];
        if (c == L'-')
            return digits ? start : -1;
        if (c < L'0' || c > L'9' || ++digits > 18)
            return -1;
        start = start * 10 + (c - L'0');
    }
    return -1;
}

} // namespace

DecoderInputFile::DecoderInputFile() : userAgent(L"Sonalto"), client(nullptr, kDefaultTimeoutMs)
{
    ResetHTTP();
}

// The result of Open is dropped here, so the caller has to ask IsOpen.
DecoderInputFile::DecoderInputFile(const wchar_t* path) : DecoderInputFile()
{
    Open(XStr(path), 0);
}

DecoderInputFile::~DecoderInputFile()
{
    Close();
}

bool DecoderInputFile::IsURL(const XStr& path)
{
    return StartsWithNoCaseASCII(path, L"http://") || StartsWithNoCaseASCII(path, L"https://");
}

// Puts the client into the state of an empty, finished body, so nothing of the previous answer is
// left when a request starts or the input closes.
void DecoderInputFile::ResetHTTP()
{
    client.Disconnect();
    client.EndOfBody = 1;
    client.ContentLength = 0;
    client.Position = 0;
    client.HeadersDone = 0;
    client.BodyError = 0;
}

void DecoderInputFile::Close()
{
    XFile::Close();
    ResetHTTP();
    isURL = false;
    seekable = false;
}

bool DecoderInputFile::Open(const XStr& path, uint64_t offset)
{
    Close();
    // Close leaves the content type and rangeStart as they were, so they are cleared here for the
    // new input.
    contentType.Empty();
    rangeStart = 0;
    url = path;
    isURL = IsURL(path);
    if (isURL)
        return OpenURL(offset);
    if (!OpenReadMedia(path.p))
        return false;
    // Must come before the Seek below, which refuses to move while this is false.
    seekable = true;
    // A descriptor just opened stands at the start.
    if (offset != 0)
        Seek(int64_t(offset), XFILE_SEEK_SET);
    return true;
}

// With isURL cleared, later calls go to the XFile base, which Open has already closed. A seek that
// fails in OpenURL therefore ends the input as well.
bool DecoderInputFile::FailURL()
{
    ResetHTTP();
    isURL = false;
    seekable = false;
    return false;
}

bool DecoderInputFile::OpenURL(uint64_t offset)
{
    for (int request = 1;; ++request) {
        ResetHTTP();
        client.Proxy = proxy;
        client.UserAgent.Empty();
        client.Method = L"GET";
        client.UseHTTP11();
        client.KeepAlive = 0;
        // A redirect may name another scheme: only http and https are requested.
        if (!IsURL(url) || !client.SetURL(url))
            return FailURL();
        client.RequestHeaders.Clear();
        XHTTPClient::AddRequestHeader(client.RequestHeaders, L"user-agent", userAgent);
        // The header is built again for each redirect, so the final server also gets the offset.
        if (offset != 0)
            XHTTPClient::AddRequestHeader(client.RequestHeaders, L"range",
                                          XStrFormat(L"bytes=%llu-", (unsigned long long)offset));
        if (!client.SendRequest(abort))
            return FailURL();
        // Empty for a move from https to http: that answer then fails below.
        const XStr redirect = client.GetRedirectURL();
        if (redirect.IsEmpty()) {
            const int code = client.StatusLine.Code;
            if (code < 200 || code > 299 || !AcceptAnswer(offset))
                return FailURL();
            return true;
        }
        // The first request counts towards the limit too.
        if (request >= kMaxRequests)
            return FailURL();
        // The new address is kept, so later seeks ask it directly instead of following the
        // redirect again.
        url = redirect;
    }
}

bool DecoderInputFile::AcceptAnswer(uint64_t offset)
{
    const bool partial = client.StatusLine.Code == 206;
    if (partial) {
        // The body must start where it was asked to.
        const XStr range = client.GetResponseHeader(L"content-range", L"");
        // A 206 without a content-range header counts as starting at 0, so it passes only when
        // offset is 0.
        const int64_t start = range.IsEmpty() ? 0 : ContentRangeStart(range);
        if (start != int64_t(offset))
            return false;
        rangeStart = offset;
    } else {
        // A server without ranges sends the whole resource: its start is
        // passed over so that the input still stands at offset.
        rangeStart = 0;
        char skip[16384];
        // For offset 40000 the reads ask for at most 16384, 16384 and 7232 bytes. A body that ends
        // early without an error is still accepted, and the input then stands at its end.
        for (uint64_t left = offset; left > 0;) {
            const uint32_t n = client.Read(skip, left < sizeof skip ? uint32_t(left) : uint32_t(sizeof skip), abort);
            if (n == 0)
                break;
            left -= n;
        }
        if (client.BodyError)
            return false;
    }
    const XStr ranges = client.GetResponseHeader(L"accept-ranges", L"");
    // A 206 proves that ranges work; any other answer must announce them.
    seekable = partial || ranges.Find(L"bytes", 1, true) != 0;
    contentType = client.GetResponseHeader(L"content-type", L"");
    return true;
}

uint32_t DecoderInputFile::Read(void* buffer, uint32_t n, int position, bool* error)
{
    if (!isURL)
        return XFile::Read(buffer, n, position, error);
    if (error)
        *error = false;
    if (!HTTPConnected()) {
        if (error)
            *error = true;
        return 0;
    }
    if (position != XFILE_POS_CURRENT && !Seek(0, position)) {
        if (error)
            *error = true;
        return 0;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    // One client read may return less than asked, so reading goes on until the buffer is full or a
    // read gives 0.
    while (got < n) {
        const uint32_t r = client.Read(out + got, n - got, abort);
        if (r == 0)
            break;
        got += r;
    }
    // A body cut short is a failure, not its end.
    if (client.BodyError && error)
        *error = true;
    return got;
}

bool DecoderInputFile::Seek(int64_t offset, int origin)
{
    if (!seekable)
        return false;
    if (!isURL)
        return XFile::Seek(offset, origin);
    const int64_t current = int64_t(rangeStart) + client.Position;
    const bool known = client.ContentLength >= 0;
    // ContentLength covers only the current body. A 2000-byte resource opened at 1000 by a 206 has
    // length 1000, and 1000 + 1000 gives 2000. The sum means nothing when the length is negative,
    // hence the known flag.
    const int64_t size = int64_t(rangeStart) + client.ContentLength;
    int64_t target = offset;
    if (origin == XFILE_SEEK_CUR) {
        if (offset == 0)
            return true;
        target = current + offset;
    } else if (origin == XFILE_SEEK_END) {
        target = known ? size + offset : offset;
    } else if (origin == XFILE_SEEK_SET && current == offset) {
        return true;
    }
    // Refused before any request, so the current connection and position survive.
    if (target < 0)
        return false;
    if (known && target == size) {
        // The end of the resource: no request could answer it (416), and
        // none is needed to stand there.
        ResetHTTP();
        // With the client's position and length both 0, Position and Size each give target, and
        // EndOfBody makes IsEOF true.
        rangeStart = uint64_t(target);
        client.HeadersDone = 1;
        return true;
    }
    // Even a short forward move drops the connection and sends a new request.
    return OpenURL(uint64_t(target));
}

int64_t DecoderInputFile::Position() const
{
    if (!isURL)
        return GetPosition();
    return int64_t(rangeStart) + client.Position;
}

int64_t DecoderInputFile::Size(bool* unknown) const
{
    if (unknown)
        *unknown = false;
    if (!isURL)
        return GetSize(unknown);
    // A negative length means the server gave none. The 0 returned then is not a real size, so
    // callers need the flag to tell it from an empty resource.
    if (client.ContentLength < 0) {
        if (unknown)
            *unknown = true;
        return 0;
    }
    return int64_t(rangeStart) + client.ContentLength;
}

bool DecoderInputFile::IsOpen() const
{
    return isURL ? HTTPConnected() : XFile::IsOpen();
}

bool DecoderInputFile::IsEOF() const
{
    // Without a known length, only EndOfBody or a lost connection marks the end.
    if (isURL)
        return !HTTPConnected() || client.EndOfBody ||
               (client.ContentLength >= 0 && client.Position >= client.ContentLength);
    return GetPosition() == GetSize();
}

void DecoderInputFile::SetTimeout(uint32_t ms)
{
    client.Timeout = ms;
}

// OpenURL copies these settings into the client, so a change takes effect at the next request,
// including one made by a seek. Null only switches the proxy off and keeps its other fields.
void DecoderInputFile::SetProxy(const ProxySettings* settings)
{
    if (settings)
        proxy = *settings;
    else
        proxy.Enabled = 0;
}

void DecoderInputFile::SetProxyFields(int32_t port, const XStr& host, const XStr& user, const XStr& password)
{
    ProxySettings p;
    p.Enabled = 1;
    p.Host = host;
    p.Port = port;
    p.User = user;
    p.Password = password;
    SetProxy(&p);
}

XStr DecoderInputFile::GetResponseHeader(const char* name) const
{
    return client.GetResponseHeader(XStr(name, true), L"");
}

XStr DecoderInputFile::QueryContentType(const XStr& path, const ProxySettings* proxy)
{
    DecoderInputFile input;
    if (proxy)
        input.SetProxy(proxy);
    // Sends a real GET but reads none of the body at offset 0; the destructor closes the
    // connection. A local path or a failed open gives an empty string.
    if (input.Open(path, 0) && input.isURL)
        return input.contentType;
    return XStr();
}
