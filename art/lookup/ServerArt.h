// The Cadenzio server's art exchanges (album match, then the matched
// picture) through a small client of their own, and the web search
// templates: the template file, cutting picture addresses out of a search
// page, and the sub-thread that runs one template.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "art/lookup/ArtSearch.h"
#include "art/lookup/LookupHttp.h"

// One request to host 1 of the server's numbered host names (its host
// pattern and port are settings, see CZServerConfig).
class ServerConnection
{
public:
    XStr UserAgent = L"Sonalto";
    XStr StatusLine;
    XStrList HeaderLines;
    ProxySettings Proxy;
    XMem Body;
    std::string Host;
    int32_t Port = 0;
    int32_t TimeoutMs = 8000;
    uint64_t MaxBodyBytes = kLookupMaxPictureBytes;

    // Host 1 and the port of the server settings, the lookup proxy.
    ServerConnection();

    // False when anything fails on the way; true whatever the status.
    bool Post(const void* body, size_t length, const XStr& headerText, XEvent* abort);
    bool Get(const XStr& headerText, XEvent* abort);
    // "HTTP/?.? ": the status code and reason; else the rest of the first
    // header line from start on that begins with the name (":" added).
    XStr FindHeader(const wchar_t* name, int start = 0) const;

private:
    bool Send(const char* method, const void* body, size_t length, const XStr& headerText, XEvent* abort);
};

// The first length bytes of the body less their last two; true only when
// that payload is not empty and its CRC-32 is the expected one. A length
// below 3 is true with nothing read.
bool ReadCheckedBody(XMem& out, int64_t length, const ServerConnection& connection, uint32_t expectedCrc);

// The reply header value as an unsigned decimal number; false when it is
// missing or not a number in range.
bool HeaderNumber(const XStr& value, uint64_t max, uint64_t& out);

// The MatchAlbumsByName payload of a match text.
std::string BuildMatchAlbumsPayload(const XStr& matchText);
// The art id of a match reply payload: the second of exactly two fields of
// its first line; false when there is none or it could break a header line.
bool ParseMatchAlbumsReply(const uint8_t* payload, size_t length, XStr& artId);

void SearchServerArt(const std::shared_ptr<STAAInstance>& instance, const XStr& matchText, XEvent& stop);

// One web search template.
struct SearchTemplate
{
    XStr scheme, host, path, headers, startMarker, endMarker;
};
// The complete groups of seven lines (CR LF separated); line 7 of a group is
// not read. A template that would send somewhere other than an http(s) page
// of its host, or whose header lines are not plain "Name: value" lines, is
// dropped; the others keep their places.
std::vector<SearchTemplate> ParseSearchTemplates(const XStr& text);
bool IsUsableTemplate(const SearchTemplate& t);
// The query as the search pages take it.
XStr EscapeTemplateQuery(const XStr& query);
// The search page path: the template's path with its first "%s" replaced by
// the escaped query (nothing else in it is a format).
XStr TemplateSearchPath(const SearchTemplate& t, const XStr& escapedQuery);
// The extra header lines of a template (split at the four characters "\r\n").
XStrList TemplateHeaderLines(const SearchTemplate& t);
// The picture addresses cut out of a page, unescaped, without duplicates
// (ignoring case) and without those on the search host; at most maxCount.
XStrList CutCandidateUrls(const XStr& page, const SearchTemplate& t, int64_t maxCount = 200);

void ThreadSearchOnlineArt(const std::shared_ptr<STAAInstance>& instance, const STPassvoidThreadSearchOnlineArt& input);
