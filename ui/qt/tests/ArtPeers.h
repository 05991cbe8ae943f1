// The online art search pointed at scripted servers on 127.0.0.1 for the
// chooser's window tests: the Cadenzio server answers with one cover, the
// iTunes search with another, one web search template finds a third;
// Discogs has no key, so nothing leaves the machine. The settings go when
// it does. Or every source unreachable, as without a network.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "art/lookup/ArtSearch.h"
#include "art/lookup/tests/LookupTestSupport.h"
#include "base/settings/XRegistry.h"
#include "kz/tests/ScriptedCZServer.h"

namespace cztest {

class LocalArtPeers {
public:
    static constexpr const wchar_t* kSettings[] = {
        L"NoInternetForSN", L"artsearch1",         L"artlastfetchday",   L"Art-TemplateURL", L"Art-ITunesURL",
        L"Art-DiscogsURL",  L"Art-DiscogsKey",     L"Art-DiscogsSecret", L"Art-LookupAllowedHosts"};

    // The covers the three sources send.
    bool Start(const std::string& serverJpeg, const std::string& itunesJpeg, const std::string& webPicture)
    {
        Clear();
        if (!web.Start("{\"/search\": [" + lookuptest::Reply(lookuptest::DataFile("itunes_search.json")) +
                       "], \"/img/100000x100000-999.jpg\": [" + lookuptest::Reply(itunesJpeg) +
                       "], \"/albumart1.txt\": [" + lookuptest::Reply("") + "], \"/find\": [" +
                       lookuptest::Reply("<p><img src=\"http://127.0.0.1:{port}/w/1.png\"></p>") +
                       "], \"/w/1.png\": [" + lookuptest::Reply(webPicture) + "]}"))
            return false;
        server = std::make_unique<cztest::ScriptedCZServer>(
            "{\"MatchAlbumsByName\": [{\"body\": \"1,A9\", \"headers\": [\"CRCList:{crc}\"]}], \"ReturnAlbumArt\": "
            "[{\"body_hex\": \"" + lookuptest::Hex(serverJpeg) +
            "\", \"headers\": [\"CRCArt:{crc}\", \"ResWidth:500\", \"ResHeight:500\"]}], "
            "\"StoreManualArtSelection\": [{\"body\": \"OK\"}]}");
        const std::string base = "http://127.0.0.1:" + std::to_string(web.Port());
        Set(L"Art-ITunesURL", base);
        Set(L"Art-DiscogsURL", base);
        Set(L"Art-TemplateURL", base + "/albumart1.txt");
        Set(L"Art-LookupAllowedHosts", "127.0.0.1,::1");
        // The templates count as fetched today: one search page, whose
        // pictures come from another host name than the page.
        XRegistry::SetInt(LocalDateNumber(std::time(nullptr)), L"artlastfetchday");
        Set(L"artsearch1", "http\r\nlocalhost:" + std::to_string(web.Port()) + "\r\n/find?q=%s\r\n\r\n<img src=\"\r\n\"\r\n--\r\n");
        return server->port != 0;
    }
    ~LocalArtPeers() { Clear(); }

    // iTunes searches asked so far.
    int Searches() const
    {
        int n = 0;
        for (const auto& r : web.Requests())
            n += r.second.rfind("GET /search?", 0) == 0;
        return n;
    }
    bool SelectionReported() const
    {
        for (const auto& r : server->LoggedRequests())
            if (r.second.find("CZACTION:StoreManualArtSelection") != std::string::npos)
                return true;
        return false;
    }

    ScriptPeer web;
    std::unique_ptr<cztest::ScriptedCZServer> server;

private:
    static void Set(const wchar_t* name, const std::string& value) { XRegistry::SetString(XStr(value).p, name); }
    static void Clear()
    {
        for (const wchar_t* name : kSettings)
            XRegistry::DeleteValue(name);
    }
};

// Every source pointed at a port of 127.0.0.1 where nothing listens: what
// the search meets without a network. The settings go when it does.
class UnreachableArtPeers {
public:
    UnreachableArtPeers()
    {
        Clear();
        XRegistry::SetString(XStr(closed.Base()).p, L"Art-ITunesURL");
        XRegistry::SetString(XStr(closed.Base()).p, L"Art-DiscogsURL");
        XRegistry::SetString(XStr(closed.Base() + "/albumart1.txt").p, L"Art-TemplateURL");
        XRegistry::SetInt(LocalDateNumber(std::time(nullptr)), L"artlastfetchday");
        CZServerConfig().HostPattern = L"127.0.0.%d";
        CZServerConfig().Port = closed.Port();
    }
    ~UnreachableArtPeers()
    {
        CZServerConfig() = saved;
        Clear();
    }
    UnreachableArtPeers(const UnreachableArtPeers&) = delete;
    UnreachableArtPeers& operator=(const UnreachableArtPeers&) = delete;

private:
    static void Clear()
    {
        for (const wchar_t* name : LocalArtPeers::kSettings)
            XRegistry::DeleteValue(name);
    }
    lookuptest::ClosedPort closed;
    CZServerSettings saved = CZServerConfig();
};

}  // namespace cztest
