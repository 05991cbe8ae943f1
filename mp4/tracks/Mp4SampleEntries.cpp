// Sample descriptions ("stsd"): the codec kind of a track, its audio or
// picture parameters and its decoder configuration ("esds" with the AAC
// AudioSpecificConfig, the ALAC cookie, the FLAC stream header).
#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/tracks/Mp4Track.h"

namespace lib4pm {

namespace {

// Upper bound of 1,048,576 bytes for the payloads of "esds", "alac" and "dfLa", tested before
// read_payload allocates a buffer of the size the file claims.
constexpr uint64_t kMaxDecoderSetup = 0x100000;

// Most significant bit first; running out of bits means the file is damaged.
class bit_reader {
public:
    bit_reader(const uint8_t* p, size_t n) : data(p), bits(uint64_t(n) * 8) {}
    uint32_t get(unsigned count)
    {
        // The subtraction cannot wrap: position moves only after this test has passed, so it stays
        // at or below bits.
        if (bits - position < count)
            throw exception("Malformed file");
        uint32_t v = 0;
        // Position counts bits, so position / 8 picks the byte and 7 - position % 8 the shift; bit
        // 5 of the first byte, for example, is data[0] shifted right by 2.
        for (unsigned i = 0; i < count; i++, position++)
            v = (v << 1) | ((data[position / 8] >> (7 - position % 8)) & 1);
        return v;
    }

private:
    const uint8_t* data;
    uint64_t bits;
    uint64_t position = 0;
};

std::vector<uint8_t> read_payload(stream_reader& reader, uint64_t size)
{
    // The size comes from the file, so it is put to the reader before the vector is allocated from
    // it.
    reader.require(size);
    std::vector<uint8_t> bytes(size);
    reader.read_exact(bytes.data(), size);
    return bytes;
}

// Reads the 28 fixed bytes of the entry, then its child boxes. Each setup box is accepted only
// under its own codec kind; a mismatch throws. Children of other types are passed over.
void read_audio_entry(mp4track& track, stream_reader& entry, uint32_t kind)
{
    entry.skip_exact(6);
    entry.read_u16be();   // data reference index
    entry.skip_exact(8);
    track.channels = entry.read_u16be();
    track.bits_per_sample = entry.read_u16be();
    entry.read_u16be();
    entry.read_u16be();
    // Only the 16-bit integer part of the rate is kept, so a rate above 65535 cannot be expressed
    // here; the codec's own setup may supply it below.
    track.sample_rate = entry.read_u16be();
    entry.read_u16be();   // fraction of the rate

    box_header h;
    while (read_box_header(entry, 0, h)) {
        stream_reader_atom child(entry, h.payload);
        if (h.type == fourcc("esds")) {
            if (kind != codec_aac)
                throw exception("esds not expected here");
            read_esds(track, child, h.payload);
        } else if (h.type == fourcc("alac")) {
            if (kind != codec_alac)
                throw exception("alac atom not expected here");
            if (h.payload > kMaxDecoderSetup)
                throw exception("Malformed ALAC decoder setup");
            // The whole payload, its version and flags included, is the
            // decoder's "magic cookie".
            track.decoder_config = read_payload(child, h.payload);
            // The offsets count the 4 bytes of version and flags: average bitrate at 20, sample
            // rate at 24, hence the minimum of 28 bytes. The cookie's rate is used only if the
            // entry's field was zero.
            if (!track.sample_rate && track.decoder_config.size() >= 28)
                track.sample_rate = load_u32be(track.decoder_config.data() + 24);
            if (track.decoder_config.size() >= 28)
                track.avg_bitrate = load_u32be(track.decoder_config.data() + 20);
        } else if (h.type == fourcc("dfLa")) {
            if (kind != codec_flac)
                throw exception("dfLa not expected here");
            // The lower limit of 4 guarantees room for the marker that is copied over the first
            // four bytes.
            if (h.payload < 4 || h.payload > kMaxDecoderSetup)
                throw exception("Malformed FLAC decoder setup");
            // Version and flags give way to the stream marker: a FLAC stream
            // header followed by the metadata blocks.
            track.decoder_config = read_payload(child, h.payload);
            memcpy(track.decoder_config.data(), "fLaC", 4);
        }
        child.finish();
    }
    // Runs after the loop so that the rate and channels of the AAC configuration replace those of
    // the entry, wherever "esds" stood among the children.
    if (kind == codec_aac && !track.decoder_config.empty())
        read_audio_specific_config(track);
}

// "damr" has to be the first child, directly after the 28 fixed bytes. The rate field is only
// checked for zero; the track gets the fixed 8000 Hz mono of narrow-band AMR.
void read_amr_entry(mp4track& track, stream_reader& entry)
{
    entry.skip_exact(6);
    entry.read_u16be();
    entry.skip_exact(16);
    if (!entry.read_u16be())
        throw exception_invalid_timescale();
    entry.skip_exact(2);
    uint32_t size = entry.read_u32be();
    uint32_t type = entry.read_u32be();
    if (size < 8 || type != fourcc("damr"))
        throw exception("expected damr header");
    entry.read_u32be();   // vendor
    entry.read_u8();      // decoder version
    entry.read_u16be();   // mode set
    entry.read_u8();      // mode change period
    entry.read_u8();      // frames per sample
    track.sample_rate = 8000;
    track.channels = 1;
}

// Takes the picture size from the 78 fixed bytes, then looks for "esds", which is legal only for
// codec_mp4v. Other children leave the track unchanged.
void read_visual_entry(mp4track& track, stream_reader& entry, uint32_t kind)
{
    entry.skip_exact(24);
    track.width = entry.read_u16be();
    track.height = entry.read_u16be();
    entry.skip_exact(12);
    entry.read_u16be();        // frame count
    entry.read_text_field(32); // compressor name, not kept
    entry.skip_exact(4);
    box_header h;
    while (read_box_header(entry, 0, h)) {
        stream_reader_atom child(entry, h.payload);
        if (h.type == fourcc("esds")) {
            if (kind != codec_mp4v)
                throw exception("esds not expected here");
            read_esds(track, child, h.payload);
        }
        child.finish();
    }
}

} // namespace

uint32_t codec_kind_of(uint32_t type)
{
    switch (type) {
    case fourcc("mp4a"): return codec_aac;
    case fourcc("ac-3"): return codec_ac3;
    case fourcc("ec-3"): return codec_eac3;
    case fourcc("alac"): return codec_alac;
    case fourcc("samr"):
    case fourcc("damr"): return codec_amr_nb;
    case fourcc("sawp"): return codec_amr_wb;
    case fourcc("twos"): return codec_twos;
    case 0x01000000: return codec_pcm;
    case fourcc("fLaC"): return codec_flac;
    case fourcc("mp4v"): return codec_mp4v;
    case fourcc("avc1"): return codec_avc;
    case fourcc("hvc1"):
    case fourcc("hev1"): return codec_hevc;
    case fourcc("text"): return codec_text;
    default: return codec_unknown;
    }
}

// Walks all entries into the same track. With several entries the last known kind stays in
// track.codec, as an unknown one does not reset it. The kind is set even if load_mask leaves out
// the entry's details.
void read_stsd(mp4track& track, stream_reader& reader, uint64_t size, uint32_t load_mask)
{
    if (size < 4)
        throw exception("invalid stsd atom");
    track.codec = codec_unknown;
    reader.read_u8();
    reader.read_u24be();
    uint32_t count = reader.read_u32be();
    uint64_t left = size - 8;
    for (uint32_t i = 0; i < count; i++) {
        box_header h = read_child_header(reader, left, box_allow_control);
        reader.require(h.payload);
        uint32_t kind = codec_kind_of(h.type);
        if (kind != codec_unknown)
            track.codec = kind;
        stream_reader_atom entry(reader, h.payload);
        if (is_audio_kind(kind) && (load_mask & load_audio)) {
            // Wide-band AMR has a fixed rate and one channel, so nothing is read from the entry.
            if (kind == codec_amr_wb) {
                track.sample_rate = 16000;
                track.channels = 1;
            } else if (kind == codec_amr_nb) {
                read_amr_entry(track, entry);
            } else {
                read_audio_entry(track, entry, kind);
            }
        } else if (is_video_kind(kind) && (load_mask & load_video)) {
            read_visual_entry(track, entry, kind);
        }
        entry.finish();
        left -= h.header_length + h.payload;
    }
}

// Keeps the payload after version and flags in track.esds and parses it there through m, so that
// vector must not change until the function returns.
void read_esds(mp4track& track, stream_reader& reader, uint64_t size)
{
    if (size < 5 || size > kMaxDecoderSetup)
        throw exception("invalid esds atom (4)");
    reader.read_u8();
    reader.read_u24be();
    track.esds = read_payload(reader, size - 4);
    stream_reader_mem m(track.esds.data(), track.esds.size());

    if (m.read_u8() == 3) {
        if (m.read_descriptor_length() < 20)
            throw exception("invalid esds atom (1)");
        m.read_u16be();   // ES id
        track.stream_priority = m.read_u8() & 0x1F;
    } else {
        // Without the outer descriptor 3, two more bytes are dropped and descriptor 4 must follow
        // at once.
        m.read_u16be();
        track.stream_priority = 0;
    }
    if (m.read_u8() != 4)
        throw exception("invalid esds atom (2)");
    // The fields read below take 13 bytes: 1 for the object type, 4 skipped, 4 for each bitrate.
    // With a 2-byte AAC configuration behind them the length is 13 + 4 = 17.
    if (m.read_descriptor_length() <= 12)
        throw exception("invalid esds atom (3)");
    track.object_type = m.read_u8();
    m.skip_exact(4);   // stream type, buffer size
    track.max_bitrate = m.read_u32be();
    track.avg_bitrate = m.read_u32be();
    // A configuration without decoder-specific info (MP3 in MP4) has none.
    if (m.position >= m.size || m.read_u8() != 5)
        return;
    uint32_t length = m.read_descriptor_length();
    // Needed because the assignment below copies straight from memory, without the reader's own
    // checks.
    m.require(length);
    track.decoder_config.assign(m.data + m.position, m.data + m.position + length);
}

// Sets rate and channels from the leading bits. The bytes 0x12 0x10 split into 00010, 0100 and
// 0010: object type 2, rate index 4 for 44100 Hz, two channels. Too few bits throw.
void read_audio_specific_config(mp4track& track)
{
    static const uint32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
    bit_reader bits(track.decoder_config.data(), track.decoder_config.size());
    // The value 31 is an escape: the object type continues in six more bits, which must be
    // consumed to reach the rate index.
    if (bits.get(5) == 31)
        bits.get(6);
    uint32_t index = bits.get(4);
    // Index 15 means a literal 24-bit rate follows; 13 and 14 keep the rate from the sample entry.
    if (index <= 12)
        track.sample_rate = rates[index];
    else if (index == 15)
        track.sample_rate = bits.get(24);
    // Values 1 to 6 are channel counts, but 7 stands for eight channels. With 0 or anything above
    // 7 the entry's count remains.
    uint32_t config = bits.get(4);
    if (config >= 1 && config <= 6)
        track.channels = config;
    else if (config == 7)
        track.channels = 8;
}

} // namespace lib4pm
