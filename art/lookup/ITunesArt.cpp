/*
 * Asks the iTunes search service for an album picture, and downloads the candidate pictures found
 * by web searches. On the iTunes path the search text becomes a query, the JSON reply yields one
 * address, and the picture behind it is kept only if it passes the format and size checks. The
 * candidate path is made for workers running side by side, which share a counter over the address
 * list and the instance's record of addresses already seen. Both hand a finished reply to the
 * instance; a failure just yields no picture.
 */
#include "art/lookup/ITunesArt.h"

#include <cstring>
#include <memory>

#include "base/settings/XJSON.h"
#include "kz/net/XNetText.h"

namespace {

constexpr const wchar_t* kDefaultITunesUrl = L"https://itunes.apple.com";

uint32_t LE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// "http://" or "https://" at the start, in any case of ASCII letters.
bool IsWebAddress(const XStr& url)
{
    const wchar_t* p = url.p;
    // The terminator ends the comparison by itself: 0 | 0x20 is 0x20, which matches no letter of
    // the prefix, so a short text such as "ht" fails without a read past its end.
    for (const wchar_t* want = L"http"; *want; ++want, ++p)
        if ((*p | 0x20) != *want)
            return false;
    if ((*p | 0x20) == L's')
        ++p;
    return p[0] == L':' && p[1] == L'/' && p[2] == L'/';
}

} // namespace

XStr ITunesSearchTerm(const XStr& searchText)
{
    XStr term = searchText;
    term.Replace(L"'", L"");
    term.Replace(L"\"", L"");
    term.Replace(L"&", L"");
    // For "Beatles, the" the five characters of ", the" go and the term becomes "The Beatles",
    // which is sent as "The%20Beatles".
    if (term.EndsWith(L", the", true)) {
        term.DeleteRight(5);
        term.Insert(1, L"The ");
    }
    return UrlEncodeAlnum(term.p);
}

XStr ParseITunesArtworkUrl(const uint8_t* body, size_t length)
{
    if (!body || length <= 10 || length > kLookupMaxTextBytes)
        return XStr();
    std::unique_ptr<XJSON::AnyType> root(XJSON::Parse(DecodeReplyText(body, length)));
    if (!root)
        return XStr();
    XJSON::Array* results = XJSON::AsArray(XJSON::AsObject(root.get())->Get(L"results"));
    if (results->Count() < 1)
        return XStr();
    XJSON::String* art = XJSON::AsString(XJSON::AsObject(results->GetAt(0))->Get(L"artworkUrl100"));
    XStr url = art->text;
    // The picture is fetched from whatever the reply names: only a web
    // address is taken.
    if (!IsWebAddress(url))
        return XStr();
    url.Replace(L"100x100bb", L"100000x100000-999");
    return url;
}

void LookupITunesArt(const XStr& searchText, XMem& image, XEvent* abort)
{
    // Emptied first, so that each early return leaves a size of 0, which SearchITunesArt takes as
    // nothing found.
    AssignMem(image, nullptr, 0);
    LookupBase base;
    if (!ReadLookupBase(L"Art-ITunesURL", kDefaultITunesUrl, base))
        return;
    LookupHostRequest request;
    request.Host = base.Host;
    request.Port = base.Port;
    request.UserAgent = L"indexer";
    request.Abort = abort;
    XStr path = base.PathPrefix;
    path.Append(L"/search?term=");
    path.Append(ITunesSearchTerm(searchText).p);
    path.Append(L"&country=us&entity=album&limit=25");
    if (!request.Get(path, nullptr, 60000, base.Https ? kLookupHttps : 0))
        return;
    const XStr url = ParseITunesArtworkUrl(request.Body.ptr, size_t(request.Body.size));
    if (url.IsEmpty())
        return;
    XMem picture;
    if (!HttpGet(url, picture, L"indexer", abort))
        return;
    XBitmapInfo info;
    if (IsAcceptablePicture(picture.ptr, size_t(picture.size), info))
        image = std::move(picture);
}

void SearchITunesArt(const std::shared_ptr<STAAInstance>& instance, XEvent& stop)
{
    auto reply = std::make_shared<STAALookupReply>();
    LookupITunesArt(instance->searchText, reply->image, &stop);
    if (reply->image.size == 0)
        return;
    reply->label = L"iTunes";
    reply->merit = kArtMeritITunes;
    instance->reply(reply);
}

bool IsAcceptablePicture(const uint8_t* bytes, size_t length, XBitmapInfo& info)
{
    info = XBitmapInfo();
    if (!bytes || length == 0 || length > kLookupMaxPictureBytes)
        return false;
    info = GetImageInfo(bytes, length);
    if (!info.Format || info.Width <= 0 || info.Height <= 0)
        return false;
    // Widened before multiplying: 70000 x 70000 is 4.9 billion, more than 32 bits hold.
    return uint64_t(info.Width) * uint64_t(info.Height) <= kLookupMaxPicturePixels;
}

bool IsAcceptableCandidatePicture(const uint8_t* b, size_t n, XBitmapInfo& info)
{
    info = XBitmapInfo();
    // The minimum also keeps the reads below in range, both the size field at the front and the
    // last eight bytes.
    if (!b || n < 100)
        return false;
    if (b[0] == 'B' && b[1] == 'M' && LE32(b + 2) != n)
        return false;
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // A PNG chunk closes with its type, its data and a four-byte checksum. IEND carries no data,
    // so its type stands eight bytes before the end, and a download cut short lacks it there.
    if (std::memcmp(b, png, 8) == 0 && std::memcmp(b + n - 8, "IEND", 4) != 0)
        return false;
    if ((b[0] == 0xFE || b[0] == 0xFF) && b[1] == 0xD8 && !(b[n - 2] == 0xFF && b[n - 1] == 0xD9))
        return false;
    if (!IsAcceptablePicture(b, n, info))
        return false;
    return info.Width >= 101 && info.Height >= 101;
}

void FetchCandidateImages(CandidateImageWork& work, const std::shared_ptr<STAAInstance>& instance, XEvent* abort)
{
    for (;;) {
        if (abort && abort->IsSet())
            return;
        // Each worker draws its own index, so no entry is handed out twice. The counter may run
        // past the end: two workers on three addresses leave it at 5.
        const int64_t index = work.next.fetch_add(1);
        if (index >= work.urls.Count())
            return;
        const XStr url = work.urls[index];
        {
            // Looking up and adding happen under one hold of the lock, so two workers cannot both
            // take the same address. The lock is released before the download, and an address
            // stays recorded even if its download fails.
            std::lock_guard<std::recursive_mutex> hold(instance->lock);
            if (instance->seenURLs.Find(url.p, false))
                continue;
            instance->seenURLs.Add(url);
        }
        XStr host, path;
        uint32_t port = 0;
        SplitHttpURL(url.p, host, port, path, nullptr);
        auto reply = std::make_shared<STAALookupReply>();
        // A copy, so the changes below do not touch the request the workers share.
        LookupRequest request(instance->request);
        request.Abort = abort;
        request.TimeoutMs = 5000;
        request.OutsideAddress = true;
        request.MaxBodyBytes = kLookupMaxPictureBytes;
        if (!request.Get(url, reply->image))
            continue;
        XBitmapInfo info;
        if (!IsAcceptableCandidatePicture(reply->image.ptr, size_t(reply->image.size), info))
            continue;
        reply->label = host;
        reply->URL = url;
        reply->merit = kArtMeritWeb;
        reply->width = info.Width;
        reply->height = info.Height;
        instance->reply(reply);
    }
}
