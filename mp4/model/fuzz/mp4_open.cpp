// Opening an MP4 file reads every box of it: any bytes must give a model or
// a lib4pm error, never a crash, a hang or an allocation the file does not
// back.  What opens is then queried as the decoder modules query it, and
// written back by the model's writer as it was read: the new file opens with
// the same tags, pictures, kept items and chapters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mp4/model/Mp4File.h"
#include "mp4/tests/Mp4TestSupport.h"

namespace {

void Query(lib4pm::mp4file& m, lib4pm::file_reader& reader)
{
    std::vector<uint8_t> buffer(4096);
    for (size_t t = 0; t < m.track_count(); t++) {
        m.track_audio_info(t);
        std::vector<uint8_t> config;
        m.get_decoder_config(t, config);
        try {
            uint64_t remainder;
            m.time_to_sample(t, 1000, remainder);
        } catch (const lib4pm::exception&) {
        }
        try {
            lib4pm::sample_iterator it = m.sample_iterator_at(t, 0);
            for (int n = 0; n < 4096; n++) {
                lib4pm::frame_info f = m.frame_info(it);
                if (f.offset != m.sample_offset(t, it.sample) || f.size != lib4pm::SampleTableAt(m, t, it.sample))
                    abort();   // the iterator and the random lookup must agree
                lib4pm::SampleTableAt5(m, t, it.sample, reader, buffer.data(), buffer.size());
                if (!m.next_sample(it))
                    break;
            }
        } catch (const lib4pm::exception&) {
        }
    }
    for (size_t c = 0; c < m.chapter_count(); c++) {
        try {
            m.chapter_end(c);
        } catch (const lib4pm::exception&) {
        }
        m.chapter_start_seconds(c);
    }
}

std::string Chapters(const lib4pm::chapter_list& list)
{
    std::string out;
    for (const lib4pm::chapter& c : list.items)
        out += std::to_string(c.start) + " " + mp4test::TagsText(c.tags, {}, {});
    return out;
}

// The chapters as shown, or only those of "chpl" when a track names a
// chapter track: its samples may lie outside the media (in the old "moov",
// past the end), where a write changes what they read.
std::string Chapters(const lib4pm::mp4file& m, bool shown)
{
    return shown ? Chapters(m.chapters) : Chapters(m.chpl_chapters);
}

void WriteBack(const std::string& bytes, lib4pm::mp4file& m)
{
    if (m.staged.damaged)
        return;
    const std::string tags = mp4test::TagsText(m.staged);
    mp4test::mem_file_rw f(bytes);
    try {
        m.write_tags_in_place(f, 0);
    } catch (const lib4pm::exception&) {
        return;   // refused: the file is not one the writer takes
    }
    bool shown = true;
    for (const auto& t : m.tracks)
        shown &= !t->chapter_track;
    const std::string chapters = Chapters(m, shown);
    mp4test::mem_file g(f.bytes);
    lib4pm::mp4file again;
    try {
        again.open(g, true, lib4pm::load_everything);
    } catch (const lib4pm::exception& e) {
        fprintf(stderr, "the written file does not open: %s\n", e.what());
        abort();
    }
    if (mp4test::TagsText(again.staged) != tags) {
        fprintf(stderr, "items read back differently:\n--- first\n%s--- again\n%s", tags.c_str(),
                mp4test::TagsText(again.staged).c_str());
        abort();
    }
    if (Chapters(again, shown) != chapters) {
        fprintf(stderr, "chapters read back differently:\n--- first\n%s--- again\n%s", chapters.c_str(),
                Chapters(again, shown).c_str());
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    for (bool seekable : {true, false}) {
        mp4test::mem_file f(bytes);
        lib4pm::mp4file m;
        try {
            m.open(f, seekable, lib4pm::load_everything);
        } catch (const lib4pm::exception&) {
            continue;
        }
        Query(m, f);
        if (seekable)
            WriteBack(bytes, m);
    }
    try {
        mp4test::mem_file f(bytes);
        lib4pm::extract_udta(f, true);
    } catch (const lib4pm::exception&) {
    }
    try {
        mp4test::mem_file f(bytes);
        lib4pm::read_moov_payload(f, false);
    } catch (const lib4pm::exception&) {
    }
    return 0;
}
