// Client side of one Cadenzio server exchange: header block, optional body
// protected by a CRC-32, choice of a reachable server among the numbered
// host names, and the reply status and body.
#pragma once

#include <cstdint>

#include "base/text/Crc32.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "kz/net/XTCPSocket.h"

struct CZServerResult
{
    uint32_t Status = 0;  // bit 0 set = failure; 1 refused by the server, 3 connection
    XStr Message;         // shown to the user unchanged
};

// The messages (status 3) of a reply body cut short and of one that came
// whole but does not match its checksum.
inline constexpr const wchar_t* kCZReplyInterrupted = L"Connection interrupted";
inline constexpr const wchar_t* kCZReplyDamaged = L"The reply was damaged (its checksum does not match)";
// The messages (status 1) of a server that ended the connection without a
// word and of one whose answer has no HTTP status line.
inline constexpr const wchar_t* kCZNoAnswer = L"The server closed the connection without answering";
inline constexpr const wchar_t* kCZNotHttp = L"The server's answer is no HTTP reply";

// Where the numbered servers are and how patiently they are tried.
struct CZServerSettings
{
    XStr HostPattern;            // "%d" stands for the server number 1..20
    int32_t Port;
    uint32_t ConnectAttempts;    // host names drawn per ConnectAny
    uint32_t RetryPauseMs;       // pause after each failed connection attempt
    uint32_t ReceiveTimeoutMs;   // receive idle time-out of an exchange
    uint32_t SuggestionTimeoutMs;
    // Overall limits, beside the idle time-outs: a request (all its connect
    // attempts, the exchange and reading the body) and a suggestion lookup.
    uint32_t RequestDeadlineMs;
    uint32_t SuggestionDeadlineMs;
};

// The process-wide settings, read once from the settings store (values
// "CZServer-HostPattern" and "CZServer-Port"; defaults "cz%d.cadenzio.net" and
// 42531), with ten attempts, 1000 ms pauses, 120000 ms and 30000 ms receive
// time-outs, and at most 300000 ms for a request and 60000 ms for a
// suggestion lookup overall.
CZServerSettings& CZServerConfig();
// The settings as the store holds them now (what CZServerConfig starts from).
CZServerSettings LoadCZServerSettings();
// Host name of server number n (1 to 20) after the configured pattern.
XStr CZServerHostName(int n);

// Carried in the Token line; nothing assigns it.
extern uint32_t ClientToken;

class CZServerRequest : public XTCPSocket
{
public:
    static constexpr int kServerCount = 20;

    XStr Header;
    uint8_t SendToken = 0;
    uint8_t FirstServerOnly = 0;
    XMem Body;
    uint8_t HasBody = 0;
    // Set while the request should end early (the caller stops): connecting
    // and the exchange give up at once.
    XEvent* Abort = nullptr;

    explicit CZServerRequest(const wchar_t* action);

    // Appends "name:value". CR and LF in either text become spaces so that
    // text from tags or user input can never start a line of its own.
    void AddHeader(const wchar_t* name, const wchar_t* value);
    void SetBody(const void* data, uint32_t len);
    XStr HeaderText() const;

    // The socket's raw Send stays reachable beside the request's own.
    using XTCPSocket::Send;
    CZServerResult Send();
    CZServerResult ConnectAny();
    XStr ServerHostName() const;
    CZServerResult Exchange();
    int64_t StatusCode() const;
    int64_t ContentLength();
    CZServerResult ReadBody(XMem& out);
    CZServerResult ReadBodyChecked(XMem& out, uint32_t expectedCrc);

private:
    CZServerResult ReadBodyOf(XMem& out, bool checkCrc, uint32_t expectedCrc);
};

CZServerResult CZServerResultFromStatus(int64_t status);
// The body length of the reply the socket read: its Content-Length, or the
// length of a body that came in a transfer coding.
int64_t CZServerReplyLength(XTCPSocket& socket);
// The body into out; false, out emptied, when it did not come whole or (with
// checkCrc) does not match the checksum, which sets *damaged when given.
bool ReadServerBody(XMem& out, int64_t contentLength, XTCPSocket& socket, bool checkCrc,
                    uint32_t expectedCrc, bool* damaged = nullptr);
// The text with CR and LF turned into spaces, so that text from tags or user
// input put into a header or body line can never start a line of its own.
XStr CZServerOneLine(const wchar_t* text);
