// Any bytes as a file given to the tag writers: the one given a new "udta"
// (in place and before the media) and the file model's.  Each gives a lib4pm
// error or, for a file that opens, a file that opens with the tags written,
// the same tracks, and every sample of media the same bytes as before,
// wherever they went.  The new tags are large enough, at times, to move the
// "moov" or the whole file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/tests/Mp4TestSupport.h"
#include "mp4/writer/Mp4Layout.h"
#include "mp4/writer/Mp4TagWriter.h"

namespace {

constexpr uint64_t kMaxSampleBytes = 1 << 20;

// A sample the writers must keep: one that lies wholly inside a top-level box
// of media (not free space, not a "moov") of the file before the write.
struct kept_sample {
    size_t track;
    uint64_t sample;
    std::string bytes;
};

// The samples of every track that lie in media boxes of `layout` (up to a
// bound).  Tables that point elsewhere (into the "moov", into free space,
// past the end) name no media, and a write may change what is there.
std::vector<kept_sample> MediaSamples(lib4pm::mp4file& m, lib4pm::file_reader& f, const lib4pm::file_layout& layout)
{
    std::vector<kept_sample> out;
    uint64_t total = 0;
    for (size_t t = 0; t < m.track_count(); t++) {
        try {
            for (uint64_t s = 0; s < m.track(t).sample_count && total < kMaxSampleBytes; s++) {
                const uint64_t at = m.sample_offset(t, s), n = lib4pm::SampleTableAt(m, t, s);
                bool media = false;
                for (const lib4pm::top_box& b : layout.boxes)
                    media |= b.type != lib4pm::fourcc("moov") && !lib4pm::is_free_box(b.type) && at >= b.position &&
                             at - b.position <= b.size && n <= b.size - (at - b.position);
                if (!media || n > kMaxSampleBytes)
                    continue;
                std::string bytes(n, '\0');
                lib4pm::SampleTableAt5(m, t, s, f, bytes.data(), n);
                out.push_back({t, s, std::move(bytes)});
                total += n;
            }
        } catch (const lib4pm::exception&) {
        }
    }
    return out;
}

const char* const kModes[] = {"after the media", "before the media", "model, after the media", "model, before the media"};
int gMode = 0;

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "%s (%s)\n", what, kModes[gMode]);
    abort();
}

// Every kept sample as the model of the written file finds it.
void CheckSamples(lib4pm::mp4file& m, lib4pm::file_reader& f, const std::vector<kept_sample>& kept)
{
    for (const kept_sample& k : kept) {
        std::string now;
        try {
            if (k.track >= m.track_count())
                Fail("a track is gone");
            now.resize(lib4pm::SampleTableAt(m, k.track, k.sample));
            lib4pm::SampleTableAt5(m, k.track, k.sample, f, now.data(), now.size());
        } catch (const lib4pm::exception& e) {
            fprintf(stderr, "track %zu sample %llu: %s\n", k.track, (unsigned long long)k.sample, e.what());
            Fail("a sample cannot be read");
        }
        if (now != k.bytes) {
            fprintf(stderr, "track %zu sample %llu\n", k.track, (unsigned long long)k.sample);
            Fail("a sample changed");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Files beyond a few MB only make the run slower.
    if (size > (1 << 20))
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    bool opens = false;
    size_t tracks = 0;
    std::vector<kept_sample> kept;
    try {
        mp4test::mem_file f(bytes);
        lib4pm::mp4file m;
        m.open(f, true, lib4pm::load_everything);
        opens = true;
        tracks = m.track_count();
        kept = MediaSamples(m, f, lib4pm::scan_layout(f));
    } catch (const lib4pm::exception&) {
    }

    // A new "udta" of a title and padding whose size the input chooses.
    const size_t pad = size ? size_t(data[size - 1]) * 97 : 0;
    std::string title = "Fuzzed title " + std::string(size % 7 * 50, 't');
    std::string item = mp4test::box("\xA9nam", mp4test::box("data", mp4test::u32(1) + mp4test::u32(0) + title));
    std::string udta =
        mp4test::box("meta", mp4test::u32(0) + mp4test::fullbox("hdlr", 0, 0, mp4test::u32(0) + "mdirappl" +
                                                                              mp4test::zeros(9)) +
                                 mp4test::box("ilst", item)) +
        mp4test::box("free", mp4test::zeros(pad));
    const uint8_t* u = reinterpret_cast<const uint8_t*>(udta.data());

    for (int mode = 0; mode < 4; mode++) {
        gMode = mode;
        mp4test::mem_file_rw file(bytes);
        mp4test::mem_server server;
        lib4pm::mp4file model;
        try {
            if (mode == 0) {
                lib4pm::update_tags_in_place(file, u, udta.size());
            } else if (mode == 1) {
                lib4pm::rewrite_options o;
                o.padding = 64;
                lib4pm::update_tags_rewrite(file, server, u, udta.size(), &o);
            } else {
                // The model's writer, opened on the file it writes.
                model.open(file, true, lib4pm::load_everything);
                model.file_tags().insert_or_assign(lib4pm::make_shared_string("title"),
                                                   lib4pm::single_value_item(title));
                const uint32_t flags = lib4pm::mp4file::edit_refill | lib4pm::mp4file::edit_file_tags;
                if (mode == 2)
                    model.write_tags_in_place(file, flags);
                else
                    model.write_tags_rewrite(file, server, flags);
            }
        } catch (const lib4pm::exception&) {
            continue;
        }
        if (!opens)
            continue;
        // What was written from a file that opens opens, with the new tags,
        // its tracks and every sample of media where its tables say.
        lib4pm::file_reader_writer& out = server.made ? server.file : file;
        lib4pm::mp4file after;
        try {
            after.open(out, true, lib4pm::load_everything);
        } catch (const lib4pm::exception& e) {
            fprintf(stderr, "%s\n", e.what());
            Fail("the written file does not open");
        }
        if (after.track_count() != tracks)
            Fail("the track count changed");
        auto title_item = after.file_tags().find(std::string_view("title"));
        if (title_item == after.file_tags().end() || title_item->second.values.size() != 1 ||
            *title_item->second.values[0] != title)
            Fail("the title read back is not the one written");
        if (mode < 2) {
            out.seek(0);
            std::vector<uint8_t> written = lib4pm::extract_udta(out, true);
            if (std::string(written.begin(), written.end()) != udta)
                Fail("the user data read back is not the one written");
        }
        CheckSamples(after, out, kept);
        if (mode >= 2)
            CheckSamples(model, out, kept);   // the writer's model follows the file
    }
    return 0;
}
