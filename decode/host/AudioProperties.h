// Conventions of the audio-properties tag every module fills (one display
// text per element) and of the tag and property lines in a module's trace.
#pragma once

#include "base/system/StdReport.h"
#include "base/text/XStr.h"
#include "tags/model/NTag.h"

// Element names used by the modules.
inline constexpr const wchar_t* kPropAudioQuality = L"Audio Quality";
inline constexpr const wchar_t* kPropChannelMapping = L"Channel Mapping";
inline constexpr const wchar_t* kPropChannelCoupling = L"Channel Coupling";
inline constexpr const wchar_t* kPropEncoder = L"Encoder";
inline constexpr const wchar_t* kPropEncoderSettings = L"Encoder Settings";
inline constexpr const wchar_t* kPropWaveHeader = L"Wave Header";
inline constexpr const wchar_t* kPropRiffChunks = L"Riff Chunks";
inline constexpr const wchar_t* kPropMPEGTechnical = L"MPEG Technical";
inline constexpr const wchar_t* kPropMPEGVersion = L"MPEG Version";
inline constexpr const wchar_t* kPropSampleCount = L"Sample Count";
inline constexpr const wchar_t* kPropGapless = L"Gapless";
inline constexpr const wchar_t* kPropIDTag = L"ID Tag";
inline constexpr const wchar_t* kPropContains = L"Contains";
inline constexpr const wchar_t* kPropAtoms = L"Atoms";
inline constexpr const wchar_t* kPropDSDType = L"DSD Type";

// "Audio Quality" values (two blanks before the parenthesis).
inline constexpr const wchar_t* kQualityPerfect = L"Perfect  (Lossless)";
inline constexpr const wchar_t* kQualityCD = L"CD  (Lossless)";
inline constexpr const wchar_t* kQualityDAT = L"DAT  (Lossless)";
inline constexpr const wchar_t* kQualityDVD = L"DVD  (Lossless)";
inline constexpr const wchar_t* kQualityVeryHigh = L"Very High  (Lossy)";
inline constexpr const wchar_t* kQualityHigh = L"High  (Lossy)";
inline constexpr const wchar_t* kQualityMedium = L"Medium  (Lossy)";
inline constexpr const wchar_t* kQualityLow = L"Low  (Lossy)";

// "Sample Count": the frame count with thousands grouping.
XStr SampleCountText(uint64_t frames);
// "Gapless": "Yes" or "No".
const wchar_t* GaplessText(bool gapless);

// "Contains": what the tags carry besides audio, joined by ", ": "Album Art",
// "CD TOC", "CRC", "ReplayGain", then "ID Tag [" + idTagText + "]" when that
// text is not empty. Empty when nothing applies (the element is then left out).
XStr ContainsText(const NTag& tags, const wchar_t* idTagText);
// Appends "Contains" to the properties when there is something to say.
void AddContainsProperty(NTag& properties, const NTag& tags, const wchar_t* idTagText);

// One trace line per element: a tab, the name, ": " and the value (data
// elements show their first bytes in hex).
void LogTagLines(const NTag& tag, const STNStdReport* report);
