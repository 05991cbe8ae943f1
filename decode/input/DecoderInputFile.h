// The byte source of every decoder module: a local file, or an "http://" /
// "https://" address read with one HTTP/1.1 GET per position (a later
// position is a new request with a "range" header). Both offer the same
// read, seek, position, size and end operations.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "base/text/XStr.h"
#include "kz/http/XHTTPClient.h"
#include "kz/net/XTCPSocket.h"

class DecoderInputFile : public XFile
{
public:
    // Requests per open: the first and three redirects.
    static constexpr int kMaxRequests = 4;
    static constexpr uint32_t kDefaultTimeoutMs = 20000;

    XStr url;               // path or address last opened; after redirects their target
    bool isURL = false;     // the last open was an address (HTTP mode)
    // Whether Seek may move: set by an open of a local path, and for an
    // address from the server's answer (byte ranges announced or served).
    // Every open decides it anew and Close clears it.
    bool seekable = false;
    XStr userAgent;         // the "user-agent" request header
    XStr contentType;       // "content-type" of the last successful answer; empty for a local file
    ProxySettings proxy;    // applied to every request of an address
    XHTTPClient client;
    uint64_t rangeStart = 0;  // the offset the current HTTP body starts at
    // For an address: once set, every wait of a request or a read ends at
    // once and that open or read fails (a read as a cut body).  Not owned.
    XEvent* abort = nullptr;

    DecoderInputFile();
    // Opens path at offset 0 at once (IsOpen tells the outcome).
    explicit DecoderInputFile(const wchar_t* path);
    ~DecoderInputFile();

    DecoderInputFile(const DecoderInputFile&) = delete;
    DecoderInputFile& operator=(const DecoderInputFile&) = delete;

    // True for a path beginning with "http://" or "https://" (ASCII case ignored).
    static bool IsURL(const XStr& path);

    // Opens a local path or an address for reading at a byte offset.
    bool Open(const XStr& path, uint64_t offset);
    bool OpenRead(const XStr& path) { return Open(path, 0); }
    void Close();

    // position: 2 at the current place, 0 from the start, 1 from the end
    // (as XFile::Read). For an address, a body cut short sets error.
    uint32_t Read(void* buffer, uint32_t n, int position, bool* error = nullptr);
    // origin: 0 start, 1 end, 2 current. False for an input that may not seek.
    bool Seek(int64_t offset, int origin);
    int64_t Position() const;
    // The whole size; for an address without a length 0 with unknown set.
    int64_t Size(bool* unknown = nullptr) const;
    bool IsOpen() const;
    bool IsEOF() const;

    void SetTimeout(uint32_t ms);
    // Copies the record; null only turns the proxy off.
    void SetProxy(const ProxySettings* settings);
    void SetProxyFields(int32_t port, const XStr& host, const XStr& user, const XStr& password);
    // A header of the current HTTP answer (name in UTF-8); empty when absent.
    XStr GetResponseHeader(const char* name) const;

    // The content type an address answers with (through the proxy when
    // given); empty for a local path or a failed request.
    static XStr QueryContentType(const XStr& path, const ProxySettings* proxy);

private:
    bool OpenURL(uint64_t offset);
    bool AcceptAnswer(uint64_t offset);
    bool HTTPConnected() const { return client.HeadersDone != 0; }
    // Drops the connection and the state of its body.
    void ResetHTTP();
    // The request loop failed: the input is closed.
    bool FailURL();
};
