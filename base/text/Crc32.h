// CRC-32 of the IEEE 802.3 / zlib kind (reflected polynomial 0xEDB88320).
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 of the block. Passing an earlier result as `crc` continues it, so
// Crc32(b, nb, Crc32(a, na)) is the CRC-32 of a followed by b; a null or
// empty block leaves `crc` as it is.
uint32_t Crc32(const void* data, size_t len, uint32_t crc = 0);
