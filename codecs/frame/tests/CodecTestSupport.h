// Helpers of the codec modules' tests: one open, decode and close through
// the decoder host with everything it hands out, the modules' settings, and
// the MD5 of decoded bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/settings/XRegistry.h"
#include "base/text/Md5.h"
#include "base/text/DisplayText.h"
#include "codecs/frame/CodecModule.h"
#include "codecs/frame/CodecModules.h"
#include "decode/format/tests/ContainerTestSupport.h"
#include "decode/host/SnDecoder.h"

namespace codectest {

using containertest::CapturedReport;
using containertest::Fields;
using containertest::Value;

// A file the tests share that another program made (no Debian tool writes
// its format), kept in the source tree with where it came from:
// "taglib/mac-399.ape" is tests/fixtures/taglib/mac-399.ape.
inline std::string FixtureFile(const std::string& name)
{
    return std::string(CZ_SOURCE_DIR) + "/tests/fixtures/" + name;
}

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
    const wchar_t* key = nullptr;      // what the host loads the module for (null: the path)
    std::vector<const wchar_t*> sets;  // Set keys given before the open
};

inline DecodeRun HostDecode(const std::string& path, const Request& rq = {}, const STNStdReport* report = nullptr)
{
    DecodeRun r;
    RegisterCodecModules();
    clSnDecoder host;
    const XStr wpath(path.c_str(), true);
    if (!host.LoadFor(rq.key ? rq.key : wpath.p, report))
        return r;
    STDecoderQuery q{};
    q.RangeStart = rq.first;
    q.RangeEnd = rq.last;
    host.Set(L"Set Decode Range", &q);
    for (const wchar_t* key : rq.sets) {
        STDecoderQuery none{};
        host.Set(key, &none);
    }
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

} // namespace codectest
