// Any bytes as a ".caf" file opened through the module for everything at
// once: information, tags, properties and decoding to the end, then a seek.
// Every block must be whole frames taken from inside the audio data, and
// no more frames come than the sample count the open reported.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "decode/caf/CAFModule.h"
#include "decode/format/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = MemoryFileWith(data, size);
    if (fd < 0)
        return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const XStr wide(path, true);

    STNStdReport none{0, 0, 0};
    void* instance = gDecoderModuleCAF.New(&none);
    STDecoderQuery range{};
    // A range chosen by the input's length: all of it, or a slice.
    range.RangeStart = size % 3;
    range.RangeEnd = size % 2 ? UINT64_MAX : size / 4;
    gDecoderModuleCAF.Set(instance, L"Set Decode Range", &range);
    STDecoderOpen request{};
    request.Path = wide.p;
    request.Flags = kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties;
    if (gDecoderModuleCAF.Open(instance, &request) == 1) {
        const uint32_t align = request.Info.WFXEx.Format.nBlockAlign;
        uint64_t total = 0;
        for (int i = 0; i < 1000; ++i) {
            STDecodeBlock block{};
            if (gDecoderModuleCAF.DecodeBlock(instance, &block) != 1)
                break;
            if (align == 0 || block.Size % align != 0 || block.Size > 65536)
                abort();
            total += block.Size;
            if (block.EndOfStream)
                break;
        }
        if (total > size)
            abort();   // nothing is delivered that the file does not hold
        NTag properties;
        if (request.PropData)
            properties.FromRaw(request.PropData, request.PropSize);
        const int64_t reported = ReportedFrames(properties);
        if (reported >= 0 && align && total / align > uint64_t(reported))
            abort();   // more frames than the sample count the open reported
        if (gDecoderModuleCAF.SetPosition(instance, size / 2) == 1) {
            STDecodeBlock block{};
            gDecoderModuleCAF.DecodeBlock(instance, &block);
        }
    }
    gDecoderModuleCAF.Close(instance, nullptr);
    gDecoderModuleCAF.Delete(instance);
    close(fd);
    return 0;
}
