// The input of the M4A module: a local file or an http(s) address opened as
// a DecoderInputFile, parsed into the MP4 model of the container library,
// and the reader of single samples (AAC access units, ALAC packets) of a
// track for the two track decoders.
//
// The model reads through clMP4FFcallback, a seekable byte stream over the
// input with a read-ahead window: the library's many small reads of box
// headers and sample data cost few reads of the file or the network. The
// window starts at 4 KiB and doubles on every refill that continues a
// sequential read, up to 64 KiB; a jump elsewhere starts again at 4 KiB.
#pragma once

#include <cstdint>
#include <memory>

#include "base/system/StdReport.h"
#include "base/text/XMem.h"
#include "decode/input/DecoderInputFile.h"
#include "mp4/model/Mp4File.h"
#include "mp4/stream/Mp4Stream.h"

class clMP4FFcallback : public lib4pm::file_reader
{
public:
    static constexpr uint64_t kFirstWindow = 4096;
    static constexpr uint64_t kLargestWindow = 65536;

    explicit clMP4FFcallback(DecoderInputFile* in) : input(in) {}

    uint64_t read(void* buffer, uint64_t n) override;
    uint64_t read_exact(void* buffer, uint64_t n) override;
    uint64_t skip(uint64_t n) override;
    uint64_t skip_exact(uint64_t n) override;
    uint64_t tell() override { return position; }
    void seek(uint64_t p) override;
    // The input's size; "I/O error" when it has none (a server that sent
    // no length).
    uint64_t size() override;

    // The window's capacity (0 before the first read) and the reads of the
    // input made so far.
    uint64_t WindowCapacity() const { return window.size; }
    uint64_t InputReads() const { return inputReads; }

private:
    XMem window;               // size = capacity, dataLength = bytes held
    uint64_t bytesLeft = 0;    // of the window from the position on
    uint64_t windowStart = 0;  // file offset of the window's first byte
    uint64_t position = 0;
    uint64_t inputReads = 0;
    DecoderInputFile* input = nullptr;
};

class MP4InputFile
{
public:
    // A sample claiming more than this is damaged, not a buffer to make.
    static constexpr uint32_t kMaxSampleBytes = 16u << 20;

    DecoderInputFile input;
    std::unique_ptr<lib4pm::mp4file> model;       // null when closed or only the file was opened
    std::unique_ptr<clMP4FFcallback> adapter;
    STNStdReport report{0, 0, 0};

    MP4InputFile() = default;
    ~MP4InputFile() { Close(); }
    MP4InputFile(const MP4InputFile&) = delete;
    MP4InputFile& operator=(const MP4InputFile&) = delete;

    // Opens the path or address and, unless onlyFile, parses it into the
    // model (seeking allowed for a local file). False with the error line.
    bool Open(const wchar_t* path, const STNStdReport* sink, bool onlyFile);
    void Close();
    // The bytes of one sample of a track into buffer (dataLength = its
    // size); false for a sample out of range, one claiming more than
    // kMaxSampleBytes, or one that runs past the end of the input.
    bool ReadSample(size_t track, uint64_t sample, XMem& buffer);

private:
    // Where the last sample read lies, so that the next one in order is
    // found without walking the tables from their start.
    lib4pm::sample_iterator cursor;
    bool cursorValid = false;
};
