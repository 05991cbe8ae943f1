// Playlist bodies of any content as the MP3 module's resolver reads them
// from an address: the first byte chooses the extension and content type
// the server gave, the rest is the body. Whatever is found is an http(s)
// address on one line, and a body without any "http" (NUL bytes left
// out) gives none.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "codecs/mp3/DecoderMP3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const wchar_t* const kExtensions[] = {L".pls", L".m3u", L".PLS", L".mp3", L"."};
    static const wchar_t* const kTypes[] = {L"", L"audio/x-scpls", L"application/x-mpegurl",
                                            L"audio/scpls; charset=utf-8", L"audio/mpeg", L"APPLICATION/MPEGURL"};
    const XStr extension(kExtensions[data[0] % 5]);
    const XStr type(kTypes[(data[0] / 5) % 6]);
    XStr target;
    const bool found = MP3PlaylistTarget(data + 1, size - 1, extension, type, target);
    if (!found) {
        if (!target.IsEmpty())
            __builtin_trap();
        return 0;
    }
    if (!DecoderInputFile::IsURL(target) || target.FindChar(L'\r') != 0 || target.FindChar(L'\n') != 0 ||
        !MP3IsPlaylist(extension, type))
        __builtin_trap();
    // The text readers drop NUL bytes: "http" is looked for without them.
    std::string text;
    for (size_t i = 1; i < size; ++i)
        if (data[i] != 0)
            text += char(data[i]);
    bool http = false;
    for (size_t i = 0; i + 4 <= text.size() && !http; ++i)
        http = strncasecmp(text.data() + i, "http", 4) == 0;
    if (!http)
        __builtin_trap();
    return 0;
}
