#include "codecs/mp3/Mpg123Decoder.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>

namespace {

// mpg123 flags: quiet, gapless, a small peek-ahead buffer for sync on
// streams, fuzzy seeks, and ID3v2 tags stepped over instead of read (a tag
// met inside the stream would otherwise be read into memory of the size its
// header claims, up to 256 MiB, at every packet until it is whole).
constexpr long kMpg123Flags = MPG123_QUIET | MPG123_GAPLESS | MPG123_SEEKBUFFER | MPG123_FUZZY | MPG123_SKIP_ID3V2;
static_assert(kMpg123Flags == 0x2360);

// Whether the first n bytes of b can begin an ID3v2 tag header: "ID3", a
// version and revision other than 0xFF, flags, and a size of four 7-bit bytes.
bool MayBeID3v2Header(const uint8_t* b, uint32_t n)
{
    static const uint8_t kTag[3] = {'I', 'D', '3'};
    for (uint32_t i = 0; i < n; ++i) {
        if (i < 3 ? b[i] != kTag[i] : i < 5 ? b[i] == 0xFF : i >= 6 && (b[i] & 0x80))
            return false;
    }
    return true;
}

// The bytes of a tag after its 10-byte header: the size, and the footer
// when the flags announce one.
uint64_t ID3v2TagRest(const uint8_t* b)
{
    const uint64_t size = uint64_t(b[6]) << 21 | uint64_t(b[7]) << 14 | uint64_t(b[8]) << 7 | b[9];
    return size + ((b[5] & 0x10) ? 10 : 0);
}
static_assert(clMpg123Decoder::kResyncFail == MPG123_RESYNC_FAIL);

// Any float encoding among those the library can produce.
constexpr int kAnyFloatEncoding = 0xE00;

} // namespace

clMpg123Decoder::clMpg123Decoder() = default;

clMpg123Decoder::~clMpg123Decoder()
{
    Reset();
}

void clMpg123Decoder::Reset()
{
    if (handle)
        mpg123_delete(handle);
    // mpg123_exit is not called: it would be process-wide while other
    // instances may still decode (and it does nothing in current versions).
    handle = nullptr;
    libraryInitialised = false;
    pending = XMem();
    view.ResetRaw(nullptr, kWaveFormatPCM, 16, 0);
    endOfStream = inputExhausted = false;
    optionText.Empty();
    averageBitRate = lastBitRate = 0;
    input = nullptr;
    errorsAreFatal = 0;
    errorNoted = false;
    rangeFirst = 0;
    rangeLast = kRangeToEnd;
    producedBytes = 0;
    floatDecoding = false;
    formatOnly = false;
    packetMode = false;
    atStreamStart = true;
    headBytes = 0;
    skipLeft = 0;
}

bool clMpg123Decoder::Init(DecoderInputFile* inputFile, const STNStdReport* sink, int32_t outputCode,
                           uint32_t fatalErrors, const wchar_t* options, bool packets, uint64_t first, uint64_t last)
{
    Reset();
    input = inputFile;
    report = sink ? *sink : STNStdReport{0, 0, 0};
    errorsAreFatal = fatalErrors;
    optionText = XStr(options ? options : L"");
    packetMode = packets;
    rangeFirst = first;
    rangeLast = last;
    LogLine(L"->->", &report, "Init");

    if (!packetMode) {
        // Reading MPEG files themselves is not part of this decoder yet.
        LogError(L"Error decoding mp3 files is not available.", &report, "Init");
        return false;
    }

    int error = MPG123_OK;
    if (mpg123_init() != MPG123_OK || (handle = mpg123_new(nullptr, &error)) == nullptr) {
        LogError(L"Error Initializing mpg123.", &report, "Init");
        return false;
    }
    libraryInitialised = true;
    mpg123_param(handle, MPG123_VERBOSE, 0, 0);
    mpg123_param(handle, MPG123_FLAGS, kMpg123Flags, 0);
    mpg123_param(handle, MPG123_INDEX_SIZE, -1, 0);

    const int* encodings = nullptr;
    size_t encodingCount = 0;
    mpg123_encodings(&encodings, &encodingCount);
    for (size_t i = 0; i < encodingCount; ++i)
        if (encodings[i] & kAnyFloatEncoding)
            floatDecoding = true;
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    mpg123_format_none(handle);
    for (size_t i = 0; i < rateCount; ++i)
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO,
                      floatDecoding ? MPG123_ENC_FLOAT_32 : MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(handle) != MPG123_OK) {
        LogError(L"Error Initializing mpg123.", &report, "Init");
        return false;
    }

    const uint16_t bits = outputCode == 2 || outputCode == 3 ? 32 : outputCode == 1 ? 24 : 16;
    SetPCM(0, 0, bits);
    if (outputCode == 3)
        SetSampleKind(kWaveFormatIEEEFloat);
    XStr line;
    line.Format(L"mpg123 output: %i-bit", int(bits));
    LogLine(line.p, &report, "Init");

    // Packet mode: the stream begins with the first packet.
    LogLine(L"mpeg data stream begins at byte position: 0", &report, "Init");
    LogLine(L"<-<-", &report, "Init");
    return true;
}

bool clMpg123Decoder::FailDecoding()
{
    LogError(L"Error decoding mp3 data stream, is corrupt?", &report);
    endOfStream = true;
    inputExhausted = true;
    return false;
}

bool clMpg123Decoder::NoteCorruption()
{
    if (errorsAreFatal)
        return false;
    if (!errorNoted) {
        LogInformation(L"Error decoding mp3 data stream, is corrupt?", &report);
        errorNoted = true;
    }
    return true;
}

bool clMpg123Decoder::DecodeFed(const uint8_t* bytes, size_t count)
{
    if (!handle)
        return false;
    // After the end mark (or an error that ended the stream) nothing more
    // is decoded.
    if (endOfStream)
        return true;
    int result = mpg123_feed(handle, bytes, count);
    int idle = 0;
    for (;;) {
        if (result == MPG123_NEED_MORE)
            return true;
        if (result == MPG123_ERR) {
            // mpg123 reports a failed resync as an error whose code says so;
            // only that one can be stepped over.
            if (mpg123_errcode(handle) != MPG123_RESYNC_FAIL || !NoteCorruption())
                return FailDecoding();
        }
        if (formatOnly && Format()->nChannels != 0)
            return true;

        off_t frame = 0;
        unsigned char* audio = nullptr;
        size_t got = 0;
        result = mpg123_decode_frame(handle, &frame, &audio, &got);
        if (result == MPG123_DONE && got == 0)
            return true;
        if (result == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(handle, &rate, &channels, &encoding);
            SetSampleRate(uint32_t(std::max(rate, 0L)), false);
            SetChannels(uint16_t(std::clamp(channels, 0, 2)), true);
            view.Reset(nullptr, *this, optionText.IsEmpty() ? nullptr : optionText.p);
        }
        if (got != 0 && audio) {
            // Whole samples only; the pending buffer grows by what it held
            // and some more, so that steady decoding rarely reallocates.
            got -= got % DecodedBytesPerSample();
            if (!pending.WriteAt(int64_t(pending.dataLength), audio, got, pending.dataLength + 16384)) {
                LogError(L"Error allocating memory.", &report, "DecodeFed");
                endOfStream = inputExhausted = true;
                return false;
            }
            pending.dataLength += got;
            producedBytes += got / DecodedBytesPerSample() * OutputBytesPerSample();
            idle = 0;
        } else if (result != MPG123_NEW_FORMAT && ++idle > kMaxIdleResults) {
            // A result that repeats without audio: wait for more input.
            return true;
        }
        if (result == kResyncFail && !NoteCorruption())
            return FailDecoding();
    }
}

bool clMpg123Decoder::SkipLeadingTags(const uint8_t*& bytes, size_t& count)
{
    while (atStreamStart && count) {
        if (skipLeft) {
            const size_t n = size_t(std::min<uint64_t>(skipLeft, count));
            skipLeft -= n;
            bytes += n;
            count -= n;
            continue;
        }
        const uint32_t n = uint32_t(std::min<size_t>(sizeof head - headBytes, count));
        std::memcpy(head + headBytes, bytes, n);
        if (!MayBeID3v2Header(head, headBytes + n)) {
            // Not a tag: what was held is the stream's start; the bytes just
            // taken into head are still in bytes.
            atStreamStart = false;
            const uint32_t held = headBytes;
            headBytes = 0;
            return held == 0 || DecodeFed(head, held);
        }
        headBytes += n;
        bytes += n;
        count -= n;
        if (headBytes == sizeof head) {
            // A whole tag header: its bytes are dropped, and another tag
            // may follow.
            skipLeft = ID3v2TagRest(head);
            headBytes = 0;
        }
    }
    return true;
}

bool clMpg123Decoder::FinishInput()
{
    if (!handle || endOfStream)
        return true;
    atStreamStart = false;
    const uint32_t held = headBytes;
    headBytes = 0;
    if (held && !DecodeFed(head, held))
        return false;
    // Only a stream that has not given a frame yet can have its first frame
    // waiting for a confirmation (a decoder in step reads each header where
    // the frame before it ends); without the check a chance header in
    // damaged bytes could pass for a frame, so it is dropped only here.
    if (producedBytes == 0) {
        mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_NO_READAHEAD, 0);
        if (!DecodeFed(nullptr, 0))
            return false;
    }
    endOfStream = inputExhausted = true;
    return true;
}

bool clMpg123Decoder::FillMp3Buffer(uint8_t* out, uint32_t capacity, uint32_t& produced, uint32_t& bitRate,
                                    PCMBuffer* packet)
{
    produced = 0;
    bitRate = 0;
    const uint32_t outBytes = OutputBytesPerSample(), decodedBytes = DecodedBytesPerSample();
    if (packetMode && !packet)
        return false;
    if (packet)
        packet->used = 0;
    while (pending.dataLength >= decodedBytes && outBytes != 0) {
        const uint64_t available = pending.dataLength / decodedBytes;
        uint64_t n = available;
        uint8_t* target = nullptr;
        if (packetMode) {
            // All of it, in the packet buffer grown to fit.
            const uint32_t channels = std::max<uint32_t>(1, Format()->nChannels);
            const uint64_t frames = (n + channels - 1) / channels;
            if (frames * channels * outBytes > UINT32_MAX ||
                !packet->SetFormatAndResize(uint32_t(frames), *this, false, false)) {
                LogError(L"Error allocating memory.", &report, "FillMp3Buffer");
                return false;
            }
            target = packet->data;
        } else {
            n = std::min<uint64_t>(n, (capacity - produced) / outBytes);
            if (n == 0 || !out)
                break;
            target = out + produced;
        }
        view.SetData(target);
        const uint8_t* source = pending.ptr;
        if (floatDecoding) {
            for (uint64_t i = 0; i < n; ++i) {
                float v;
                std::memcpy(&v, source + i * 4, 4);
                view.PutSample(int64_t(i), double(v));
            }
        } else {
            for (uint64_t i = 0; i < n; ++i) {
                int16_t v;
                std::memcpy(&v, source + i * 2, 2);
                view.PutSample32(int64_t(i), int32_t(v) * 65536);
            }
        }
        produced += uint32_t(n * outBytes);
        const uint64_t consumed = n * decodedBytes;
        std::memmove(pending.ptr, pending.ptr + consumed, size_t(pending.dataLength - consumed));
        pending.dataLength -= consumed;
        if (packetMode) {
            packet->used = produced;
            break;
        }
        if (produced + outBytes > capacity)
            break;
    }
    return true;
}

bool clMpg123Decoder::DecodePacket(const uint8_t* bytes, uint32_t count, PCMBuffer& buffer, uint32_t& bitRate,
                                   bool last)
{
    // A packet that decodes to nothing must not hand out the last one again.
    buffer.used = 0;
    bitRate = 0;
    size_t rest = bytes ? count : 0;
    if (!SkipLeadingTags(bytes, rest))
        return false;
    if (rest && !DecodeFed(bytes, rest))
        return false;
    if (last && !FinishInput())
        return false;
    uint32_t produced = 0;
    return FillMp3Buffer(nullptr, 0, produced, bitRate, &buffer);
}

uint64_t clMpg123Decoder::OutputPosition() const
{
    const uint64_t held = pending.dataLength / DecodedBytesPerSample() * OutputBytesPerSample();
    const uint64_t before = rangeFirst * Format()->nBlockAlign;
    const uint64_t delivered = producedBytes > held ? producedBytes - held : 0;
    return delivered > before ? delivered - before : 0;
}
