#include "kz/server/CZServer.h"

#include <cstring>
#include <string_view>

#include "base/process/XEvent.h"
#include "base/text/Crc32.h"
#include "base/system/XRandom.h"
#include "base/settings/XRegistry.h"
#include "base/system/XSystem.h"

uint32_t ClientToken = 0;

CZServerSettings LoadCZServerSettings()
{
    CZServerSettings s{XStr(L"cz%d.cadenzio.net"), 42531, 10, 1000, 120000, 30000, 300000, 60000};
    // Where the servers are can be changed in the settings file, e.g. for a
    // private mirror; a value that is missing or unusable keeps the default.
    XStr pattern;
    bool missing = true;
    if (XRegistry::GetString(pattern, L"CZServer-HostPattern", nullptr, nullptr, &missing) && !missing &&
        !pattern.IsEmpty())
        s.HostPattern = pattern;
    missing = true;
    uint32_t port = XRegistry::GetDWORD(L"CZServer-Port", nullptr, nullptr, &missing);
    if (!missing && port >= 1 && port <= 65535)
        s.Port = static_cast<int32_t>(port);
    return s;
}

CZServerSettings& CZServerConfig()
{
    static CZServerSettings settings = LoadCZServerSettings();
    return settings;
}

XStr CZServerHostName(int n)
{
    // The pattern is configuration: substitute the number textually rather
    // than treating the pattern as a format string.
    XStr name = CZServerConfig().HostPattern;
    name.Replace(L"%d", XStr::FromInt64(n).p);
    return name;
}

XStr CZServerOneLine(const wchar_t* text)
{
    XStr s(text);
    for (int i = 0; i < s.Length(); ++i)
        if (s.p[i] == L'\r' || s.p[i] == L'\n')
            s.p[i] = L' ';
    return s;
}

CZServerRequest::CZServerRequest(const wchar_t* action)
{
    AddHeader(L"CZACTION", action);
    AddHeader(L"CLIENT-VERSION", L"100.0.0.0");
}

void CZServerRequest::AddHeader(const wchar_t* name, const wchar_t* value)
{
    if (!Header.IsEmpty())
        Header.Append(L"\r\n");
    Header.Append(CZServerOneLine(name).p);
    Header.AppendChar(L':');
    Header.Append(CZServerOneLine(value).p);
}

void CZServerRequest::SetBody(const void* data, uint32_t len)
{
    Body.Set(data, len);
    Body.size = len;
    HasBody = 1;
    AddHeader(L"Content-CRC", XStr::FromHex32(Crc32(data, len)).p);
}

XStr CZServerRequest::HeaderText() const
{
    XStr text = Header;
    if (SendToken) {
        if (!text.IsEmpty())
            text.Append(L"\r\n");
        text.Append(L"Token:");
        text.Append(XStr::FromHex32(ClientToken).p);
    }
    return text;
}

XStr CZServerRequest::ServerHostName() const
{
    return CZServerHostName(FirstServerOnly ? 1 : int(RandomBelow(kServerCount)) + 1);
}

CZServerResult CZServerRequest::ConnectAny()
{
    const CZServerSettings& cfg = CZServerConfig();
    const uint32_t attempts = cfg.ConnectAttempts;
    XStr* names = new XStr[attempts ? attempts : 1];
    for (uint32_t i = 0; i < attempts; ++i)
        names[i] = ServerHostName();
    CZServerResult result;
    result.Status = 3;
    result.Message = L"Could not connect";
    for (uint32_t i = 0; i < attempts; ++i) {
        if ((Deadline != 0 && GetTickCountMs() >= Deadline) || (Abort && Abort->IsSet()))
            break;
        const std::string host = names[i].Ansi();
        if (Connect(host.c_str(), cfg.Port, "CZ Client", false, nullptr, 0, nullptr, nullptr,
                    cfg.ReceiveTimeoutMs, false, Abort)) {
            result.Status = 0;
            result.Message.Empty();
            break;
        }
        SleepMs(cfg.RetryPauseMs);
    }
    delete[] names;
    return result;
}

// Whether the reply head arrived complete, announcing a body of which fewer
// bytes came: the connection broke off in the middle of the reply.
static bool ReplyWasCutShort(const XMem& received)
{
    const char* data = reinterpret_cast<const char*>(received.ptr);
    const uint64_t n = received.dataLength;
    if (!data || n < 5 || std::memcmp(data, "HTTP/", 5) != 0)
        return false;
    const std::string_view text(data, size_t(n));
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return false;
    // A body in a transfer coding fails only when it was cut or broken.
    if (HeadNamesTransferCoding(data, n))
        return true;
    const int64_t announced = AnnouncedContentLength(data, n);
    return announced >= 0 && n - (end + 4) < uint64_t(announced);
}

CZServerResult CZServerRequest::Exchange()
{
    const std::string text = HeaderText().Ansi();
    bool ok;
    if (HasBody)
        ok = Post(Body.ptr, uint32_t(Body.size), nullptr, text.c_str(), 2, 0, "HTTP/1.0", true,
                  Abort);
    else
        ok = Get(nullptr, text.c_str(), 2, 0, "HTTP/1.0", true, Abort);
    CZServerResult result;
    if (!ok) {
        result.Status = 3;
        result.Message = ReplyWasCutShort(Received) ? kCZReplyInterrupted : L"Could not connect";
    }
    return result;
}

CZServerResult CZServerRequest::Send()
{
    // Ten hosts with a two-minute idle limit each could keep the caller
    // waiting for half an hour: the whole request, its body included, has
    // one limit.
    Deadline = GetTickCountMs() + CZServerConfig().RequestDeadlineMs;
    CZServerResult r = ConnectAny();
    if (r.Status & 1)
        return r;
    r = Exchange();
    if (r.Status & 1)
        return r;
    const int64_t status = StatusCode();
    // Without a status code there is no code to show: what came instead is
    // said.
    if (status <= 0) {
        r.Status = 1;
        r.Message = Received.dataLength == 0 ? kCZNoAnswer : kCZNotHttp;
        return r;
    }
    return CZServerResultFromStatus(status);
}

int64_t CZServerRequest::StatusCode() const
{
    return FindHeader("HTTP/?.? ", true, 0).ToInt64();
}

int64_t CZServerRequest::ContentLength()
{
    return CZServerReplyLength(*this);
}

int64_t CZServerReplyLength(XTCPSocket& socket)
{
    // A body that came in a transfer coding has the length it decoded to;
    // a Content-Length beside the coding does not count.
    if (socket.CodedBodyLength >= 0)
        return socket.CodedBodyLength;
    return FindHeaderTrimmed(socket, "CONTENT-LENGTH:", true, 0).ToInt64();
}

CZServerResult CZServerResultFromStatus(int64_t status)
{
    CZServerResult r;
    switch (status) {
    case 200:
        return r;
    case 601:
        r.Message = L"Software too old, please update.";
        break;
    case 604:
        r.Message = L"No such account, please check the email address.";
        break;
    case 606:
        r.Message = L"Invalid password.";
        break;
    case 608:
        r.Message = L"User blocked for 24 hours, please try again later.";
        break;
    case 609:
        r.Message = L"User account already exists.";
        break;
    default:
        r.Message = XStr::FromW(L"Unexpected failure, please try again later [code: ");
        r.Message.Append(XStr::FromInt64(status).p);
        r.Message.Append(L"].");
        break;
    }
    r.Status = 1;
    return r;
}

bool ReadServerBody(XMem& out, int64_t contentLength, XTCPSocket& socket, bool checkCrc,
                    uint32_t expectedCrc, bool* damaged)
{
    if (damaged)
        *damaged = false;
    if (contentLength < 3)
        return true;
    if (uint64_t(contentLength) > XTCPSocket::kMaxReplyBytes)
        return false; // refuse absurd announcements instead of allocating them
    XMem body;
    if (!body.SetSize(uint64_t(contentLength) + 2))
        return false;
    uint32_t have = 0;
    const char* already = socket.GetBody(&have);
    if (!already)
        have = 0;
    if (have > uint64_t(contentLength))
        have = uint32_t(contentLength);
    if (have > 0)
        std::memcpy(body.ptr, already, have);
    const uint64_t remaining = uint64_t(contentLength) - have;
    if (remaining >= 1) {
        if (!socket.ReadResponse(2, uint32_t(remaining), nullptr) ||
            socket.Received.dataLength < remaining) {
            out.SetSize(0); // a partial body is discarded
            return false;
        }
        std::memcpy(body.ptr + have, socket.Received.ptr, remaining);
    }
    uint64_t length = uint64_t(contentLength);
    // The length counts the CR LF that closes the body.
    length -= 2;
    body.ptr[length] = 0;
    body.size = length;
    body.dataLength = length;
    if (checkCrc && Crc32(body.ptr, uint32_t(length)) != expectedCrc) {
        out.SetSize(0);
        if (damaged)
            *damaged = true;
        return false;
    }
    out = std::move(body);
    return true;
}

CZServerResult CZServerRequest::ReadBody(XMem& out)
{
    return ReadBodyOf(out, false, 0);
}

CZServerResult CZServerRequest::ReadBodyChecked(XMem& out, uint32_t expectedCrc)
{
    return ReadBodyOf(out, true, expectedCrc);
}

CZServerResult CZServerRequest::ReadBodyOf(XMem& out, bool checkCrc, uint32_t expectedCrc)
{
    CZServerResult r;
    bool damaged = false;
    if (!ReadServerBody(out, ContentLength(), *this, checkCrc, expectedCrc, &damaged)) {
        r.Status = 3;
        r.Message = damaged ? kCZReplyDamaged : kCZReplyInterrupted;
    }
    return r;
}
