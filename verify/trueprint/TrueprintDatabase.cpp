#include "verify/trueprint/TrueprintDatabase.h"

#include <cstring>

#include "base/files/XFileRewrite.h"
#include "base/files/XMemFile.h"
#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "base/system/XSystem.h"
#include "base/system/XTime.h"
#include "kz/net/XTCPSocket.h"
#include "verify/trueprint/TrueprintCheck.h"
#include "verify/trueprint/TrueprintDiscID.h"

namespace {

constexpr size_t kChunkHeaderSize = 13;
constexpr size_t kEntrySize = 9;
// Room for the status line and header lines above the body.
constexpr uint32_t kHeadRoom = 64 * 1024;

uint32_t readU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Fetches one file; true when a complete 200 reply of at most
// kTrueprintMaxBody bytes that is a whole database file was stored (the old
// file stays otherwise). The
// connection ends at the deadline (GetTickCountMs) or when cancel is set,
// however steadily the server keeps sending.
bool fetchOne(const XStr& id, const XStr& cachePath, bool& connectError, uint64_t deadline, XEvent* cancel)
{
    // A cache folder that cannot be made is no network failure: the disc
    // simply has no file this time.
    if (!CreateFolderPath(GetFolderPath(cachePath)))
        return false;
    const std::string host = TrueprintServerHost().Ansi();
    XTCPSocket sock;
    sock.Deadline = deadline;
    if (!sock.Connect(host.c_str(), TrueprintServerPort(), "Cadenzio", nullptr, TrueprintTimeoutMs(), false,
                      cancel)) {
        connectError = true;
        return false;
    }
    const std::string path = TrueprintRequestPath(id).Ansi();
    // One byte more than the largest acceptable reply tells an oversized one.
    const uint32_t limit = kHeadRoom + kTrueprintMaxBody + 1;
    if (!sock.Get(path.c_str(), nullptr, 2, limit, "HTTP/1.0", false, cancel) ||
        sock.Received.dataLength == 0) {
        connectError = true;
        return false;
    }
    const uint64_t received = sock.Received.dataLength;
    const char* data = reinterpret_cast<const char*>(sock.Received.ptr);
    if (sock.FindHeader("HTTP/?.? ", true, 0).ToInt64() != 200)
        return false;  // not in the database: no file, no error
    uint32_t bodyLength = 0;
    const char* body = sock.GetBody(&bodyLength);
    if (!body || received >= limit || bodyLength > kTrueprintMaxBody) {
        connectError = true;
        return false;
    }
    // Reading stopped at the limit, so a cut reply is told here.
    const int64_t announced = AnnouncedContentLength(data, received);
    if (announced == -2 || (announced >= 0 && uint64_t(announced) != bodyLength)) {
        connectError = true;
        return false;
    }
    // A captive portal's page or a damaged file comes with 200 as well:
    // kept, it would stand for the disc's file for days. Not kept, the
    // album cannot be checked this time and the next check asks again.
    if (!IsTrueprintDatabaseFile(body, bodyLength)) {
        connectError = true;
        return false;
    }
    return WriteFileAtomically(cachePath.p, body, bodyLength);
}

} // namespace

uint32_t& TrueprintTimeoutMs()
{
    static uint32_t timeoutMs = 30000;
    return timeoutMs;
}

uint32_t& TrueprintDeadlineMs()
{
    static uint32_t deadlineMs = 120000;
    return deadlineMs;
}

XStr TrueprintServerHost()
{
    XStr host;
    if (!XRegistry::GetString(host, L"TP-DatabaseHost") || host.IsEmpty())
        host = kTrueprintDefaultHost;
    return host;
}

int TrueprintServerPort()
{
    const uint32_t port = XRegistry::GetDWORD(L"TP-DatabasePort");
    return port != 0 && port < 65536 ? int(port) : 80;
}

XStr TrueprintCacheFolder()
{
    XStr folder;
    GetKnownFolder(folder, 5, nullptr);
    AddTrailingSlash(folder);
    folder.Append(L"Trueprint/TrueprintCache/");
    return folder;
}

XStr TrueprintCachePath(const XStr& id)
{
    XStr path = TrueprintCacheFolder();
    path.Append(L"snTP-");
    path.Append(id.p);
    path.Append(L".bin");
    return path;
}

XStr TrueprintRequestPath(const XStr& id)
{
    XStr out;
    if (id.Length() < 12)
        return out;
    out.Format(L"/trueprint/%lc/%lc/%lc/snTP-%ls.bin", id.p[11], id.p[10], id.p[9], id.p);
    return out;
}

bool DownloadVerificationFile(const XStr& identifierText, bool& connectError, XStrList& paths, XEvent* cancel)
{
    connectError = false;
    bool result = false;
    XStrList pieces;
    pieces.Split(identifierText.p, L"#");
    const uint64_t now = CurrentFileTime();
    // One deadline for all the identifiers of the text: a server that
    // trickles its replies cannot hold the run longer than this.
    const uint64_t deadline = GetTickCountMs() + TrueprintDeadlineMs();
    for (int64_t i = 0; i < pieces.Count(); ++i) {
        const XStr id = pieces.GetAt(i)->ToLower();
        // Only the form this program makes may become a file name or a
        // request line; anything else is an unknown disc.
        if (!IsTrueprintDiscID(id.p)) {
            paths.Add(L"");
            continue;
        }
        const XStr cachePath = TrueprintCachePath(id);
        paths.Add(cachePath);
        bool missing = false;
        const uint64_t modified = FileModificationTime(cachePath, &missing);
        if (!missing && now >= kTrueprintCacheAge && modified > now - kTrueprintCacheAge) {
            result = true;
            continue;
        }
        if (fetchOne(id, cachePath, connectError, deadline, cancel))
            result = true;
    }
    return result;
}

bool ParseTrueprintDatabase(const void* bytes, uint64_t size, uint32_t fileIndex,
                            std::vector<STTPCheckTrack>& tracks)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint64_t pos = 0;
    bool whole = size != 0;
    while (size - pos >= kChunkHeaderSize) {
        const uint32_t count = p[pos];
        // A chunk is one pressing of a disc: it has a track or more, 99 at most.
        if (count == 0 || count > kTPMaxDiscTracks)
            whole = false;
        pos += kChunkHeaderSize;
        for (uint32_t k = 0; k < count; ++k) {
            if (size - pos < kEntrySize) {
                whole = false;
                pos = size;  // a short entry ends the chunk, and the file with it
                break;
            }
            const uint8_t* e = p + pos;
            pos += kEntrySize;
            if (k >= tracks.size())
                continue;
            const uint32_t confidence = e[0];
            const uint32_t crc = readU32(e + 1);
            const uint32_t offsetCrc = readU32(e + 5);
            std::vector<STTPDatabaseEntry>& list = tracks[k].Entries;
            bool found = false;
            for (STTPDatabaseEntry& old : list) {
                if (old.CRC == crc && old.OffsetCRC == offsetCrc) {
                    if (confidence > old.Confidence)
                        old.Confidence = confidence;
                    found = true;
                    break;
                }
            }
            if (!found)
                list.push_back({confidence, crc, offsetCrc, fileIndex});
        }
    }
    // Bytes too few for a chunk header are left over from a cut.
    return whole && pos == size;
}

bool IsTrueprintDatabaseFile(const void* bytes, uint64_t size)
{
    std::vector<STTPCheckTrack> none;
    return ParseTrueprintDatabase(bytes, size, 0, none);
}

bool LoadTrueprintDatabase(const XStr& identifierText, clTPAlbumCheck& worker, bool& connectError, XEvent* cancel)
{
    XStrList paths;
    if (!DownloadVerificationFile(identifierText, connectError, paths, cancel))
        return false;
    for (int64_t i = 0; i < paths.Count(); ++i) {
        const XStr& path = *paths.GetAt(i);
        if (path.IsEmpty())
            continue;
        XMemFile mem;
        if (!FileExists(path) || !mem.LoadFromFile(path.p))
            continue;
        ParseTrueprintDatabase(mem.ptr, mem.dataLength, uint32_t(i), worker.Tracks);
    }
    return true;
}
