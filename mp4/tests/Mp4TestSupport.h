// Helpers shared by the MP4 library's tests, its fuzz target and its
// benchmark: file readers over memory and over real files, and a small
// builder for crafted box structures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Stream.h"
#include "mp4/writer/Mp4Rewrite.h"

namespace mp4test {

// Reads up to n bytes of `bytes` at `position` and moves it on.
inline uint64_t read_at(const std::string& bytes, uint64_t& position, void* buffer, uint64_t n)
{
    uint64_t left = position < bytes.size() ? bytes.size() - position : 0;
    n = n < left ? n : left;
    if (n)
        memcpy(buffer, bytes.data() + position, n);
    position += n;
    return n;
}

// A file_reader over bytes it owns.
class mem_file : public lib4pm::file_reader {
public:
    std::string bytes;
    uint64_t position = 0;

    explicit mem_file(std::string b) : bytes(std::move(b)) {}
    uint64_t read(void* buffer, uint64_t n) override
    {
        return read_at(bytes, position, buffer, n);
    }
    uint64_t tell() override { return position; }
    void seek(uint64_t p) override { position = p; }
    uint64_t size() override { return bytes.size(); }
};

// A file_reader_writer over bytes it owns, as a tag writer sees a file.
class mem_file_rw : public lib4pm::file_reader_writer {
public:
    std::string bytes;
    uint64_t position = 0;

    mem_file_rw() = default;
    explicit mem_file_rw(std::string b) : bytes(std::move(b)) {}
    uint64_t read(void* buffer, uint64_t n) override
    {
        return read_at(bytes, position, buffer, n);
    }
    uint64_t tell() override { return position; }
    void seek(uint64_t p) override { position = p; }
    uint64_t size() override { return bytes.size(); }
    void truncate(uint64_t length) override { bytes.resize(length); }
    void write(const void* data, uint64_t length) override
    {
        if (position + length > bytes.size())
            bytes.resize(position + length);
        if (length)
            memcpy(bytes.data() + position, data, length);
        position += length;
    }
    using lib4pm::stream_writer::write;
};

// Fails the n-th change of the file (write, truncate, flush, shift), as a
// full disk, an I/O error or a kill at that moment would.
class failing_rw : public mem_file_rw {
public:
    int countdown;
    failing_rw(std::string b, int n) : mem_file_rw(std::move(b)), countdown(n) {}
    void step()
    {
        if (countdown-- == 0)
            throw lib4pm::exception("I/O error");
    }
    void write(const void* d, uint64_t n) override
    {
        step();
        mem_file_rw::write(d, n);
    }
    using mem_file_rw::write;
    void truncate(uint64_t n) override
    {
        step();
        mem_file_rw::truncate(n);
    }
    void flush() override { step(); }
    // A shift is one step: on a real disk it leaves the old or the new file.
    void shift_contents(uint64_t offset, int64_t delta) override
    {
        step();
        int left = countdown;
        countdown = -1;
        mem_file_rw::shift_contents(offset, delta);
        countdown = left;
    }
};

// The temporary file of a full rewrite, in memory.
class mem_server : public lib4pm::temporary_file_server {
public:
    mem_file_rw file;
    bool made = false;
    lib4pm::file_reader_writer* create() override
    {
        made = true;
        return &file;
    }
};

// A file_reader over a real file with a read-ahead window, as the decoder
// modules give the library: box headers and small fields cost no system call.
class fd_file : public lib4pm::file_reader {
public:
    explicit fd_file(const std::string& path)
    {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw lib4pm::exception("I/O error");
        struct stat st;
        if (fstat(fd, &st) != 0)
            throw lib4pm::exception("I/O error");
        length = uint64_t(st.st_size);
        window.resize(64 * 1024);
    }
    ~fd_file() override
    {
        if (fd >= 0)
            ::close(fd);
    }
    fd_file(const fd_file&) = delete;
    fd_file& operator=(const fd_file&) = delete;

    uint64_t read(void* buffer, uint64_t n) override
    {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        uint64_t done = 0;
        while (done < n && position < length) {
            if (position >= window_start && position < window_start + window_fill) {
                uint64_t in = window_start + window_fill - position;
                uint64_t take = std::min(in, n - done);
                memcpy(out + done, window.data() + (position - window_start), take);
                done += take;
                position += take;
                continue;
            }
            if (n - done >= window.size()) {
                ssize_t got = pread(fd, out + done, n - done, off_t(position));
                if (got < 0)
                    throw lib4pm::exception("I/O error");
                if (got == 0)
                    break;
                done += uint64_t(got);
                position += uint64_t(got);
                continue;
            }
            ssize_t got = pread(fd, window.data(), window.size(), off_t(position));
            if (got < 0)
                throw lib4pm::exception("I/O error");
            if (got == 0)
                break;
            window_start = position;
            window_fill = uint64_t(got);
        }
        return done;
    }
    uint64_t tell() override { return position; }
    void seek(uint64_t p) override { position = p; }
    uint64_t size() override { return length; }

private:
    int fd = -1;
    uint64_t length = 0;
    uint64_t position = 0;
    std::vector<uint8_t> window;
    uint64_t window_start = 0;
    uint64_t window_fill = 0;
};

// Every sample's bytes of the first track, as the file's "moov" finds them
// (the reader must accept the file).
inline std::string TrackSampleBytes(lib4pm::file_reader& f)
{
    lib4pm::mp4file m;
    m.open(f, true, lib4pm::load_everything);
    std::string out;
    std::vector<char> buffer(1 << 16);
    for (uint64_t s = 0; s < m.track(0).sample_count; s++)
        out.append(buffer.data(), lib4pm::SampleTableAt5(m, 0, s, f, buffer.data(), buffer.size()));
    return out;
}

// The tags, pictures and kept items of the iTunes tag layer as one text, for
// comparing what two reads found: keys as they compare (case folded), the
// values of each in order, the pictures and raw items in order.
inline std::string TagsText(const lib4pm::tag_map& tags, const lib4pm::cover_art_list& art,
                            const std::vector<lib4pm::raw_item>& raw)
{
    std::string out;
    for (const auto& [key, item] : tags) {
        for (char c : *key)
            out += c >= 'A' && c <= 'Z' ? char(c + 32) : c;
        out += item.multi ? "=" : ":=";
        for (const lib4pm::shared_string& v : item.values)
            out += "[" + (v ? *v : std::string("(null)")) + "]";
        out += "\n";
    }
    for (const lib4pm::cover_art& a : art)
        out += "picture " + std::string(a.data.begin(), a.data.end()) + "\n";
    for (const lib4pm::raw_item& r : raw)
        out += "raw " + std::to_string(r.type) + " " + std::string(r.payload.begin(), r.payload.end()) + "\n";
    return out;
}

inline std::string TagsText(const lib4pm::staged_tags& s) { return TagsText(s.tags, s.cover_art, s.raw_items); }

// Big-endian fields and boxes as byte strings.
inline std::string u8(uint8_t v) { return std::string(1, char(v)); }
inline std::string u16(uint16_t v) { return std::string{char(v >> 8), char(v)}; }
inline std::string u24(uint32_t v) { return std::string{char(v >> 16), char(v >> 8), char(v)}; }
inline std::string u32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
inline std::string u64(uint64_t v) { return u32(uint32_t(v >> 32)) + u32(uint32_t(v)); }
inline std::string zeros(size_t n) { return std::string(n, '\0'); }

inline std::string join(std::initializer_list<std::string> parts)
{
    std::string s;
    for (const std::string& p : parts)
        s += p;
    return s;
}

// A box with a 32-bit header.
inline std::string box(std::string_view type, std::string_view payload)
{
    return u32(uint32_t(payload.size() + 8)) + std::string(type) + std::string(payload);
}
inline std::string box(std::string_view type, std::initializer_list<std::string> children)
{
    return box(type, join(children));
}
// A box with a 64-bit header.
inline std::string box64(std::string_view type, std::string_view payload)
{
    return u32(1) + std::string(type) + u64(payload.size() + 16) + std::string(payload);
}
// A full box: version and flags in front of the payload.
inline std::string fullbox(std::string_view type, uint8_t version, uint32_t flags, std::string_view payload)
{
    return box(type, u8(version) + u24(flags) + std::string(payload));
}

// Movie and media headers of version 0.
inline std::string mvhd(uint32_t scale, uint32_t duration)
{
    return fullbox("mvhd", 0, 0, u32(0) + u32(0) + u32(scale) + u32(duration) + zeros(80));
}
inline std::string mdhd(uint32_t scale, uint32_t duration)
{
    return fullbox("mdhd", 0, 0, u32(0) + u32(0) + u32(scale) + u32(duration) + u16(0x55C4) + u16(0));
}
inline std::string tkhd(uint32_t id)
{
    return fullbox("tkhd", 0, 7, u32(0) + u32(0) + u32(id) + zeros(4) + u32(0) + zeros(60));
}

// An audio sample entry of version 0 with the given children.
inline std::string audio_entry(std::string_view type, uint16_t channels, uint16_t bits, uint16_t rate,
                               std::string_view children = {})
{
    return box(type, zeros(6) + u16(1) + zeros(8) + u16(channels) + u16(bits) + u16(0) + u16(0) + u16(rate) +
                         u16(0) + std::string(children));
}

// An "esds" holding an AAC decoder configuration.
inline std::string esds(std::string_view config, uint8_t object_type = 0x40)
{
    std::string dsi = u8(5) + u8(uint8_t(config.size())) + std::string(config);
    std::string dcd = u8(4) + u8(uint8_t(13 + dsi.size())) + u8(object_type) + u8(0x15) + u24(0) + u32(128000) +
                      u32(96000) + dsi;
    std::string sl = u8(6) + u8(1) + u8(2);
    std::string es = u8(3) + u8(uint8_t(3 + dcd.size() + sl.size())) + u16(1) + u8(0) + dcd + sl;
    return fullbox("esds", 0, 0, es);
}

inline std::string stsd(std::initializer_list<std::string> entries)
{
    return fullbox("stsd", 0, 0, u32(uint32_t(entries.size())) + join(entries));
}

struct run {
    uint32_t count, value;
};
inline std::string stts(std::initializer_list<run> runs)
{
    std::string s = u32(uint32_t(runs.size()));
    for (const run& r : runs)
        s += u32(r.count) + u32(r.value);
    return fullbox("stts", 0, 0, s);
}
inline std::string stsz(uint32_t constant, std::initializer_list<uint32_t> sizes, uint32_t count = 0)
{
    std::string s = u32(constant) + u32(constant ? count : uint32_t(sizes.size()));
    for (uint32_t v : sizes)
        s += u32(v);
    return fullbox("stsz", 0, 0, s);
}
struct stsc_row {
    uint32_t first, per_chunk, index;
};
inline std::string stsc(std::initializer_list<stsc_row> rows)
{
    std::string s = u32(uint32_t(rows.size()));
    for (const stsc_row& r : rows)
        s += u32(r.first) + u32(r.per_chunk) + u32(r.index);
    return fullbox("stsc", 0, 0, s);
}
inline std::string stco(std::initializer_list<uint32_t> offsets)
{
    std::string s = u32(uint32_t(offsets.size()));
    for (uint32_t v : offsets)
        s += u32(v);
    return fullbox("stco", 0, 0, s);
}

// A "trak" of one track from its parts.
inline std::string trak(uint32_t id, std::string_view mdhd_box, std::string_view stbl_children,
                        std::string_view extra = {})
{
    return box("trak", {tkhd(id), std::string(extra),
                        box("mdia", {std::string(mdhd_box), box("minf", {box("stbl", stbl_children)})})});
}

// A small AAC track: two chunks of two 100-byte samples at `first_offset`.
inline std::string aac_trak(uint32_t id, uint32_t first_offset, std::string_view extra = {})
{
    return trak(id, mdhd(44100, 4096),
                join({stsd({audio_entry("mp4a", 2, 16, 44100, esds(std::string("\x12\x10", 2)))}),
                      stts({{4, 1024}}), stsz(100, {}, 4), stsc({{1, 2, 1}}),
                      stco({first_offset, first_offset + 200})}),
                extra);
}

inline std::string ftyp() { return box("ftyp", "M4A " + u32(0) + "M4A isom"); }

// "ftyp", "moov", "mdat": `moov_for` builds the "moov" box for a given file
// offset of the media bytes (its size must not depend on that offset).
template <class F>
std::string moov_first(F moov_for, const std::string& media)
{
    std::string head = ftyp();
    size_t moov_size = moov_for(0u).size();
    uint32_t start = uint32_t(head.size() + moov_size + 8);
    return head + moov_for(start) + box("mdat", media);
}

} // namespace mp4test
