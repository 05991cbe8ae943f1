// Any bytes as a CAF file: the scan must stay inside them, its chunk list
// must agree with the positions edits compute, the info entries must survive
// a rewrite, and a tag edit must leave the audio bytes as they were.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode/caf/CAFHandler.h"
#include "decode/format/fuzz/FuzzSupport.h"

namespace {

// Gives the audio as the file holds it now, or "-" when the handler finds no data chunk, so the
// comparison after an edit also works for an input without audio. A short read aborts, because the
// range would then reach past the end of the file.
std::string Audio(clCAFHandler& h)
{
    int64_t offset = 0, size = 0;
    if (h.GetDataChunkRange(offset, size) < 0)
        return "-";
    std::string bytes(size_t(size), '\0');
    uint64_t got = 0;
    if (!h.ReadFull(uint64_t(offset), bytes.data(), uint64_t(size), &got) || got != uint64_t(size))
        abort();   // the range lies inside the file
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = MemoryFileWith(data, size);
    if (fd < 0)
        return 0;
    STNStdReport none{0, 0, 0};
    {
        clCAFHandler h;
        if (h.Initialize(&none, fd, true)) {
            std::vector<uint64_t> found;
            for (int64_t i = 0; i < h.chunks.Count(); ++i) {
                const STCAFChunk* c = h.chunks.GetAt(i);
                if (c->position + 12 + c->size > size)
                    abort();
                found.push_back(c->position);
            }
            h.CalcAllChunks();
            for (int64_t i = 0; i < h.chunks.Count(); ++i)
                if (h.chunks.GetAt(i)->position != found[size_t(i)])
                    abort();
            // The bound holds when at least one of the two packet sizes is zero. With both fixed,
            // the count is not compared with the input length here.
            if (uint64_t(h.PacketCount()) > size * 2 + 1 && (h.bytesPerPacket == 0 || h.framesPerPacket == 0))
                abort();

            XMem payload;
            if (TagsToCAFInfo(h.infoTags, payload)) {
                // Copied before the Clear, since ReadInfoChunk fills the same infoTags that serve
                // as the reference.
                NTag first(h.infoTags);
                h.infoTags.Clear();
                XMem terminated;
                terminated.Set(payload.ptr, payload.size, 1, true);
                h.ReadInfoChunk(terminated.ptr, payload.size);
                if (!SameTags(first, h.infoTags))
                    abort();
            }

            // One tag edit, chosen by the input's length.
            const std::string audio = Audio(h);
            // The input length picks both value and edit: 9 bytes give "A title" and 9 % 4 = 1, an
            // insert before the audio, while 10 bytes give an empty title and a resize of "info".
            NTag tags;
            tags.Add(L"Title", size % 2 ? L"A title" : L"");
            TagsToCAFInfo(tags, payload);
            const int info = h.FindChunk("info");
            bool edited = false;
            switch (size % 4) {
            case 0:
                edited = h.AddNewChunkToFile(-1, "info", payload, 0);
                break;
            case 1:
                edited = h.AddNewChunkToFile(h.FindDataChunk(), "info", payload, 1024);
                break;
            case 2:
                edited = info >= 0 && h.ResizeExistingChunkOnFile(info, payload, 2048);
                break;
            default:
                edited = info >= 0 && h.RemoveChunkFromFile(info);
                break;
            }
            if (edited) {
                // A second handler scans the edited bytes afresh, so a stale chunk list in h
                // cannot hide a wrong layout. An edit that answered false is not compared.
                clCAFHandler again;
                if (!again.Initialize(&none, fd, true) || Audio(again) != audio)
                    abort();
            }
        }
    }
    close(fd);
    return 0;
}
