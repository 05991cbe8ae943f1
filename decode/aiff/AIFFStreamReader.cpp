/*
 * Reads an AIFF stream once from front to back and leaves the input at the first audio byte.
 * Initialize has to come first; after it the tag, property and decode calls each go through
 * PullOutCOMMnSSND, which scans the chunks and fills the shared format and byte range. Once that
 * has succeeded with both chunks found, later calls reuse the result, because the bytes in front
 * of the audio have already been consumed. PrepareToDecodeAudio then moves to the first requested
 * frame, and the base class draws its blocks through ReadRaw from wherever the input stands.
 */
#include "decode/aiff/AIFFStreamReader.h"

#include <algorithm>
#include <string>

#include "decode/aiff/AIFFHandler.h"
#include "decode/format/ChunkBytes.h"
#include "decode/format/WaveProperties.h"
#include "decode/host/AudioProperties.h"

namespace {

// The size a stream without a length is taken to have.
constexpr uint64_t kStreamUnknownSize = 2999999988ull;

} // namespace

// ---------------------------------------------------------------------------
// Stream reader

bool clAIFFStreamReader::Initialize(DecoderInputFile* in, const STNStdReport* sink, uint64_t start, uint64_t end)
{
    // A null sink becomes an all-zero report, so later code can pass &report without checking.
    // Nothing is read from the input here; the state of an earlier stream is cleared so that the
    // next PullOutCOMMnSSND scans again.
    report = sink ? *sink : STNStdReport{0, 0, 0};
    input = in;
    range = STAudioByteRange{};
    range.rangeStart = start;
    range.rangeEnd = end;
    ssndFound = endless = formIsAIFC = false;
    commBytes = XMem();
    scanReader.Clear();
    fmt.Reset();
    return true;
}

// Scans the chunk list first, then walks it in file order: "COMM" fills the format, and "SSND"
// sets the range and ends the walk.
bool clAIFFStreamReader::PullOutCOMMnSSND()
{
    if (commBytes.size && ssndFound)
        return true;
    if (!input)
        return false;
    ReportTraceScope trace(&report, "PullOutCOMMnSSND");
    // The chunks up to the audio, as the AIFF handler scans a file.
    bool unknown = false;
    const int64_t total = input->Size(&unknown);
    const uint64_t size = !unknown && total > 0 ? uint64_t(total) : kStreamUnknownSize + 12;
    scanReader.Begin(input, &report);
    clAIFFHandler scan;
    if (!scan.ScanStream([this](uint64_t offset, uint8_t* out, uint32_t n) { return scanReader.Read(offset, out, n); },
                         size, &report))
        return false;
    // Has to be known before the walk, since Assign reads the "COMM" body differently for an AIFC
    // form.
    formIsAIFC = FourCCMatches(scan.formType, "AIFC", true);
    for (int64_t i = 0; i < scan.chunks.Count(); ++i) {
        const STAIFFChunk* c = scan.chunks.GetAt(i);
        if (FourCCMatches(c->code, "COMM", true)) {
            LogLine(L"Assigning 'COMM' chunk to WFX", &report);
            const uint64_t bodySize = c->dataSize;
            // Checked before the buffer is allocated, so a damaged size field cannot ask for a
            // huge one. Both limits are themselves accepted.
            if (bodySize < kAIFFMinCommonBody || bodySize > kAIFFMaxCommonBody) {
                LogError(L"Error 'COMM' chunk is a bad size.", &report, "PullOutCOMMnSSND");
                return false;
            }
            // The scan read through the body when a chunk followed; a last
            // chunk's body is still ahead.
            const uint64_t at = uint64_t(c->dataPosition);
            // Passed is tried first because the input may already be beyond the body; Read only
            // serves a body that is still ahead.
            if (!commBytes.SetSize(bodySize) ||
                !(scanReader.Passed(at, commBytes.ptr, uint32_t(bodySize)) ||
                  scanReader.Read(at, commBytes.ptr, uint32_t(bodySize)))) {
                // A non-empty commBytes means the format has been read, so a half-filled buffer
                // must not stay behind.
                commBytes = XMem();
                LogError(L"Error cannot read 'COMM' chunk from file.", &report, "PullOutCOMMnSSND");
                return false;
            }
            fmt.Assign(commBytes.ptr, commBytes.size, formIsAIFC);
        } else if (FourCCMatches(c->code, "SSND", true)) {
            ssndFound = true;
            const int64_t chunkSize = int64_t(c->dataSize);
            uint8_t head[8] = {};
            // The sound data chunk starts with two 32-bit fields, the offset and the block size.
            // Both are consumed, but only the offset is used.
            if (!scanReader.ReadExact(head, 8)) {
                LogError(L"Error cannot read 'SSND' chunk from file.", &report, "PullOutCOMMnSSND");
                return false;
            }
            // The offset bytes in front of the first sample frame are read
            // past, within the chunk (an endless chunk has no end).
            const bool open = chunkSize == 0 && !input->seekable;
            // With a chunk size of 108 and a stored offset of 200, the clamp gives 100, the bytes
            // left after the 8-byte head. With a chunk size of 4 the upper limit would be -4, so
            // max raises it to 0 and keeps the clamp's bounds in order.
            const int64_t offset = open ? ReadBigEndian32(head)
                                        : std::clamp<int64_t>(ReadBigEndian32(head), 0, std::max<int64_t>(chunkSize - 8, 0));
            if (offset > 0 && !scanReader.Skip(uint64_t(offset))) {
                LogError(L"Error cannot read 'SSND' chunk from file.", &report, "PullOutCOMMnSSND");
                return false;
            }
            range.dataStart = c->dataPosition + 8 + offset;
            // The end never lies before the start: a chunk of 4 bytes gives a start of position +
            // 8 and an end raised to the same value, which is an empty range.
            range.dataEnd = std::max(c->dataPosition + chunkSize, range.dataStart);
            if (open) {
                // No real end is known, so a far one is set, and endless lets the base class take
                // a short read as the end of the audio.
                range.dataEnd = 4294967295000ll;
                endless = true;
            }
            // The walk stops at "SSND", so only a "COMM" chunk in front of it counts.
            if (!commBytes.size) {
                LogError(L"Error wave file has no COMM format chunk.", &report, "PullOutCOMMnSSND");
                return false;
            }
            return true;
        }
    }
    return true;
}

// Hands out the raw form of an empty tag set and leaves the version text empty. Null is returned
// only when the header cannot be read. The result points at a member that the next call
// overwrites.
XMem* clAIFFStreamReader::ReadIDTags(XStr& tagVersionText)
{
    tagVersionText.Empty();
    ReportTraceScope trace(&report, "ReadIDTags");
    tags.SetSize(0);
    if (!PullOutCOMMnSSND())
        return nullptr;
    NTag none;
    none.ToRaw(tags);
    return &tags;
}

// Builds the property list from the format and range alone, without reading audio. The pointer
// returned is to a member that the next call refills.
XMem* clAIFFStreamReader::FillAudioProps(const XStr&)
{
    ReportTraceScope trace(&report, "FillAudioProps");
    properties.SetSize(0);
    if (!PullOutCOMMnSSND())
        return nullptr;
    NTag props;
    const uint16_t tag = fmt.Tag();
    AddLoggedProperty(props, kPropAudioQuality, WaveAudioQualityText(fmt.format, tag), &report);
    AddLoggedProperty(props, kPropChannelMapping, WaveChannelMappingText(fmt.format), &report);
    // The sample count is bytes divided by the frame size, so 400 bytes at 4 per frame give 100.
    // That only holds for uncompressed formats; max keeps a frame size of 0 from dividing by zero.
    if (tag == kWaveFormatPCM || tag == kWaveFormatIEEEFloat)
        AddLoggedProperty(props, kPropSampleCount,
                    SampleCountText(uint64_t(range.Bytes(fmt.format)) / std::max<uint16_t>(fmt.format->nBlockAlign, 1)),
                    &report);
    AddLoggedProperty(props, kPropGapless,
                XStr(GaplessText(tag == kWaveFormatPCM || tag == kWaveFormatADPCM || tag == kWaveFormatIEEEFloat)),
                &report);
    props.ToRaw(properties);
    return &properties;
}

bool clAIFFStreamReader::PrepareToDecodeAudio(STSnAudioInfo& info)
{
    ReportTraceScope trace(&report, "PrepareToDecodeAudio");
    if (!PullOutCOMMnSSND() || !AIFFCheckDecodable(fmt, &report))
        return false;
    // Both values come from the range that PullOutCOMMnSSND set, and the skip below relies on
    // current. For audio starting at byte 54 and a first frame at byte 1054, 1000 bytes are read
    // past.
    range.current = range.StartOffset(fmt.format);
    range.remaining = range.Bytes(fmt.format);
    // The input stands at the first audio byte: a range that starts later
    // is reached by reading past the frames before it.
    if (range.current > range.dataStart && !scanReader.Skip(uint64_t(range.current - range.dataStart))) {
        LogError(L"Error reading data from file.", &report, "PrepareToDecodeAudio");
        return false;
    }
    CopyWaveFormat(fmt.format, info.WFXEx);
    return true;
}

// Reads from the current position without seeking, so whatever moves the input has to keep
// range.current in step. A short count is passed on as it is; only a reported error becomes -1.
int64_t clAIFFStreamReader::ReadRaw(uint8_t* out, int64_t n)
{
    bool error = false;
    const uint32_t got = input->Read(out, uint32_t(n), XFILE_POS_CURRENT, &error);
    return error ? -1 : int64_t(got);
}

// Works only on a seekable input; otherwise it returns false and leaves the range untouched. The
// remaining count is recomputed from the new offset to the end of the range, so decoding still
// stops at the requested end.
bool clAIFFStreamReader::SetPosition(uint64_t frame)
{
    if (!input || !input->seekable)
        return false;
    const int64_t offset = range.FrameOffset(fmt.format, frame);
    range.current = offset;
    range.remaining = range.EndOffset(fmt.format) - offset;
    if (!input->Seek(offset, XFILE_SEEK_SET)) {
        LogError(L"Error SetPosition returned false.", &report, "SetPosition");
        return false;
    }
    return true;
}

// Releases nothing: the input is a plain pointer handed in by the caller, and the buffers stay
// until they are reused or the reader is destroyed.
void clAIFFStreamReader::Close()
{
    ReportTraceScope trace(&report, "Close");
}
