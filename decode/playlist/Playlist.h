// M3U (plain and extended; ".m3u8" meaning UTF-8) and PLS playlists, read
// from files or from memory and written back. A playlist is an owned list of
// NTag, one per entry in file order, holding "filename" (path or URL),
// "length" (milliseconds, "-1" for a live stream), "title" and, from M3U,
// "artist"; each element only when it has a value.
#pragma once

#include <cstddef>

#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "tags/model/NTag.h"

// Where the text of a playlist came from. A playlist fetched from a URL names
// streams: only its "http://" and "https://" entries are taken, so a server
// can never make the player open a local file ("/etc/...", "~/...",
// "file://...", "C:\...", relative names).
enum class PlaylistSource { Local, Remote };

// ---- M3U ----

// Clears the playlist and reads the file (an EF BB BF mark at its start is
// skipped; lines are UTF-8, a line that is not valid UTF-8 is read as
// Windows-1252); relative entries are resolved against the file's folder.
// False when the file cannot be read.
bool LoadM3UFromFile(XObj<NTag>& playlist, const XStr& path);

// The same over bytes in memory: lines are Windows-1252, or UTF-8 (with the
// same fallback) when utf8 is set; baseFolder (may be null) resolves relative
// entries of a local playlist.
bool LoadM3UFromMemory(XObj<NTag>& playlist, const void* bytes, size_t size, bool utf8,
                       const wchar_t* baseFolder, PlaylistSource source);

// One trimmed line. The pending texts carry an "#EXTINF:" line's artist,
// title and length to the entry that follows it.
void ParseM3ULine(XObj<NTag>& playlist, const XStr& line, XStr& pendingArtist, XStr& pendingTitle,
                  XStr& pendingLength, const XStr& baseFolder, PlaylistSource source);

// ---- PLS ----

// Clear the playlist, read the lines as Windows-1252 and parse them; false
// when the file cannot be read or the text has no "[playlist]" line.
bool LoadPLSFromFile(XObj<NTag>& playlist, const XStr& path);
bool LoadPLSFromMemory(XObj<NTag>& playlist, const void* bytes, size_t size, const wchar_t* baseFolder,
                       PlaylistSource source);

// The non-empty trimmed lines of a PLS text. "NumberOfEntries" counts no
// further than the lines present.
bool ParsePLSLines(XObj<NTag>& playlist, const XStrList& lines, const XStr& baseFolder, PlaylistSource source);

// ---- writers ----
// The file is replaced as a whole (a temporary beside it, renamed over it), so
// a failed save leaves the old playlist as it was; false on any failure.
// Entries without "filename", or whose filename holds a line break (which
// no line-based playlist can express), are left out. Paths inside the
// playlist's folder are written relative to it unless keepAbsolute is set.

// UTF-8 when the extension is ".m3u8" or utf8 is set, else Windows-1252.
bool SaveM3U(const XObj<NTag>& playlist, const XStr& path, bool extended, bool keepAbsolute, bool utf8);
// Windows-1252; entries are numbered 1, 2, ... as written.
bool SavePLS(const XObj<NTag>& playlist, const XStr& path, bool keepAbsolute);
