/*
 * Turns a tag or an "artist - album" text into a search text and a match key, then runs the lookup
 * on a detached thread. That thread refreshes the stored web templates unless today's date is
 * already noted, starts the sources in a clSubThreads group and reports completion after the group
 * has been joined. The threads share one STAAInstance through shared_ptr, so the callbacks, the
 * abort event and the reach counter live until the last of them ends. Apart from this, the picture
 * a user picks is packed into a checksummed body and posted to the Cadenzio server.
 */
#include "art/lookup/ArtSearch.h"

#include <cstring>

#include "art/lookup/DiscogsLookup.h"
#include "art/lookup/ITunesArt.h"
#include "art/lookup/ServerArt.h"
#include "base/settings/XRegistry.h"
#include "base/text/Crc32.h"
#include "library/text/LibraryText.h"
#include "tags/model/NTag.h"

namespace {

constexpr const wchar_t* kDefaultTemplateUrl = L"https://www.cadenzio.net/albumart1.txt";

void PutLE32(std::string& out, uint32_t v)
{
    // Lowest byte first, whatever the machine's own byte order: 300 (0x12C) gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

XStr FirstValue(const XStr& value)
{
    // Several values of a field are separated by CR. Positions count from 1 and 0 means not found,
    // so "A\rB" has its CR at 2 and Left(1) keeps "A".
    const int cr = value.FindChar(L'\r');
    return cr > 0 ? value.Left(cr - 1) : value;
}

} // namespace

// ---- clSubThreads -------------------------------------------------------------------

clSubThreads::clSubThreads() { m_done.Create(); }

clSubThreads::~clSubThreads()
{
    // The threads set m_done as they end, so they must be joined before the event is closed.
    StopAll();
    m_done.Close();
}

clSubThreads& clSubThreads::operator+=(std::function<void(XEvent&)> body)
{
    // Counted before the start: a short body could otherwise end and lower the count before it was
    // raised.
    ++m_running;
    auto thread = std::make_unique<XThread>();
    thread->Start([this, body = std::move(body)](XEvent& stop) {
        try {
            body(stop);
        } catch (...) {
            // A source that throws ends like one that found nothing.
        }
        if (--m_running == 0)
            m_done.Set();
    });
    if (!thread->running && --m_running == 0)
        m_done.Set();
    m_threads.push_back(std::move(thread));
    return *this;
}

void clSubThreads::Wait(XEvent* abort)
{
    if (m_threads.empty())
        return;
    // The count is lowered before the event is set, so a Set wiped out by the Reset below is no
    // loss: the next pass reads zero and leaves the loop. A result of 2 means that the second
    // event, the abort, ended the wait.
    for (;;) {
        if (m_running.load() == 0)
            break;
        if (abort && abort->fd[0] >= 0) {
            if (XEvent::WaitForEither(m_done, *abort, 1000) == 2)
                break;
        } else {
            m_done.Wait(1000);
        }
        // The done event may come from a moment the count touched zero while
        // threads were still being added: the count decides.
        m_done.Reset();
    }
    StopAll();
    // A thread that ended during the join may have set the event again; the group is left with it
    // clear.
    m_done.Reset();
}

void clSubThreads::StopAll()
{
    // Signal the whole group before joining any of it, so the threads wind down side by side
    // instead of one after the other.
    for (auto& t : m_threads)
        t->SignalStop(false);
    for (auto& t : m_threads)
        t->Join();
    m_threads.clear();
}

// ---- queries ----------------------------------------------------------------------------

void BuildArtLookupQuery(NTag& tag, XStr& searchText, XStr& matchText)
{
    XStr artist = tag.GetValue(L"Album Artist");
    if (artist.IsEmpty())
        artist = tag.GetValue(L"Artist");
    artist = FirstValue(artist);
    XStr album = tag.GetValue(L"Album");
    // "Blue, disc 2" has the match at position 5, so Left(4) leaves "Blue" and the discs of a set
    // share one query. The Title used when there is no album is not cut.
    const int disc = album.Find(L", disc", 1, true);
    if (disc > 0)
        album = album.Left(disc - 1);
    if (album.IsEmpty())
        album = tag.GetValue(L"Title");
    searchText = artist;
    if (!album.IsEmpty()) {
        searchText.Append(L" - ");
        searchText.Append(album.p);
    }
    matchText = NormaliseAlbumKey(artist, album);
}

XStr BuildArtLookupSearchText(NTag& tag)
{
    XStr search, match;
    BuildArtLookupQuery(tag, search, match);
    return search;
}

void BuildArtLookupQueryFromNames(const XStr& text, XStr& searchText, XStr& matchText)
{
    searchText = text;
    XStrList pieces;
    // With three or more pieces only the first two form the key: "A - B - C" gives artist A and
    // album B, while searchText keeps the whole text. A single piece counts as the album.
    pieces.Split(text.p, L" - ");
    XStr artist, album;
    if (pieces.Count() == 1) {
        album = pieces[0];
    } else if (pieces.Count() >= 2) {
        artist = pieces[0];
        album = pieces[1];
    }
    matchText = NormaliseAlbumKey(artist, album);
}

// ---- the template file --------------------------------------------------------------------

int32_t LocalDateNumber(std::time_t when)
{
    // localtime_r fills the caller's own buffer, so lookups on different threads don't share one.
    // tm_mon counts from 0: the fifth day of the third month ends the number in 0305.
    std::tm t{};
    localtime_r(&when, &t);
    return int32_t((t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday);
}

bool FetchSearchTemplates(const LookupRequest& base, int32_t today)
{
    // The whole date, not the day of the year: the same day a year later is
    // another day, and a first lookup on 1 January still fetches.
    if (XRegistry::ValueExists(L"artlastfetchday") && XRegistry::GetInt(L"artlastfetchday") == today)
        return false;
    XStr url;
    if (!XRegistry::GetString(url, L"Art-TemplateURL") || url.IsEmpty())
        url = kDefaultTemplateUrl;
    // Parsed only as a check that the setting is a usable address; the request below takes the
    // text itself.
    LookupBase check;
    if (!ParseLookupBase(url, check))
        return false;
    LookupRequest request(base);
    request.TimeoutMs = 10000;
    request.MaxBodyBytes = kLookupMaxTemplateBytes;
    XMem body;
    if (!request.Get(url, body) || body.size == 0)
        return false;
    // The text is stored before the date. If the fetch or the store fails, the date stays as it
    // was, so the next lookup tries again and meanwhile uses the templates it already has.
    const XStr text = DecodeReplyText(body.ptr, size_t(body.size));
    if (!XRegistry::SetString(text.p, L"artsearch1"))
        return false;
    XRegistry::SetInt(today, L"artlastfetchday");
    return true;
}

// ---- the lookup ------------------------------------------------------------------------------

void RunArtLookup(const std::shared_ptr<STAAInstance>& instance)
{
    STAAInstance& in = *instance;
    XEvent* abort = in.abort.get();
    if (!OnlineLookupsAllowed()) {
        in.completion(STAALookupEnd{});
        return;
    }
    FetchSearchTemplates(in.request, LocalDateNumber(std::time(nullptr)));
    XStr templateText;
    XRegistry::GetString(templateText, L"artsearch1");
    XStrList lines;
    lines.Split(templateText.p, L"\r\n");

    // The sources that get this query want plain words, "A B" for "A - B". in.searchText keeps its
    // dash, which the Discogs source needs to tell artist from album.
    XStr query = in.searchText;
    query.Replace(L" - ", L" ");
    if (query.Length() < 2) {
        in.completion(STAALookupEnd{});
        return;
    }
    {
        // The raw reach pointer points into the instance, which the lambdas keep alive by holding
        // the shared_ptr beside it.
        clSubThreads group;
        // Each source counts what its requests reached.
        LookupReach* reach = &in.reach;
        if (in.arg.searchServer) {
            const XStr match = in.matchText;
            group += [instance, match, reach](XEvent& stop) {
                LookupReachScope counted(reach);
                SearchServerArt(instance, match, stop);
            };
        }
        group += [instance, reach](XEvent& stop) {
            LookupReachScope counted(reach);
            SearchITunesArt(instance, stop);
        };
        if (in.arg.searchDiscogs)
            group += [instance, reach](XEvent& stop) {
                LookupReachScope counted(reach);
                SearchDiscogsArt(instance, stop);
            };
        for (int64_t g = 0; (g + 1) * 7 <= lines.Count(); ++g) {
            STPassvoidThreadSearchOnlineArt input;
            input.query = query;
            for (int i = 0; i < 6; ++i)
                input.lines[i] = lines[g * 7 + i];
            group += [instance, input, reach](XEvent&) {
                LookupReachScope counted(reach);
                ThreadSearchOnlineArt(instance, input);
            };
        }
        group.Wait(abort);
        // The sources have been joined, so reach no longer changes. An aborted lookup is not
        // reported as a failed connection, since the abort itself can make its requests fail.
        STAALookupEnd end;
        end.couldNotConnect = in.reach.NoneReached() && !(abort && abort->IsSet());
        in.completion(end);
    }
}

void BeginLookup(ArtReplyCallback reply, ArtCompletionCallback completion, STAALookupArg arg,
                 const XStr& searchText, const XStr& matchText, std::shared_ptr<XEvent> abort)
{
    auto instance = std::make_shared<STAAInstance>();
    instance->reply = std::move(reply);
    instance->completion = std::move(completion);
    instance->abort = std::move(abort);
    instance->arg = arg;
    instance->searchText = searchText;
    instance->matchText = matchText;
    // A raw pointer to the event that the instance itself owns, so it must be taken after the
    // abort event has been moved in.
    instance->request.Abort = instance->abort.get();
    SplitThread([instance] { RunArtLookup(instance); });
}

void BeginLookup(ArtReplyCallback reply, ArtCompletionCallback completion, STAALookupArg arg, NTag& tag,
                 std::shared_ptr<XEvent> abort)
{
    // The tag is read here, before the thread starts, so the caller need not keep it alive for the
    // lookup.
    XStr search, match;
    BuildArtLookupQuery(tag, search, match);
    BeginLookup(std::move(reply), std::move(completion), arg, search, match, std::move(abort));
}

void BeginLookup(ArtReplyCallback reply, ArtCompletionCallback completion, STAALookupArg arg,
                 const XStr& artistDashAlbum, std::shared_ptr<XEvent> abort)
{
    XStr search, match;
    BuildArtLookupQueryFromNames(artistDashAlbum, search, match);
    BeginLookup(std::move(reply), std::move(completion), arg, search, match, std::move(abort));
}

// ---- the user's choice -------------------------------------------------------------------------

std::string Utf16LowBytes(const XStr& text)
{
    std::string out;
    for (int i = 0; i < text.Length(); ++i) {
        // One 16-bit unit per character, so the result is twice Length() bytes long; U+00E9 gives
        // E9 00.
        const uint32_t c = uint32_t(text.p[i]) & 0xFFFF;
        out.push_back(char(c & 0xFF));
        out.push_back(char(c >> 8));
    }
    return out;
}

void BuildArtSelectionBody(uint32_t width, uint32_t height, const XStr& url, const XStr& matchText,
                           std::string& body, uint32_t& crc)
{
    const std::string match = Utf16LowBytes(matchText), address = Utf16LowBytes(url);
    body.clear();
    PutLE32(body, width);
    PutLE32(body, height);
    // Both lengths count bytes, not characters. A two-character key and a ten-character address
    // give 4 and 20, and a body of 16 + 4 + 20 = 40 bytes.
    PutLE32(body, uint32_t(match.size()));
    PutLE32(body, uint32_t(address.size()));
    body += match;
    body += address;
    crc = Crc32(body.data(), body.size());
}

bool SendUserArtSelection(uint32_t width, uint32_t height, const XStr& url, const XStr& matchText)
{
    if (!OnlineLookupsAllowed())
        return false;
    std::string body;
    uint32_t crc = 0;
    BuildArtSelectionBody(width, height, url, matchText, body, crc);
    // ServerConnection::Post closes the body with CR LF; this action's two
    // closing bytes are zeros, which the CRC does not cover either.
    body.append(2, '\0');
    LookupExchange x;
    ServerConnection server;
    x.Url = "http://" + server.Host + ":" + std::to_string(server.Port) + "/";
    x.Method = "POST";
    // The exchange gets a pointer into body, so body must be complete by now and outlive the call;
    // a later append could move its bytes.
    x.Body = body.data();
    x.BodyLength = body.size();
    x.HasBody = true;
    x.Proxy = server.Proxy;
    x.UserAgent = L"snt Store AlbumArt";
    x.TimeoutMs = 8000;
    x.AcceptErrorStatus = true;
    x.RawHeaders = "CZACTION:StoreManualArtSelection\r\nContent-CRC:" +
                   std::string(XStr::FromHex(crc, 8).ToUpper().UTF8()) + "\r\nCLIENT-VERSION:100.0.0.0";
    return RunLookupExchange(x);
}

void StoreUserArtSelectionToCadenzio(uint32_t width, uint32_t height, const XStr& url, const XStr& matchText)
{
    if (!OnlineLookupsAllowed())
        return;
    // Copies for the detached thread, which may run after the caller's texts are gone.
    const XStr u = url, m = matchText;
    SplitThread([=] { SendUserArtSelection(width, height, u, m); });
}
