// The eight display texts of one open file's audio: sample rate (or the DSD
// type), bit depth (lossless files only), channels, bit rate, the share
// saved by compression, file size with a compression hint, uncompressed
// size and length, each in the units the user chose.
#pragma once

#include <string>

class NTag;
struct STSnAudioInfo;

struct AudioPropertyTexts {
    std::string SampleRateText;
    std::string BitsText;
    std::string ChannelsText;
    std::string BitRateText;
    std::string CompressionText;
    std::string FileSizeText;
    std::string UncompressedSizeText;
    std::string LengthText;
};

// path is used only for its extension; properties gives "DSD Type" and
// "audio quality".
AudioPropertyTexts FormatAudioPropertyTexts(const std::string& path, NTag& properties, const STSnAudioInfo& info);
