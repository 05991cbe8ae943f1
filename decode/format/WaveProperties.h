// Audio-property texts of the uncompressed container modules (Wave, Wave64,
// AIFF): the quality class, the channel layout and the encoding name of a
// wave format.
#pragma once

#include <cstdint>
#include <functional>

#include "base/system/StdReport.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "tags/model/NTag.h"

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

// "Wave Header": the kind of "fmt " record (extensible, PCM of 16 bytes, the
// old 14-byte record, extended of 18 bytes or more, else invalid).
XStr WaveHeaderText(const WaveFormatDesc& format, uint64_t fmtSize);

// Adds a property and its trace line: a tab, the name, ": " and the value.
void AddLoggedProperty(NTag& properties, const wchar_t* name, const XStr& value, const STNStdReport* report);
// "ID Tag" with the tag version text and "Contains" with "ID Tag [" + that
// text + "]", when the text is not empty.
void AddIDTagProperties(NTag& properties, const XStr& tagVersionText, const STNStdReport* report);
// "Riff Chunks": for each of count chunks label(i) (ChunkNameLabel, or
// another label) and the size text of size(i), joined by ",  ".
XStr ChunkListText(int64_t count, const std::function<XStr(int64_t)>& label,
                   const std::function<uint64_t(int64_t)>& size);
// A chunk's name in single quotes and a blank, as "Riff Chunks" lists it.
XStr ChunkNameLabel(const XStr& name);
// The trace line "Audio Length: " + ms + " mili-seconds  " + bytes +
// " bytes  " + kbps + " kbps".
void LogAudioLength(int64_t ms, int64_t bytes, int64_t bitsPerSecond, const STNStdReport* report);
// The format as an extensible record: copied whole when it is extensible,
// else its plain part with the rest zero.
void CopyWaveFormat(const WaveFormatDesc& format, tWAVEFORMATEXTENSIBLE& out);
