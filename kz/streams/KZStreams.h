// Streams over memory or over other streams, and the free functions that read
// and write typed data through any KZ stream: lines, whole streams and files,
// stream copies, little- and big-endian integers, length-prefixed and
// NUL-terminated strings, a string map and a byte search.
#pragma once

#include "kz/core/KZStream.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace KZ {

// ---- memory streams -----------------------------------------------------------
// The bytes stay the caller's and must outlive the stream.
struct memoryCursor {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t position = 0;

    // Copies min(size - position, n) bytes (none to a null buffer) and moves on.
    std::uint64_t take(void* buf, std::uint64_t n);
};

class fileInMemRef final : public fileIn {
public:
    fileInMemRef(const void* data, std::uint64_t size);

    std::uint64_t read(void* buf, std::uint64_t n) override { return m_cursor.take(buf, n); }
    std::uint64_t skip(std::uint64_t n) override { return m_cursor.take(nullptr, n); }
    bool isSeekable() override { return true; }
    // A position past the end throws invalid_input; the end itself is allowed.
    void seek(std::uint64_t position) override;
    std::uint64_t tell() override { return m_cursor.position; }
    std::uint64_t size() override { return m_cursor.size; }
    bool queryProperty(std::string&, const char*) override { return false; }

private:
    memoryCursor m_cursor;
};

class streamInMemRef final : public streamIn {
public:
    streamInMemRef(const void* data, std::uint64_t size);

    std::uint64_t read(void* buf, std::uint64_t n) override { return m_cursor.take(buf, n); }
    std::uint64_t skip(std::uint64_t n) override { return m_cursor.take(nullptr, n); }

private:
    memoryCursor m_cursor;
};

// An endless repetition of a pattern (copied; an empty one is invalid_input).
// Skipping leaves the position where it is.
class streamInRepeat final : public streamIn {
public:
    streamInRepeat(const void* data, std::uint64_t length);

    std::uint64_t read(void* buf, std::uint64_t n) override;
    std::uint64_t skip(std::uint64_t n) override { return n; }

private:
    std::vector<std::uint8_t> m_pattern;
    std::uint64_t m_position = 0;
};

// ---- composite streams --------------------------------------------------------
// Reads the added streams one after the other. The streams stay the caller's
// and must outlive the chain; an exhausted stream is dropped from the list.
class streamInChain final : public streamInAsync {
public:
    // Appends a stream at the back (reading order).
    void add(streamIn& s) { m_streams.push_back(&s); }

    std::uint64_t readNonBlocking(void* buf, std::uint64_t n) override;
    std::uint64_t skipNonBlocking(std::uint64_t n) override;
    void waitReadable() override;
    bool readyToRead() override;

private:
    // Pulls one byte of the first stream that has one into the look-ahead;
    // false when the list ran empty. With mayWait the first stream is waited
    // for; without, false also when it has nothing now (ready stays false).
    bool fillLookAhead(bool mayWait, bool& ready);

    std::list<streamIn*> m_streams;
    std::uint8_t m_lookAhead = 0;
    bool m_hasLookAhead = false;
};

// Delivers the source's bytes with their order reversed inside every group of
// `width` bytes. A trailing incomplete group waits for its missing bytes.
class streamInByteSwap final : public streamIn {
public:
    // width 0 is invalid_input.
    streamInByteSwap(streamIn& source, std::uint64_t width);

    std::uint64_t read(void* buf, std::uint64_t n, bool nonBlocking);
    std::uint64_t read(void* buf, std::uint64_t n) override { return read(buf, n, false); }
    std::uint64_t readNonBlocking(void* buf, std::uint64_t n) override { return read(buf, n, true); }

private:
    std::uint64_t readSource(std::uint8_t* buf, std::uint64_t n, bool nonBlocking);

    streamIn& m_source;
    std::vector<std::uint8_t> m_group;
    std::uint64_t m_width;
    std::uint64_t m_handed = 0; // bytes of the buffered group already delivered
    std::uint64_t m_held = 0;   // bytes in the group buffer
};

// ---- lines and whole streams -------------------------------------------------
// One line: CR bytes are dropped, LF ends it (not stored). True when an LF
// ended the line, false at end of data (line = what came before it). A line
// longer than maxLength throws invalid_input and leaves `line` unchanged.
bool readLine(streamIn& in, std::string& line, std::uint64_t maxLength);
// readLine, with end of data as invalid_input.
std::string readLineExact(streamIn& in, std::uint64_t maxLength);
// Everything up to end of data or maxSize bytes (the result is cut there,
// which is no error); the buffer doubles from 1024 bytes.
void readWholeStream(streamIn& in, std::vector<std::uint8_t>& out, std::uint64_t maxSize);
// The same into a string; with dropUtf8Bom a leading EF BB BF is removed.
std::string readWholeText(streamIn& in, std::uint32_t maxSize, bool dropUtf8Bom);
// From the current position to the end, at most maxSize bytes; a source
// without known length is read to its end.
void readRemaining(fileIn& in, std::vector<std::uint8_t>& out, std::uint64_t maxSize);
void readWholeFile(fileIn& in, std::vector<std::uint8_t>& out, std::uint64_t maxSize);
std::vector<std::uint8_t> readWholeFile(fileIn& in, std::uint64_t maxSize);
// Copies until end of data or maxBytes (all ones = no limit); returns the count.
std::uint64_t copyStream(streamIn& in, streamOut& out, std::uint64_t maxBytes, std::uint64_t bufferSize);
// Offset of the first occurrence; none is invalid_input. An empty pattern is at 0.
std::uint64_t findBytes(const std::uint8_t* data, std::uint64_t length, const std::string& pattern);

// ---- integers and strings ----------------------------------------------------
// Reads go through readExact (a short source is invalid_input).
std::uint8_t readU8(streamIn& in);
std::uint16_t readU16LE(streamIn& in);
std::uint16_t readU16BE(streamIn& in);
std::uint32_t readU32LE(streamIn& in);
std::uint32_t readU32BE(streamIn& in);
void writeU32LE(streamOut& out, std::uint32_t v);
void writeU32BE(streamOut& out, std::uint32_t v);
// A value above 0xFFFFFFFF is invalid_input before anything is written.
void writeSizeU32LE(streamOut& out, std::uint64_t v);
void writeSizeU32BE(streamOut& out, std::uint64_t v);
// u32 little-endian byte length, then the bytes.
void writeStringU32(streamOut& out, const char* s);
std::string readStringU32(streamIn& in, std::uint32_t maxLength);
// Bytes up to a NUL (not stored); more than maxLength bytes is invalid_input.
std::string readStringZ(streamIn& in, std::uint32_t maxLength);
// Key NUL value NUL for every entry with a non-empty key, then one NUL. A key
// or value holding a NUL byte could not be read back and is invalid_input
// before anything is written.
void writeStringMap(streamOut& out, const std::map<std::string, std::string>& map);
std::map<std::string, std::string> readStringMap(streamIn& in);

} // namespace KZ
