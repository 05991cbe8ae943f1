/*
 * Turns an opened input into a byte stream with a read-ahead window, has the container library
 * parse its model through that stream, and then fetches single samples by the model's tables.
 * Parsing and sample reads share one adapter, hence one position and one window, so ReadSample
 * seeks before it reads. Exceptions from the stream or the library end inside Open and ReadSample,
 * which answer false instead. Open has to succeed with onlyFile false before ReadSample can
 * deliver anything.
 */
#include "codecs/m4a/MP4InputFile.h"

#include <algorithm>
#include <cstring>

#include "base/files/XPath.h"
#include "decode/chunk/ContainerModule.h"

// Serves the request from the window and refills it as often as needed; a count below n means the
// input ended or failed. The unread bytes are the window's last bytesLeft ones: with 4096 held and
// 1000 left, copying starts at offset 3096.
uint64_t clMP4FFcallback::read(void* buffer, uint64_t n)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (bytesLeft >= n) {
        // With n = 0 the window may not be allocated yet, so memcpy is not given its null pointer.
        if (n)
            std::memcpy(out, window.ptr + (window.dataLength - bytesLeft), n);
        bytesLeft -= n;
        position += n;
        return n;
    }
    uint64_t copied = 0;
    if (bytesLeft) {
        std::memcpy(out, window.ptr + (window.dataLength - bytesLeft), bytesLeft);
        copied = bytesLeft;
        position += bytesLeft;
        bytesLeft = 0;
    }
    while (copied < n) {
        // A read that goes on where the window ended doubles the window;
        // anything else (the first read, a jump) starts small again.
        const bool sequential = window.dataLength && windowStart + window.dataLength == position;
        uint64_t capacity = kFirstWindow;
        // Successive refills in order take 4096, 8192, 16384, 32768 and then 65536 bytes.
        if (sequential)
            capacity = std::min<uint64_t>(window.size * 2, kLargestWindow);
        if (window.size != capacity && !window.SetSize(capacity)) {
            window.dataLength = 0;
            break;
        }
        // Seek takes a signed offset, so a position above INT64_MAX is refused before the cast
        // could make it negative.
        if (!input || position > uint64_t(INT64_MAX) || !input->Seek(int64_t(position), XFILE_SEEK_SET)) {
            // A stream that cannot seek is still read where it stands.
            if (!input || !input->isURL || input->Position() != int64_t(position))
                break;
        }
        bool error = false;
        ++inputReads;
        const uint32_t got = input->Read(window.ptr, uint32_t(capacity), XFILE_POS_CURRENT, &error);
        // Capped so that the bytes held can't exceed the buffer, whatever count the input returns.
        window.dataLength = std::min<uint64_t>(capacity, got);
        windowStart = position;
        bytesLeft = window.dataLength;
        // The window is now empty, so the next refill does not count as sequential and starts
        // small again.
        if (!got)
            break;
        const uint64_t take = std::min<uint64_t>(n - copied, bytesLeft);
        std::memcpy(out + copied, window.ptr, take);
        copied += take;
        bytesLeft -= take;
        position += take;
    }
    return copied;
}

// On a short read the position has already moved past the bytes that were there when the exception
// leaves.
uint64_t clMP4FFcallback::read_exact(void* buffer, uint64_t n)
{
    if (read(buffer, n) < n)
        throw lib4pm::exception_truncation();
    return n;
}

// Stops at the end of the input: at position 90 of 100, skipping 20 moves 10 and returns 10. It
// needs the size, so it throws on an input without one.
uint64_t clMP4FFcallback::skip(uint64_t n)
{
    const uint64_t total = size();
    const uint64_t step = position >= total ? 0 : std::min(n, total - position);
    seek(position + step);
    return step;
}

uint64_t clMP4FFcallback::skip_exact(uint64_t n)
{
    if (skip(n) < n)
        throw lib4pm::exception_truncation();
    return n;
}

// Does no input work. A target inside the window keeps the bytes from there on; any other leaves
// bytesLeft at 0, and the next read refills. A position past the end is accepted here and shows up
// as a short read.
void clMP4FFcallback::seek(uint64_t p)
{
    position = p;
    if (window.dataLength && p >= windowStart && p < windowStart + window.dataLength)
        bytesLeft = windowStart + window.dataLength - p;
    else
        bytesLeft = 0;
}

uint64_t clMP4FFcallback::size()
{
    bool unknown = false;
    const int64_t s = input ? input->Size(&unknown) : -1;
    if (unknown || s < 0)
        throw lib4pm::exception("I/O error");
    return uint64_t(s);
}

bool MP4InputFile::Open(const wchar_t* path, const STNStdReport* sink, bool onlyFile)
{
    report = sink ? *sink : STNStdReport{0, 0, 0};
    Close();
    LogLine(L"Opening file '", &report, nullptr, false);
    LogLine(path ? path : L"", &report, nullptr, false);
    if (!path || !*path || !input.Open(XStr(path), 0)) {
        LogLine(L"'", &report);
        LogError(FileOpenErrorText(path).p, &report, "Open");
        return false;
    }
    LogLine(L"' ... Opened", &report);
    if (onlyFile) {
        LogLine(L"Opened", &report);
        return true;
    }
    LogLine(L"Opening tag reader / writer: ", &report, nullptr, false);
    try {
        model = std::make_unique<lib4pm::mp4file>();
        adapter = std::make_unique<clMP4FFcallback>(&input);
        model->open(*adapter, input.seekable && !input.isURL, lib4pm::load_everything);
    } catch (...) {
        // Drops a half-built model along with the file, so a failed parse leaves the object
        // closed.
        Close();
        LogLine(L"", &report);
        LogError(L"Error opening tag reader.", &report, "Open");
        return false;
    }
    LogLine(L"Opened", &report);
    return true;
}

void MP4InputFile::Close()
{
    // Released in reverse order of dependence: the model was opened on the adapter, and the
    // adapter points at the input.
    model.reset();
    adapter.reset();
    cursorValid = false;
    input.Close();
}

bool MP4InputFile::ReadSample(size_t track, uint64_t sample, XMem& buffer)
{
    if (!model || !adapter)
        return false;
    try {
        const lib4pm::mp4track& t = model->track(track);
        if (sample >= t.sample_count)
            return false;
        // After sample 7, a request for 8 steps the cursor on, 7 again reuses it as it stands, and
        // 20 is looked up afresh.
        if (cursorValid && cursor.track == track && cursor.sample + 1 == sample)
            cursorValid = model->next_sample(cursor);
        else if (!cursorValid || cursor.track != track || cursor.sample != sample) {
            cursor = model->sample_iterator_at(track, sample);
            cursorValid = true;
        }
        if (!cursorValid || cursor.sample != sample)
            return false;
        const lib4pm::frame_info f = model->frame_info(cursor);
        if (f.size > kMaxSampleBytes)
            return false;
        // The buffer grows but does not shrink, so one buffer can serve a whole track; dataLength,
        // not size, tells how much of it is the sample.
        if (buffer.size < f.size && !buffer.SetSize(f.size))
            return false;
        adapter->seek(f.offset);
        if (f.size && adapter->read(buffer.ptr, f.size) < f.size)
            return false;
        buffer.dataLength = f.size;
        return true;
    } catch (...) {
        // The exception may have come while the cursor was being moved, so the next call looks its
        // sample up anew.
        cursorValid = false;
        return false;
    }
}
