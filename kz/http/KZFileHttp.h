// KZ::fileHttp: a resource on an HTTP(S) server read as a seekable,
// read-only file. The first GET tells whether the server serves byte ranges;
// a seek then asks for the rest from the new position (or, for a short step
// forward, reads on and drops the bytes), and a connection that breaks while
// reading is opened again at the current position after a pause.
//
// What a server answers to a range request is checked: a 206 whose
// Content-Range starts elsewhere is refused (invalid_reply), and a server
// that answers with the whole resource instead is taken as one that cannot
// seek (invalid_input, as any seek on such a resource), so a read never
// returns bytes from the wrong place. Retries are bounded: a reconnection
// loop that has delivered nothing for retryBudget seconds ends with the last
// network_error.
//
// openForRead picks a fileHttp for http and https names and a local file for
// everything else, so a reader of a name that may be a URL has one path.
#pragma once

#include "kz/core/KZFileSystem.h"
#include "kz/core/KZStream.h"
#include "kz/http/KZHttpRequest.h"
#include "kz/http/KZIcy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace KZ {

// Create with std::make_shared; used by one thread at a time.
class fileHttp final : public fileIn {
public:
    static constexpr std::uint64_t unknown = ~std::uint64_t(0);

    fileHttp();
    ~fileHttp();
    fileHttp(const fileHttp&) = delete;
    fileHttp& operator=(const fileHttp&) = delete;

    // The request; its connection waits at most 10 s (setTimeout to change).
    httpRequest request;
    // Seconds during which failing requests are retried, with pauses growing
    // from 0.5 s by half each time up to 10 s.
    double retryBudget = 10.0;
    // The pause before reconnecting after a connection broke inside read.
    double reconnectPause = 1.0;

    // GETs (with method) the URL from its start; returns the size from the
    // Content-Length, or unknown. The seekability is decided here, once.
    std::uint64_t open(const char* url, const char* method);

    std::uint64_t read(void* buffer, std::uint64_t count) override;
    bool isSeekable() override { return m_seekable; }
    // invalid_input before open, on a resource that cannot seek, or past the
    // size. A seek to the size closes the connection; reads then return 0.
    void seek(std::uint64_t target) override;
    std::uint64_t tell() override { return m_position; }
    // invalid_input when the server gave no Content-Length.
    std::uint64_t size() override;
    // A header of the last response (name ASCII case ignored).
    bool queryProperty(std::string& value, const char* name) override;
    // Not a folder; size as known (unknown when not), modification time from
    // Last-Modified (0 without one).
    fileInfo info() const;

    // Internet radio: ask for metadata blocks (before open) and take them out
    // of the bytes read. A second call does nothing.
    void enableIcy(const icyOptions& options);
    // The station description of the last response; false when none.
    bool getIcyInfo(httpHeaders& out) const;
    // A title change since the last poll, with the audio position it took
    // effect at (see icyState::poll).
    bool pollIcyMetadata(httpHeaders& out, std::uint64_t& position);

private:
    // The operation again and again while it fails with network_error,
    // closing the request after each failure, for at most retryBudget seconds.
    void withRetry(const std::function<void()>& operation);
    // Sends the request for the resource from offset (no Range at 0).
    void requestAt(std::uint64_t offset);
    void seekTo(std::uint64_t target);
    std::uint64_t readRaw(void* buffer, std::uint64_t count);
    // Reconnects at the current position after a failure inside read: the
    // failure is rethrown when nothing was delivered for retryBudget seconds.
    void reconnect(double lastProgress, bool pause);

    std::uint64_t m_position = unknown;
    std::uint64_t m_size = unknown;
    std::string m_url;
    std::string m_method;
    std::unique_ptr<icyState> m_icy;
    bool m_icyActive = false;
    bool m_seekable = false;
    std::uint64_t m_lastModified = 0;
    bool m_opened = false;
};

// A fileHttp opened with GET for a name whose scheme is http or https (any
// letter case), else the local file opened for reading.
std::shared_ptr<fileIn> openForRead(const char* name);
// The same with a 20 s connection time-out for the fileHttp.
std::shared_ptr<fileIn> openForReadLongTimeout(const char* name);

} // namespace KZ
