// Comment editor for Ogg Vorbis streams: reads the three header packets,
// lets the caller edit the comment block, then writes the stream again with
// the new comment header, re-paging the first logical stream's audio with
// its granule positions recomputed and copying everything after it.
#pragma once

#include <cstddef>
#include <ogg/ogg.h>
#include <string>
#include <vector>
#include <vorbis/codec.h>

// Same form as fread and fwrite: (buffer, size, count, handle) -> items.
using vcedit_read_func = size_t (*)(void*, size_t, size_t, void*);
using vcedit_write_func = size_t (*)(const void*, size_t, size_t, void*);

struct vcedit_state
{
    ogg_sync_state* oy = nullptr;
    ogg_stream_state* os = nullptr;
    vorbis_comment* vc = nullptr;
    vorbis_info* vi = nullptr;
    vcedit_read_func read = nullptr;
    vcedit_write_func write = nullptr;
    void* in = nullptr;
    long serial = 0;
    unsigned char* mainbuf = nullptr;  // identification packet
    unsigned char* bookbuf = nullptr;  // setup packet
    int mainlen = 0;
    int booklen = 0;
    const char* lasterror = nullptr;
    char* vendor = nullptr;
    int prevW = 0;
    int extrapage = 0;  // a page of the next chained stream ended the fetch
    int eosin = 0;      // end of the edited stream (or of the input)
    // Pages of other logical streams met among the headers (multiplexed
    // files); written back right after the identification page.
    std::vector<std::string> otherheaderpages;
};

vcedit_state* vcedit_new_state();
// 0, or -1 with the reason in vcedit_error.
int vcedit_open_callbacks(vcedit_state* state, void* in, vcedit_read_func read, vcedit_write_func write);
vorbis_comment* vcedit_comments(vcedit_state* state);
int vcedit_write(vcedit_state* state, void* out);
const char* vcedit_error(vcedit_state* state);
void vcedit_clear(vcedit_state* state);
