// Any bytes as a WAVE file: the scan must stay inside the file, a list it
// accepts for edits must be the file's own, and a tag-chunk edit of such a
// file must leave the audio bytes as they were and a file that scans the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "decode/format/fuzz/FuzzSupport.h"
#include "decode/riff/RIFFHandler.h"

namespace {

std::string DataBytes(clRIFFHandler& h)
{
    const int i = h.FindDataChunk();
    if (i < 0)
        return "-";
    XMem body;
    if (!h.ReadChunkBody(i, body, 1u << 24))
        return "?";
    return std::string(reinterpret_cast<const char*>(body.ptr), body.dataLength);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = MemoryFileWith(data, size);
    if (fd < 0)
        return 0;
    STNStdReport none{0, 0, 0};
    std::string audio;
    bool edited = false;
    {
        clRIFFHandler h;
        if (h.Initialize(fd, &none)) {
            for (int i = 0; i < h.Count(); ++i) {
                const STRIFFChunk* c = h.At(i);
                if (h.editRefusal.IsEmpty() && !h.isRF64 && c->dataPosition + c->size > size + 1)
                    abort();   // an editable list describes bytes of the file
            }
            WaveFormatDesc f;
            h.ReadFormat(f);
            if (h.editRefusal.IsEmpty() && !h.isRF64) {
                audio = DataBytes(h);
                const std::string list = std::string("LIST") + std::string("\x0e\0\0\0INFOINAM\x02\0\0\0x\0", 18);
                const int at = size % 3 == 0 ? -1 : int(size % 5);
                const uint32_t padding = uint32_t(size % 3);
                if (size % 2)
                    edited = h.AddNewChunkToFile(at, list.data(), uint32_t(list.size()), padding, 300);
                else if (h.Count() > 0)
                    edited = h.RemoveChunkFromFile(h.Count() - 1 - int(size % h.Count()), padding);
                if (edited && h.FindDataChunk() < 0)
                    audio = "-";
            }
        }
    }
    if (edited) {
        clRIFFHandler again;
        if (!again.Initialize(fd, &none) || !again.editRefusal.IsEmpty())
            abort();   // an edit leaves a consistent file
        const std::string after = DataBytes(again);
        if (audio != "-" && after != audio)
            abort();   // and the audio as it was
    }
    close(fd);
    return 0;
}
