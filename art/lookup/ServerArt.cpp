#include "art/lookup/ServerArt.h"

#include <algorithm>
#include <cstring>

#include "art/lookup/ITunesArt.h"
#include "base/text/Crc32.h"
#include "kz/http/KZUrl.h"
#include "kz/net/XNetText.h"
#include "kz/server/CZServer.h"

namespace {

std::string Utf8Of(const XStr& text)
{
    return WideToUtf8String(text.p, size_t(-1));
}

void PutLE32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

std::string CrcHex(uint32_t crc)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(hex[(crc >> shift) & 15]);
    return out;
}

// Text that goes into a header line of a request: nothing that could end the
// line or hide in it.
bool IsHeaderSafe(const XStr& text)
{
    for (int i = 0; i < text.Length(); ++i)
        if (text.p[i] < 0x20 || text.p[i] == 0x7F)
            return false;
    return true;
}

int64_t StatusCodeOf(const XStr& statusRest)
{
    int64_t code = 0;
    int i = 0;
    for (; i < statusRest.Length() && i < 3 && statusRest.p[i] >= L'0' && statusRest.p[i] <= L'9'; ++i)
        code = code * 10 + (statusRest.p[i] - L'0');
    return i == 3 ? code : -1;
}

} // namespace

// ---- ServerConnection ------------------------------------------------------------------

ServerConnection::ServerConnection()
    : Proxy(ReadLookupProxySettings()), Host(Utf8Of(CZServerHostName(1))), Port(CZServerConfig().Port)
{
}

bool ServerConnection::Send(const char* method, const void* body, size_t length, const XStr& headerText,
                            XEvent* abort)
{
    StatusLine.Empty();
    HeaderLines.Clear();
    AssignMem(Body, nullptr, 0);
    LookupExchange x;
    x.Url = "http://" + Host + ":" + std::to_string(Port) + "/";
    x.Method = method;
    std::string payload;
    if (body) {
        payload.assign(static_cast<const char*>(body), length);
        payload += "\r\n";
        x.Body = payload.data();
        x.BodyLength = payload.size();
        x.HasBody = true;
    }
    x.Proxy = Proxy;
    x.UserAgent = UserAgent;
    x.TimeoutMs = TimeoutMs;
    x.RawHeaders = Utf8Of(headerText);
    x.Abort = abort;
    x.AcceptErrorStatus = true;
    x.MaxBodyBytes = MaxBodyBytes;
    if (!RunLookupExchange(x))
        return false;
    StatusLine = XStr(x.StatusLine);
    SplitHeaderLines(x.Headers, HeaderLines);
    AssignMem(Body, x.Reply.data(), x.Reply.size());
    return true;
}

bool ServerConnection::Post(const void* body, size_t length, const XStr& headerText, XEvent* abort)
{
    return Send("POST", body ? body : "", length, headerText, abort);
}

bool ServerConnection::Get(const XStr& headerText, XEvent* abort)
{
    return Send("GET", nullptr, 0, headerText, abort);
}

XStr ServerConnection::FindHeader(const wchar_t* name, int start) const
{
    XStr n(name);
    n.TrimLeft();
    n.TrimRight();
    if (XStrEqualExact(n.p, L"HTTP/?.?")) {
        const int space = StatusLine.FindChar(L' ');
        return space > 0 ? StatusLine.Mid(space + 1) : XStr();
    }
    n.EnsureEndsWith(L':');
    for (int64_t i = std::max(0, start); i < HeaderLines.Count(); ++i) {
        const XStr& line = HeaderLines[i];
        if (line.Length() >= n.Length() && XStrEqual(line.p, n.p, n.Length(), true)) {
            XStr rest = line.Mid(n.Length() + 1);
            rest.TrimLeft();
            rest.TrimRight();
            return rest;
        }
    }
    return XStr();
}

bool HeaderNumber(const XStr& value, uint64_t max, uint64_t& out)
{
    if (value.IsEmpty() || value.Length() > 20)
        return false;
    uint64_t n = 0;
    for (int i = 0; i < value.Length(); ++i) {
        const wchar_t c = value.p[i];
        if (c < L'0' || c > L'9')
            return false;
        if (n > (max - uint64_t(c - L'0')) / 10)
            return false;
        n = n * 10 + uint64_t(c - L'0');
    }
    out = n;
    return true;
}

bool ReadCheckedBody(XMem& out, int64_t length, const ServerConnection& connection, uint32_t expectedCrc)
{
    if (length < 3)
        return true;
    AssignMem(out, nullptr, 0);
    if (uint64_t(length) > connection.Body.size)
        return false;
    const size_t payload = size_t(length) - 2;
    if (Crc32(connection.Body.ptr, payload) != expectedCrc)
        return false;
    AssignMem(out, connection.Body.ptr, payload);
    return true;
}

// ---- the server source -------------------------------------------------------------------

std::string BuildMatchAlbumsPayload(const XStr& matchText)
{
    const std::string text = Utf16LowBytes(matchText);
    std::string payload;
    PutLE32(payload, 0);
    PutLE32(payload, 0);
    PutLE32(payload, uint32_t(text.size()));
    payload += text;
    return payload;
}

bool ParseMatchAlbumsReply(const uint8_t* payload, size_t length, XStr& artId)
{
    artId.Empty();
    const XStr text = DecodeReplyText(payload, length);
    const int end = text.Find(L"\r\n");
    const XStr first = end > 0 ? text.Left(end - 1) : text;
    XStrList fields;
    fields.Split(first.p, L",");
    if (fields.Count() != 2 || fields[1].IsEmpty() || !IsHeaderSafe(fields[1]))
        return false;
    artId = fields[1];
    return true;
}

void SearchServerArt(const std::shared_ptr<STAAInstance>& instance, const XStr& matchText, XEvent& stop)
{
    auto reply = std::make_shared<STAALookupReply>();
    const std::string payload = BuildMatchAlbumsPayload(matchText);
    const uint32_t crc = Crc32(payload.data(), payload.size());
    ServerConnection match;
    match.Proxy = instance->request.Proxy;
    match.TimeoutMs = 8000;
    match.MaxBodyBytes = kLookupMaxTextBytes;
    const XStr matchHeaders(("CZACTION:MatchAlbumsByName\r\nContent-CRC:" + CrcHex(crc) +
                             "\r\nCLIENT-VERSION:100.0.0.0").c_str(), true);
    if (!match.Post(payload.data(), payload.size(), matchHeaders, &stop))
        return;
    if (StatusCodeOf(match.FindHeader(L"HTTP/?.? ")) != 200)
        return;
    uint64_t replyCrc = 0, length = 0;
    if (!HeaderNumber(match.FindHeader(L"CRCList:"), 0xFFFFFFFFull, replyCrc) ||
        !HeaderNumber(match.FindHeader(L"CONTENT-LENGTH:"), kLookupMaxTextBytes, length))
        return;
    XMem list;
    if (!ReadCheckedBody(list, int64_t(length), match, uint32_t(replyCrc)) || list.size == 0)
        return;
    if (!ParseMatchAlbumsReply(list.ptr, size_t(list.size), reply->artId))
        return;

    ServerConnection art;
    art.Proxy = match.Proxy;
    art.TimeoutMs = 8000;
    const XStr artHeaders(("CZACTION:ReturnAlbumArt\r\nReqArtWidth:1600\r\nArtID:" + Utf8Of(reply->artId) +
                           "\r\nCLIENT-VERSION:100.0.0.0").c_str(), true);
    // Unlike the classic client the picture request also ends on the stop
    // event, so that an abort never waits for it.
    if (!art.Get(artHeaders, &stop))
        return;
    uint64_t artCrc = 0, width = 0, height = 0;
    if (!HeaderNumber(art.FindHeader(L"CRCArt:"), 0xFFFFFFFFull, artCrc) ||
        !HeaderNumber(art.FindHeader(L"CONTENT-LENGTH:"), kLookupMaxPictureBytes, length))
        return;
    HeaderNumber(art.FindHeader(L"ResWidth:"), 0x7FFFFFFF, width);
    HeaderNumber(art.FindHeader(L"ResHeight:"), 0x7FFFFFFF, height);
    if (!ReadCheckedBody(reply->image, int64_t(length), art, uint32_t(artCrc)) || reply->image.size == 0)
        return;
    XBitmapInfo info;
    if (!IsAcceptablePicture(reply->image.ptr, size_t(reply->image.size), info))
        return;
    reply->label = L"Cadenzio";
    reply->merit = kArtMeritServer;
    reply->width = int32_t(width);
    reply->height = int32_t(height);
    instance->reply(reply);
}

// ---- web search templates ------------------------------------------------------------------

bool IsUsableTemplate(const SearchTemplate& t)
{
    const XStr scheme = t.scheme.ToLower();
    if (!XStrEqualExact(scheme.p, L"http") && !XStrEqualExact(scheme.p, L"https"))
        return false;
    if (t.host.IsEmpty() || t.startMarker.IsEmpty() || t.endMarker.IsEmpty())
        return false;
    for (int i = 0; i < t.host.Length(); ++i) {
        const wchar_t c = t.host.p[i];
        const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                        c == L'.' || c == L'-' || c == L':';
        if (!ok)
            return false;
    }
    if (t.path.Length() < 1 || t.path.p[0] != L'/' || t.path.Find(L"%s") == 0)
        return false;
    for (int i = 0; i < t.path.Length(); ++i)
        if (t.path.p[i] <= 0x20 || t.path.p[i] == 0x7F)
            return false;
    const XStrList headers = TemplateHeaderLines(t);
    for (int64_t i = 0; i < headers.Count(); ++i) {
        const XStr& line = headers[i];
        const int colon = line.FindChar(L':');
        if (colon <= 1 || !IsHeaderSafe(line))
            return false;
        for (int k = 0; k < colon - 1; ++k) {
            const wchar_t c = line.p[k];
            if (c <= 0x20 || c >= 0x7F || c == L'(' || c == L')' || c == L'"' || c == L'/' || c == L'\\')
                return false;
        }
    }
    return true;
}

std::vector<SearchTemplate> ParseSearchTemplates(const XStr& text)
{
    std::vector<SearchTemplate> out;
    XStrList lines;
    lines.Split(text.p, L"\r\n");
    for (int64_t g = 0; (g + 1) * 7 <= lines.Count(); ++g) {
        SearchTemplate t;
        XStr* fields[6] = {&t.scheme, &t.host, &t.path, &t.headers, &t.startMarker, &t.endMarker};
        for (int i = 0; i < 6; ++i)
            *fields[i] = lines[g * 7 + i];
        out.push_back(t);
    }
    return out;
}

XStr EscapeTemplateQuery(const XStr& query)
{
    XStr text = query;
    static const wchar_t* const pairs[][2] = {{L"%", L"%25"}, {L"#", L"%23"}, {L"&", L"%26"},
                                              {L"?", L"%3F"}, {L"=", L"%3D"}, {L"+", L"%2B"}};
    for (const auto& p : pairs)
        text.Replace(p[0], p[1]);
    EscapeFormValue(text, false);
    // What a page address cannot carry as it is (controls, non-ASCII) goes
    // as UTF-8 escapes, so a tag's text never changes the request's shape.
    XStr out;
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < text.Length(); ++i) {
        const wchar_t c = text.p[i];
        if (c > 0x20 && c < 0x7F && c != L'"' && c != L'<' && c != L'>' && c != L'\\') {
            out.AppendChar(c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c);
            continue;
        }
        const std::string utf8 = WideToUtf8String(&text.p[i], 1);
        for (unsigned char b : utf8) {
            out.AppendChar(L'%');
            out.AppendChar(wchar_t(std::tolower(hex[b >> 4])));
            out.AppendChar(wchar_t(std::tolower(hex[b & 15])));
        }
    }
    return out;
}

XStr TemplateSearchPath(const SearchTemplate& t, const XStr& escapedQuery)
{
    const int at = t.path.Find(L"%s");
    if (at == 0)
        return t.path;
    XStr path = t.path.Left(at - 1);
    path.Append(escapedQuery.p);
    path.Append(t.path.Mid(at + 2).p);
    return path;
}

XStrList TemplateHeaderLines(const SearchTemplate& t)
{
    XStrList lines, out;
    lines.Split(t.headers.p, L"\\r\\n");
    for (int64_t i = 0; i < lines.Count(); ++i)
        if (!lines[i].IsEmpty())
            out.Add(lines[i]);
    return out;
}

XStrList CutCandidateUrls(const XStr& page, const SearchTemplate& t, int64_t maxCount)
{
    XStrList out;
    if (t.startMarker.IsEmpty() || t.endMarker.IsEmpty())
        return out;
    const std::wstring_view text(page.p, size_t(page.Length()));
    const std::wstring_view start(t.startMarker.p, size_t(t.startMarker.Length()));
    const std::wstring_view end(t.endMarker.p, size_t(t.endMarker.Length()));
    size_t at = 0;
    while (out.Count() < maxCount) {
        const size_t s = text.find(start, at);
        if (s == std::wstring_view::npos)
            break;
        const size_t from = s + start.size();
        const size_t e = text.find(end, from);
        // Without an end marker after this start there is none after any
        // later start either.
        if (e == std::wstring_view::npos)
            break;
        at = e;
        XStr candidate(std::wstring(text.substr(from, e - from)).c_str());
        static const wchar_t* const pairs[][2] = {{L"%2F", L"/"},   {L"%3A", L":"}, {L"%2522", L"\""},
                                                  {L"%22", L"\""},  {L"%3F", L"?"}, {L"%3D", L"="},
                                                  {L"%2B", L"+"}};
        for (const auto& p : pairs)
            candidate.Replace(p[0], p[1], true);
        if (candidate.IsEmpty())
            continue;
        // A page-relative "//host/..." address keeps its host.
        if (candidate.Find(L"//") == 1)
            candidate.Insert(1, L"https:");
        else if (candidate.Find(L"://") == 0)
            candidate.Insert(1, L"https://");
        if (out.Find(candidate.p, true) || candidate.Find(t.host.p, 1, true) > 0)
            continue;
        out.Add(candidate);
    }
    return out;
}

void ThreadSearchOnlineArt(const std::shared_ptr<STAAInstance>& instance, const STPassvoidThreadSearchOnlineArt& input)
{
    SearchTemplate t;
    XStr* fields[6] = {&t.scheme, &t.host, &t.path, &t.headers, &t.startMarker, &t.endMarker};
    for (int i = 0; i < 6; ++i)
        *fields[i] = input.lines[i];
    if (!IsUsableTemplate(t))
        return;
    LookupRequest request(instance->request);
    request.TimeoutMs = 30000;
    request.ExtraHeaders = TemplateHeaderLines(t);
    request.UserAgent.Empty();
    request.OutsideAddress = true;
    request.MaxBodyBytes = kLookupMaxTextBytes;
    request.Abort = instance->abort.get();
    XStr url = t.scheme.ToLower();
    url.Append(L"://");
    url.Append(t.host.p);
    url.Append(TemplateSearchPath(t, EscapeTemplateQuery(input.query)).p);
    XMem body;
    if (!request.Get(url, body) || body.size == 0)
        return;
    auto work = std::make_shared<CandidateImageWork>();
    work->urls = CutCandidateUrls(DecodeReplyText(body.ptr, size_t(body.size)), t);
    const int64_t count = work->urls.Count();
    if (count == 0)
        return;
    clSubThreads extra;
    for (int64_t i = 1; i < std::min<int64_t>(count, 4); ++i)
        extra += [work, instance](XEvent& stop) { FetchCandidateImages(*work, instance, &stop); };
    FetchCandidateImages(*work, instance, instance->abort.get());
    extra.Wait(instance->abort.get());
}
