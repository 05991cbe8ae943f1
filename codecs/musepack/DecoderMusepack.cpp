/*
 * Decodes Musepack streams with libmpcdec and edits the tags of Musepack files. The library pulls
 * its bytes through five callbacks that lead from mpc_reader back to the decoder's input, and
 * DecodeBlock turns the samples it hands out into output blocks. InitLibrary has to run before
 * CreateDecodeBuffers, StartDecoding and DecodeBlock, which rely on the output format, stream info
 * and demultiplexer it sets up. Decoding and seeking share position, ended and stopped. Tag
 * writing works on a path instead of the open input: ReplayGain values go to the SV7 header, other
 * values to an APEv2 tag, and an existing ID3v1 tag is changed by removals.
 */
#include "codecs/musepack/DecoderMusepack.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/files/XFile.h"
#include "codecs/frame/APETagFile.h"
#include "codecs/frame/TagWriteChain.h"
#include "decode/chunk/ChunkFile.h"
#include "decode/chunk/ContainerModule.h"
#include "decode/host/AudioProperties.h"
#include "tags/ape/TagAPEv2.h"
#include "tags/id3v1/TagID3v1.h"

namespace {

const STDecoderFileType kFileTypes[] = {
    {L".mpc", L"Musepack"},
    {L".mpp", L"Musepack"},
    {L".mp+", L"Musepack"},
};

// No count goes with this table, unlike the file types and options, so the closing nullptr marks
// its end and has to stay last.
const wchar_t* const kStreamTypes[] = {
    L"audio/musepack", L"application/musepack", L"audio/x-musepack", L"application/x-musepack",
    L"audio/mpc",      L"application/mpc",      L"audio/x-mpc",      L"application/x-mpc",
    nullptr,
};

const STDecoderOptionRow kDecodeOptions[] = {
    {L"Output", L"CodecOptions\\MPCDecodeTo", kCodecOutputValues},
};

STCodecAnswers MakeAnswers()
{
    STCodecAnswers a;
    a.fileTypes = kFileTypes;
    a.fileTypeCount = int(std::size(kFileTypes));
    a.streamTypes = kStreamTypes;
    a.description = L"Musepack Decoder";
    // One string holds all the names, parted by \r. The default list below uses the same spelling
    // for the four it picks.
    a.propertyElements =
        L"Audio Quality\rChannel Coupling\rEncoder\rEncoder Settings\rSample Count\rGapless\rID Tag\rContains";
    a.defaultPropertyElements = L"Audio Quality\rEncoder\rEncoder Settings\rContains";
    a.options = kDecodeOptions;
    a.optionCount = int(std::size(kDecodeOptions));
    return a;
}

const STCodecAnswers kAnswers = MakeAnswers();

// The order is track gain, track peak, album gain, album peak, and the values arrays further down
// use the same indexes. The header functions take both gains first, hence their calls with
// values[0], values[2], values[1], values[3].
const wchar_t* const kReplayGainNames[] = {L"replaygain_track_gain", L"replaygain_track_peak",
                                           L"replaygain_album_gain", L"replaygain_album_peak"};

// ---- libmpcdec's reader over the decoder input; nothing is thrown
// through the library's C frames ----

clDecoder_Musepack* Self(mpc_reader* r)
{
    auto* d = r ? static_cast<clDecoder_Musepack::ReaderData*>(r->data) : nullptr;
    return d && d->self && d->self->input.IsOpen() ? d->self : nullptr;
}

mpc_int32_t ReadBytes(mpc_reader* r, void* ptr, mpc_int32_t size)
{
    clDecoder_Musepack* m = Self(r);
    if (!m || size <= 0)
        return 0;
    try {
        bool error = false;
        // The position is taken before the read moves it, because the hidden offsets are absolute.
        // With a hidden key at 100 and 20 bytes read from 90, byte 10 of the buffer becomes 'X'.
        // The file itself is not changed; the library just no longer finds the packet's key.
        // Negative entries hide nothing.
        const int64_t at = m->input.Position();
        const uint32_t got = m->input.Read(ptr, uint32_t(size), XFILE_POS_CURRENT, &error);
        for (const int64_t hide : m->readerData.hideKeysAt)
            if (hide >= 0 && at >= 0 && hide >= at && hide - at < int64_t(got))
                static_cast<uint8_t*>(ptr)[hide - at] = 'X';
        return mpc_int32_t(got);
    } catch (...) {
        return 0;
    }
}

mpc_bool_t SeekTo(mpc_reader* r, mpc_int32_t offset)
{
    clDecoder_Musepack* m = Self(r);
    if (!m || offset < 0)
        return MPC_FALSE;
    try {
        return m->input.Seek(offset, XFILE_SEEK_SET) ? MPC_TRUE : MPC_FALSE;
    } catch (...) {
        return MPC_FALSE;
    }
}

mpc_int32_t Tell(mpc_reader* r)
{
    clDecoder_Musepack* m = Self(r);
    const int64_t at = m ? m->input.Position() : -1;
    // The library's offsets are signed 32-bit, so a position beyond INT32_MAX is reported as -1
    // and not as a wrapped number.
    return at < 0 || at > INT32_MAX ? -1 : mpc_int32_t(at);
}

// Answers from the size stored by InitLibrary, not from the input, and caps it at INT32_MAX to fit
// the signed result.
mpc_int32_t GetSize(mpc_reader* r)
{
    auto* d = r ? static_cast<clDecoder_Musepack::ReaderData*>(r->data) : nullptr;
    return d ? mpc_int32_t(std::min<uint32_t>(d->fileSize, INT32_MAX)) : 0;
}

mpc_bool_t CanSeek(mpc_reader* r)
{
    clDecoder_Musepack* m = Self(r);
    return m && !m->input.isURL ? MPC_TRUE : MPC_FALSE;
}

// A number with up to `decimals` decimals, trailing zeros dropped.
XStr Decimal(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string s(text);
    // Zeros are dropped only behind a decimal point, otherwise "100" would shrink to "1". So
    // "-3.50" becomes "-3.5", and "2.00" loses its zeros and then the bare point to become "2".
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0')
            s.pop_back();
        if (!s.empty() && s.back() == '.')
            s.pop_back();
    }
    return XStr(s.c_str(), false);
}

void PutLE16(uint8_t* b, uint16_t v)
{
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}

// Rounds to the nearest step of 1/32768 and saturates at 16 bits. A peak of 1.0 gives 32768 with
// divisor 1.0 and 27769 with 1.18; a peak of 2.0 would be 65536 and is stored as 65535.
uint16_t PeakField(double peak, double divisor)
{
    const double v = std::floor(peak * 32768.0 / divisor + 0.5);
    return uint16_t(int64_t(std::clamp(v, 0.0, 65535.0)));
}

// Stores hundredths of a dB as a signed 16-bit number in two's complement: -6.5 dB becomes -650,
// stored as 64886. Values out of range are clamped before the cast, since a cast alone would wrap
// them to the other sign.
uint16_t GainField(double gain)
{
    const double v = std::floor(gain * 100.0 + 0.5);
    return uint16_t(int16_t(std::clamp(v, -32768.0, 32767.0)));
}

} // namespace

const STDecoderModule gDecoderModuleMusepack = MakeDecoderModule<clDecoder_Musepack>(L"Musepack");

clDecoder_Musepack::clDecoder_Musepack(const STNStdReport* report) : clCodecModule(report)
{
    answers = &kAnswers;
    honoursDecodeAs = true;
    tagKeepMask = kKeepCDToc | kKeepArtwork;
    takesTagEdits = true;
}

clDecoder_Musepack::~clDecoder_Musepack()
{
    CloseFile();
}

// Judges the bitrate per channel, so 200000 bit/s in stereo is 100000 and very high, while 170000
// is 85000 and medium. A bitrate that is not positive, NaN or too large for int64_t counts as 0
// and comes out as low; zero channels count as one.
const wchar_t* clDecoder_Musepack::AudioQualityText(double averageBitrate, uint32_t channels)
{
    const int64_t bitrate = averageBitrate > 0 && averageBitrate < 9e18 ? int64_t(averageBitrate) : 0;
    const int64_t r = bitrate / int64_t(channels ? channels : 1);
    if (r >= 100000)
        return kQualityVeryHigh;
    if (r >= 85500)
        return kQualityHigh;
    if (r < 63500)
        return kQualityLow;
    return kQualityMedium;
}

// The demultiplexer goes before the input it reads through. Its pointer is cleared because Close,
// ResetForOpen and the destructor all come here, and a second call must not free it again.
void clDecoder_Musepack::CloseFile()
{
    if (demux) {
        mpc_demux_exit(demux);
        demux = nullptr;
    }
    input.Close();
}

void clDecoder_Musepack::ResetForOpen()
{
    CloseFile();
    readerData = ReaderData();
    ended = stopped = false;
    totalFrames = position = 0;
    // -1 means the packets have not been counted yet. Without this reset, a seek in the next file
    // would be checked against the packet count of the last one.
    wholeAudioPackets = seekTableKeysAt[0] = seekTableKeysAt[1] = -1;
    info = mpc_streaminfo{};
    optionText.Empty();
    decodeBuffer.used = 0;
}

void clDecoder_Musepack::ReadIDTags(XStr& versionText)
{
    TagAPEv2 ape(input.fd);
    TagID3v1 id3(input.fd);
    BaseTag* const readers[] = {&ape, &id3};
    ReadTagsWith(readers, std::size(readers), versionText);
}

bool clDecoder_Musepack::InitLibrary(uint32_t)
{
    const int64_t size = input.Size();
    readerData.self = this;
    // The size is kept in 32 bits, so a larger file saturates at UINT32_MAX and does not wrap to a
    // small number. The packet walk uses this value as the end of the file.
    readerData.fileSize = uint32_t(std::clamp<int64_t>(size, 0, UINT32_MAX));
    reader.read = ReadBytes;
    reader.seek = SeekTo;
    reader.tell = Tell;
    reader.get_size = GetSize;
    reader.canseek = CanSeek;
    // The reader and its data are members because the library goes on using them after this call,
    // and SetPosition hands the same reader to each new demultiplexer.
    reader.data = &readerData;
    input.Seek(0, XFILE_SEEK_SET);
    demux = mpc_demux_init(&reader);
    if (!demux) {
        LogError(L"Error reading mpc file, is corrupt?", &Report, "Open");
        return false;
    }
    mpc_demux_get_info(demux, &info);
    // DecodeBlock divides by the channel count and FillAudioInfo by the sample rate, so a stream
    // with either at zero is refused here. The demultiplexer stays in place on this failure until
    // CloseFile frees it.
    if (info.channels == 0 || info.channels > 8 || info.sample_freq == 0) {
        LogError(L"Error reading mpc file, is corrupt?", &Report, "Open");
        return false;
    }
    const CodecOutputFormat f = ReadOutputFormat(kMusepackDecodeTo);
    optionText = f.optionText;
    outputFormat.SetPCM(uint16_t(info.channels), info.sample_freq, f.Bits());
    outputFormat.SetFormatTag(f.FormatTag());
    const int64_t length = mpc_streaminfo_get_length_samples(&info);
    // A negative length counts as no audio: Limit is then 0, and the first DecodeBlock ends the
    // stream without decoding.
    totalFrames = length > 0 ? uint64_t(length) : 0;

    // The header's ReplayGain wins over the tag's.
    for (const wchar_t* name : kReplayGainNames)
        tags.TakeValue(name);
    // A peak of zero means the header has no track values, so neither gain nor peak is added. With
    // a peak present, a gain field of zero is shown as 0 dB and not as the 64.82 the formula would
    // give; a field of 16384 is 64.82 - 64, so "0.82 dB".
    if (info.peak_title) {
        const double gain = info.gain_title ? 64.82 - info.gain_title / 256.0 : 0.0;
        XStr g = Decimal(gain, 2);
        g.Append(L" dB");
        tags.Add(L"replaygain_track_gain", g.p);
        // The field is a level in 1/256 dB over a sample value of 1, turned into a fraction of
        // full scale. For example 23120 is 90.3125 dB, about 32781, which over 32767 is a peak of
        // about 1.0004.
        tags.Add(L"replaygain_track_peak", Decimal(std::pow(10.0, info.peak_title / 256.0 / 20.0) / 32767.0, 6).p);
    }
    if (info.peak_album) {
        const double gain = info.gain_album ? 64.82 - info.gain_album / 256.0 : 0.0;
        XStr g = Decimal(gain, 2);
        g.Append(L" dB");
        tags.Add(L"replaygain_album_gain", g.p);
        tags.Add(L"replaygain_album_peak", Decimal(std::pow(10.0, info.peak_album / 256.0 / 20.0) / 32767.0, 6).p);
    }
    return true;
}

void clDecoder_Musepack::FillAudioProps(const XStr& versionText)
{
    LogLine(L"->->", &Report, "FillAudioProps");
    properties.Clear();
    properties.Add(kPropAudioQuality, AudioQualityText(info.average_bitrate, info.channels));
    XStr encoder(L"Musepack ");
    // The buffer is one byte longer than the library's field and zeroed, so the name is terminated
    // even when it fills the whole field.
    char name[sizeof info.encoder + 1] = {};
    std::memcpy(name, info.encoder, sizeof info.encoder);
    encoder.Append(XStr(name, false).p);
    AddProperty(kPropEncoder, encoder);
    XStr settings(info.profile_name ? XStr(info.profile_name, false) : XStr());
    if (info.stream_version) {
        if (!settings.IsEmpty())
            settings.Append(L"  ");
        settings.Append(L"(SV");
        settings.Append(XStr::FromUInt64(info.stream_version).p);
        settings.Append(L")");
    }
    if (!settings.IsEmpty())
        AddProperty(kPropEncoderSettings, settings);
    const wchar_t* mapping = CodecChannelMappingText(info.channels);
    if (*mapping)
        AddProperty(kPropChannelMapping, XStr(mapping));
    if (info.ms && info.channels == 2)
        properties.Add(kPropChannelCoupling, L"Stereo  (Mid Side)");
    AddProperty(kPropSampleCount, SampleCountText(totalFrames));
    if (!versionText.IsEmpty())
        AddProperty(kPropIDTag, versionText);
    const XStr contains = ContainsText(tags, versionText.p);
    if (!contains.IsEmpty())
        AddProperty(kPropContains, contains);
    properties.Add(kPropGapless, GaplessText(info.is_true_gapless != 0));
    LogLine(L"<-<-", &Report, "FillAudioProps");
}

void clDecoder_Musepack::FillAudioInfo(STSnAudioInfo& out)
{
    // A bitrate that is not positive, or is 2e9 or more, is reported as 0. The duration is cut to
    // whole milliseconds: 66150 frames at 44100 Hz are 1500 ms.
    const int64_t bps = info.average_bitrate > 0 && info.average_bitrate < 2e9 ? int64_t(info.average_bitrate) : 0;
    const int64_t ms = info.sample_freq ? int64_t(totalFrames * 1000 / info.sample_freq) : 0;
    FillAudioInfoFrom(out, bps, ms, readerData.fileSize);
}

bool clDecoder_Musepack::CreateDecodeBuffers()
{
    LogLine(L"Creating Decode Buffer: ", &Report, nullptr, false);
    // One decoded frame of every channel always fits beside what is there.
    const uint32_t floor = std::max<uint32_t>(
        36864, uint32_t(outputFormat.AlignToBlock(int64_t(MPC_DECODER_BUFFER_LENGTH) * 2 *
                                                  std::max<uint16_t>(4, outputFormat->wBitsPerSample / 8))));
    if (!SizeDecodeBuffer(std::max(floor, kDecodeBufferFloor)))
        return false;
    view.Reset(decodeBuffer.data, outputFormat, optionText.IsEmpty() ? nullptr : optionText.p);
    LogLine(L"Created", &Report);
    return true;
}

bool clDecoder_Musepack::StartDecoding()
{
    // A new demultiplexer already stands at the first frame, so only a range that starts later
    // needs a seek. SetPosition counts from rangeFirst, which is why 0 is passed. On URL input
    // that seek is refused, and such a range fails here.
    if (rangeFirst == 0)
        return true;
    if (!SetPosition(0)) {
        LogError(L"Error cannot seek to the start of the decode range", &Report, "Open");
        return false;
    }
    return true;
}

// An absolute frame number, like position, and exclusive: decoding ends once position reaches it.
// A range end past the stream gives way to the stream's length.
uint64_t clDecoder_Musepack::Limit() const
{
    return rangeLast != kRangeToEnd && rangeLast < totalFrames ? rangeLast : totalFrames;
}

// Returns 1 with a block, the end of the stream included, and 0 on an error or after one. Codec
// frames are decoded until the buffer has no room for another, the limit is reached or the library
// reports the end.
uint32_t clDecoder_Musepack::DecodeBlock(STDecodeBlock* block)
{
    if (!block || stopped)
        return 0;
    uint32_t filled = 0;
    const uint32_t frameBytes = std::max<uint32_t>(1, outputFormat->nBlockAlign);
    // The block's time is that of its first frame, counted from the start of the range, so it has
    // to be worked out before the loop moves position.
    const int64_t done = int64_t(position > rangeFirst ? position - rangeFirst : 0);
    block->PositionMsec = uint64_t(std::max<int64_t>(0, outputFormat.BytesToMs(done * frameBytes)));
    if (ended || !demux) {
        block->EndOfStream = 1;
        return 1;
    }
    const uint64_t limit = Limit();
    if (position >= limit)
        ended = true;
    const uint32_t channels = info.channels;
    const uint32_t sampleBytes = frameBytes / channels;
    while (!ended && decodeBuffer.capacity - filled > uint32_t(MPC_FRAME_LENGTH) * frameBytes) {
        mpc_frame_info frame{};
        frame.buffer = frameSamples;
        if (mpc_demux_decode(demux, &frame) != MPC_STATUS_OK) {
            LogError(L"Error decoding mpc stream, file is corrupted?", &Report, "DecodeBlock");
            // The frames decoded before the damage go out first, as they
            // would have had the block ended before it: what comes out never
            // depends on where a block began.
            if (filled == 0)
                return 0;
            // The next call returns 0 at its first test, so the error is reported after the good
            // frames have been delivered. SetPosition clears the flag.
            stopped = true;
            break;
        }
        // The library marks the end of the stream with negative bits while still returning an OK
        // status, so this test has to follow the status test.
        if (frame.bits < 0) {
            ended = true;
            break;
        }
        // Two bounds apply: n keeps reads inside the sample buffer, which all channels share, and
        // fit keeps writes inside what is left of the output buffer.
        const uint32_t n = std::min<uint32_t>(frame.samples, MPC_DECODER_BUFFER_LENGTH / channels);
        const uint32_t fit = std::min<uint32_t>(n, (decodeBuffer.capacity - filled) / frameBytes);
        position += n;
        // The view is moved to the first free byte, so sample indexes start from 0 for every codec
        // frame.
        view.SetData(decodeBuffer.data + filled);
        for (uint32_t i = 0; i < fit * channels; ++i)
            view.PutSample(int64_t(i), double(frameSamples[i]));
        filled += fit * channels * sampleBytes;
        if (position >= limit)
            ended = true;
    }
    decodeBuffer.used = filled;
    DeliverBlock(block, filled);
    block->bps = info.bitrate;
    block->EndOfStream = ended ? 1 : 0;
    return 1;
}

void clDecoder_Musepack::WalkSv8Packets()
{
    // The packets follow the "MPCK" mark: a two-letter key, then the
    // packet's whole size (key and size field included) in 7-bit groups,
    // highest first, the top bit set on all but the last. They are stepped
    // over as the library steps over them: a size shorter than the key and
    // size field is taken as the size of what follows them.
    const uint64_t fileSize = readerData.fileSize;
    // The library reads on from where the input stands: it is put back.
    const int64_t resume = input.Position();
    // Skips the four bytes of the "MPCK" mark, which stands at header_position.
    uint64_t at = uint64_t(std::max<int64_t>(0, info.header_position)) + 4;
    wholeAudioPackets = 0;
    int tables = 0;
    while (at < fileSize) {
        // Twelve bytes cover the two-letter key and the longest size field accepted, nine bytes at
        // indexes 2 to 10.
        uint8_t h[12] = {};
        bool error = false;
        if (!input.Seek(int64_t(at), XFILE_SEEK_SET))
            break;
        const uint32_t got = input.Read(h, sizeof h, XFILE_POS_CURRENT, &error);
        if (error || got < 3 || h[0] < 'A' || h[0] > 'Z' || h[1] < 'A' || h[1] > 'Z')
            break;
        // Size bytes 0x81 0x00 give 1 << 7 | 0 = 128; with the key the header is 4 bytes, so the
        // step is 128. A lone size byte of 0x02 is less than its 3-byte header, so the step is 3 +
        // 2 = 5. The step is at least 3 either way, so the walk moves on with each packet.
        uint64_t size = 0;
        uint32_t i = 2;
        for (; i < got && i < 11; ++i) {
            size = size << 7 | (h[i] & 0x7F);
            if (!(h[i] & 0x80))
                break;
        }
        const uint64_t header = i + 1;
        const uint64_t step = size >= header ? size : header + size;
        // Stops at a size field with no last byte and at a packet that runs past the end of the
        // file, so such a packet is not counted as whole. Subtracting at from fileSize cannot
        // wrap, because the loop runs only while at is smaller.
        if (i >= got || i >= 11 || step > fileSize - at)
            break;
        if (h[0] == 'S' && h[1] == 'E')
            break;
        // Counts audio packets, and notes where up to two seek table packets (SO or ST) begin if
        // they come before the first audio packet. Those offsets are what ReadBytes later hides.
        if (h[0] == 'A' && h[1] == 'P')
            ++wholeAudioPackets;
        else if (h[0] == 'S' && (h[1] == 'O' || h[1] == 'T') && wholeAudioPackets == 0 && tables < 2)
            seekTableKeysAt[tables++] = int64_t(at);
        at += step;
    }
    if (resume >= 0)
        input.Seek(resume, XFILE_SEEK_SET);
}

bool clDecoder_Musepack::Sv8SeekStaysInTheFile(uint64_t frame)
{
    if (info.stream_version < 8)
        return true;
    // The library walks packet by packet to the one that holds the frame;
    // past the end of the file it reads nothing and walks on for ever. The
    // frame's packet must follow only whole packets of the file.
    if (wholeAudioPackets < 0)
        WalkSv8Packets();
    // Each audio packet holds MPC_FRAME_LENGTH << block_pwr frames; the cap of 32 keeps the shift
    // valid for 64 bits. With 1152 frames and a power of 6 that is 73728, so frame 100000 without
    // leading silence lies in packet 1 and needs one whole packet before it. The sum with the
    // leading silence saturates instead of wrapping to a low frame.
    const uint64_t blockFrames = uint64_t(MPC_FRAME_LENGTH) << std::min<uint32_t>(info.block_pwr, 32);
    const uint64_t at = frame + std::min(info.beg_silence, ~uint64_t(0) - frame);
    return at / blockFrames <= uint64_t(wholeAudioPackets);
}

uint32_t clDecoder_Musepack::SetPosition(uint64_t frame)
{
    if (input.isURL)
        return 0;
    LogLine(L"->->", &Report, "SetPosition");
    // The frame is counted from the start of the range: with rangeFirst at 1000, frame 500 is
    // frame 1500 of the stream. The sum saturates, and a target past the end becomes totalFrames.
    const uint64_t target = std::min(rangeFirst + std::min(frame, ~uint64_t(0) - rangeFirst), totalFrames);
    // The check comes before any state changes, so after a refused seek decoding can go on from
    // where it was. Frame 0 needs no packet before it and skips the walk.
    if (target != 0 && !Sv8SeekStaysInTheFile(target)) {
        LogError(L"Error seeking past the audio the file holds, is it cut short?", &Report, "SetPosition");
        return 0;
    }
    position = target;
    ended = stopped = false;
    // The library's seek keeps the synthesis filter's history from before
    // it, so the samples after a seek would depend on what was decoded
    // earlier (with a damaged stream, on whatever it held): a fresh
    // demultiplexer makes a seek give the same samples every time.
    //
    // The walk starts at the packet the file's seek table names for the
    // frame; a damaged table names a place past the end of the file, or
    // inside a packet. The new demultiplexer is not shown the table (the
    // packets that give it are ones it skips), so that it walks from the
    // first audio packet over the packets counted above.
    if (demux) {
        mpc_demux_exit(demux);
        // The offsets have to be in place before mpc_demux_init, which reads the header packets
        // through ReadBytes. They are still -1 if no walk was made, and then nothing is hidden.
        std::copy(std::begin(seekTableKeysAt), std::end(seekTableKeysAt), std::begin(readerData.hideKeysAt));
        demux = input.Seek(0, XFILE_SEEK_SET) ? mpc_demux_init(&reader) : nullptr;
    }
    // For frame 0 the new demultiplexer already stands right. If it could not be made, the seek
    // fails and DecodeBlock reports the end of the stream.
    const bool ok = demux && (position == 0 || mpc_demux_seek_sample(demux, position) == MPC_STATUS_OK);
    LogLine(L"<-<-", &Report, "SetPosition");
    return ok ? 1 : 0;
}

uint32_t clDecoder_Musepack::Close(void*)
{
    LogLine(L"->->", &Report, "Close");
    CloseFile();
    LogLine(L"<-<-", &Report, "Close");
    return 1;
}

// Splits the changes in two: ReplayGain values with content are taken out and written to the
// header first, and what is left goes to the APEv2 tag. If nothing is left, no tag is written.
uint32_t clDecoder_Musepack::WriteIDTags(const wchar_t* path, const void* data, uint32_t size)
{
    LogLine(L"->->", &Report, "WriteIDTags");
    const bool ok = WriteRawTags(
        path, data, size, "WriteIDTags",
        [&](NTag& changes) {
            changes.RemoveInternalEntries(tagKeepMask);
            if (changes.Count() == 0)
                return true;
            double values[4];
            bool any = false;
            for (int i = 0; i < 4; ++i) {
                // kNoValue tells PatchReplayGainHeader to leave a field as it is. Zero could not
                // do that, because it is a real value that clears the field.
                values[i] = kNoValue;
                const STInternalTag* e = changes.Find(kReplayGainNames[i]);
                if (!e || e->Value.IsEmpty())
                    continue;
                values[i] = changes.TakeValue(kReplayGainNames[i]).ToDouble();
                any = true;
            }
            if (any && !WriteReplayGainHeader(path, values[0], values[2], values[1], values[3]))
                return false;
            return changes.Count() == 0 || WriteTagSet(path, changes);
        },
        &Report);
    if (ok)
        LogLine(L"<-<-", &Report, "WriteIDTags");
    return ok ? 1 : 0;
}

bool clDecoder_Musepack::WriteTagSet(const wchar_t* path, NTag& changes)
{
    return WriteAPEv2TagFile(path, changes, &Report, "WriteIDTags");
}

bool clDecoder_Musepack::WriteReplayGainHeader(const wchar_t* path, double trackGain, double albumGain,
                                               double trackPeak, double albumPeak)
{
    XFile file;
    // Opening for update takes the exclusive lock, waiting for another writer.
    if (!OpenFileForTagWrite(file, path, &Report, false, "WriteReplayGainHeader"))
        return false;
    if (!PatchReplayGainHeader(file, trackGain, albumGain, trackPeak, albumPeak))
        return false;
    // The patched bytes count as written only once the commit succeeds, so its failure is reported
    // like a failed write.
    if (!file.Commit()) {
        LogError(L"Error writing to file, disk full?", &Report, "WriteReplayGainHeader");
        return false;
    }
    return true;
}

bool clDecoder_Musepack::PatchReplayGainHeader(XFile& file, double trackGain, double albumGain, double trackPeak,
                                               double albumPeak)
{
    uint8_t h[20] = {};
    uint64_t got = 0;
    if (!file.ReadFull(0, h, 20, &got)) {
        LogError(L"Error reading the Musepack header.", &Report, "WriteReplayGainHeader");
        return false;
    }
    // Only stream version 7 keeps these fields at fixed places. For other files, or ones shorter
    // than 20 bytes, this succeeds without writing, so that the callers go on to the tags.
    if (got != 20 || std::memcmp(h, "MP+", 3) != 0 || (h[3] & 0x0F) != 7)
        return true;
    // The track peak is stored twice, at byte 8 divided by 1.18 and at byte 12 as it is. Bytes 10
    // and 11 lie between the two and go back as they were read.
    if (trackPeak != kNoValue) {
        PutLE16(h + 8, PeakField(trackPeak, 1.18));
        PutLE16(h + 12, PeakField(trackPeak, 1.0));
    }
    if (trackGain != kNoValue)
        PutLE16(h + 14, GainField(trackGain));
    if (albumPeak != kNoValue)
        PutLE16(h + 16, PeakField(albumPeak, 1.0));
    if (albumGain != kNoValue)
        PutLE16(h + 18, GainField(albumGain));
    // Only the ReplayGain fields are written back.
    if (!file.WriteFull(8, h + 8, 12)) {
        LogError(L"Error writing to file, disk full?", &Report, "WriteReplayGainHeader");
        return false;
    }
    return true;
}

// Works out first which of the three places change, then runs the header, APEv2 and ID3v1 steps in
// that order on one chain. Finish completes the update.
bool clDecoder_Musepack::EditTagSet(const wchar_t* path, STTagEdit& edit)
{
    const char* context = "WriteIDTags";
    // ReplayGain values live in an SV7 header: set ones go there, named
    // removals zero them (as a removal does).
    NTag set(edit.set);
    double values[4] = {kNoValue, kNoValue, kNoValue, kNoValue};
    bool header = false;
    for (int k = 0; k < 4; ++k) {
        for (int64_t i = 0; i < edit.removals.Count(); ++i)
            if (XStrEqualNoCase(edit.removals.GetAt(i)->p, kReplayGainNames[k])) {
                values[k] = 0.0;
                header = true;
            }
        // Comes after the removals, so a name both removed and set ends with the new value. Taking
        // it out of set keeps it from also being written to the APEv2 tag.
        const STInternalTag* e = set.Find(kReplayGainNames[k]);
        if (e && !e->Value.IsEmpty()) {
            values[k] = set.TakeValue(kReplayGainNames[k]).ToDouble();
            header = true;
        }
    }
    TagWriteChain chain;
    if (!chain.Open(path, &Report, context))
        return false;
    bool hasID3v1 = false;
    {
        TagID3v1 probe(chain.current.fd);
        hasID3v1 = probe.HasTag();
    }
    const bool removes = edit.removeAll || edit.removals.Count() > 0;
    const bool apeStep = set.Count() > 0 || removes;
    // New values do not go into the ID3v1 tag; it is touched only when something is removed and
    // the file has one.
    const bool id3v1Step = hasID3v1 && removes;
    // The header, the APEv2 tag and the ID3v1 tag change in one update.
    if (int(header) + int(apeStep) + int(id3v1Step) > 1 && !chain.Share(TagGrowthBound(set))) {
        LogError(L"Error writing to file, disk full? Tags not written.", &Report, context);
        return false;
    }
    // On a shared chain the patch waits for the common update. Without one, the header is the only
    // step and is committed at once.
    if (header && (!PatchReplayGainHeader(chain.current, values[0], values[2], values[1], values[3]) ||
                   (!chain.Shared() && !chain.current.Commit()))) {
        LogError(L"Error writing to file, disk full?", &Report, context);
        return false;
    }
    if (apeStep) {
        TagAPEv2 ape(-1);
        bool ok = chain.Attach(ape);
        // With values to set, Edit handles removals and new values together. With removals alone
        // the tag is read first, and a file without an APEv2 tag, where Version stays 0, is left
        // as it is.
        if (ok && set.Count()) {
            ok = ape.Edit(edit.removals, set, edit.removeAll);
        } else if (ok) {
            NTag present;
            ok = ape.ReadItems(present, false, true);
            if (ok && ape.Version)
                ok = edit.removeAll ? ape.RemoveTag() : ape.RemoveFields(edit.removals);
        }
        if (!ok || !chain.Follow(ape)) {
            LogError(ape.File.WriteFailed() ? L"Error writing to file, disk full?"
                                            : L"Error the APE tag of the file cannot be read or is too large, "
                                              L"tags not written.",
                     &Report, context);
            return false;
        }
    }
    if (id3v1Step) {
        TagID3v1 id3(-1);
        bool ok = chain.Attach(id3);
        if (ok && edit.removeAll) {
            ok = id3.RemoveTag();
        } else if (ok) {
            NTag present;
            ok = id3.Read(present, 0);
            if (ok) {
                // The removals are applied to what the tag holds now, with an empty set and
                // removeAll false, and the result is written back whole.
                NTag after = TagsAfterEdit(present, STTagEdit{false, edit.removals, NTag()});
                ok = id3.Write(after, 0);
            }
        }
        if (!ok) {
            LogError(L"Error writing to file, disk full?", &Report, context);
            return false;
        }
    }
    if (!chain.Finish()) {
        LogError(L"Error writing to file, disk full? Tags not written.", &Report, context);
        return false;
    }
    return true;
}

// Runs three updates in turn: named ReplayGain fields in the header are zeroed, then the APEv2 tag
// is handled, then the ID3v1 tag. The first failure returns 0 and leaves the later steps undone.
uint32_t clDecoder_Musepack::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    LogLine(L"->->", &Report, "DeleteATag");
    XStrList list;
    const bool all = ParseTagNames(names, list);
    double values[4] = {kNoValue, kNoValue, kNoValue, kNoValue};
    bool any = false;
    for (int64_t i = 0; i < list.Count(); ++i)
        for (int k = 0; k < 4; ++k)
            if (XStrEqualNoCase(list.GetAt(i)->p, kReplayGainNames[k])) {
                values[k] = 0.0;
                any = true;
            }
    if (any && !WriteReplayGainHeader(path, values[0], values[2], values[1], values[3]))
        return 0;
    if (!DeleteAPEv2TagFile(path, all, list, &Report, "DeleteATag"))
        return 0;
    XFile file;
    if (!OpenFileForTagWrite(file, path, &Report, false, "DeleteATag"))
        return 0;
    TagID3v1 id3(file.fd);
    // A file without an ID3v1 tag is finished here, so deleting does not add one. When only some
    // names go, the names and the tag's present content are merged and the merged set is written
    // back.
    if (id3.HasTag()) {
        bool ok = true;
        if (all) {
            ok = id3.RemoveTag();
        } else {
            NTag named = NamedTagsToDelete(list);
            NTag present;
            ok = id3.Read(present, 0);
            if (ok) {
                MergeExistingTags(named, present, true);
                ok = id3.Write(named, 0);
            }
        }
        if (!ok) {
            LogError(L"Error writing to file, disk full?", &Report, "DeleteATag");
            return 0;
        }
    }
    LogLine(L"<-<-", &Report, "DeleteATag");
    return 1;
}
