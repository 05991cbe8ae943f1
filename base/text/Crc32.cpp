#include "base/text/Crc32.h"

#include <zlib.h>

// zlib's is the same CRC, computed several bytes at a time: the journal seals
// every block an in-place edit changes, moves of the audio included, and a
// byte-at-a-time table made that sealing cost more than the move's own reads.
uint32_t Crc32(const void* data, size_t len, uint32_t crc)
{
    if (!data || len == 0)
        return crc;
    return uint32_t(crc32_z(crc, static_cast<const Bytef*>(data), len));
}
