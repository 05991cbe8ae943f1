/*
 * Looks up a release on Discogs by artist and album and turns it into tags per track, grouped by
 * disc, or into pictures for the art search. A search request gives the address of the first
 * result, a second request fetches that release, and a third its picture. The release fills a
 * fixed array of slots from the front; slots without tags mark the end of the data, so a failed
 * lookup simply yields no discs. Nothing is requested unless both key and secret are set. The last
 * function is separate: it sends a CD's table of contents to the Cadenzio server.
 */
#include "art/lookup/DiscogsLookup.h"

#include <memory>
#include <set>

#include "art/lookup/ITunesArt.h"
#include "art/lookup/ServerArt.h"
#include "base/settings/XRegistry.h"
#include "base/text/Crc32.h"
#include "kz/net/XNetText.h"

namespace {

constexpr const wchar_t* kDefaultDiscogsUrl = L"https://api.discogs.com";
constexpr size_t kTocBytes = 804;

// Reports are optional: with no sinks the line is dropped.
void Trace(const DiscogsReport& report, const wchar_t* line)
{
    if (report.sinks)
        LogLine(line, report.sinks);
}

// "key=...&secret=..." from the settings; false when either is missing (the
// source is then off). The values never go anywhere but the Discogs host.
bool DiscogsKeyQuery(XStr& out)
{
    XStr key, secret;
    XRegistry::GetString(key, L"Art-DiscogsKey");
    XRegistry::GetString(secret, L"Art-DiscogsSecret");
    // Trimmed before the test, so a setting of blanks alone counts as missing.
    key.TrimLeft();
    key.TrimRight();
    secret.TrimLeft();
    secret.TrimRight();
    if (key.IsEmpty() || secret.IsEmpty())
        return false;
    out = L"key=";
    out.Append(UrlEncodeAlnum(key.p).p);
    out.Append(L"&secret=");
    out.Append(UrlEncodeAlnum(secret.p).p);
    return true;
}

XStr StringOf(XJSON::AnyType* v)
{
    // The result is used without a null check, here and in Member, so the code relies on the XJSON
    // casts giving a usable object even for a member that is absent or of another type.
    return XJSON::AsString(v)->text;
}

XJSON::AnyType* Member(XJSON::AnyType* object, const wchar_t* name)
{
    return XJSON::AsObject(object)->Get(name);
}

// The names of an "artists" style array, each without its "(n)".
void NamesOf(XJSON::AnyType* array, XStrList& out)
{
    // Names are appended to what out already holds, and those left empty by the stripping are
    // dropped.
    XJSON::Array* a = XJSON::AsArray(array);
    for (int i = 0; i < a->Count(); ++i) {
        const XStr name = StripDisambiguationNumber(StringOf(Member(a->GetAt(i), L"name")));
        if (!name.IsEmpty())
            out.Add(name);
    }
}

void StringsOf(XJSON::AnyType* array, XStrList& out)
{
    XJSON::Array* a = XJSON::AsArray(array);
    for (int i = 0; i < a->Count(); ++i) {
        const XStr s = StringOf(a->GetAt(i));
        if (!s.IsEmpty())
            out.Add(s);
    }
}

// The leading decimal number of a text (after blanks); 0 when it has none.
uint32_t LeadingNumber(const XStr& text)
{
    XStr t = text;
    t.TrimLeft();
    uint32_t n = 0;
    // Once n has nine digits further ones are ignored, so it stays at or below 999999999 and can't
    // overflow. "12b" gives 12, "A1" gives 0.
    for (int i = 0; i < t.Length() && t.p[i] >= L'0' && t.p[i] <= L'9'; ++i)
        n = n < 100000000 ? n * 10 + uint32_t(t.p[i] - L'0') : n;
    return n;
}

bool SameService(const XStr& url, const LookupBase& base)
{
    LookupBase other;
    // Compares scheme, host and port but not the path. A LookupBase holds port 0 for the scheme's
    // default, so an https address with :443 written out matches one without a port.
    return ParseLookupBase(url, other) && other.Https == base.Https && other.Port == base.Port &&
           XStrEqual(other.Host.p, base.Host.p, 0, true);
}

} // namespace

XStr NormaliseDiscogsName(const XStr& text)
{
    XStr t = text;
    t.Replace(L"'", L"");
    t.Replace(L"\"", L"");
    t.Replace(L"&", L"");
    // Moves a trailing article to the front: "Beatles, The" loses its last 5 characters and
    // becomes "The Beatles".
    if (t.EndsWith(L", the", true)) {
        t.DeleteRight(5);
        t.Insert(1, L"The ");
    }
    return t;
}

XStr SplitMultiArtist(const XStr& text)
{
    XStr t = text;
    // A slash separates values and becomes CR, so "Rock/Pop" gives two. If "ac/dc" occurs anywhere
    // in the text, none of its slashes is changed.
    if (t.Find(L"ac/dc", 1, true) == 0)
        t.Replace(L"/", L"\r");
    return t;
}

XStr StripDisambiguationNumber(const XStr& text)
{
    XStr t = text;
    t.TrimLeft();
    t.TrimRight();
    // What stands in the brackets is not checked: "Nirvana (2)" becomes "Nirvana", and "Name (UK)"
    // becomes "Name". A text of only "(2)" becomes empty.
    if (t.EndsWith(L")")) {
        const int open = t.FindLastChar(L'(');
        if (open > 0) {
            t = t.Left(open - 1);
            t.TrimLeft();
            t.TrimRight();
        }
    }
    return t;
}

void SetTagIfNotEmpty(NTag& tag, const wchar_t* field, const XStr& value)
{
    // An empty value leaves the field as it was; any other replaces all its earlier values.
    if (value.IsEmpty())
        return;
    tag.RemoveAll(field);
    tag.Add(field, value.p);
}

std::vector<DiscogsTrackRecord> NewDiscogsSlots()
{
    // A fresh slot has a number but no tags. GroupDiscogsSlots takes the missing tags as the end
    // of the list.
    std::vector<DiscogsTrackRecord> slots(kDiscogsSlots);
    for (int i = 0; i < kDiscogsSlots; ++i)
        slots[size_t(i)].TrackNumber = uint32_t(i + 1);
    return slots;
}

XStr ParseDiscogsSearchReply(const uint8_t* body, size_t length)
{
    // Replies that are too short or too long are refused before parsing. An empty result stands
    // for every failure here: bad size, bad JSON, no results or no address.
    if (!body || length < 11 || length > kLookupMaxTextBytes)
        return XStr();
    std::unique_ptr<XJSON::AnyType> root(XJSON::Parse(DecodeReplyText(body, length)));
    if (!root)
        return XStr();
    XJSON::Array* results = XJSON::AsArray(Member(root.get(), L"results"));
    if (results->Count() < 1)
        return XStr();
    // Only the first result is used. The text is returned by value because the tree is freed on
    // return.
    return StringOf(Member(results->GetAt(0), L"resource_url"));
}

XStr DiscogsPictureUrl(XJSON::AnyType* release)
{
    XJSON::Array* images = XJSON::AsArray(Member(release, L"images"));
    XStr found;
    for (int i = 0; i < images->Count(); ++i) {
        XJSON::AnyType* item = images->GetAt(i);
        if (item->Type() != XJSON::TypeObject)
            continue;
        const XStr url = StringOf(Member(item, L"resource_url"));
        if (url.IsEmpty())
            continue;
        // The first image marked primary wins at once. Without one, the first image that has an
        // address is returned, so the order of the list matters.
        if (XStrEqual(StringOf(Member(item, L"type")).p, L"primary", 0, true))
            return url;
        if (found.IsEmpty())
            found = url;
    }
    return found;
}

bool FillDiscogsSlots(XJSON::AnyType* release, std::vector<DiscogsTrackRecord>& slots, const XMem& picture)
{
    XStrList albumArtists, genres, styles;
    NamesOf(Member(release, L"artists"), albumArtists);
    StringsOf(Member(release, L"genres"), genres);
    StringsOf(Member(release, L"styles"), styles);
    const XStr album = StringOf(Member(release, L"title"));
    const XStr year = XStr::FromInt64(XJSON::AsNumber(Member(release, L"year"))->ToInt());
    const XStr albumArtist = albumArtists.Join(L"\r");

    XJSON::Array* list = XJSON::AsArray(Member(release, L"tracklist"));
    // Refused before any slot is touched, so false means the slots are unchanged. Sub-tracks are
    // not in this count, which is why the loops below and fillOne also watch for the slots running
    // out.
    if (list->Count() > kDiscogsSlots)
        return false;
    size_t filled = 0;
    // Writes one track into the next free slot. The position gives disc and track: "2-5" is disc
    // "2/2", track 5, while "7" is disc "1/1", track 7. Any number of parts other than two also
    // means disc "1/1".
    auto fillOne = [&](XJSON::AnyType* item, const XStr& heading) {
        if (filled >= slots.size())
            return;
        DiscogsTrackRecord& slot = slots[filled++];
        const XStr position = StringOf(Member(item, L"position"));
        XStrList parts;
        parts.Split(position.p, L"-");
        XStr title = StringOf(Member(item, L"title"));
        // A sub-track is named after its heading, as in "Suite: Part I", unless the two titles are
        // the same.
        if (!heading.IsEmpty() && !XStrEqual(heading.p, title.p, 0, true)) {
            XStr joined = heading;
            joined.Append(L": ");
            joined.Append(title.p);
            title = joined;
        }
        XStrList artists;
        NamesOf(Member(item, L"artists"), artists);
        // A track that names no artists of its own takes those of the album. Featured artists are
        // then added to whichever list was chosen, if not already in it.
        if (artists.Count() == 0)
            artists = albumArtists;
        XJSON::Array* extra = XJSON::AsArray(Member(item, L"extraartists"));
        for (int i = 0; i < extra->Count(); ++i) {
            if (!XStrEqual(StringOf(Member(extra->GetAt(i), L"role")).p, L"featuring", 0, true))
                continue;
            const XStr name = StripDisambiguationNumber(StringOf(Member(extra->GetAt(i), L"name")));
            if (!name.IsEmpty() && !artists.Find(name.p, true))
                artists.Add(name);
        }
        const bool twoParts = parts.Count() == 2;
        const uint32_t discNumber = twoParts ? LeadingNumber(parts[0]) : 0;
        XStr disc = L"1/1";
        if (twoParts)
            disc.Format(L"%u/%u", discNumber, discNumber);
        uint32_t number = LeadingNumber(parts.Count() > 0 ? parts[twoParts ? 1 : 0] : XStr());
        // A position such as "A1" has no leading number, so the track gets its place in the list.
        // filled has already been raised and so counts from 1.
        if (number == 0)
            number = uint32_t(filled);
        slot.TrackNumber = number;
        NTag& tag = slot.Tags;
        tag.RemoveAll(L"title");
        SetTagIfNotEmpty(tag, L"Title", slot.TrackNumber != 0 ? title : XStr(DiscogsTrackTitleFallback));
        SetTagIfNotEmpty(tag, L"Artist", artists.Join(L"\r"));
        SetTagIfNotEmpty(tag, L"Album", album);
        SetTagIfNotEmpty(tag, L"Album Artist", albumArtist);
        SetTagIfNotEmpty(tag, L"Genre", genres.Join(L"\r"));
        SetTagIfNotEmpty(tag, L"Year", year);
        SetTagIfNotEmpty(tag, L"Disc", disc);
        SetTagIfNotEmpty(tag, L"Style", styles.Join(L"\r"));
        // The same picture goes into each filled slot, so a reader of the pictures has to drop the
        // repeats, as LookupDiscogsArt does.
        if (picture.size > 0) {
            tag.RemoveAll(kDiscogsPictureField);
            tag.AddData(kDiscogsPictureField, picture);
        }
    };
    for (int e = 0; e < list->Count() && filled < slots.size(); ++e) {
        XJSON::AnyType* entry = list->GetAt(e);
        // An entry with a position is a track. One without is a heading: its title is passed on to
        // its sub-tracks, and it takes no slot itself.
        if (!StringOf(Member(entry, L"position")).IsEmpty()) {
            fillOne(entry, XStr());
            continue;
        }
        const XStr heading = StringOf(Member(entry, L"title"));
        XJSON::Array* subs = XJSON::AsArray(Member(entry, L"sub_tracks"));
        for (int s = 0; s < subs->Count() && filled < slots.size(); ++s)
            if (!StringOf(Member(subs->GetAt(s), L"position")).IsEmpty())
                fillOne(subs->GetAt(s), heading);
    }
    return true;
}

bool LookupDiscogsResource(const DiscogsReport& report, std::vector<DiscogsTrackRecord>& slots, const XStr& url)
{
    Trace(report, L"->->LookupDiscogsResource");
    bool result = false;
    XStr host, path, scheme;
    uint32_t port = 0;
    SplitHttpURL(url.p, host, port, path, &scheme);
    LookupHostRequest request;
    request.Host = host;
    const bool https = XStrEqualExact(scheme.p, L"https");
    // Port 0 stands for the scheme's default: 443 under https becomes 0, 8080 is kept.
    request.Port = port == (https ? 443u : 80u) ? 0 : uint16_t(port);
    request.UserAgent = L"Sonalto";
    request.Abort = report.abort;
    if (!request.Get(path, nullptr, 30000, https ? kLookupHttps : 0) || request.Body.size == 0) {
        XStr line(L"Error: no responce from POST to: ");
        line.Append(host.p);
        Trace(report, line.p);
    } else if (request.Body.size > 10) {
        // A reply of 1 to 10 bytes never gets here and counts as a failure, without the error line
        // in the trace.
        std::unique_ptr<XJSON::AnyType> release(
            XJSON::Parse(DecodeReplyText(request.Body.ptr, size_t(request.Body.size))));
        if (release && release->Type() == XJSON::TypeObject) {
            XMem picture;
            const XStr pictureUrl = DiscogsPictureUrl(release.get());
            // The picture is optional. If it can't be fetched or is not acceptable it is emptied,
            // and the slots are still filled with the text fields.
            XBitmapInfo info;
            if (!pictureUrl.IsEmpty() && (!HttpGet(pictureUrl, picture, L"Sonalto", report.abort) ||
                                          !IsAcceptablePicture(picture.ptr, size_t(picture.size), info)))
                AssignMem(picture, nullptr, 0);
            result = FillDiscogsSlots(release.get(), slots, picture);
        }
    }
    Trace(report, L"<-<-LookupDiscogsResource");
    return result;
}

bool LookupDiscogs(const DiscogsReport& report, std::vector<DiscogsTrackRecord>& slots, const XStr& artist,
                   const XStr& album)
{
    XStr keyQuery;
    LookupBase base;
    // Without a key and secret, or with an unusable base address, the source is off: no request is
    // made and the slots are not touched.
    if (!DiscogsKeyQuery(keyQuery) || !ReadLookupBase(L"Art-DiscogsURL", kDefaultDiscogsUrl, base))
        return false;
    Trace(report, L"->->LookupDiscogs");
    bool result = false;
    LookupHostRequest request;
    request.Host = base.Host;
    request.Port = base.Port;
    request.UserAgent = L"Sonalto";
    request.Abort = report.abort;
    XStr path = base.PathPrefix;
    path.Append(L"/database/search?q=");
    path.Append(UrlEncodeAlnum(NormaliseDiscogsName(artist).p).p);
    path.Append(L"&release_title=");
    path.Append(UrlEncodeAlnum(NormaliseDiscogsName(album).p).p);
    path.Append(L"&");
    path.Append(keyQuery.p);
    if (!request.Get(path, nullptr, 30000, base.Https ? kLookupHttps : 0) || request.Body.size == 0) {
        XStr line(L"Error: no responce from POST to: ");
        line.Append(base.Host.p);
        Trace(report, line.p);
    } else {
        XStr resource = ParseDiscogsSearchReply(request.Body.ptr, size_t(request.Body.size));
        // The key goes only to the service it belongs to: a result that
        // points anywhere else is not followed.
        if (!resource.IsEmpty() && SameService(resource, base)) {
            // Joins the key with whatever the address still needs: "releases/7" gets "?",
            // "releases/7?a=b" gets "&", and one already ending in "?" or "&" gets nothing more.
            if (resource.FindChar(L'?') == 0)
                resource.AppendChar(L'?');
            else if (!resource.EndsWith(L"?") && !resource.EndsWith(L"&"))
                resource.AppendChar(L'&');
            resource.Append(keyQuery.p);
            result = LookupDiscogsResource(report, slots, resource);
        }
    }
    // These fields can hold several values, so slashes left in them are split now. A field is
    // handled as one text with its CRs, so "ac/dc" in one of its values keeps the slashes of the
    // others too. Empty slots gain no tags here, since empty values are not set.
    static const wchar_t* const multi[] = {L"Artist", L"Album Artist", L"Composer", L"Genre", L"Style"};
    for (DiscogsTrackRecord& slot : slots) {
        for (const wchar_t* field : multi) {
            const XStr value = SplitMultiArtist(slot.Tags.TakeValue(field));
            SetTagIfNotEmpty(slot.Tags, field, value);
        }
    }
    Trace(report, L"<-<-LookupDiscogs");
    return result;
}

void GroupDiscogsSlots(std::vector<DiscogsTrackRecord>& slots, std::vector<DiscogsDisc>& out)
{
    XStr previous;
    bool first = true;
    for (DiscogsTrackRecord& slot : slots) {
        if (slot.Tags.Count() == 0)
            break;
        const XStr disc = slot.Tags.GetValue(L"Disc");
        // Only neighbours are compared, so discs "1/1", "2/2", "1/1" in turn would give three
        // groups. The first flag makes sure a group exists before out.back() is used, even when
        // the first slot has no disc value.
        if (first || !XStrEqualExact(disc.p, previous.p))
            out.emplace_back();
        first = false;
        previous = disc;
        out.back().Tracks.push_back(slot.Tags);
    }
}

void LookupDiscogsDiscs(const XStr& artist, const XStr& album, std::vector<DiscogsDisc>& out,
                        const DiscogsReport& report)
{
    std::vector<DiscogsTrackRecord> slots = NewDiscogsSlots();
    // The result can be ignored: after a failure the new slots hold no tags, and grouping them
    // adds nothing to out.
    LookupDiscogs(report, slots, artist, album);
    GroupDiscogsSlots(slots, out);
}

void LookupDiscogsArt(const XStr& searchText, std::vector<XMem>& out, XEvent* abort)
{
    XStr artist, album;
    // Both halves are needed, so a search text with only an artist or only an album sends no
    // request.
    if (!searchText.SplitAt(L" - ", artist, album) || artist.IsEmpty() || album.IsEmpty())
        return;
    std::vector<DiscogsDisc> discs;
    DiscogsReport report;
    report.abort = abort;
    LookupDiscogsDiscs(artist, album, discs, report);
    // Checksums of the pictures already taken, across all tracks and discs. Twelve tracks carrying
    // the same cover give one picture.
    std::set<uint32_t> seen;
    for (DiscogsDisc& disc : discs) {
        for (NTag& tag : disc.Tracks) {
            // Artwork is numbered from 1 and the first null ends the list; an empty picture is
            // passed over without ending it.
            for (int index = 1;; ++index) {
                XStr description, sub;
                STInternalTag* art = tag.GetArtwork(index, description, sub);
                if (!art)
                    break;
                if (art->Data.size == 0)
                    continue;
                if (!seen.insert(Crc32(art->Data.ptr, size_t(art->Data.size))).second)
                    continue;
                out.emplace_back();
                AssignMem(out.back(), art->Data.ptr, size_t(art->Data.size));
            }
        }
    }
}

void SearchDiscogsArt(const std::shared_ptr<STAAInstance>& instance, XEvent& stop)
{
    std::vector<XMem> pictures;
    // Takes the sub-thread's own stop event, which the group sets when the lookup is aborted, so a
    // running request can be given up.
    LookupDiscogsArt(instance->searchText, pictures, &stop);
    for (XMem& picture : pictures) {
        if (picture.size == 0)
            continue;
        auto reply = std::make_shared<STAALookupReply>();
        AssignMem(reply->image, picture.ptr, size_t(picture.size));
        reply->label = L"Discogs";
        reply->merit = kArtMeritDiscogs;
        // Called on this sub-thread, before the lookup's completion callback, which waits until
        // the sources have been joined.
        instance->reply(reply);
    }
}

bool SendTocForDiscogsLookup(const uint8_t* description, size_t length)
{
    // One leading byte, which is not sent, and four blocks of 804 bytes: at least 3217 in all. The
    // blocks start at 1, 805, 1609 and 2413; bytes after the fourth are ignored.
    if (!description || length < 1 + 4 * kTocBytes)
        return false;
    NTag toc;
    static const wchar_t* const names[] = {L"CDTocRawLBA", L"CDTocRawMSF", L"CDTocCDExtraLBA", L"CDTocCDExtraMSF"};
    for (int i = 0; i < 4; ++i)
        toc.AddBytes(names[i], description + 1 + size_t(i) * kTocBytes, int64_t(kTocBytes));
    toc.Add(L"LookupMethod", L"GD3");
    XMem payload;
    if (!toc.ToRaw(payload))
        return false;
    XStr headers;
    // The checksum covers the payload as built here, not the CR LF that Post adds after it, and is
    // padded to eight hex digits.
    headers.Format(L"CZACTION:SendFullTOCToCZDiscogsLookupGD3\r\nCLIENT-VERSION:100.0.0.0\r\nContent-CRC:%08X",
                   Crc32(payload.ptr, size_t(payload.size)));
    ServerConnection server;
    server.TimeoutMs = 30000;
    return server.Post(payload.ptr, size_t(payload.size), headers, nullptr);
}
