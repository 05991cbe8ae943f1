// The tree of box parsers that fills an mp4file while its "moov" and "moof"
// boxes are walked.  Each keeps only what it needs to file its results.
#pragma once

#include <cstdint>

#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Box.h"

namespace lib4pm {

class parser_moov : public parser {
public:
    mp4file& file;
    explicit parser_moov(mp4file& f) : file(f) {}
    void run(stream_reader& reader, uint32_t type, uint64_t size) override;
};

// The parsers below "trak" file their results into one track.
class parser_of_track : public parser {
public:
    mp4file& file;
    mp4track& track;
    parser_of_track(mp4file& f, mp4track& t) : file(f), track(t) {}
};

class parser_trak : public parser_of_track {
public:
    using parser_of_track::parser_of_track;
    void run(stream_reader& reader, uint32_t type, uint64_t size) override;
};

class parser_mdia : public parser_of_track {
public:
    using parser_of_track::parser_of_track;
    void run(stream_reader& reader, uint32_t type, uint64_t size) override;
};

class parser_minf : public parser_of_track {
public:
    using parser_of_track::parser_of_track;
    void run(stream_reader& reader, uint32_t type, uint64_t size) override;
};

class parser_stbl : public parser_of_track {
public:
    using parser_of_track::parser_of_track;
    void run(stream_reader& reader, uint32_t type, uint64_t size) override;
};

class parser_udta : public parser {
public:
    mp4file& file;
    explicit parser_udta(mp4file& f) : file(f) {}
    void run(stream_reader& reader, uint32_t type, uint64_t size) override;
};

class parser_mvex : public parser {
public:
    mp4file& file;
    explicit parser_mvex(mp4file& f) : file(f) {}
    void run(stream_reader& reader, uint32_t type, uint64_t size) override;
};

class parser_moof : public parser {
public:
    uint64_t moof_start;
    file_reader& source;   // its size bounds runs whose samples carry no bytes in "trun"
    mp4file& file;
    parser_moof(uint64_t start, file_reader& src, mp4file& f) : moof_start(start), source(src), file(f) {}
    void run(stream_reader& reader, uint32_t type, uint64_t size) override;
};

class parser_traf : public parser {
public:
    uint64_t moof_start;
    uint64_t previous_run_end;
    uint32_t track_id = 0;
    uint64_t base_data_offset = 0;
    uint32_t description_index = 0;
    uint32_t default_duration = 0;
    uint32_t default_size = 0;
    uint32_t default_flags = 0;
    bool tfhd_seen = false;
    file_reader& source;
    mp4file& file;
    parser_traf(uint64_t start, file_reader& src, mp4file& f)
        : moof_start(start), previous_run_end(start), source(src), file(f)
    {
    }
    void run(stream_reader& reader, uint32_t type, uint64_t size) override;

private:
    void read_tfhd(stream_reader& reader);
    void read_trun(stream_reader& reader);
};

// Box readers of the movie and media headers and of "chpl".
void read_mvhd(mp4file& file, stream_reader& reader);
void read_mdhd(mp4track& track, stream_reader& reader);
void read_chpl(mp4file& file, stream_reader& reader);

} // namespace lib4pm
