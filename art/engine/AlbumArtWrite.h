// What the album art engine does to one track or cover file, beside the
// album operations of dlgAlbumArt: the undo records kept before a change,
// and the cover a track has now.
#pragma once

#include "base/text/XMem.h"
#include "base/text/XStr.h"

// Appends the track's pictures to "Undo-Art.bin" unless a live record of
// the track is there; false when no record could be kept.
bool SaveEmbeddedArtUndo(const XStr& path);
// Appends the cover file's name and bytes to "Undo-ExternalArt.bin" unless
// a live record of the track is there. A missing or empty cover file needs
// no record (true); false when an existing one could not be kept.
bool SaveExternalArtUndo(const XStr& trackPath, const XStr& coverPath);
// The track's cover: its front cover (else its first picture), or else a
// cover file beside it ("folder.jpg", "folder.jpeg", "folder.png",
// "cover.jpg", "cover.png", then the track's name with ".png", ".jpg",
// ".jpeg"; names compared without regard to case; at least 17 bytes).
// Empty when there is none.
void FindExternalArtFile(const XStr& path, XMem& cover);
