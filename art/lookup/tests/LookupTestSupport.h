// Helpers of the online art search tests: crafted pictures, the scripted
// HTTP peer's reply tables, settings that point the lookups at the peers on
// 127.0.0.1, and a collector of replies and completions.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "art/lookup/ArtSearch.h"
#include "base/settings/XRegistry.h"
#include "kz/tests/WebPeers.h"

namespace lookuptest {

inline std::string DataFile(const std::string& name)
{
    std::ifstream in(CZ_SOURCE_DIR "/art/tests/data/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void BE16(std::string& b, int v)
{
    b.push_back(char((v >> 8) & 0xFF));
    b.push_back(char(v & 0xFF));
}
inline void BE32(std::string& b, uint32_t v)
{
    BE16(b, int(v >> 16));
    BE16(b, int(v & 0xFFFF));
}
inline void LE32(std::string& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(char((v >> (8 * i)) & 0xFF));
}

// A baseline JPEG head of the size (an APP0 pad, the frame header) of total
// bytes, ending in FF D9 unless cut.
inline std::string Jpeg(int w, int h, size_t total = 300, bool withEnd = true)
{
    std::string b = "\xFF\xD8\xFF\xE0";
    const size_t pad = total - 27;
    BE16(b, int(pad + 2));
    b.append(pad, 'J');
    b += "\xFF\xC0";
    BE16(b, 17);
    b.push_back(8);
    BE16(b, h);
    BE16(b, w);
    b += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    b += withEnd ? "\xFF\xD9" : "\x00\x00";
    return b;
}

inline std::string Png(int w, int h, bool withIend = true)
{
    std::string b = "\x89PNG\r\n\x1A\n";
    BE32(b, 13);
    b += "IHDR";
    BE32(b, uint32_t(w));
    BE32(b, uint32_t(h));
    b += std::string("\x08\x02\x00\x00\x00", 5);
    BE32(b, 0);
    BE32(b, 60);
    b += "IDAT";
    b.append(60, 'x');
    BE32(b, 0);
    if (withIend)
        b += std::string("\x00\x00\x00\x00IEND\xAE\x42\x60\x82", 12);
    else
        b.append(12, 'y');
    return b;
}

inline std::string Bmp(int w, int h, int64_t sizeFieldDelta = 0)
{
    const size_t total = 200;
    std::string b = "BM";
    LE32(b, uint32_t(int64_t(total) + sizeFieldDelta));
    LE32(b, 0);
    LE32(b, 54);
    LE32(b, 40);
    LE32(b, uint32_t(w));
    LE32(b, uint32_t(h));
    b += std::string("\x01\x00\x18\x00", 4);
    for (int i = 0; i < 6; ++i)
        LE32(b, 0);
    b.resize(total, '\0');
    return b;
}

// A JSON string literal that czpeer.py turns back into exactly these bytes.
inline std::string JsonBytes(const std::string& bytes)
{
    std::string out = "\"";
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(char(c));
        }
    }
    return out + "\"";
}

inline std::string Hex(const std::string& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// One entry of a --script table: path -> replies used in turn.
inline std::string Reply(const std::string& body, const std::string& extra = std::string())
{
    return "{\"status\": 200, \"body\": " + JsonBytes(body) + (extra.empty() ? "" : ", " + extra) + "}";
}

// A port of 127.0.0.1 where nothing listens while the object lives (bound,
// never listening): a connection there is refused at once, as one is without
// a network.
class ClosedPort
{
public:
    ClosedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~ClosedPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int Port() const { return m_port; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Every test keeps the settings the lookups read in a file of its own, so
// that tests running side by side never see each other's servers.
class LookupTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const char* old = std::getenv("VORODO_XREGISTRY_LOCATION");
        hadSettings_ = old != nullptr;
        if (old)
            oldSettings_ = old;
        ::setenv("VORODO_XREGISTRY_LOCATION", (settingsDir_.Path() + "/XRegistry").c_str(), 1);
        XRegistry::DropCache();
        Clear();
    }
    void TearDown() override
    {
        Clear();
        if (hadSettings_)
            ::setenv("VORODO_XREGISTRY_LOCATION", oldSettings_.c_str(), 1);
        else
            ::unsetenv("VORODO_XREGISTRY_LOCATION");
        XRegistry::DropCache();
    }
    static void Clear()
    {
        for (const wchar_t* name : {L"NoInternetForSN", L"artsearch1", L"artlastfetchday", L"Art-TemplateURL",
                                    L"Art-ITunesURL", L"Art-DiscogsURL", L"Art-DiscogsKey", L"Art-DiscogsSecret",
                                    L"Art-LookupAllowedHosts", L"CD-Proxy", L"CD-CDDBProxyServer",
                                    L"CD-CDDBProxyPort", L"CD-CDDBProxyUser", L"AL-GPJZHwiyoIrxk"})
            XRegistry::DeleteValue(name);
    }
    static void Set(const wchar_t* name, const std::string& value)
    {
        ASSERT_TRUE(XRegistry::SetString(XStr(value).p, name));
    }
    static void AllowLocalPeers() { Set(L"Art-LookupAllowedHosts", "127.0.0.1,::1"); }

private:
    TempDir settingsDir_;
    std::string oldSettings_;
    bool hadSettings_ = false;
};

// Replies and completions of one lookup, in the order they came.
struct Collector
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<STAALookupReply>> replies;
    int completions = 0;
    int repliesAfterCompletion = 0;
    STAALookupEnd end;

    ArtReplyCallback ReplyFn()
    {
        return [this](std::shared_ptr<STAALookupReply> r) {
            std::lock_guard<std::mutex> hold(m);
            if (completions)
                ++repliesAfterCompletion;
            replies.push_back(std::move(r));
        };
    }
    ArtCompletionCallback DoneFn()
    {
        return [this](const STAALookupEnd& e) {
            std::lock_guard<std::mutex> hold(m);
            end = e;
            ++completions;
            cv.notify_all();
        };
    }
    // The time-out is a last guard only.
    bool WaitDone(int seconds = 60)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return completions > 0; });
    }
    std::shared_ptr<STAAInstance> Instance(const XStr& search, const XStr& match = XStr())
    {
        auto in = std::make_shared<STAAInstance>();
        in->reply = ReplyFn();
        in->completion = DoneFn();
        in->searchText = search;
        in->matchText = match;
        return in;
    }
};

inline std::string Bytes(const XMem& m)
{
    return m.size ? std::string(reinterpret_cast<const char*>(m.ptr), size_t(m.size)) : std::string();
}

} // namespace lookuptest
