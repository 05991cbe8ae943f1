// The two files a scan worker and its processing slot exchange: the
// instructions file (which music file, where to put the result, what to do)
// and the result file (the fingerprint, then a header with three sizes, the
// audio information, the properties and tags in the tag model's raw form and
// the cover).
//
// Result file, little-endian, no padding:
//   0    449  fingerprint (Status 0xFFFF when none was computed)
//   449  4    magic 0x37367739
//   453  4    P: bytes of the properties
//   457  4    T: bytes of the tags
//   461  4    A: bytes of the cover
//   465  16   zero
//   481  68   audio information
//   549  P, T, A: properties, tags, cover
// A file that could not be analysed stays empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "library/fingerprint/FingerPrint.h"

inline constexpr uint32_t kResultMagic = 0x37367739u;
inline constexpr uint32_t kResultHeaderSize = 32;
inline constexpr uint64_t kResultFixedSize = sizeof(FingerPrint4InOne) + kResultHeaderSize + STSnAudioInfo::kStoredSize;
static_assert(kResultFixedSize == 549, "the result file's fixed part is 549 bytes");

// Analysis modes of the instructions file.
inline constexpr const wchar_t* kModeWantTags = L"WantTags";
inline constexpr const wchar_t* kModeOnlyTags = L"OnlyTags";

// One analysis result as the slot hands it to the scan.
struct ScanResult {
    FingerPrint4InOne FingerPrint{};
    STSnAudioInfo AudioInfo{};
    XMem Props;  // raw form
    XMem Tags;   // raw form
    XMem Art;    // cover bytes

    void Clear();
};

// The part of a result file after the fingerprint: header, information,
// properties, tags and cover. False when a size does not fit 32 bits or
// memory runs out.
bool BuildResultBody(XMem& out, const STSnAudioInfo& info, const XMem& props, const XMem& tags, const XMem& art);

enum class ResultStatus {
    Ok,
    Empty,      // the worker wrote nothing: the analysis failed
    Malformed,  // short, a wrong magic, sizes beyond the file, or parts that do not parse
};

// Reads a whole result. Every size in the header is checked against the
// bytes the file holds before anything is allocated for it, and the
// properties and tags must be well-formed raw forms.
ResultStatus ParseResultBytes(const void* bytes, size_t size, ScanResult& out);

// A worker handed several files writes their results into one file, in
// the order of its instructions: each a 4-byte little-endian length, then
// one result of that length in the form above. A file that could not be
// analysed has no record, and the worker goes no further.
inline constexpr uint32_t kResultRecordHeader = 4;
// The record at `offset`: Ok (offset moves past it), Empty when no bytes
// are left, Malformed when the length runs past the end or the result does
// not parse.
ResultStatus ParseResultRecord(const void* bytes, size_t size, size_t& offset, ScanResult& out);

// The instructions file: three lines of 16-bit text with CR LF for each
// file (the music file, its result file, the mode), in the order the worker
// takes them.
struct Instruction {
    XStr MusicPath;
    XStr ResultPath;
    XStr Mode;
};
// Appends one file's three lines. False, and nothing appended, when a line
// is empty or holds a CR, LF or NUL (it could not be read back as that line).
bool AppendInstructions(std::string& out, const wchar_t* musicPath, const wchar_t* resultPath, const wchar_t* mode);
bool WriteInstructionsFile(const wchar_t* path, const std::string& text);
// Every whole group of three non-empty lines; false when the file cannot
// be read or holds fewer than three.
bool ParseInstructions(const void* bytes, size_t size, std::vector<Instruction>& out);
bool ReadInstructionsFile(const wchar_t* path, std::vector<Instruction>& out);

// The line a worker that cannot read its instructions writes to its decoder
// log (made anew) before it signals the file done without a result, so that
// its slot fails the file at once instead of waiting for the watchdog.
inline constexpr const wchar_t* kInstructionsUnreadLine = L"Unable to read the instructions file.";
// The line a worker writes to its decoder log (made anew) when it ends a
// list early because the round's result file has grown past
// kMaxRoundResultBytes: the files it did not start are handed out again,
// none of them failed. A round of files with large covers that cannot be
// made smaller thus never fills the temporary folder or the slot's memory.
inline constexpr const wchar_t* kRoundFullLine = L"The result file of this round is full.";
inline constexpr uint64_t kMaxRoundResultBytes = 8u << 20;
