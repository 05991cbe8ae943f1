// The tag chunks of WAVE files: the LIST-INFO, "bext" and "id3 " chunks read
// from a scanned file, and tag writes and removal by in-place chunk edits.
#pragma once

#include <cstdint>

#include "base/system/StdReport.h"
#include "decode/host/DecoderModule.h"
#include "decode/host/ID3v2OptionOverrides.h"
#include "decode/riff/RIFFHandler.h"
#include "tags/model/NTag.h"

// The "Tagging" values the module reads at every write.
inline constexpr const wchar_t* kWaveTagDefault = L"WaveTagDefault";
inline constexpr const wchar_t* kWaveLISTPos = L"WaveLISTPos";
inline constexpr const wchar_t* kWaveLISTAlbum = L"WaveLISTAlbum";
inline constexpr const wchar_t* kWaveLISTTrack = L"WaveLISTTrack";
inline constexpr const wchar_t* kWaveLISTPadding = L"WaveLISTPadding";
inline constexpr const wchar_t* kWaveLISTPaddingSize = L"WaveLISTPaddingSize";
inline constexpr const wchar_t* kWaveID3v2Version = L"WaveID3v2Version";

// What ReadWaveTagChunks found.
struct STWaveTagChunks {
    int listIndex = -1;   // the LIST chunk that gave tags
    int id3Index = -1;    // the last non-empty "id3 " chunk
};

// Reads the tag chunks of a scanned file: ID3 before LIST before "bext"
// (elements read first win).
void ReadWaveTagChunks(clRIFFHandler& handler, NTag& tags, STWaveTagChunks& found, const ID3v2OptionOverrides* id3,
                       const STNStdReport* report);

enum class WaveTagMode { Keep, Remove, RemoveAll };

bool WaveBEXTWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const STNStdReport* report);
bool WaveIDTagWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const ID3v2OptionOverrides* id3,
                     const STNStdReport* report);
// Both of them in one update of the file: the broadcast elements go into the
// "bext" chunk, the others into the LIST and ID3 chunks, and either every
// change reaches the file or none does.
bool WaveTagWriter(const wchar_t* path, NTag& tags, WaveTagMode mode, const ID3v2OptionOverrides* id3,
                   const STNStdReport* report);
// A whole change set (removal of every tag or of named fields, then the
// fields to set) in one update of the file.
bool WaveTagEditWriter(const wchar_t* path, STTagEdit& change, const ID3v2OptionOverrides* id3,
                       const STNStdReport* report);
