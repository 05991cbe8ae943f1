// Any bytes as an AIFF file: the scan must stay inside them and agree with
// the positions edits compute; an edit of a file whose layout matches must
// leave the other chunks' bytes where the new layout says.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode/aiff/AIFFHandler.h"
#include "decode/format/fuzz/FuzzSupport.h"

namespace {

// Returns a chunk's data as a string. A short read aborts, because the scan has already placed the
// chunk inside the file and its bytes must be readable.
std::string Bytes(clAIFFHandler& h, const STAIFFChunk* c)
{
    std::string s(size_t(c->dataSize), '\0');
    uint64_t got = 0;
    if (!h.ReadFull(uint64_t(c->dataPosition), s.data(), c->dataSize, &got) || got != c->dataSize)
        abort();
    return s;
}

} // namespace

// Checks the scan first, then makes one edit chosen by the input's size, scans the result with a
// second handler and compares it with the bytes kept from before. Any mismatch aborts, which the
// fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = MemoryFileWith(data, size);
    if (fd < 0)
        return 0;
    {
        clAIFFHandler h;
        if (h.Initialize(fd, nullptr)) {
            for (int64_t i = 0; i < h.chunks.Count(); ++i) {
                const STAIFFChunk* c = h.chunks.GetAt(i);
                // Added in 64 bits, so a large 32-bit size cannot wrap around and pass the check.
                if (uint64_t(c->dataPosition) + c->dataSize > size)
                    abort();
            }
            uint8_t rate[10];
            uint64_t got = 0;
            const STAIFFChunk* comm = h.GetChunk("COMM", false);
            // The sample rate is a 10-byte extended float behind 8 bytes of other fields, hence at
            // least 18 bytes. The result is dropped; the conversion only has to cope with any bit
            // pattern.
            if (comm && comm->dataSize >= 18 && h.ReadFull(uint64_t(comm->dataPosition) + 8, rate, 10, &got) &&
                got == 10)
                (void)ExtendedToRate(rate);
            // The count check also keeps the modulo below from dividing by zero.
            if (h.layoutMatchesFile && h.chunks.Count() > 0) {
                // Every chunk's bytes, compared afterwards (the replaced one
                // excepted).
                const int edited = int(size % uint64_t(h.chunks.Count()));
                std::vector<std::string> kept;
                for (int64_t i = 0; i < h.chunks.Count(); ++i)
                    kept.push_back(Bytes(h, h.chunks.GetAt(i)));
                // Lengths run from 0 to 36, so empty and odd-sized bodies both occur.
                const std::string tag(size % 37, 'T');
                bool ok = false;
                switch (size % 3) {
                case 0:
                    ok = h.ReplaceChunkDataOnFile(edited, tag.data(), tag.size());
                    break;
                case 1:
                    ok = h.RemoveChunkFromFile(edited);
                    // kept follows the edit, so its indexes match the chunk list of the second
                    // scan.
                    if (ok)
                        kept.erase(kept.begin() + edited);
                    break;
                default:
                    ok = h.AddNewChunkToFile("ID3 ", tag.size());
                    // The body of an added chunk is never written here, so it is expected to read
                    // back as zeros at the end of the list.
                    if (ok)
                        kept.push_back(std::string(tag.size(), '\0'));
                    break;
                }
                // An edit that reports failure is not compared.
                if (ok) {
                    clAIFFHandler again;
                    if (!again.Initialize(fd, nullptr) || !again.layoutMatchesFile ||
                        again.chunks.Count() != int64_t(kept.size()))
                        abort();
                    // The replaced chunk is skipped because kept still holds its old bytes.
                    for (int64_t i = 0; i < again.chunks.Count(); ++i)
                        if (!(size % 3 == 0 && i == edited) && Bytes(again, again.chunks.GetAt(i)) != kept[size_t(i)])
                            abort();
                }
            }
        }
    }
    // The handlers' scope has ended, so they are destroyed while the descriptor is still open.
    close(fd);
    return 0;
}
