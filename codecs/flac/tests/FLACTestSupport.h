// Helpers of the FLAC module's tests: one decode through the decoder host
// with everything it hands out, the module's settings, and the byte edits
// that damage a file's blocks.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/settings/XRegistry.h"
#include "base/text/Md5.h"
#include "codecs/flac/DecoderFLAC.h"
#include "codecs/frame/CodecModules.h"
#include "codecs/frame/tests/CodecTestSupport.h"
#include "decode/format/tests/ContainerTestSupport.h"
#include "decode/host/SnDecoder.h"

namespace flactest {

using codectest::CapturedReport;
using codectest::DecodeRun;
using codectest::Fields;
using codectest::Md5Hex;
using codectest::Request;
using codectest::SetCodecOption;
using codectest::SetTaggingOption;
using codectest::Value;

// A decode through the host, which loads the module for a ".flac" name
// unless the request names another key.
inline DecodeRun Decode(const std::string& path, const Request& rq = {}, const STNStdReport* report = nullptr)
{
    Request named = rq;
    if (!named.key)
        named.key = L"abc.flac";
    return codectest::HostDecode(path, named, report);
}

// The 24-bit length of the metadata block whose header is at `at`.
inline uint32_t BlockLength(const std::string& file, size_t at)
{
    return uint32_t(uint8_t(file[at + 1])) << 16 | uint32_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
}

inline void SetBlockLength(std::string& file, size_t at, uint32_t length)
{
    file[at + 1] = char(length >> 16);
    file[at + 2] = char(length >> 8);
    file[at + 3] = char(length);
}

// The offsets of the block headers of a native FLAC file (no ID3v2 in front).
inline std::vector<size_t> BlockHeaders(const std::string& file)
{
    std::vector<size_t> out;
    size_t at = 4;
    while (at + 4 <= file.size()) {
        out.push_back(at);
        const bool last = uint8_t(file[at]) & 0x80;
        at += 4 + BlockLength(file, at);
        if (last)
            break;
    }
    return out;
}

inline int BlockType(const std::string& file, size_t at)
{
    return uint8_t(file[at]) & 0x7F;
}

} // namespace flactest
