// M3U text comes from files the user opens and from internet-radio servers:
// any bytes must parse without reading outside them, and a playlist from a
// server may name nothing but http(s) streams.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/text/XStr.h"
#include "decode/playlist/Playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    bool utf8 = data[0] & 1;
    PlaylistSource source = (data[0] & 2) ? PlaylistSource::Remote : PlaylistSource::Local;
    XObj<NTag> playlist;
    if (!LoadM3UFromMemory(playlist, data + 1, size - 1, utf8, L"/music/list/", source))
        abort();
    for (int64_t i = 0; i < playlist.Count(); ++i) {
        XStr file = playlist.GetAt(i)->GetValue(L"filename");
        if (file.IsEmpty())
            abort();
        if (source == PlaylistSource::Remote && !XStrEqual(file.p, L"http://", -1, true) &&
            !XStrEqual(file.p, L"https://", -1, true))
            abort();
    }
    return 0;
}
