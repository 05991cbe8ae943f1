// Audio-property texts of the uncompressed container modules (Wave, Wave64,
// AIFF): the quality class, the channel layout and the encoding name of a
// wave format.
#pragma once

#include <cstdint>

#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"

// "Audio Quality": integer PCM and float (tag 1 or 3) are lossless, with the
// CD, DAT and DVD classes picked by rate and bits; other encodings are rated
// by their bit rate per channel (MPEG layers 1/2 (0x50) and 3 (0x55) by
// their own limits).
XStr WaveAudioQualityText(const WaveFormatDesc& format, uint16_t tag);
// "Channel Mapping": the speaker names of an extensible format's channel
// mask, else the usual layout for 1 to 8 channels; empty otherwise.
XStr WaveChannelMappingText(const WaveFormatDesc& format);
// "Encoder Settings" of a format tag: "PCM", "IEEE Float", the MPEG layers,
// else "Unknown ACM ID: " + the tag.
XStr WaveEncoderSettingsText(uint16_t tag);
