// The scripted Trueprint servers of the rip-verification tests, shared with
// the module's window tests: the database files (one chunk per pressing)
// served by the plain HTTP mode of czpeer.py, the Cadenzio server's disc
// lookups from its scripted mode, and the reference tracks with the
// checksums a database file holds for them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text/XStr.h"
#include "kz/tests/PeerProcess.h"
#include "kz/tests/ScriptedCZServer.h"
#include "verify/trueprint/TrueprintDatabase.h"
#include "verify/trueprint/tests/TrueprintTestSupport.h"

namespace tptest {

// ---- database files ----

struct Entry
{
    uint8_t confidence;
    uint32_t crc;
    uint32_t offsetCrc;
};

inline void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char(v >> (8 * i)));
}

// Entries per track; the file holds one chunk (one pressing, an entry for
// every track) per entry position.
inline std::string DatabaseFile(const std::vector<std::vector<Entry>>& tracks)
{
    size_t chunks = 0;
    for (const auto& entries : tracks)
        chunks = std::max(chunks, entries.size());
    std::string out;
    for (size_t c = 0; c < chunks; ++c) {
        out.push_back(char(tracks.size()));
        out += std::string(12, '\0');
        for (const auto& entries : tracks) {
            const Entry e = c < entries.size() ? entries[c] : Entry{0, 0, 0};
            out.push_back(char(e.confidence));
            put32(out, e.crc);
            put32(out, e.offsetCrc);
        }
    }
    return out;
}

// Any bytes as the file a disc identifier asks for under the server's
// folder (a portal's page, a file cut short).
inline bool ServeFile(const std::string& www, const std::string& id, const std::string& bytes)
{
    const std::string path = www + TrueprintRequestPath(XStr(id)).UTF8();
    if (!Run("mkdir -p '" + path.substr(0, path.rfind('/')) + "'"))
        return false;
    cztest::WriteFile(path, bytes);
    return true;
}

// The database file of a disc identifier under the server's folder.
inline bool ServeDatabaseFile(const std::string& www, const std::string& id, const std::vector<std::vector<Entry>>& tracks)
{
    return ServeFile(www, id, DatabaseFile(tracks));
}

// How often nginx's access log says it answered a disc identifier's file
// whole (status 200).
inline size_t TimesServed(const std::string& accessLog, const std::string& id)
{
    return cztest::Count(accessLog, "\"GET " + std::string(TrueprintRequestPath(XStr(id)).UTF8()) + " HTTP/1.0\" 200");
}

// The database server: a plain HTTP/1.0 file server over its own folder.
struct TrueprintDatabaseServer
{
    TempDir www;
    PeerProcess proc;
    int port = 0;

    TrueprintDatabaseServer()
    {
        proc.Start({"/usr/bin/python3", CZ_SOURCE_DIR "/kz/tests/czpeer.py", "--http", www.Path()});
        port = proc.WaitReady();
    }
    bool Serve(const std::string& id, const std::vector<std::vector<Entry>>& tracks)
    {
        return ServeDatabaseFile(www.Path(), id, tracks);
    }
};

// ---- the scripted Cadenzio server ----

struct CZPeer : cztest::ScriptedCZServer
{
    explicit CZPeer(const std::string& table) : ScriptedCZServer(table, "127.0.0.1", L"127.0.0.1") {}

    // The bodies of the requests of one action, in order.
    std::vector<std::string> Bodies(const std::string& action) const
    {
        std::vector<std::string> out;
        for (const auto& [name, r] : LoggedRequests()) {
            const size_t body = r.find("\r\n\r\n");
            if (r.find("\r\nCZACTION:" + action + "\r\n") != std::string::npos && body != std::string::npos)
                out.push_back(r.substr(body + 4));
        }
        return out;
    }
};

// A disc-lookup answer: one line per disc asked for.
inline std::string LookupReply(const std::vector<std::string>& lines)
{
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i)
        body += (i ? "\\r\\n" : "") + lines[i];
    return R"({"status": 200, "headers": ["CRCList:{crc}"], "body": ")" + body + R"("})";
}

// ---- reference tracks ----

// Reference tracks a1..a3 (470, 521, 463 frames) in both formats.
struct Reference
{
    std::vector<std::string> wav, flac;
    std::vector<std::vector<uint32_t>> samples;

    // From the fixture folder; empty when it cannot be made.
    static Reference Load()
    {
        Reference ref;
        const std::string root = FixtureFolder();
        if (root.empty())
            return ref;
        for (int i = 1; i <= 3; ++i) {
            ref.wav.push_back(root + "/a" + std::to_string(i) + ".wav");
            ref.flac.push_back(root + "/a" + std::to_string(i) + ".flac");
            ref.samples.push_back(ReadSamples(ref.wav.back()));
        }
        return ref;
    }
};

// The checksums of an album made of some reference tracks, in both versions,
// and the offset-finding checksum of each.
struct AlbumSums
{
    std::vector<uint32_t> v1, v2, frame450;
};

inline AlbumSums SumsOf(const Reference& ref, const std::vector<int>& picks)
{
    std::vector<std::vector<uint32_t>> tracks;
    for (int p : picks)
        tracks.push_back(ref.samples[size_t(p)]);
    AlbumSums s;
    for (size_t t = 0; t < tracks.size(); ++t) {
        const Sums sums = OracleSums(tracks, t, 0);
        s.v1.push_back(sums.v1);
        s.v2.push_back(sums.v2);
        s.frame450.push_back(OracleFrame450(tracks[t], 0));
    }
    return s;
}

} // namespace tptest
