/*
 * Asks the server for album matches, pictures, disc look-ups and tag suggestions, and stores the
 * answers in the caller's objects. The first three go through a CZServerRequest and treat an odd
 * Status as failure; both list look-ups send with sendForLines and use positions to tie each
 * answer to its entry. GetSuggestion takes another path: it drives a raw socket with its own
 * headers, retries and deadline, and shows failure only as an empty list.
 */
#include "kz/server/CZServerActions.h"

#include <new>
#include <string>
#include <vector>

#include "base/process/XEvent.h"
#include "base/system/XSystem.h"

namespace {

// Status 1 has its low bit set, which is what the `Status & 1` tests take as failure.
CZServerResult unexpectedFailure()
{
    CZServerResult r;
    r.Status = 1;
    r.Message = L"Unexpected failure";
    return r;
}

// Writes the low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void appendU32(std::string& out, uint32_t v)
{
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.append(b, 4);
}

// Sends the request and reads its reply body, checked against the
// "CRCList:" header, decoded as UTF-8 and cut at CR LF into `lines`.
CZServerResult sendForLines(CZServerRequest& req, XStrList& lines)
{
    CZServerResult r = req.Send();
    if (r.Status & 1)
        return r;
    // Parsed as 64 bits and then narrowed, so a checksum above 0x7FFFFFFF keeps all its 32 bits.
    const uint32_t crc = uint32_t(FindHeaderTrimmed(req, "CRCList:", true, 0).ToInt64());
    XMem reply;
    r = req.ReadBodyChecked(reply, crc);
    if (r.Status & 1)
        return r;
    const XStr text = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(reply.ptr), size_t(reply.size));
    lines.Split(text.p, L"\r\n");
    return r;
}

} // namespace

// Each album becomes a record of index, number, name length in bytes and the name at two bytes per
// character, low byte first. "Ab" at index 0 with number 7 gives 00000000 07000000 04000000
// 41006200, 16 bytes. Reply lines read `index,artId`; an album without a usable line keeps the
// ArtID it had.
CZServerResult MatchAlbumsByNameRequest(XObjNoName<CZAlbumNameEntry>& albums, XEvent* abort)
{
    const int64_t count = albums.lstObjs.Count();
    if (count == 0)
        return CZServerResult();

    std::string body;
    try {
        for (int64_t i = 0; i < count; ++i) {
            const CZAlbumNameEntry* e = albums.GetAt(i);
            const uint32_t units = uint32_t(e->Name.Length());
            appendU32(body, uint32_t(i));
            appendU32(body, uint32_t(uint64_t(e->Number)));
            appendU32(body, units * 2);
            for (uint32_t k = 0; k < units; ++k) {
                const uint32_t c = uint32_t(e->Name.p[k]); // low 16 bits only
                body.push_back(char(c));
                body.push_back(char(c >> 8));
            }
        }
    } catch (const std::bad_alloc&) {
        return unexpectedFailure();
    }

    CZServerRequest req(L"MatchAlbumsByName");
    req.SendToken = 1;
    req.Abort = abort;
    req.SetBody(body.data(), uint32_t(body.size()));
    XStrList lines;
    CZServerResult r = sendForLines(req, lines);
    if (r.Status & 1)
        return r;
    for (int64_t i = 0; i < lines.Count(); ++i) {
        XStrList parts;
        parts.Split(lines.GetAt(i)->p, L",");
        // An id holding a comma makes three parts, so a line such as `1,a,b` is dropped whole.
        if (parts.Count() != 2)
            continue;
        const int64_t index = parts.GetAt(0)->ToInt64();
        // Indexes come from the server: anything outside the list is ignored.
        if (index < 0 || index >= count)
            continue;
        albums.GetAt(index)->ArtID = *parts.GetAt(1);
    }
    return CZServerResult();
}

CZServerResult ReturnAlbumArtRequest(const wchar_t* artId, int width, uint32_t* pictureWidth,
                                     uint32_t* pictureHeight, XMem& picture, XEvent* abort)
{
    // Cleared before sending, so a refused request leaves neither an old width nor an old picture
    // behind.
    if (pictureWidth)
        *pictureWidth = 0;
    picture.SetSize(0);
    picture.dataLength = 0;

    CZServerRequest req(L"ReturnAlbumArt");
    req.SendToken = 1;
    req.Abort = abort;
    req.AddHeader(L"ReqArtWidth", XStr::FromInt64(width).p);
    req.AddHeader(L"ArtID", artId);
    CZServerResult r = req.Send();
    if (r.Status & 1)
        return r;
    const uint32_t crc = uint32_t(FindHeaderTrimmed(req, "CRCArt:", true, 0).ToInt64());
    // The sizes are stored before the body is read, so they can be filled in even when the picture
    // then fails its checksum; the returned Status decides whether the picture counts.
    if (pictureWidth)
        *pictureWidth = uint32_t(FindHeaderTrimmed(req, "ResWidth:", true, 0).ToInt64());
    if (pictureHeight)
        *pictureHeight = uint32_t(FindHeaderTrimmed(req, "ResHeight:", true, 0).ToInt64());
    return req.ReadBodyChecked(picture, crc);
}

// `positions` remembers which disc each body line belongs to, since discs with a Result are left
// out. With four discs and the second known it holds 0, 2, 3, so the reply's second line goes to
// disc 2.
CZServerResult LookupTOCRequest(XObjNoName<CZTOCEntry>& discs)
{
    const int64_t count = discs.lstObjs.Count();
    std::vector<int64_t> positions;
    XStr text;
    for (int64_t i = 0; i < count; ++i) {
        const CZTOCEntry* e = discs.GetAt(i);
        if (!e->Result.IsEmpty())
            continue;
        // Tests `positions` and not `text`, so that an empty TOC still takes up a line of its own.
        if (!positions.empty())
            text.Append(L"\r\n");
        // A TOC text is one line of the body; a line break inside would
        // shift every later answer onto the wrong disc.
        text.Append(CZServerOneLine(e->TOC.p).p);
        positions.push_back(i);
    }
    if (positions.empty())
        return CZServerResult();

    const std::string ansi = text.Ansi();

    CZServerRequest req(L"TPLookupTOC");
    req.SendToken = 1;
    req.AddHeader(L"MultiTPIDAware", L"1");
    req.SetBody(ansi.data(), uint32_t(ansi.size()));
    XStrList lines;
    CZServerResult r = sendForLines(req, lines);
    if (r.Status & 1)
        return r;
    // Surplus lines are ignored and missing ones leave Result empty. An exact `no` does too, so a
    // later call asks for that disc again.
    for (int64_t i = 0; i < lines.Count() && size_t(i) < positions.size(); ++i) {
        const int64_t pos = positions[size_t(i)];
        const XStr* line = lines.GetAt(i);
        if (pos >= 0 && pos < count && !XStrEqualExact(line->p, L"no"))
            discs.GetAt(pos)->Result = *line;
    }
    return CZServerResult();
}

void GetSuggestion(const wchar_t* field, const wchar_t* text, XStrList& suggestions,
                   XEvent* cancel)
{
    // Every early return below relies on this to hand back an empty list.
    suggestions.Clear();
    XStr f(field);
    if (XStrEqualNoCase(f.p, L"album artist"))
        f = L"artist";
    static const wchar_t* const kFields[] = {L"artist", L"album", L"composer", L"conductor",
                                             L"Orchestra"};
    bool known = false;
    for (const wchar_t* k : kFields)
        known = known || XStrEqualNoCase(f.p, k);
    if (!known)
        return;

    const CZServerSettings& cfg = CZServerConfig();
    const XStr host = CZServerHostName(1);
    const std::string hostAnsi = host.Ansi();
    XStr header = L"CZACTION:GetSuggestion\r\nSuggestion:";
    header.Append(CZServerOneLine(f.p).p);
    header.Append(L"\r\nSuggestionMatchOn:");
    header.Append(CZServerOneLine(text).p);
    header.Append(L"\r\nCLIENT-VERSION:100.0.0.0");
    const std::string headerAnsi = header.Ansi();

    XTCPSocket sock;
    // Twenty attempts with their idle limits could take a quarter of an
    // hour; a suggestion is worth a minute at most.
    sock.Deadline = GetTickCountMs() + cfg.SuggestionDeadlineMs;
    bool answered = false;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (cancel && cancel->IsSet())
            return;
        if (GetTickCountMs() >= sock.Deadline)
            return;
        if (sock.Connect(hostAnsi.c_str(), cfg.Port, "Tessarine Backend", false, nullptr, 0, nullptr,
                         nullptr, cfg.SuggestionTimeoutMs, false, cancel)) {
            if (sock.Get(nullptr, headerAnsi.c_str(), 2, 0, "HTTP/1.0", true, cancel)) {
                // The server answered; a refusal is final and is not retried.
                answered = sock.FindHeader("HTTP/?.? ", true, 0).ToInt64() == 200;
                break;
            }
            // The connection broke off before a reply: try again.
        }
        if (cancel) {
            // Waiting on the event instead of sleeping lets a cancel cut the pause short.
            if (cancel->Wait(int(cfg.RetryPauseMs)))
                return;
        } else {
            SleepMs(cfg.RetryPauseMs);
        }
    }
    if (!answered)
        return;

    const uint32_t crc = uint32_t(FindHeaderTrimmed(sock, "CRCList:", true, 0).ToInt64());
    const int64_t length = CZServerReplyLength(sock);
    XMem body;
    if (!ReadServerBody(body, length, sock, true, crc) || body.size == 0)
        return;
    XStr reply = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(body.ptr), size_t(body.size));
    // `f` is compared after the mapping above, so `album artist` is not split here.
    if (XStrEqualNoCase(f.p, L"album"))
        reply.Replace(L"{_}", L"\r\n");
    suggestions.Split(reply.p, L"\r\n");
    // A lone `(none)` means there is nothing to suggest; beside other lines it would stay as an
    // entry.
    if (suggestions.Count() == 1 && XStrEqualNoCase(suggestions.GetAt(0)->p, L"(none)"))
        suggestions.Clear();
}
