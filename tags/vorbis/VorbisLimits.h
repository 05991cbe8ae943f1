// The size limit of Vorbis comment blocks (the comment packet of Ogg Vorbis
// and the OpusTags packet of Opus). The readers and the writers both take it
// from here, so that a block we write is never one we would refuse to read.
#pragma once

#include <cstdint>

// A comment packet above this (128 MiB) is refused: no real block comes near
// it, and libvorbis keeps its lengths in an int. The writers refuse to make
// a larger one.
inline constexpr uint64_t kVorbisMaxCommentPacket = 128ull << 20;
