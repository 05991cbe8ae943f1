/*
 * Decodes raw AAC streams with an ADTS or ADIF header, from files or URLs, into PCM blocks, and
 * reads, writes and deletes the tags of such files. OpenInput keeps the path and opens the input;
 * InitLibrary then has Create find the header, decode a trial frame for the format and estimate
 * the length. After that each DecodeBlock runs down one chain: DecodeStreamBlock, DecodeFrame,
 * FeedDecoder, RefillInput. The chain shares one window of encoded bytes, inputBuffer, whose
 * unread part is bufferValid bytes from bufferPosition, with inputEnded telling that no more will
 * be read. Tag edits work on a path of their own and check the file with the same header search as
 * the decoder.
 */
#include "codecs/m4a/DecoderAAC.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/files/XPath.h"
#include "base/text/DisplayText.h"
#include "codecs/frame/TagWriteChain.h"
#include "codecs/m4a/DecoderAACInMP4.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/host/AudioProperties.h"
#include "tags/ape/TagAPEv2.h"
#include "tags/id3v1/TagID3v1.h"
#include "tags/id3v2/TagID3v2.h"

namespace {

constexpr const wchar_t* kCorrupt = L"Error aac audio file is corrupt.";

// Indexed by the four-bit rate field of an ADTS header. An entry of 0 stands for an index without
// a usable rate, and ScanADTSFrames tests for it before dividing.
const uint32_t kADTSRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  0,     0,     0,     0};

// Matches the twelve sync bits and requires the two layer bits to be 0. The mask 0xF6 leaves out
// the MPEG version bit and the protection bit, so 0xF0, 0xF1, 0xF8 and 0xF9 all pass as second
// byte. Reads two bytes, which the caller must have.
bool IsADTSSync(const uint8_t* p)
{
    return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0;
}

// Size of the ID3v2 tag at the start of the bytes (header included), 0 when
// there is none.
uint64_t ID3v2Size(const uint8_t* h, uint64_t n)
{
    if (n < 10 || std::memcmp(h, "ID3", 3) != 0)
        return 0;
    // The size is stored as four groups of seven bits. Bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257,
    // and with the ten header bytes the audio starts at 267.
    return 10 + (uint64_t(h[6] & 0x7F) << 21 | uint64_t(h[7] & 0x7F) << 14 | uint64_t(h[8] & 0x7F) << 7 |
                 uint64_t(h[9] & 0x7F));
}

// A damaged stream in which no frame is found within the first bytes.
bool FindFrameStart(const uint8_t* p, uint32_t n, uint32_t& offset, uint32_t& kind)
{
    // ADIF has one header at the very start of the stream, so it is looked for at offset 0 only,
    // while an ADTS sync may follow some stray bytes.
    if (n >= 4 && std::memcmp(p, "ADIF", 4) == 0) {
        offset = 0;
        kind = clDecoder_AAC::kHeaderADIF;
        return true;
    }
    // Only the first half of the bytes is searched, so a sync found late still has about as many
    // bytes behind it. The test o + 1 < n keeps the two-byte sync check inside the buffer.
    for (uint32_t o = 0; o + 1 < n && o < n / 2; ++o) {
        if (IsADTSSync(p + o)) {
            offset = o;
            kind = clDecoder_AAC::kHeaderADTS;
            return true;
        }
    }
    return false;
}

// Has static storage, so the pointer the constructor takes to it stays valid for the life of every
// decoder.
const STCodecAnswers kNoAnswers{};

} // namespace

clDecoder_AAC::clDecoder_AAC(const STNStdReport* report) : clCodecModule(report)
{
    answers = &kNoAnswers;
    takesDecodeRange = false;
    tagKeepMask = kKeepCDToc | kKeepArtwork;
    takesTagEdits = true;
}

clDecoder_AAC::~clDecoder_AAC()
{
    CloseStream();
}

// The extension is tested first, so a name ending in .aac is accepted without asking a server.
// Only a URL without it costs a content type query; a local file with another extension is
// refused.
bool clDecoder_AAC::IsRawAACFile(const wchar_t* path)
{
    if (!path)
        return false;
    const XStr p(path);
    if (XStrEqualNoCase(GetFileExtension(p).p, L".aac"))
        return true;
    if (!DecoderInputFile::IsURL(p))
        return false;
    const XStr type = DecoderInputFile::QueryContentType(p, nullptr);
    return XStrEqualNoCase(type.p, L"audio/aacp") || XStrEqualNoCase(type.p, L"audio/aac");
}

void clDecoder_AAC::ResetForOpen()
{
    totalFrames = 0;
    ignoreErrors = CodecOption(kAacIgnoreErrors) != 0;
    const uint32_t to = CodecOption(kAacDecodeTo);
    // Option value 1 gives 24 bits, 2 gives 32, and anything else 16. InitLibrary passes the
    // result to Create, so this must run before it.
    outputBits = to == 1 ? 24 : to == 2 ? 32 : 16;
}

bool clDecoder_AAC::OpenInput(const wchar_t* path)
{
    // Kept even when opening fails, as the message below and the later Create in InitLibrary both
    // use it.
    openedPath = XStr(path ? path : L"");
    CloseStream();
    if (!path || !*path || !input.Open(openedPath, 0)) {
        XStr e(L"Unable to open file '");
        e.Append(openedPath.p);
        e.Append(L"'");
        LogError(e.p, &Report);
        return false;
    }
    return true;
}

bool clDecoder_AAC::InitLibrary(uint32_t flags)
{
    // An open for other purposes, such as tags alone, needs no decoder and succeeds without
    // reading any audio.
    if (!(flags & (kOpenDecode | kOpenInfo | kOpenProperties)))
        return true;
    uint32_t count = 0, rate = 0;
    uint64_t total = 0;
    if (!Create(openedPath.p, outputBits, count, rate, total))
        return false;
    outputFormat.SetPCM(uint16_t(count), rate, uint16_t(outputBits));
    // The buffer starts with no data but with the output format, which DecodeStreamBlock needs for
    // the sample width, the block align and the channel check.
    decodeBuffer.SetData(nullptr, 0, outputFormat, false, false);
    LogLine(L"Created", &Report);
    return true;
}

void clDecoder_AAC::CloseStream()
{
    decoder.Close();
    input.Close();
    bufferValid = bufferPosition = 0;
}

// Finds the header, decodes from the first bytes to learn the format, restarts the decoder,
// estimates the length and then puts window and file position back to the first frame. An input
// that is already open is used as it is; the path serves when it is closed or a URL has to be
// opened again. On an early failure the out values are left untouched.
bool clDecoder_AAC::Create(const wchar_t* path, uint32_t bits, uint32_t& outChannels, uint32_t& outRate,
                           uint64_t& outTotal)
{
    outputBits = bits;
    decoder.Close();
    framesDelivered = 0;
    inputEnded = false;
    headerKind = kHeaderRaw;
    probedObjectType = 0;
    sbr = ps = 0;
    blockObjectType = 0;
    lastFrameOutputBytes = 0;
    failedRun = 0;
    const XStr p(path ? path : L"");
    if (!input.IsOpen() && (p.IsEmpty() || !input.Open(p, 0))) {
        XStr e(L"Unable to open file '");
        e.Append(p.p);
        e.Append(L"'");
        LogError(e.p, &Report);
        return false;
    }
    uint64_t start = 0;
    uint32_t syncOffset = 0;
    uint32_t firstBytes = 0;
    // A file gets one pass: no header means failure. A URL is closed, reopened and searched again
    // up to kMaxURLRetries times.
    for (int attempt = 0;; ++attempt) {
        start = 0;
        if (!input.isURL) {
            uint8_t head[10] = {};
            input.Seek(0, XFILE_SEEK_SET);
            const uint32_t got = input.Read(head, 10, XFILE_POS_CURRENT);
            // The tag is skipped by its stated size rather than searched through, since its
            // contents, a picture for instance, could hold bytes that look like an ADTS sync.
            start = ID3v2Size(head, got);
            if (!input.Seek(int64_t(start), XFILE_SEEK_SET))
                start = 0;
        }
        LogLine(L"Reading first AAC frame: ", &Report, nullptr, false);
        std::memset(inputBuffer, 0, sizeof inputBuffer);
        firstBytes = input.Read(inputBuffer, kInputBytes, XFILE_POS_CURRENT);
        if (firstBytes < 8) {
            LogLine(L"", &Report);
            LogError(L"Error reading first AAC frame.", &Report, "Create");
            return false;
        }
        LogLine(L"read", &Report);
        uint32_t kind = kHeaderRaw;
        if (FindFrameStart(inputBuffer, firstBytes, syncOffset, kind)) {
            headerKind = kind;
            if (syncOffset > 0) {
                // The frame is moved to the front and the freed space filled from the input, so
                // the window starts on a header and is as full as the input allows.
                std::memmove(inputBuffer, inputBuffer + syncOffset, firstBytes - syncOffset);
                firstBytes -= syncOffset;
                firstBytes += input.Read(inputBuffer + firstBytes, kInputBytes - firstBytes, XFILE_POS_CURRENT);
            }
            break;
        }
        if (!input.isURL || attempt >= kMaxURLRetries) {
            LogError(L"Unsupported AAC file type.", &Report, "Create");
            return false;
        }
        // A stream joined in the middle of something else: asked again.
        decoder.Close();
        input.Close();
        if (!input.Open(p, 0)) {
            XStr e(L"Unable to open file '");
            e.Append(p.p);
            e.Append(L"'");
            LogError(e.p, &Report);
            return false;
        }
    }
    LogLine(headerKind == kHeaderADIF ? L"Got ADIF header" : L"Got ADTS header", &Report);
    // RefillInput shifts and overwrites inputBuffer, so the first bytes are kept here and copied
    // back for the probe, for the ADTS scan and for the real decoding.
    uint8_t first[kInputBytes];
    std::memcpy(first, inputBuffer, firstBytes);

    // The probe: the first frame that decodes tells the channels, rate and
    // profile.
    LogLine(L"Creating AAC decoder: ", &Report, nullptr, false);
    if (!(headerKind == kHeaderADIF ? decoder.OpenADIF() : decoder.OpenADTS())) {
        LogLine(L"", &Report);
        LogError(L"Error creating AAC decoder.", &Report, "Create");
        return false;
    }
    LogLine(L"Created", &Report);
    inputEnded = false;
    bool probeEnded = input.isURL;  // a stream is not read further for the probe
    std::memcpy(inputBuffer, first, firstBytes);
    bufferValid = firstBytes;
    bufferPosition = 0;
    {
        const bool savedEnded = inputEnded;
        // With this set RefillInput reads nothing, so the probe leaves the file position just
        // behind the bytes kept in first. ADIF relies on that, as its branch below does not seek.
        inputEnded = true;  // only the bytes read so far
        // A damaged first ADTS frame tells nothing: the next frame that
        // decodes gives the stream, and the length the damaged one is muted
        // to when the decoding comes to it. An ADIF stream has no frame
        // bounds to go on from.
        int r = clFDKAACDecoder::kError;
        if (FeedDecoder()) {
            // Only kError on ADTS leads to another try. When the kept bytes run out the result
            // stays kNeedInput, which ends the loop and fails the probe.
            for (uint32_t tries = 0; tries < kMaxFailedRun; ++tries) {
                r = decoder.DecodeFrame();
                while (r == clFDKAACDecoder::kNeedInput && FeedDecoder())
                    r = decoder.DecodeFrame();
                if (r != clFDKAACDecoder::kError || headerKind != kHeaderADTS)
                    break;
            }
        }
        // A first frame that yields only the decoder's start-up frame says
        // little about the stream: the next one is decoded too.
        if (r == clFDKAACDecoder::kDecoded) {
            // The result is not checked, so a stream that holds just one decodable frame is still
            // accepted.
            int r2 = decoder.DecodeFrame();
            while (r2 == clFDKAACDecoder::kNeedInput && FeedDecoder())
                r2 = decoder.DecodeFrame();
        }
        inputEnded = savedEnded;
        (void)probeEnded;
        if (r != clFDKAACDecoder::kDecoded) {
            LogError(L"Error decoding AAC, file is AAC?", &Report, "Create");
            return false;
        }
    }
    probedObjectType = decoder.AudioObjectType();
    channels = decoder.Channels();
    sampleRate = decoder.SampleRate();
    // From the start again, with what the probe learnt of the stream.
    if (!decoder.Restart()) {
        LogError(L"Error creating AAC decoder.", &Report, "Create");
        return false;
    }
    inputEnded = false;
    duration = 1.0;
    bitRate = 128;
    if (headerKind == kHeaderADIF) {
        uint32_t rate = ADIFBitRate(first, firstBytes);
        // Avoids a division by zero when the header states no bit rate or is cut short.
        if (rate == 0)
            rate = 1;
        bool unknown = false;
        const int64_t size = input.Size(&unknown);
        // The added 0.5 rounds to the nearest second, because totalFrames below uses whole
        // seconds: 1,000,000 bytes at 128,000 bits per second last 62.5 s, which becomes 63.
        duration = double(unknown || size < 0 ? 0 : size) * 8.0 / double(rate) + 0.5;
        bitRate = rate;
    } else {
        std::memcpy(inputBuffer, first, firstBytes);
        bufferValid = firstBytes;
        bufferPosition = 0;
        uint32_t kbps = 0;
        ScanADTSFrames(kbps, duration);
        // The scan returns kilobits, while bitRate is in bits per second here as in the ADIF
        // branch.
        bitRate = uint64_t(kbps) * 1000;
        // The scan may have run to the end of the file and set this. Left set, decoding would stop
        // after the first window.
        inputEnded = false;
        if (!input.isURL)
            input.Seek(int64_t(start + syncOffset + firstBytes), XFILE_SEEK_SET);
    }
    std::memcpy(inputBuffer, first, firstBytes);
    bufferValid = firstBytes;
    bufferPosition = 0;
    inputEnded = false;
    // The fraction of a second is dropped before multiplying: 62.9 s at 44100 Hz count as 62 *
    // 44100 = 2,734,200 frames. The total is therefore an estimate, not a count of decoded
    // samples.
    totalFrames = uint64_t(sampleRate) * uint64_t(duration);
    outTotal = totalFrames;
    FeedDecoder();
    outChannels = channels;
    outRate = sampleRate;
    return channels != 0 && sampleRate != 0;
}

uint32_t clDecoder_AAC::ADIFBitRate(const uint8_t* bytes, uint32_t count)
{
    if (!bytes || count < 4 || std::memcmp(bytes, "ADIF", 4) != 0)
        return 0;
    uint64_t bit = 32;
    // Reads n bits, highest first, and moves the shared position bit along. Running past the bytes
    // gives 0 instead of a partial value.
    auto take = [&](uint32_t n) -> uint32_t {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++bit) {
            if (bit / 8 >= count)
                return 0;
            v = v << 1 | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return v;
    };
    if (take(1))
        bit += 72;  // copyright id
    bit += 3;       // original/copy, home, bitstream type
    if (bit + 23 > uint64_t(count) * 8)
        return 0;
    return take(23);
}

// Moves the unread bytes to the front, fills the rest of the window and looks for a trailing tag.
// Afterwards bufferPosition is 0, which callers rely on when they read from the window.
void clDecoder_AAC::RefillInput()
{
    if (bufferPosition && bufferValid)
        std::memmove(inputBuffer, inputBuffer + bufferPosition, bufferValid);
    bufferPosition = 0;
    if (!inputEnded && bufferValid < kInputBytes) {
        const uint32_t want = kInputBytes - bufferValid;
        bool error = false;
        const uint32_t got = input.IsOpen() ? input.Read(inputBuffer + bufferValid, want, XFILE_POS_CURRENT, &error) : 0;
        // A short read counts as the end, for a stream as well as a file; nothing more is read
        // until inputEnded is cleared.
        if (got < want)
            inputEnded = true;
        bufferValid += got;
    }
    if (bufferValid < 4)
        return;
    // A tag after the audio ends the stream.
    if (std::memcmp(inputBuffer, "TAG", 3) == 0 ||
        (bufferValid >= 12 && std::memcmp(inputBuffer, "LYRICSBEGIN", 11) == 0) ||
        (bufferValid >= 9 && std::memcmp(inputBuffer, "APETAGEX", 8) == 0)) {
        // Dropping the bytes along with ending the input keeps the tag from being fed to the
        // decoder as audio. Only the front of the window is compared, so a tag is noticed once
        // everything before it has been taken.
        bufferValid = 0;
        inputEnded = true;
    }
}

// Hands the decoder as much of the window as it takes; the remainder stays for the next call.
// False means that no bytes are left or none were accepted, and the loops that feed on kNeedInput
// depend on it to end.
bool clDecoder_AAC::FeedDecoder()
{
    RefillInput();
    if (!bufferValid)
        return false;
    const uint32_t taken = decoder.Fill(inputBuffer + bufferPosition, bufferValid);
    if (!taken)
        return false;
    bufferPosition += taken;
    bufferValid -= taken;
    return true;
}

// False covers both a damaged frame and input that has run out. DecodeStreamBlock tells the two
// apart by looking at what is left in the window and the decoder.
bool clDecoder_AAC::DecodeFrame()
{
    int r = decoder.DecodeFrame();
    if (r == clFDKAACDecoder::kDecoded)
        return true;
    if (r == clFDKAACDecoder::kError)
        return false;
    // More input: as often as the decoder asks while input comes.
    while (r == clFDKAACDecoder::kNeedInput) {
        if (!FeedDecoder())
            return false;
        r = decoder.DecodeFrame();
    }
    return r == clFDKAACDecoder::kDecoded;
}

// Steps from header to header by the stated frame lengths without decoding, which for a file means
// reading it up to the first break in the chain. It uses up the window and moves the file
// position, so Create restores both afterwards.
void clDecoder_AAC::ScanADTSFrames(uint32_t& kbps, double& seconds)
{
    RefillInput();
    if (bufferValid < 8) {
        kbps = 0;
        seconds = 1.0;
        return;
    }
    uint64_t frames = 0, bytes = 0;
    uint32_t rate = 0;
    bool firstFrame = true;
    while (bufferValid >= 8 && IsADTSSync(inputBuffer + bufferPosition)) {
        const uint8_t* h = inputBuffer + bufferPosition;
        if (firstFrame) {
            rate = kADTSRates[(h[2] >> 2) & 0x0F];
            firstFrame = false;
        }
        // The length is a 13-bit field spread over three bytes and includes the header. With the
        // low bits of h[3] at 0, h[4] = 46 and h[5] = 96 it is 46 * 8 + 3 = 371 bytes.
        const uint32_t length = uint32_t(h[3] & 3) * 2048 + uint32_t(h[4]) * 8 + h[5] / 32;
        // Seven bytes is the smallest ADTS header. Refusing less also guarantees that each step
        // moves forward, and the second test keeps bufferValid from wrapping below zero.
        if (length < 7 || length > bufferValid)
            break;
        bytes += length;
        bufferPosition += length;
        bufferValid -= length;
        // A stream is not read ahead: its length is unknown.
        if (input.isURL)
            break;
        RefillInput();
        frames += 1;
    }
    // Each ADTS frame is counted as 1024 samples at the rate of the first header, so 44100 Hz
    // gives about 43.07 frames per second.
    const double perSecond = double(rate) / 1024.0;
    if (frames == 0) {
        kbps = 0;
        seconds = perSecond == 0 ? 1.0 : 0;
        return;
    }
    // Average frame size times frames per second: 371 bytes at 43.07 frames per second are about
    // 127.8 kbit/s, rounded to 128. At that rate 4307 frames last about 100 seconds.
    kbps = uint32_t(perSecond * (double(bytes) / (double(frames) * 1000.0)) * 8.0 + 0.5);
    seconds = perSecond == 0 ? 1.0 : double(frames) / perSecond;
}

// Fills the buffer with whole decoded frames until it is nearly full, the input ends or an error
// stops it. Returns 1 with the block filled in, also for the last, possibly empty one; returns 0
// on a decoding error that is not to be ignored.
uint32_t clDecoder_AAC::DecodeStreamBlock(STDecodeBlock* block, PCMBuffer& buffer)
{
    buffer.used = 0;
    sbr = ps = 0;
    blockObjectType = 0;
    const tWAVEFORMATEX* format = buffer.Format();
    const uint32_t bits = format ? format->wBitsPerSample : 16;
    const uint32_t align = format ? format->nBlockAlign : 0;
    // Taken before the loop adds to framesDelivered, so it is the time at which this block begins.
    block->PositionMsec = uint64_t(buffer.BytesToMs(int64_t(framesDelivered * align)));
    uint64_t consumed = 0;
    uint32_t endOfStream = 0;
    for (;;) {
        // Stops while there is still room for two frames like the last one, so that even a frame
        // of twice the size fits. Stereo 16-bit frames of 1024 samples take 4096 bytes, so the
        // loop ends below 8192 free bytes. Before the first frame the size is 0 and decoding is
        // always tried.
        if (buffer.capacity - buffer.used < 2 * uint64_t(lastFrameOutputBytes))
            break;
        if (DecodeFrame()) {
            if (decoder.LastFrameMuted())
                LogMutedFrame(decoder, L"aac", uint64_t(buffer.BytesToMs(int64_t(framesDelivered * align))), &Report);
            sbr = decoder.HasSBR();
            ps = decoder.HasPS();
            blockObjectType = decoder.AudioObjectType();
            const uint32_t c = decoder.Channels();
            uint64_t f = decoder.FrameSize();
            const uint64_t frameBytes = uint64_t(c) * bits / 8;
            // A stream whose channels change cannot go into this buffer.
            if (format && c != format->nChannels)
                f = 0;
            // Limits the copy to the whole sample frames that still fit, so CopyOut cannot write
            // past the end of the buffer.
            if (frameBytes && f > (buffer.capacity - buffer.used) / frameBytes)
                f = (buffer.capacity - buffer.used) / frameBytes;
            if (f) {
                decoder.CopyOut(buffer.data + buffer.used, 0, uint32_t(f), bits);
                buffer.used = uint32_t(std::min<uint64_t>(buffer.capacity, buffer.used + f * frameBytes));
                framesDelivered += f;
            }
            // Uses the decoder's full frame size, not the possibly shortened f, because the next
            // room check needs what a frame really takes.
            lastFrameOutputBytes = uint32_t(std::min<uint64_t>(uint64_t(decoder.FrameSize()) * frameBytes, UINT32_MAX / 2));
            consumed += decoder.LastFrameBytes();
            failedRun = 0;
            continue;
        }
        // The end needs all three stores empty: the input, the window and the decoder's own
        // buffer. Otherwise failures are counted, and more than kMaxFailedRun in a row also end
        // the stream, which keeps the retries below from looping forever.
        if ((inputEnded && bufferValid == 0 && decoder.AllInputConsumed()) || ++failedRun > kMaxFailedRun) {
            endOfStream = 1;
            break;
        }
        // A URL stream or the ignore option goes on to the next frame. The message is noted once,
        // however many frames fail, and ReportAndClose logs it later.
        if (input.isURL || ignoreErrors) {
            if (ignoreErrors && !errorMessages.Find(kCorrupt))
                errorMessages.Add(kCorrupt);
            continue;
        }
        LogError(kCorrupt, &Report, "DecodeBlock");
        return 0;
    }
    block->Data = buffer.data;
    block->Size = buffer.used;
    const int64_t ms = buffer.BytesToMs(buffer.used);
    // Encoded bytes to bits per second over the block's milliseconds: 16,000 bytes in 1000 ms give
    // 128,000. An empty block has no duration and reports 0.
    block->bps = ms > 0 ? uint32_t(consumed * 8000 / uint64_t(ms)) : 0;
    std::memset(&block->WFXEx, 0, sizeof block->WFXEx);
    if (format)
        std::memcpy(&block->WFXEx, format, std::min<size_t>(buffer.FormatSize(), sizeof block->WFXEx));
    block->BlockMsec = uint64_t(ms);
    block->EndOfStream = endOfStream;
    return 1;
}

uint32_t clDecoder_AAC::DecodeBlock(STDecodeBlock* block)
{
    if (!block || !decoder.IsOpen())
        return 0;
    return DecodeStreamBlock(block, decodeBuffer) ? 1 : 0;
}

void clDecoder_AAC::SetSampleCounter(uint64_t frame)
{
    // Never goes past the estimated total. The next block's PositionMsec is worked out from this
    // counter.
    framesDelivered = std::min(totalFrames, frame);
}

// Sets the counter alone; the file position and the decoder stay where they are.
uint32_t clDecoder_AAC::SetPosition(uint64_t frame)
{
    SetSampleCounter(frame);
    return 1;
}

// Writes log lines only. Decoder and input are released by CloseStream, which the destructor and
// the next OpenInput call.
uint32_t clDecoder_AAC::Close(void*)
{
    LogLine(L"->->", &Report, "Close");
    LogLine(L"<-<-", &Report, "Close");
    return 1;
}

uint32_t clDecoder_AAC::ReportAndClose(void* passOn)
{
    for (int64_t i = 0; i < errorMessages.Count(); ++i)
        LogInformation(errorMessages.GetAt(i)->p, &Report);
    return Close(passOn);
}

void clDecoder_AAC::ReadIDTags(XStr& versionText)
{
    // Cleared before the checks, so a URL or a closed input leaves no tags or version text from an
    // earlier file.
    tags.Clear();
    versionText.Empty();
    if (input.isURL || !input.IsOpen())
        return;
    TagAPEv2 ape(input.fd);
    TagID3v2 id3v2(input.fd, 0);
    TagID3v1 id3v1(input.fd);
    BaseTag* const readers[] = {&ape, &id3v2, &id3v1};
    ReadTagsWith(readers, std::size(readers), versionText);
}

// Rates the bits per second per channel, raised for tools that get more quality out of the same
// rate. The raises multiply: 96,000 in stereo is 48,000 per channel, with he 57,600 and with SBR
// as well 69,120, which lands in the medium range of 63,500 to 95,499. A channel count of 0 is
// taken as 1.
XStr clDecoder_AAC::QualityText(uint64_t rate, bool sbrOn, bool psOn, uint32_t channelCount, bool he)
{
    uint32_t perChannel = uint32_t(std::min<uint64_t>(rate, UINT32_MAX)) / (channelCount ? channelCount : 1);
    if (he)
        perChannel = perChannel * 12 / 10;
    if (sbrOn)
        perChannel = perChannel * 12 / 10;
    if (psOn)
        perChannel = perChannel * 11 / 10;
    if (perChannel >= 117500)
        return XStr(kQualityVeryHigh);
    if (perChannel >= 95500)
        return XStr(kQualityHigh);
    if (perChannel < 63500)
        return XStr(kQualityLow);
    return XStr(kQualityMedium);
}

void clDecoder_AAC::BuildProperties(const XStr& versionText)
{
    properties.Add(kPropAudioQuality, QualityText(bitRate, sbr, ps, channels, probedObjectType == 5).p);
    XStr encoder = clDecoder_AACInMP4::ProfileText(probedObjectType);
    // sbr and ps come from the block decoded last. Create sets them to 0, so before any block is
    // decoded neither suffix appears.
    if (sbr)
        encoder.Append(L" SBR");
    if (ps)
        encoder.Append(L" PS");
    encoder.Append(headerKind == kHeaderADIF   ? L"  (Header: ADIF)"
                   : headerKind == kHeaderADTS ? L"  (Header: ADTS)"
                                               : L"  (Header: RAW)");
    properties.Add(kPropEncoder, encoder.p);
    properties.Add(kPropSampleCount, FormatInteger(int64_t(totalFrames)).p);
    if (!versionText.IsEmpty())
        properties.Add(kPropIDTag, versionText.p);
    AddContainsProperty(properties, tags, versionText.p);
    properties.Add(kPropGapless, GaplessText(false));
}

void clDecoder_AAC::FillAudioProps(const XStr& versionText)
{
    LogLine(L"->->", &Report, "FillAudioProps");
    properties.Clear();
    // For a URL the list stays empty, as the old entries have already been cleared.
    if (!input.isURL)
        BuildProperties(versionText);
    LogLine(L"<-<-", &Report, "FillAudioProps");
}

void clDecoder_AAC::FillAudioInfo(STSnAudioInfo& info)
{
    const uint32_t align = outputFormat.Format() ? outputFormat.Format()->nBlockAlign : 0;
    const int64_t ms = outputFormat.BytesToMs(int64_t(totalFrames * align));
    FillAudioInfoFrom(info, int64_t(bitRate), ms, input.Size());
}

namespace {

// What the decoder refuses, the writers refuse: a file whose ID3v2 tag
// claims more than it holds, or with no ADTS or ADIF stream after it.
bool CheckAACFile(XFile& file, const STNStdReport* report, const char* context)
{
    bool sizeError = false;
    const int64_t size = file.GetSize(&sizeError);
    uint8_t head[10] = {};
    uint64_t got = 0;
    if (sizeError || size < 0 || !file.ReadFull(0, head, sizeof head, &got)) {
        LogError(L"Error reading the file, tags not written.", report, context);
        return false;
    }
    const uint64_t start = ID3v2Size(head, got);
    // Checked before reading at start, so a tag with an oversized length gets its own message
    // instead of being reported as missing audio.
    if (start > uint64_t(size)) {
        LogError(L"Error the ID3v2 tag claims more bytes than the file holds, tags not written.", report, context);
        return false;
    }
    uint8_t block[clDecoder_AAC::kInputBytes];
    got = 0;
    uint32_t offset = 0, kind = 0;
    // A file that ends right after its tag yields no bytes here, and FindFrameStart then finds
    // nothing, so it is refused too.
    if (!file.ReadFull(start, block, sizeof block, &got) || !FindFrameStart(block, uint32_t(got), offset, kind)) {
        LogError(L"Error the file holds no AAC audio, tags not written.", report, context);
        return false;
    }
    return true;
}

void ApplyAACID3v2Options(BaseTag& tag)
{
    // Values other than 1 and 2 set no version option and leave the choice to the tag writer.
    const uint32_t version = CodecTaggingOption(kAacID3v2Version);
    if (version == 1)
        tag.SetOption(L"ID3v2WriteV22");
    else if (version == 2)
        tag.SetOption(L"ID3v2WriteV221");
    if (CodecTaggingOption(kAacID3v2Unicode))
        tag.SetOption(L"ID3v2EncodeUni");
}

} // namespace

namespace {

// Which tag kinds a write of a raw AAC file goes into, and the writers' options.
STAPEv2AndID3Edit AACTagWriteRules(const STNStdReport* report, const char* context)
{
    STAPEv2AndID3Edit how;
    // The lambda keeps the two pointers, not what they point to, so the report and the context
    // text must outlive the returned rules.
    how.check = [report, context](XFile& file) { return CheckAACFile(file, report, context); };
    how.kinds = [](const STTagKinds& has, const NTag&) {
        // Kinds already in the file are kept as they are. The default option counts only for a
        // file with none of the three: 0 picks APEv2, 1 ID3v1 and 2 ID3v2.
        STTagKinds to = has;
        if (!has.ape && !has.id3v2 && !has.id3v1) {
            const uint32_t d = CodecTaggingOption(kAacTagDefault);
            to.ape = d == 0;
            to.id3v1 = d == 1;
            to.id3v2 = d == 2;
        }
        return to;
    };
    how.configure = [](TagAPEv2&, TagID3v2& id3v2, TagID3v1&) { ApplyAACID3v2Options(id3v2); };
    return how;
}

} // namespace

bool clDecoder_AAC::WriteTagSet(const wchar_t* path, NTag& changes)
{
    STTagEdit edit;
    edit.set = changes;
    return EditAPEv2AndID3Tags(path, edit, AACTagWriteRules(&Report, "WriteIDTags"), &Report, "WriteIDTags");
}

bool clDecoder_AAC::EditTagSet(const wchar_t* path, STTagEdit& edit)
{
    return EditAPEv2AndID3Tags(path, edit, AACTagWriteRules(&Report, "WriteIDTags"), &Report, "WriteIDTags");
}

uint32_t clDecoder_AAC::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    const char* context = "DeleteATag";
    XStrList list;
    const bool all = ParseTagNames(names, list);
    TagWriteChain chain;
    // The order matters: the check reads chain.current, which is there only after Open succeeded,
    // and it must pass before anything is deleted.
    if (!chain.Open(path, &Report, context) || !CheckAACFile(chain.current, &Report, context))
        return 0;
    return DeleteAPEv2AndID3Tags(chain, list, all, ApplyAACID3v2Options, &Report, context);
}
