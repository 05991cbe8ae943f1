#include "kz/core/KZStream.h"

#include "kz/core/KZExceptions.h"

#include "kz/tests/RecordingSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A non-blocking source that hands out the given chunks, one per call; an
// empty chunk means end of data.
class chunkedAsyncSource final : public KZ::streamInAsync {
public:
    explicit chunkedAsyncSource(std::vector<std::string> chunks) : m_chunks(std::move(chunks)) {}
    std::uint64_t readNonBlocking(void* buf, std::uint64_t n) override
    {
        if (m_next >= m_chunks.size())
            return 0;
        std::string& c = m_chunks[m_next];
        const std::uint64_t k = std::min<std::uint64_t>(n, c.size());
        std::memcpy(buf, c.data(), k);
        c.erase(0, k);
        if (c.empty())
            ++m_next;
        return k;
    }
    std::uint64_t skipNonBlocking(std::uint64_t n) override
    {
        std::string scratch(n, '\0');
        return readNonBlocking(scratch.data(), n);
    }
    void waitReadable() override { ++waits; }
    int waits = 0;

private:
    std::vector<std::string> m_chunks;
    std::size_t m_next = 0;
};

// A non-blocking sink that accepts at most `perCall` bytes per call, then
// nothing once `capacity` is reached.
class limitedAsyncSink final : public KZ::streamOutAsync {
public:
    limitedAsyncSink(std::size_t perCall, std::size_t capacity) : m_perCall(perCall), m_capacity(capacity) {}
    std::uint64_t writeNonBlocking(const void* buf, std::uint64_t n) override
    {
        const std::uint64_t k = std::min<std::uint64_t>({n, m_perCall, m_capacity - data.size()});
        data.append(static_cast<const char*>(buf), k);
        return k;
    }
    void waitWritable() override { ++waits; }
    std::string data;
    int waits = 0;

private:
    std::size_t m_perCall, m_capacity;
};

class blockingSink final : public KZ::streamOut {
public:
    void write(const void* buf, std::uint64_t n) override { data.append(static_cast<const char*>(buf), n); }
    std::string data;
};

TEST(KZStream, DefaultSkipReadsIn256ByteChunks)
{
    auto src = std::make_shared<recordingSource>(std::string(300, 'x'));
    EXPECT_EQ(300u, src->skip(600));
    EXPECT_EQ((std::vector<std::uint64_t>{256, 256}), src->reads);

    auto src2 = std::make_shared<recordingSource>(std::string(300, 'x'));
    EXPECT_THROW(src2->skipExact(600), KZ::invalid_input);
    EXPECT_EQ(0u, src2->skipNonBlocking(5)); // all consumed by the failed skip
    EXPECT_EQ(0u, src2->skip(0));
}

TEST(KZStream, ExactReadsFailOnShortCount)
{
    auto src = std::make_shared<recordingSource>("abcd");
    char buf[10];
    EXPECT_THROW(src->readExact(buf, 10), KZ::invalid_input);
    EXPECT_EQ(0u, src->left()); // the 4 bytes are gone

    auto ok = std::make_shared<recordingSource>("abcdef");
    EXPECT_EQ(4u, ok->readExact(buf, 4));
    EXPECT_EQ(2u, ok->skipExact(2));
    EXPECT_TRUE(ok->readyToRead());
    ok->waitReadable(); // default returns at once
}

TEST(KZStream, AsyncReadCollectsChunksUntilEndOfData)
{
    auto src = std::make_shared<chunkedAsyncSource>(std::vector<std::string>{"ab", "cde", "f"});
    char buf[16] = {};
    EXPECT_EQ(0u, src->read(buf, 0));
    EXPECT_EQ(0, src->waits); // nothing asked: no wait
    EXPECT_EQ(4u, src->read(buf, 4));
    EXPECT_EQ("abcd", std::string(buf, 4));
    // Asking for more than there is ends with a short count, not an error.
    EXPECT_EQ(2u, src->read(buf, 16));
    EXPECT_EQ("ef", std::string(buf, 2));

    auto skipper = std::make_shared<chunkedAsyncSource>(std::vector<std::string>{"ab", "cde"});
    EXPECT_EQ(0u, skipper->skip(0));
    EXPECT_EQ(5u, skipper->skip(9));
}

TEST(KZStream, AsyncWriteLoopsAndFailsWhenNothingIsAccepted)
{
    auto sink = std::make_shared<limitedAsyncSink>(3, 100);
    sink->write("hello world", 11);
    EXPECT_EQ("hello world", sink->data);
    EXPECT_EQ(4, sink->waits);

    auto none = std::make_shared<limitedAsyncSink>(3, 5);
    none->write("", 0);
    EXPECT_EQ(0, none->waits);
    EXPECT_THROW(none->write("abcdefgh", 8), KZ::file_access_error);
    EXPECT_EQ("abcde", none->data); // what went out stays written
}

TEST(KZStream, DefaultNonBlockingWriteWritesAll)
{
    auto sink = std::make_shared<blockingSink>();
    EXPECT_EQ(5u, sink->writeNonBlocking("12345", 5));
    EXPECT_EQ("12345", sink->data);
    EXPECT_TRUE(sink->readyToWrite());
}

// A minimal socket stream that keeps only the pure operations, to check the
// defaults of the network interface on a real socket pair.
class pairStream final : public KZ::netStreamBase {
public:
    explicit pairStream(int fd) { m_socket.descriptor = fd; }
    ~pairStream() { close(); }
    std::uint64_t read(void* buf, std::uint64_t n) override
    {
        const ssize_t r = ::read(m_socket.descriptor, buf, n);
        return r > 0 ? static_cast<std::uint64_t>(r) : 0;
    }
    void write(const void* buf, std::uint64_t n) override
    {
        ASSERT_EQ(static_cast<ssize_t>(n), ::write(m_socket.descriptor, buf, n));
    }
    void connect(const char*, const char*, std::uint32_t) override {}
    KZ::socketHandle* socketHandle() override { return &m_socket; }
    const KZ::socketHandle* socketHandle() const override { return &m_socket; }
    void close() override
    {
        if (m_socket.descriptor != -1)
            ::close(m_socket.descriptor);
        m_socket.descriptor = -1;
    }

private:
    KZ::socketHandle m_socket;
};

TEST(KZStream, NetStreamDefaults)
{
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    auto a = std::make_shared<pairStream>(sv[0]);
    auto b = std::make_shared<pairStream>(sv[1]);

    a->setTimeout(2.5);
    EXPECT_EQ(2.5, a->socketHandle()->timeout);
    EXPECT_TRUE(a->isOpen());
    EXPECT_EQ(nullptr, a->extension());
    EXPECT_THROW(a->addConnectHook([](KZ::socketHandle&, int) {}), KZ::not_implemented);

    EXPECT_EQ(3u, a->writeUntilReadable("abc", 3));
    // The stream part of a network stream writes through the same operation.
    KZ::streamOut& out = *a;
    out.write("de", 2);
    char buf[8];
    EXPECT_EQ(5u, b->readExact(buf, 5));
    EXPECT_EQ("abcde", std::string(buf, 5));

    a->shutdown(SHUT_WR);
    EXPECT_EQ(0u, b->read(buf, 8)); // end of data after the half-close
    a->close();
    EXPECT_FALSE(a->isOpen());
    a->shutdown(SHUT_RDWR); // harmless without a socket
}

} // namespace
