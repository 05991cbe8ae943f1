// PLS text comes from files the user opens and from internet-radio servers:
// any bytes must parse without reading outside them, the entry count may not
// exceed the lines, and a playlist from a server names only http(s) streams.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/text/XStr.h"
#include "decode/playlist/Playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    PlaylistSource source = (data[0] & 1) ? PlaylistSource::Remote : PlaylistSource::Local;
    XObj<NTag> playlist;
    bool ok = LoadPLSFromMemory(playlist, data + 1, size - 1, L"/music/", source);
    if (!ok && playlist.Count() != 0)
        abort();
    size_t lineBreaks = 0;
    for (size_t i = 1; i < size; ++i)
        lineBreaks += data[i] == '\n' || data[i] == '\r';
    if (size_t(playlist.Count()) > lineBreaks)
        abort();   // the header takes a line of its own
    for (int64_t i = 0; i < playlist.Count(); ++i) {
        XStr file = playlist.GetAt(i)->GetValue(L"filename");
        if (source == PlaylistSource::Remote && !XStrEqual(file.p, L"http://", -1, true) &&
            !XStrEqual(file.p, L"https://", -1, true))
            abort();
    }
    return 0;
}
