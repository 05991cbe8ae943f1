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
#include "decode/format/tests/ContainerTestSupport.h"
#include "decode/host/SnDecoder.h"

namespace flactest {

using containertest::CapturedReport;
using containertest::Fields;
using containertest::Value;

inline void SetCodecOption(const wchar_t* name, uint32_t value)
{
    ASSERT_TRUE(XRegistry::SetDWORD(value, name, L"HKCU", kCodecOptionsKey));
}

inline void SetTaggingOption(const wchar_t* name, uint32_t value)
{
    ASSERT_TRUE(XRegistry::SetDWORD(value, name, L"HKCU", kCodecTaggingKey));
}

inline std::string Md5Hex(const std::string& bytes)
{
    Md5Context ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    unsigned char digest[16];
    Md5Final(digest, &ctx);
    return containertest::Hex(digest, 16);
}

// Everything one open, decode and close through the host gave.
struct DecodeRun {
    uint32_t opened = 0;
    uint32_t closed = 0;
    bool failed = false;   // a DecodeBlock answered 0
    bool ended = false;    // a block carried the end mark
    STSnAudioInfo info{};
    NTag tags;
    NTag props;
    tWAVEFORMATEX format{};
    std::string pcm;
    std::vector<uint64_t> positions;   // PositionMsec of the blocks with audio
};

struct Request {
    uint32_t flags = kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties;
    uint64_t first = 0;
    uint64_t last = ~uint64_t(0);
    std::optional<uint64_t> seek;      // SetPosition before the first block
    bool decode = true;                // every block up to the end mark
    const wchar_t* key = L"abc.flac";  // what the host loads the module for
};

inline DecodeRun Decode(const std::string& path, const Request& rq = {}, const STNStdReport* report = nullptr)
{
    DecodeRun r;
    RegisterCodecModules();
    clSnDecoder host;
    if (!host.LoadFor(rq.key, report))
        return r;
    STDecoderQuery q{};
    q.RangeStart = rq.first;
    q.RangeEnd = rq.last;
    host.Set(L"Set Decode Range", &q);
    const XStr wpath(path.c_str(), true);
    STDecoderOpen open{};
    open.Path = wpath.p;
    open.Flags = rq.flags;
    r.opened = host.Open(&open);
    r.info = open.Info;
    if (open.TagData)
        r.tags.FromRaw(open.TagData, open.TagSize);
    if (open.PropData)
        r.props.FromRaw(open.PropData, open.PropSize);
    if (r.opened && rq.decode && (rq.flags & kOpenDecode)) {
        if (rq.seek && !host.SetPosition(*rq.seek)) {
            r.failed = true;
        } else {
            for (int guard = 0; guard < 1000000; ++guard) {
                STDecodeBlock b{};
                if (!host.DecodeBlock(&b)) {
                    r.failed = true;
                    break;
                }
                if (b.Size) {
                    r.pcm.append(reinterpret_cast<const char*>(b.Data), b.Size);
                    r.positions.push_back(b.PositionMsec);
                    std::memcpy(&r.format, &b.WFXEx, sizeof r.format);
                }
                if (b.EndOfStream) {
                    r.ended = true;
                    break;
                }
            }
        }
    }
    r.closed = host.Close(nullptr);
    return r;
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
