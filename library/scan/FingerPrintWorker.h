// The scan worker: the program started as "--czworker FingerPrintGenerator.exe"
// serves one processing slot. It waits for an instructions file, analyses
// each music file it names, in order, through the decoder host (audio
// information, properties, tags, the cover shrunk to a thumbnail and, when
// asked, the audio fingerprint) and writes each one's result file for the
// slot to read back; it stops at the first file that fails. The
// worker parses untrusted files, so it runs in a process of its own with
// caps on its address space and processor time.
#pragma once

#include <cstdint>

#include "base/process/Startup.h"
#include "base/process/XEvent.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "decode/host/SnDecoder.h"
#include "library/fingerprint/FingerPrint.h"

inline constexpr const wchar_t* kFingerPrintWorkerType = L"FingerPrintGenerator.exe";
// The argument naming the process id of the scanner that starts the worker
// ("--ScannerPid=1234"); a worker whose parent is another process ends.
inline constexpr const wchar_t* kScannerPidArgument = L"ScannerPid";

// The worker type. The program (and a test executable that starts itself as
// a worker) defines one instance with static storage duration, which links
// it into the table of worker types before main runs.
class CZWorkerProcess_FPGen : public CZWorkerProcess {
public:
    const wchar_t* GetName() override { return kFingerPrintWorkerType; }
    // The instructions loop; returns when the slot asks it to quit, when the
    // slot's side has gone, or at once with a bad argument list or when its
    // parent is not the scanner the arguments name.
    int Run(XListElementValue& args) override;

    // Called with the music file's path before each analysis (tests make a
    // worker crash, stop or lose its file at a chosen moment through it).
    static void (*BeforeAnalyse)(const XStr& musicPath);
};

// Sets this process's heap as the worker sets its own at its start: freed
// blocks are kept for the next file and blocks of a few MB come from the
// heap, whatever the process freed before. (A benchmark that reads files
// as the worker does reads them under the same heap.)
void UseWorkerHeap();

// Analyses one file. True when it could be opened, decoded (when asked)
// and closed: `result` then holds the result file's bytes after the
// fingerprint, and `fingerPrint` the fingerprint (Status 0xFFFF when none:
// too little audio, tags only, or a step of the calculator failed). False
// when no module takes the file, it cannot be opened or decoded, or a
// buffer cannot be had; `result` must not be used then. `samples` is
// working space kept between files. The decoder's error lines go to the
// file at `decodeLogPath` (made anew) when that is not empty.
bool AnalyseFile(XMem& samples, const XStr& path, FingerPrint4InOne& fingerPrint, clSnDecoder& host, XEvent* heartbeat,
                 bool readTags, bool wantFingerPrint, XMem& result, const XStr& decodeLogPath);

// Appends a block of interleaved PCM mixed to mono floats at `mono` +
// writePos: at most `remaining` frames, each the mean of its channels scaled
// to -1..1 (8-bit unsigned, 16, 24 and 32-bit integer, 32 and 64-bit float).
// Lowers `remaining`, advances `writePos` and grows the buffer's data length
// by 4 bytes per frame (capped at its size).
void AppendMonoSamples(XMem& samples, const void* data, uint32_t byteCount, const WaveFormatDesc& format,
                       uint32_t& remaining, float* mono, uint32_t& writePos);

// Tools: the 449-byte fingerprint of one file into `outputPath` (created or
// truncated; nothing written when the analysis fails), and of every file of
// a folder (".bin" files skipped) into the output folder under the music
// file's name with ".bin". Both take "~" for the home folder.
bool FingerprintFileToBin(const XStr& path, const XStr& outputPath);
void FingerprintFolderToBins(const char* inputUtf8, const char* outputUtf8);

// The external cover names tried beside a music file, in order: the fixed
// names, the music file's own name with three picture extensions, then the
// "Art-Export" setting when it is a plain file name not already listed.
XStrList ExternalCoverCandidates(const XStr& musicPath, const XStr& artExportSetting);
