// Any bytes as a Wave64 file: the scan must stay inside them and agree with
// the positions edits compute; the SUMMARYLIST codec must survive a round
// trip, also written over the body it was read from; a tag edit of a file
// whose layout matches must leave the audio bytes as they were.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "decode/format/fuzz/FuzzSupport.h"
#include "decode/wave64/Wave64Handler.h"

namespace {

std::string Audio(clWave64Handler& h)
{
    const STWave64Chunk* c = h.GetChunk("data");
    if (!c)
        return "-";
    std::string s(size_t(c->dataSize), '\0');
    uint64_t got = 0;
    if (!h.ReadFull(uint64_t(c->dataPosition), s.data(), uint64_t(c->dataSize), &got) || got != uint64_t(c->dataSize))
        abort();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The bytes as a SUMMARYLIST body.
    NTag fields;
    if (clWave64Handler::InitFrom(data, size, fields, nullptr, size % 2)) {
        XMem body;
        NTag back;
        if (!clWave64Handler::TagsToLIST(body, fields, nullptr, size % 2, false))
            abort();
        clWave64Handler::InitFrom(body.ptr, body.size, back, nullptr, size % 2);
        // What comes back: every field but the empty ones ("Product" too:
        // it is what an IPRD entry reads as with the album kept in ISRC,
        // and goes back there).
        NTag expected;
        for (int64_t i = 0; i < fields.Count(); ++i)
            if (!fields.GetAt(i)->Value.IsEmpty())
                expected.Add(fields.GetAt(i)->Name.p, fields.GetAt(i)->Value.p);
        if (!SameTags(expected, back))
            abort();
        // Written over the body they were read from (its entries without a
        // field kept, values in the bytes they were found in, entries
        // without text too): every field, and written over that result,
        // the same bytes.
        XMem over;
        NTag overBack;
        if (!clWave64Handler::TagsToLIST(over, fields, nullptr, size % 2, false, data, size))
            abort();
        clWave64Handler::InitFrom(over.ptr, over.dataLength, overBack, nullptr, size % 2);
        if (!SameTags(fields, overBack))
            abort();
        XMem again;
        if (!clWave64Handler::TagsToLIST(again, overBack, nullptr, size % 2, false, over.ptr, over.dataLength) ||
            again != over)
            abort();
    }

    const int fd = MemoryFileWith(data, size);
    if (fd < 0)
        return 0;
    {
        clWave64Handler h;
        if (h.Initialize(fd, nullptr)) {
            for (int64_t i = 0; i < h.chunks.Count(); ++i) {
                const STWave64Chunk* c = h.chunks.GetAt(i);
                if (c->dataSize < 0 || uint64_t(c->dataPosition + c->dataSize) > size)
                    abort();
            }
            if (h.layoutMatchesFile && h.chunks.Count() > 0) {
                const std::string audio = Audio(h);
                const int index = int(size % uint64_t(h.chunks.Count() + 1));
                const bool onData = index < h.chunks.Count() && h.IsChunkAt(index, "data");
                std::string chunk;
                GUID g = Wave64ChunkGUID(kWave64SummaryListCode);
                chunk.append(reinterpret_cast<const char*>(&g), 16);
                chunk.append(8, '\0');
                chunk.append(size % 300, 'S');
                const uint8_t* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
                bool ok = false;
                switch (size % 3) {
                case 0:
                    ok = h.AddNewChunkToFile(index, bytes, chunk.size(), int(size / 3 % 3), uint32_t(size % 700));
                    break;
                case 1:
                    ok = !onData && index < h.chunks.Count() &&
                         h.ResizeExistingChunkOnFile(index, bytes, chunk.size(), int(size / 3 % 3), 0);
                    break;
                default:
                    ok = !onData && h.RemoveChunkFromFile(index, int(size / 3 % 3));
                    break;
                }
                if (ok) {
                    clWave64Handler again;
                    if (!again.Initialize(fd, nullptr) || !again.layoutMatchesFile || Audio(again) != audio)
                        abort();
                }
            }
        }
    }
    close(fd);
    return 0;
}
