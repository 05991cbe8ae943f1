#include "codecs/mp3/Mpg123Decoder.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>

#include "decode/input/DecoderInputFile.h"

namespace {

// mpg123 flags: quiet, a small peek-ahead buffer for sync on streams, fuzzy
// seeks, and ID3v2 tags stepped over instead of read (a tag met inside the
// stream would otherwise be read into memory of the size its header claims,
// up to 256 MiB, at every packet until it is whole). mpg123's own gapless
// trimming stays off: the decode range does it, in one count of samples
// that also holds after a jump, where mpg123 would not know the stream's
// encoder delay any more.
constexpr long kMpg123Flags = MPG123_QUIET | MPG123_SEEKBUFFER | MPG123_FUZZY | MPG123_SKIP_ID3V2;
static_assert(kMpg123Flags == 0x2320);
static_assert(clMpg123Decoder::kResyncFail == MPG123_RESYNC_FAIL);

// Any float encoding among those the library can produce.
constexpr int kAnyFloatEncoding = 0xE00;

// Frames searched for in the middle of a file to tell constant from
// variable bit rate, and the audio a file needs for the search.
constexpr uint32_t kScanBytes = 100000;
constexpr uint64_t kScanMinimumAudio = 20000;
// Bytes before the audio end searched for an encoder's name.
constexpr uint32_t kEncoderSearchBytes = 2048;
// Rounds of reading without any decoded sample before FillMp3Buffer hands
// back an empty block (the caller asks again; the input has moved on).
constexpr int kMaxEmptyRounds = 16;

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

// A whole ID3v2 tag header at the start of a file's stream: "ID3", flags
// whose low four bits are 0, and a synchsafe size.
bool IsLeadingID3v2(const uint8_t* b, uint32_t n)
{
    return n >= 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3' && (b[5] & 0x0F) == 0 && b[6] < 0x80 &&
           b[7] < 0x80 && b[8] < 0x80 && b[9] < 0x80;
}

// A frame header as mpg123 reads it: the 32 bits with the sync, or the
// bits after the sync a walked frame keeps. A version of 01 (reserved) is
// read as MPEG 2.5, as mpg123 reads it.
constexpr uint32_t kHeaderSync = 0xFFE00000;
uint32_t HeaderLayer(uint32_t h)
{
    return 4 - ((h >> 17) & 3);
}
bool HeaderLowRate(uint32_t h)  // MPEG 2 or 2.5
{
    return ((h >> 19) & 3) != 3;
}
bool HeaderMono(uint32_t h)
{
    return ((h >> 6) & 3) == 3;
}
bool HeaderCrc(uint32_t h)
{
    return ((h >> 16) & 1) == 0;
}
// Samples per channel of the frame. mpg123's synthesis ring steps on once
// for every 32 of them.
uint32_t HeaderSamples(uint32_t h)
{
    const uint32_t layer = HeaderLayer(h);
    return layer == 1 ? 384 : layer == 2 ? 1152 : HeaderLowRate(h) ? 576 : 1152;
}
// mpg123's check of a header (which takes a free-format one).
bool HeaderValid(uint32_t h)
{
    return (h & kHeaderSync) == kHeaderSync && ((h >> 17) & 3) != 0 && ((h >> 12) & 15) != 15 && ((h >> 10) & 3) != 3;
}
// Headers mpg123 takes as one stream's: sync, version, layer and sample
// rate alike, both mono or both not.
bool HeadersCompatible(uint32_t a, uint32_t b)
{
    constexpr uint32_t kMask = 0xFFFE0C00;
    return (a & kMask) == (b & kMask) && HeaderMono(a) == HeaderMono(b);
}
// The Layer III side information of the frame, in bytes, and what the
// frame adds to the bit reservoir as mpg123 counts it (the checksum taken
// off twice); negative for a frame too short for it.
uint32_t SideInfoBytes(uint32_t h)
{
    const uint32_t bytes = HeaderLowRate(h) ? (HeaderMono(h) ? 9 : 17) : (HeaderMono(h) ? 17 : 32);
    return bytes + (HeaderCrc(h) ? 2 : 0);
}
int64_t ReservoirBytes(uint32_t h, uint32_t length)
{
    return int64_t(length) - 4 - SideInfoBytes(h) - (HeaderCrc(h) ? 2 : 0);
}
// The most a Layer III frame reaches back into the frames before it: what
// mpg123's bit reservoir holds at most.
constexpr int64_t kMaxReservoir = 511;
constexpr uint32_t kLowRateMaxReservoir = 255;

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
    if (walkHandle)
        mpg123_delete(walkHandle);
    handle = nullptr;
    walkHandle = nullptr;
    libraryInitialised = false;
    pending = XMem();
    view.ResetRaw(nullptr, kWaveFormatPCM, 16, 0);
    endOfStream = inputExhausted = false;
    optionText.Empty();
    averageBitRate = lastBitRate = 0;
    durationMs = totalSamples = 0;
    input = nullptr;
    errorsAreFatal = 0;
    errorNoted = false;
    rangeFirst = 0;
    rangeLast = kRangeToEnd;
    producedBytes = 0;
    floatDecoding = false;
    packetMode = false;
    audioEnd = 0;
    audioStart = 0;
    inputBuffer = XMem();
    held = 0;
    readPosition = 0;
    id3v2Bytes = XMem();
    firstFrame = STMpegFrameInfo();
    located = false;
    vbr = xingFound = infoFound = vbriFound = lameFound = false;
    encoderText.Empty();
    rawNext = 0;
    timelineSet = false;
    decodedChannels = 0;
    frameBase = 0;
    discardUntil = 0;
    rangeDone = false;
    framesSinceStart = false;
    readFailed = false;
    walkedFrames.clear();
    walkFed = 0;
    walkDone = walkStereo = walkLayer3 = false;
    walkFreeFrame = UINT64_MAX;
    walkFreeSize = -1;
    seekStartPending = false;
    atStreamStart = true;
    headBytes = 0;
    skipLeft = 0;
    SetPCM(0, 0, 16);
}

bool clMpg123Decoder::OpenFeed()
{
    // A new feed forgets what mpg123 held of the stream (it also drops the
    // read-ahead switch of the end of an earlier input).
    mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_NO_READAHEAD, 0);
    return mpg123_open_feed(handle) == MPG123_OK;
}

mpg123_handle_struct* clMpg123Decoder::NewConfiguredHandle(long freeFormatSize, bool frameIndex)
{
    int error = MPG123_OK;
    mpg123_handle* h = mpg123_new(nullptr, &error);
    if (!h)
        return nullptr;
    mpg123_param(h, MPG123_VERBOSE, 0, 0);
    mpg123_param(h, MPG123_FLAGS, kMpg123Flags, 0);
    mpg123_param(h, MPG123_INDEX_SIZE, frameIndex ? -1 : 0, 0);
    mpg123_param(h, MPG123_FREEFORMAT_SIZE, freeFormatSize, 0);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    mpg123_format_none(h);
    for (size_t i = 0; i < rateCount; ++i)
        mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO,
                      floatDecoding ? MPG123_ENC_FLOAT_32 : MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(h) != MPG123_OK) {
        mpg123_delete(h);
        return nullptr;
    }
    return h;
}

long clMpg123Decoder::StreamFreeFormatSize() const
{
    if (!firstFrame.freeFormat)
        return -1;
    const uint32_t padding = firstFrame.paddingBit ? firstFrame.paddingSize : 0;
    return std::max(-1L, long(firstFrame.frameLength - padding) - 4);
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
        if (!input)
            return false;
        bool unknown = false;
        const int64_t size = input->Size(&unknown);
        if (size < 0) {
            LogError(L"Error reading File Size.", &report, "Init");
            return false;
        }
        if (size == 0 && !input->isURL)
            return false;
        audioEnd = size == 0 ? kUnknownStreamSize : size;
        // A file is decoded from its start, read by position whatever the
        // descriptor's offset; a stream from where it stands.
        readPosition = input->isURL ? uint64_t(std::max<int64_t>(0, input->Position())) : 0;
        if (!input->isURL)
            ExcludeTrailingTags();
    }

    if (mpg123_init() != MPG123_OK) {
        LogError(L"Error Initializing mpg123.", &report, "Init");
        return false;
    }
    // 16-bit output takes mpg123's own 16-bit synthesis (the samples every
    // mpg123 program puts out); wider outputs get its float samples.
    const int* encodings = nullptr;
    size_t encodingCount = 0;
    mpg123_encodings(&encodings, &encodingCount);
    bool canFloat = false;
    for (size_t i = 0; i < encodingCount; ++i)
        if (encodings[i] & kAnyFloatEncoding)
            canFloat = true;
    floatDecoding = canFloat && outputCode != 0;
    if ((handle = NewConfiguredHandle(-1, true)) == nullptr) {
        LogError(L"Error Initializing mpg123.", &report, "Init");
        return false;
    }
    libraryInitialised = true;
    if (!OpenFeed()) {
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

    if (!packetMode) {
        // The stream is located on the first block; the format is known once
        // a frame has been decoded.
        for (int i = 0; i < 32 && Format()->nChannels == 0 && !inputExhausted && !endOfStream; ++i)
            if (!FeedDataInMPG123(true))
                break;
        if (Format()->nChannels == 0 || !located) {
            LogError(L"Error valid mp3 frame not found.", &report, "Init");
            return false;
        }
        if (encoderText.IsEmpty() && !input->isURL)
            GuessEncoder();
        if (firstFrame.layerBits == 3)
            encoderText.Empty();
    }

    XStr begins(L"mpeg data stream begins at byte position: ");
    begins.Append(XStr::FromUInt64(audioStart).p);
    LogLine(begins.p, &report, "Init");
    LogLine(L"<-<-", &report, "Init");
    return true;
}

// ---------------------------------------------------------------------------
// The stream of a file

uint32_t clMpg123Decoder::ReadAt(uint64_t offset, uint8_t* buffer, uint32_t count)
{
    if (!input || input->isURL || !input->seekable)
        return 0;
    // A local file is read where asked, leaving the stream's place alone:
    // one call instead of a seek there and back around the read.
    uint64_t got = 0;
    return input->ReadFull(offset, buffer, count, &got) ? uint32_t(got) : 0;
}

void clMpg123Decoder::ExcludeTrailingTags()
{
    audioEnd = AudioEndBeforeTrailingTags(
        audioEnd, [this](uint64_t offset, uint8_t* buffer, uint32_t count) { return ReadAt(offset, buffer, count); });
}

uint32_t clMpg123Decoder::ReadOn(uint8_t* to, uint32_t count, bool& error)
{
    // A file is read at the place the decoder keeps, without moving the
    // descriptor's offset: the first bytes of a file read once already come
    // from memory. A stream has only its current place.
    if (input->isURL)
        return input->Read(to, count, 2, &error);
    uint64_t got = 0;
    error = !input->ReadFull(readPosition, to, count, &got);
    return uint32_t(got);
}

uint32_t clMpg123Decoder::ReadStream(uint8_t* to, uint32_t count)
{
    if (!input || !to)
        return 0;
    uint32_t total = 0;
    while (total < count) {
        if (audioEnd > 0 && readPosition >= uint64_t(audioEnd))
            break;
        uint64_t want = count - total;
        if (audioEnd > 0)
            want = std::min<uint64_t>(want, uint64_t(audioEnd) - readPosition);
        bool error = false;
        const uint32_t got = ReadOn(to + total, uint32_t(want), error);
        if (error)
            readFailed = true;
        if (got == 0)
            break;
        total += got;
        readPosition += got;
    }
    return total;
}

uint32_t clMpg123Decoder::FillBlock(uint32_t keep)
{
    if (!inputBuffer.ptr || keep >= kBlockBytes)
        return 0;
    return ReadStream(inputBuffer.ptr + keep, kBlockBytes - keep);
}

bool clMpg123Decoder::FeedDataInMPG123(bool locate)
{
    if (inputExhausted || rangeDone || packetMode)
        return true;
    if (!inputBuffer.SetSize(kBlockBytes)) {
        LogError(L"Error allocating memory.", &report, "FeedDataInMPG123");
        return false;
    }
    readFailed = false;
    held = FillBlock(0);
    if (held == 0) {
        inputExhausted = true;
        const bool atEnd = (audioEnd > 0 && readPosition >= uint64_t(audioEnd)) ||
                           (input->isURL ? input->IsEOF() : int64_t(readPosition) >= input->Size());
        if (readFailed || !atEnd) {
            LogError(L"Error reading from file.", &report, "FeedDataInMPG123");
            return false;
        }
        return FinishInput();
    }
    if (seekStartPending)
        PatchSeekStart();
    uint32_t from = 0;
    if (locate && !located && !LocateStream(from))
        return false;
    if (from < held && !DecodeFed(inputBuffer.ptr + from, held - from))
        return false;
    if (readFailed) {
        inputExhausted = true;
        LogError(L"Error reading from file.", &report, "FeedDataInMPG123");
        return false;
    }
    if (audioEnd > 0 && readPosition >= uint64_t(audioEnd)) {
        inputExhausted = true;
        return FinishInput();
    }
    return true;
}

bool clMpg123Decoder::LocateStream(uint32_t& feedFrom)
{
    feedFrom = 0;
    uint64_t blockStart = readPosition - held;
    uint32_t pos = 0;

    // 1. Leading ID3v2 tags: their bytes are kept (as far as they reach),
    // the audio starts after them.
    if (blockStart == 0 && !located) {
        while (held - pos >= 10 && IsLeadingID3v2(inputBuffer.ptr + pos, held - pos)) {
            const uint64_t length = 10 + ID3v2TagRest(inputBuffer.ptr + pos);
            const uint64_t tagStart = blockStart + pos;
            const uint64_t tagEnd = std::min<uint64_t>(tagStart + length, uint64_t(audioEnd));
            const uint64_t inBlock = std::min<uint64_t>(tagEnd - tagStart, held - pos);
            const uint64_t keep = std::min<uint64_t>(inBlock, kMaxKeptID3v2 - std::min(kMaxKeptID3v2, id3v2Bytes.dataLength));
            if (keep && !id3v2Bytes.WriteAt(int64_t(id3v2Bytes.dataLength), inputBuffer.ptr + pos, keep)) {
                LogError(L"Error allocating memory.", &report, "FeedDataInMPG123");
                return false;
            }
            id3v2Bytes.dataLength += keep;
            audioStart = tagEnd;
            if (tagEnd <= blockStart + held) {
                pos = uint32_t(tagEnd - blockStart);
                continue;
            }
            // The tag reaches beyond the block: the rest of it is read (and
            // kept while it fits), then the block is refilled after it.
            while (readPosition < tagEnd) {
                const uint32_t n = uint32_t(std::min<uint64_t>(kBlockBytes, tagEnd - readPosition));
                bool error = false;
                const uint32_t got = ReadOn(inputBuffer.ptr, n, error);
                if (error || got == 0) {
                    inputExhausted = true;
                    LogError(L"Error reading from file.", &report, "FeedDataInMPG123");
                    return false;
                }
                readPosition += got;
                const uint64_t more = std::min<uint64_t>(got, kMaxKeptID3v2 - std::min(kMaxKeptID3v2, id3v2Bytes.dataLength));
                if (more && !id3v2Bytes.WriteAt(int64_t(id3v2Bytes.dataLength), inputBuffer.ptr, more)) {
                    LogError(L"Error allocating memory.", &report, "FeedDataInMPG123");
                    return false;
                }
                id3v2Bytes.dataLength += more;
            }
            readFailed = false;
            held = FillBlock(0);
            blockStart = readPosition - held;
            pos = 0;
        }
        if (pos > 0) {
            // The tag bytes leave the block, which is topped up again.
            std::memmove(inputBuffer.ptr, inputBuffer.ptr + pos, held - pos);
            held -= pos;
            held += FillBlock(held);
            blockStart = readPosition - held;
            pos = 0;
        }
    }

    // 2. The first frame: none in a file of another format; else one that
    // the next frame header follows (or the end of the audio).
    if (!located && audioStart >= blockStart && audioStart < blockStart + held) {
        const uint32_t at = uint32_t(audioStart - blockStart);
        if (const wchar_t* other = NonMpegFormatAt(inputBuffer.ptr + at, held - at)) {
            LogError(XStrFormat(L"Error the file holds %ls, not MPEG audio.", other).p, &report, "Init");
            return false;
        }
    }
    uint64_t start = std::max<uint64_t>(audioStart, blockStart);
    STMpegFrameInfo frame;
    if (!FindFirstFrame(start, frame, true)) {
        // The search went on to the end of the audio or as far as it goes.
        inputExhausted = true;
        if (readFailed)
            LogError(L"Error reading from file.", &report, "FeedDataInMPG123");
        return false;
    }
    located = true;
    audioStart = start;
    blockStart = readPosition - held;
    feedFrom = uint32_t(std::min<uint64_t>(held, start - blockStart));
    firstFrame = frame;
    if (frame.freeFormat) {
        // mpg123 is told the length of a free-format frame (without its
        // header and padding), as this stream's first frame gives it: it
        // would find it anew by the next header at each start of a feed,
        // and a seek that starts on a frame with a false header inside
        // would decode the rest with frames too short.
        mpg123_param(handle, MPG123_FREEFORMAT_SIZE, StreamFreeFormatSize(), 0);
        if (!OpenFeed()) {
            LogError(L"Error Initializing mpg123.", &report, "Init");
            return false;
        }
    }
    xingFound = frame.xingFound != 0;
    infoFound = frame.infoFound != 0;
    vbriFound = frame.vbriFound != 0;
    lameFound = frame.lameFound != 0;
    vbr = xingFound || vbriFound;
    encoderText = frame.encoder;

    // 3. Constant or variable bit rate.
    ScanBitrates();
    const uint64_t bytes = uint64_t(audioEnd) > audioStart ? uint64_t(audioEnd) - audioStart : 0;
    const uint64_t rate = frame.sampleRate ? frame.sampleRate : 1;
    if (vbr && !xingFound && !vbriFound) {
        // Found by the scan: no header counts the frames; the length
        // follows from the mean bit rate.
        totalSamples = durationMs * rate / 1000;
        return true;
    }

    // 4.-6. The sample count and the gapless range.
    const uint64_t spf = frame.SamplesPerFrame();
    uint64_t frames = 0, delay = 0, padding = 0;
    bool counted = false;
    if (xingFound || infoFound) {
        frames = frame.xingFrames;
        if (lameFound) {
            delay = frame.LameDelay();
            padding = frame.LamePadding();
        }
        counted = (frame.xingFlags & 1) != 0;
    } else if (vbriFound && frame.sampleRate) {
        frames = frame.vbriFrames;
        const uint64_t d = frame.vbriDelay > kDecoderDelay ? frame.vbriDelay - kDecoderDelay : 0;
        delay = d - std::min(d, spf);
        counted = true;
    }
    if (counted) {
        const uint64_t all = frames * spf;
        totalSamples = all > delay + padding ? all - delay - padding : 0;
        // The range ends where the count does, given or not: what follows
        // is the encoder's padding or bytes the header does not count.
        if (totalSamples != 0 && (rangeLast == kRangeToEnd || rangeLast > totalSamples))
            rangeLast = totalSamples;
        const uint64_t offset = spf + delay + kDecoderDelay;
        rangeFirst = std::min(rangeFirst, kRangeToEnd - offset) + offset;
        if (rangeLast != kRangeToEnd)
            rangeLast = std::min(rangeLast, kRangeToEnd - 1 - offset) + offset;
    } else {
        if (frame.bitRate) {
            // Constant bit rate: the bytes give the length.
            totalSamples = ((bytes * 8) / frame.bitRate) * frame.sampleRate / 1000;
        }
        // An Xing or Info frame that counts no frames is still a frame of
        // silence in the samples counted, which mpg123 does not decode: the
        // range starts after it, where decoding from the start begins.
        if (xingFound || infoFound) {
            rangeFirst = std::min(rangeFirst, kRangeToEnd - spf) + spf;
            if (rangeLast != kRangeToEnd)
                rangeLast = std::min(rangeLast, kRangeToEnd - 1 - spf) + spf;
        }
    }
    // 7. Duration and mean bit rate.
    durationMs = totalSamples * 1000 / rate;
    averageBitRate = durationMs ? uint32_t(std::min<uint64_t>(bytes * 8000 / durationMs, UINT32_MAX)) : 0;
    return true;
}

bool clMpg123Decoder::FindFirstFrame(uint64_t& start, STMpegFrameInfo& frame, bool chained)
{
    const uint64_t blockStart = readPosition - held;
    if (!inputBuffer.ptr || start < blockStart || start > blockStart + held)
        return false;
    // The block is the search's window: it moves on through the stream
    // until a frame is found, and then holds it.
    STMpegSearchWindow window;
    window.bytes = inputBuffer.ptr;
    window.capacity = kBlockBytes;
    window.held = held;
    window.start = blockStart;
    window.readOn = [this](uint8_t* to, uint32_t count) { return ReadStream(to, count); };
    STMpegFrameInfo candidateFrame;
    int64_t candidate = FindFirstMpegFrame(window, start, uint64_t(audioEnd), candidateFrame);
    held = window.held;
    if (candidate < 0 && !chained) {
        // None chains: the last frame that parses in the block held now.
        const size_t from = size_t(std::max(start, window.start) - window.start);
        STMpegFrameInfo f;
        const uint8_t* b = inputBuffer.ptr;
        for (int64_t at = FindMpegFrame(b, held, from, f); at >= 0; at = FindMpegFrame(b, held, size_t(at) + 1, f)) {
            candidate = int64_t(window.start) + at;
            candidateFrame = f;
        }
    }
    if (candidate < 0)
        return false;
    start = std::min<uint64_t>(uint64_t(candidate), uint64_t(audioEnd));
    frame = candidateFrame;
    return true;
}

void clMpg123Decoder::ScanBitrates()
{
    if (xingFound || infoFound || vbriFound || !input || input->isURL)
        return;
    const uint64_t bytes = uint64_t(audioEnd) > audioStart ? uint64_t(audioEnd) - audioStart : 0;
    if (bytes < kScanMinimumAudio)
        return;
    const uint32_t count = uint32_t(std::min<uint64_t>(kScanBytes, bytes / 2 - 1));
    std::vector<uint8_t> block(count);
    const uint32_t got = ReadAt(audioStart + bytes / 2, block.data(), count);
    std::vector<uint32_t> rates;
    STMpegFrameInfo f;
    const uint32_t freeKbps = firstFrame.freeFormat ? firstFrame.bitRate : 0;
    int64_t at = FindMpegFrame(block.data(), got, 0, f, freeKbps);
    while (at >= 0) {
        const size_t next = size_t(at) + f.frameLength;
        STMpegFrameInfo g;
        if (next + 4 <= got && ParseMpegFrame(block.data() + next, got - next, g, freeKbps)) {
            rates.push_back(g.bitRate);
            f = g;
            at = int64_t(next);
            continue;
        }
        // Not where the frame ended: a new run starts at the next header.
        if (next + 4 > got)
            break;
        at = FindMpegFrame(block.data(), got, size_t(at) + 1, f, freeKbps);
    }
    if (rates.size() < 2 || std::all_of(rates.begin(), rates.end(), [&](uint32_t r) { return r == rates[0]; }))
        return;
    uint64_t sum = 0;
    for (uint32_t r : rates)
        sum += r;
    averageBitRate = uint32_t(sum * 1000 / rates.size());
    durationMs = averageBitRate ? bytes * 8000 / averageBitRate : 0;
    vbr = true;
}

void clMpg123Decoder::GuessEncoder()
{
    const uint64_t end = uint64_t(std::max<int64_t>(0, audioEnd));
    const uint64_t from = end > kEncoderSearchBytes ? end - kEncoderSearchBytes : 0;
    uint8_t text[kEncoderSearchBytes + 1] = {};
    const uint32_t got = ReadAt(from, text, uint32_t(end - from));
    for (uint32_t i = 0; i < got; ++i)
        if (text[i] == 0)
            text[i] = ' ';
    for (uint32_t i = 0; i + 4 <= got; ++i) {
        if (std::memcmp(text + i, "LAME", 4) == 0) {
            encoderText = XStr::FromAnsiBytes(reinterpret_cast<const char*>(text + i), std::min<uint32_t>(9, got - i));
            return;
        }
    }
    const STMpegFrameInfo& f = firstFrame;
    if (f.original && f.crcPresent)
        encoderText = L"Lame (Guess)";
    else if (averageBitRate >= 384000)
        encoderText = L"Lame (Guess)";
    else if (f.bitRate <= 160 && f.channelMode == 0)
        encoderText = L"Blade (Guess)";
    else if (f.original && ((!f.copyright && f.xingFlags != 0) || (f.copyright && (!f.crcPresent || f.xingFlags != 0))))
        encoderText = L"Xing (Guess)";
    else if (f.layerBits == 2)
        encoderText = L"QDesign (Guess)";
    else if (f.channelMode == 2 && f.crcPresent)
        encoderText = L"Shine (Guess)";
    else
        encoderText = L"FHG (Guess)";
}

void clMpg123Decoder::WalkTo(uint64_t sample)
{
    if (!walkHandle && !walkDone) {
        walkHandle = NewConfiguredHandle(StreamFreeFormatSize(), false);
        if (!walkHandle) {
            walkDone = true;
            return;
        }
        walkFed = audioStart;
        // An Info or Xing frame, which mpg123 passes over, is a frame of
        // silence in the samples counted.
        uint8_t b[4] = {};
        if ((xingFound || infoFound) && ReadAt(audioStart, b, 4) == 4) {
            STWalkedFrame f{};
            f.offset = audioStart;
            f.length = std::min<uint32_t>(firstFrame.frameLength, 0xFFFF);
            f.header = (uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) & 0x1FFFFF;
            walkedFrames.push_back(f);
        }
    }
    std::vector<uint8_t> block;
    while (!walkDone && (walkedFrames.empty() || walkedFrames.back().sample <= sample)) {
        const uint64_t end = uint64_t(std::max<int64_t>(0, audioEnd));
        const uint32_t want = uint32_t(std::min<uint64_t>(kBlockBytes, end > walkFed ? end - walkFed : 0));
        uint32_t got = 0;
        if (want) {
            block.resize(want);
            got = ReadAt(walkFed, block.data(), want);
        }
        if (got == 0) {
            // The end of the audio (or of what can be read): as the decoding
            // does there, mpg123 takes the last frame without a header after it.
            mpg123_param(walkHandle, MPG123_ADD_FLAGS, MPG123_NO_READAHEAD, 0);
            TakeWalkedFrames();
            walkDone = true;
            break;
        }
        if (mpg123_feed(walkHandle, block.data(), got) != MPG123_OK) {
            walkDone = true;
            break;
        }
        walkFed += got;
        TakeWalkedFrames();
    }
}

void clMpg123Decoder::TakeWalkedFrames()
{
    // As DecodeFed does: results that neither give a frame nor read on
    // through the input repeat only so often before more input is fed.
    int idle = 0;
    off_t consumed = mpg123_tell_stream(walkHandle);
    for (;;) {
        const int result = mpg123_framebyframe_next(walkHandle);
        if (result == MPG123_NEED_MORE || result == MPG123_DONE)
            return;
        if (result == MPG123_ERR && mpg123_errcode(walkHandle) != MPG123_RESYNC_FAIL) {
            walkDone = true;
            return;
        }
        unsigned long header = 0;
        unsigned char* body = nullptr;
        size_t bytes = 0;
        const off_t at = mpg123_framepos(walkHandle);
        const bool frame = (result == MPG123_OK || result == MPG123_NEW_FORMAT) && at >= 0 &&
                           mpg123_framedata(walkHandle, &header, &body, &bytes) == MPG123_OK && bytes + 4 <= 0xFFFF;
        if (frame) {
            STWalkedFrame f{};
            f.offset = audioStart + uint64_t(at);
            f.length = bytes + 4;
            f.header = uint32_t(header) & 0x1FFFFF;
            if (!walkedFrames.empty()) {
                const STWalkedFrame& last = walkedFrames.back();
                const bool passedOver = walkedFrames.size() == 1 && (xingFound || infoFound);
                f.sample = last.sample + (passedOver ? SamplesPerFrame() : HeaderSamples(last.header));
                f.ring = (last.ring + (passedOver ? 0 : HeaderSamples(last.header) / 32)) & 15;
            }
            const uint32_t h = kHeaderSync | f.header;
            walkStereo = walkStereo || !HeaderMono(h);
            walkLayer3 = walkLayer3 || HeaderLayer(h) == 3;
            if (((h >> 12) & 15) == 0 && !firstFrame.freeFormat && walkFreeFrame == UINT64_MAX) {
                walkFreeFrame = walkedFrames.size();
                walkFreeSize = long(bytes) - long((h >> 9) & 1);
            }
            walkedFrames.push_back(f);
        }
        const off_t position = mpg123_tell_stream(walkHandle);
        if (frame || position > consumed)
            idle = 0;
        else if (++idle > kMaxIdleResults)
            return;
        consumed = position;
    }
}

uint64_t clMpg123Decoder::SeekStartFrame(uint64_t k)
{
    // The first frame mpg123 decodes (after an Info or Xing frame); a
    // decode that would start there starts with the stream instead.
    const uint64_t first = (xingFound || infoFound) ? 1 : 0;
    // 1. From frame to frame mpg123 keeps, for each channel, the Layer III
    // overlap and the last steps of its synthesis ring: the last three
    // frames before k that carry the channel, and the last two of Layer
    // III, leave what k finds. A stretch of mono frames leaves the second
    // channel alone, and frames of other layers the Layer III overlap, so
    // these may lie further back.
    uint64_t need = k;
    for (int channel = 0; channel < (walkStereo ? 2 : 1); ++channel) {
        int carried = 0, layer3 = 0;
        for (uint64_t i = k; i-- > first;) {
            const uint32_t h = kHeaderSync | walkedFrames[i].header;
            if (channel == 1 && HeaderMono(h))
                continue;
            const bool l3 = HeaderLayer(h) == 3;
            if (carried < 3 || (l3 && layer3 < 2))
                need = i;
            ++carried;
            layer3 += l3 ? 1 : 0;
            if (carried >= 3 && (layer3 >= 2 || !walkLayer3))
                break;
        }
    }
    // 2. The bit reservoir: mpg123 counts it from the start of a feed, and
    // decodes a frame whose data begins further back than it holds as a
    // silent one. Once the Layer III frames decoded before have filled it
    // to its limit, it holds what decoding from the start holds.
    uint64_t s = need;
    if (walkLayer3) {
        int64_t bytes = 0;
        while (s > first && bytes < kMaxReservoir) {
            --s;
            const STWalkedFrame& f = walkedFrames[s];
            if (HeaderLayer(kHeaderSync | f.header) == 3)
                bytes += std::max<int64_t>(0, ReservoirBytes(kHeaderSync | f.header, f.length));
        }
    }
    // 3. mpg123's synthesis sums in the order of a ring of 16 buffers that
    // it steps on for every 32 samples of the first channel: a decode that
    // starts on another step of it than decoding from the start stood on
    // there rounds samples another way, so the start is one where that
    // step is the first, counted for frames decoded whole. mpg123 must also
    // decode the frame first (see FrameStartsDecoding).
    for (;;) {
        while (s > first && walkedFrames[s].ring != 0)
            --s;
        if (s <= first)
            return 0;
        if (FrameStartsDecoding(s))
            return s;
        --s;
    }
}

bool clMpg123Decoder::FrameStartsDecoding(uint64_t i)
{
    const STWalkedFrame& f = walkedFrames[i];
    const uint32_t h = kHeaderSync | f.header;
    uint8_t b[40] = {};
    // mpg123 takes the first frame of a feed when a header of its stream
    // follows it (at the end of the audio, without one).
    const uint64_t next = f.offset + f.length;
    if (next + 4 <= uint64_t(std::max<int64_t>(0, audioEnd))) {
        if (ReadAt(next, b, 4) != 4)
            return false;
        const uint32_t n = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        if (!HeaderValid(n) || !HeadersCompatible(h, n))
            return false;
    }
    // It passes over a first frame of Layer III with "Info" or "Xing" where
    // the header of a LAME frame stands, zeros before it from the third byte
    // of the side information on.
    if (HeaderLayer(h) == 3) {
        const uint32_t tag = SideInfoBytes(h) - (HeaderCrc(h) ? 2 : 0);
        if (f.length >= 4 + tag + 8 && ReadAt(f.offset + 4, b, tag + 4) == tag + 4) {
            bool zero = true;
            for (uint32_t j = 2; j < tag && zero; ++j)
                zero = b[j] == 0;
            if (zero && (std::memcmp(b + tag, "Info", 4) == 0 || std::memcmp(b + tag, "Xing", 4) == 0))
                return false;
        }
    }
    return true;
}

void clMpg123Decoder::PatchSeekStart()
{
    // mpg123 decodes a Layer III frame whose data begins further back than
    // the bit reservoir it holds as a silent frame: it writes the reservoir
    // it has as the frame's start of data and zeroes the side information
    // from its third byte on. In MPEG 2 and 2.5 the second byte holds the
    // high bits of the first granule's length, which stay: the frame then
    // claims more data than it has and is dropped undecoded, and the
    // synthesis ring stands 18 steps off from where decoding from the start
    // has it (see SeekStartFrame). Zeroing that byte too makes it the
    // silent frame mpg123 means it to be. Only the frames before the
    // reservoir has filled are decoded so; after a stretch mpg123 stepped
    // over, decoding from the start begins anew alike.
    seekStartPending = false;
    const uint64_t blockStart = readPosition - held;
    int64_t reservoir = 0;
    for (uint64_t i = frameBase; i < walkedFrames.size() && reservoir < kLowRateMaxReservoir; ++i) {
        const STWalkedFrame& f = walkedFrames[i];
        if (i > frameBase && f.offset != uint64_t(walkedFrames[i - 1].offset) + walkedFrames[i - 1].length)
            break;
        const uint32_t h = kHeaderSync | f.header;
        if (HeaderLayer(h) != 3)
            continue;
        const uint64_t side = f.offset + 4 + (HeaderCrc(h) ? 2 : 0);
        if (side < blockStart || side + 2 > blockStart + held)
            break;
        uint8_t* b = inputBuffer.ptr + (side - blockStart);
        const int64_t begins = HeaderLowRate(h) ? b[0] : (int64_t(b[0]) << 1 | b[1] >> 7);
        if (HeaderLowRate(h) && begins > reservoir)
            b[1] = 0;
        // mpg123 counts in unsigned numbers: a frame too short for its side
        // information fills the reservoir.
        const int64_t limit = HeaderLowRate(h) ? kLowRateMaxReservoir : kMaxReservoir;
        const int64_t sum = reservoir + ReservoirBytes(h, f.length);
        reservoir = sum < 0 ? limit : std::min(limit, sum);
    }
}

uint64_t clMpg123Decoder::StreamEnd() const
{
    if (rangeLast != kRangeToEnd)
        return rangeLast;
    if (totalSamples == 0)
        return kRangeToEnd;
    return rangeFirst + totalSamples;
}

// ---------------------------------------------------------------------------
// Decoding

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

bool clMpg123Decoder::TakeDecoded(const uint8_t* audio, size_t bytes, int64_t frameNumber)
{
    const uint32_t channels = std::max<uint32_t>(1, Format()->nChannels);
    if (decodedChannels != 0 && decodedChannels != channels) {
        // Mono samples are doubled, stereo pairs become their mean.
        const uint32_t size = DecodedBytesPerSample();
        const size_t inFrames = bytes / (size * decodedChannels);
        std::vector<uint8_t> converted(inFrames * size * channels);
        for (size_t i = 0; i < inFrames; ++i) {
            const uint8_t* in = audio + i * size * decodedChannels;
            uint8_t* out = converted.data() + i * size * channels;
            if (channels == 2) {
                std::memcpy(out, in, size);
                std::memcpy(out + size, in, size);
            } else if (floatDecoding) {
                float l, r;
                std::memcpy(&l, in, 4);
                std::memcpy(&r, in + 4, 4);
                const float m = (l + r) / 2;
                std::memcpy(out, &m, 4);
            } else {
                int16_t l, r;
                std::memcpy(&l, in, 2);
                std::memcpy(&r, in + 2, 2);
                const int16_t m = int16_t((int32_t(l) + int32_t(r)) / 2);
                std::memcpy(out, &m, 2);
            }
        }
        const uint32_t was = decodedChannels;
        decodedChannels = channels;
        const bool ok = TakeDecoded(converted.data(), converted.size(), frameNumber);
        decodedChannels = was;
        return ok;
    }
    const uint64_t frameBytes = uint64_t(DecodedBytesPerSample()) * channels;
    const uint64_t frames = bytes / frameBytes;
    framesSinceStart = true;
    if (packetMode) {
        const uint64_t got = frames * frameBytes;
        if (!pending.WriteAt(int64_t(pending.dataLength), audio, got, pending.dataLength + 16384)) {
            LogError(L"Error allocating memory.", &report, "DecodeFed");
            endOfStream = inputExhausted = true;
            return false;
        }
        pending.dataLength += got;
        producedBytes += frames * channels * OutputBytesPerSample();
        return true;
    }
    if (!timelineSet) {
        // mpg123 numbers the frames it decodes from the first one fed; an
        // Xing or Info frame at the start of the stream is not decoded and
        // gets no number, although it counts in the stream's samples.
        // After a seek the walk gives the sample of the frame (see
        // SeekToSample).
        const uint64_t number = uint64_t(std::max<int64_t>(0, frameNumber));
        const uint64_t infoFrame = xingFound || infoFound ? 1 : 0;
        if (frameBase == 0)
            rawNext = (infoFrame + number) * SamplesPerFrame();
        else if (!walkedFrames.empty())
            rawNext = walkedFrames[std::min<uint64_t>(frameBase + number, walkedFrames.size() - 1)].sample;
        timelineSet = true;
    }
    const uint64_t start = rawNext;
    rawNext += frames;
    const uint64_t low = std::max(rangeFirst, discardUntil);
    const uint64_t a = std::min(frames, low > start ? low - start : 0);
    const uint64_t b = rangeLast == kRangeToEnd ? frames : std::min(frames, rangeLast > start ? rangeLast - start : 0);
    if (b > a) {
        const uint64_t got = (b - a) * frameBytes;
        if (!pending.WriteAt(int64_t(pending.dataLength), audio + a * frameBytes, got, pending.dataLength + 16384)) {
            LogError(L"Error allocating memory.", &report, "DecodeFed");
            endOfStream = inputExhausted = true;
            return false;
        }
        pending.dataLength += got;
        producedBytes += (b - a) * channels * OutputBytesPerSample();
    }
    if (rangeLast != kRangeToEnd && rawNext >= rangeLast)
        rangeDone = true;
    return true;
}

bool clMpg123Decoder::DecodeFed(const uint8_t* bytes, size_t count)
{
    if (!handle)
        return false;
    // After the end mark (or an error that ended the stream) nothing more
    // is decoded.
    if (endOfStream || rangeDone)
        return true;
    int result = mpg123_feed(handle, bytes, count);
    int idle = 0;
    off_t consumed = mpg123_tell_stream(handle);
    for (;;) {
        if (result == MPG123_NEED_MORE || rangeDone)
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
            decodedChannels = uint32_t(std::clamp(channels, 1, 2));
            // The output keeps the format of the stream's first frames: a
            // stream whose channel count changes later (damaged, or joined
            // from two files) has its samples brought to it.
            if (Format()->nChannels == 0) {
                SetSampleRate(uint32_t(std::max(rate, 0L)), false);
                SetChannels(uint16_t(decodedChannels), true);
                view.Reset(nullptr, *this, optionText.IsEmpty() ? nullptr : optionText.p);
            }
        }
        // Results without audio that read on through the input (a damaged
        // stretch stepped over) go on until mpg123 needs more input: the
        // samples of the frames after it never depend on where the input was
        // cut into blocks, nor come out only at the end of the input, where
        // mpg123 no longer confirms a frame by the header after it.
        const off_t position = mpg123_tell_stream(handle);
        if (got != 0 && audio) {
            if (!TakeDecoded(audio, got, int64_t(frame)))
                return false;
            idle = 0;
        } else if (position > consumed) {
            idle = 0;
        } else if (result != MPG123_NEW_FORMAT && ++idle > kMaxIdleResults) {
            // A result that repeats without audio or reading on: wait for
            // more input.
            return true;
        }
        consumed = position;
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
            const uint32_t heldHead = headBytes;
            headBytes = 0;
            return heldHead == 0 || DecodeFed(head, heldHead);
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
    const uint32_t heldHead = headBytes;
    headBytes = 0;
    if (heldHead && !DecodeFed(head, heldHead))
        return false;
    // The last frame is not confirmed by a header after it: mpg123 stops
    // waiting for one. (A decoder in step reads each header where the frame
    // before it ends; without the switch a chance header in damaged bytes
    // could pass for a frame, so it is used only at the end.)
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_NO_READAHEAD, 0);
    if (!DecodeFed(nullptr, 0))
        return false;
    inputExhausted = true;
    if (packetMode)
        endOfStream = true;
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
    uint64_t rateSum = 0, rateCount = 0;
    int emptyRounds = 0;
    while (outBytes != 0) {
        if (pending.dataLength < decodedBytes) {
            if (packetMode)
                break;
            if (inputExhausted || rangeDone || endOfStream)
                break;
            if (!FeedDataInMPG123(false)) {
                endOfStream = true;
                return false;
            }
            if (pending.dataLength < decodedBytes && ++emptyRounds >= kMaxEmptyRounds)
                break;
            continue;
        }
        // Whole sample frames only (the pending samples always are).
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
            const uint32_t frameSamples = std::max<uint32_t>(1, Format()->nChannels);
            n = std::min<uint64_t>(n, (capacity - produced) / outBytes / frameSamples * frameSamples);
            if (n == 0 || !out)
                break;
            target = out + produced;
        }
        const uint8_t* source = pending.ptr;
        if (floatDecoding && view.code == PCMSampleView::kFloat32) {
            std::memcpy(target, source, size_t(n) * 4);
        } else if (!floatDecoding && view.code == PCMSampleView::kInt16) {
            std::memcpy(target, source, size_t(n) * 2);
        } else if (floatDecoding) {
            view.SetData(target);
            for (uint64_t i = 0; i < n; ++i) {
                float v;
                std::memcpy(&v, source + i * 4, 4);
                view.PutSample(int64_t(i), double(v));
            }
        } else {
            view.SetData(target);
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
        mpg123_frameinfo info{};
        if (mpg123_info(handle, &info) == MPG123_OK && info.bitrate > 0) {
            lastBitRate = uint32_t(info.bitrate) * 1000;
            rateSum += lastBitRate;
            ++rateCount;
            if (averageBitRate == 0)
                averageBitRate = lastBitRate;
            if (durationMs == 0 && lastBitRate) {
                const uint64_t left = uint64_t(audioEnd) > readPosition ? uint64_t(audioEnd) - readPosition : 0;
                durationMs = left * 8000 / lastBitRate;
            }
            if (totalSamples == 0)
                totalSamples = uint64_t(Format()->nSamplesPerSec) * durationMs / 1000;
        }
        if (produced + outBytes * std::max<uint32_t>(1, Format()->nChannels) > capacity)
            break;
    }
    if (!packetMode && pending.dataLength < decodedBytes && (inputExhausted || rangeDone))
        endOfStream = true;
    bitRate = rateCount ? uint32_t(rateSum / rateCount) : 0;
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
    const uint64_t pendingOut = pending.dataLength / DecodedBytesPerSample() * OutputBytesPerSample();
    return producedBytes > pendingOut ? producedBytes - pendingOut : 0;
}

// ---------------------------------------------------------------------------
// Seeking

bool clMpg123Decoder::SeekToSample(uint64_t frame)
{
    if (packetMode || !input || !handle || !input->seekable)
        return false;
    // Nothing delivered yet: the decoder stands at the range start.
    if (frame == 0 && OutputPosition() == 0)
        return true;
    uint64_t target = rangeFirst + std::min(frame, kRangeToEnd - 1 - rangeFirst);
    // A local file's frames are walked: only a range end or a count from
    // the stream's header limits the target, not the length a constant bit
    // rate makes likely (which may fall a few samples short).
    const bool counted = xingFound || infoFound || vbriFound;
    const uint64_t end = input->isURL || counted ? StreamEnd() : rangeLast;
    if (end != kRangeToEnd)
        target = std::min(target, end);
    const uint32_t blockAlign = Format()->nBlockAlign;

    pending.dataLength = 0;
    held = 0;
    endOfStream = inputExhausted = rangeDone = false;
    framesSinceStart = false;
    producedBytes = (target - rangeFirst) * blockAlign;
    if (!OpenFeed()) {
        endOfStream = true;
        return false;
    }

    if (!input->isURL) {
        // A local file: the frame holding the target is found among the
        // frames as mpg123 reads them from the start (see walkedFrames);
        // decoding starts early enough before it that mpg123 holds there
        // what it held decoding from the start (see SeekStartFrame).
        seekStartPending = false;
        WalkTo(target);
        const auto after = std::upper_bound(walkedFrames.begin(), walkedFrames.end(), target,
                                            [](uint64_t t, const STWalkedFrame& f) { return t < f.sample; });
        const bool beyond = after == walkedFrames.begin() || (after == walkedFrames.end() && walkDone &&
                            target >= walkedFrames.back().sample + HeaderSamples(kHeaderSync | walkedFrames.back().header));
        if (beyond || (end != kRangeToEnd && target >= end)) {
            endOfStream = rangeDone = inputExhausted = true;
            return true;
        }
        const uint64_t s = SeekStartFrame(uint64_t(after - walkedFrames.begin()) - 1);
        // mpg123 keeps a free-format frame length it found on the way.
        mpg123_param(handle, MPG123_FREEFORMAT_SIZE, s > walkFreeFrame ? walkFreeSize : StreamFreeFormatSize(), 0);
        const uint64_t at = s == 0 ? audioStart : uint64_t(walkedFrames[s].offset);
        if (!OpenFeed() || !input->Seek(int64_t(at), 0)) {
            endOfStream = true;
            return false;
        }
        readPosition = at;
        frameBase = s;
        seekStartPending = s > 0;
        timelineSet = false;
        discardUntil = target;
        return true;
    }

    // A stream: the place its length makes likely, from the next frame on.
    const uint64_t bytes = uint64_t(audioEnd) > audioStart ? uint64_t(audioEnd) - audioStart : 0;
    const uint64_t total = end == kRangeToEnd ? 0 : end;
    if (total == 0 || audioEnd >= kUnknownStreamSize) {
        endOfStream = true;
        return false;
    }
    const uint64_t at = std::min<uint64_t>(audioStart + uint64_t((__uint128_t(target) * bytes) / total), uint64_t(audioEnd));
    if (!input->Seek(int64_t(at), 0)) {
        endOfStream = true;
        return false;
    }
    readPosition = at;
    timelineSet = true;
    rawNext = target;
    discardUntil = 0;
    if (!inputBuffer.SetSize(kBlockBytes))
        return false;
    readFailed = false;
    held = FillBlock(0);
    uint64_t start = at;
    STMpegFrameInfo f;
    uint32_t from = held;
    if (FindFirstFrame(start, f))
        from = uint32_t(std::min<uint64_t>(held, start - (readPosition - held)));
    if (from < held && !DecodeFed(inputBuffer.ptr + from, held - from))
        return false;
    return true;
}
