/*
 * Checks the Base64 and MD5 codecs and the stream classes and helpers against fixed vectors, small
 * worked streams and the base64 and openssl command-line tools. The helper classes play the
 * endpoints: trickleSource hands out small pieces, or nothing until it is waited for, stringSink
 * keeps both the bytes and the size of each write, and unknownLengthFile refuses to tell its size.
 * The tool comparisons write seeded random bytes to a file under CZ_BINARY_DIR, run the tool on it
 * through commandOutput and compare the text, so they need a shell with these tools.
 */
#include "kz/core/KZExceptions.h"
#include "kz/streams/KZCodecs.h"
#include "kz/streams/KZStreams.h"

#include "kz/tests/RecordingSource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Output of a shell command (the reference tools), with the trailing line end cut.
std::string commandOutput(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // A missing tool or an error exit of the shell command fails the test here, with the command
    // in the message.
    EXPECT_EQ(0, ::pclose(p)) << command;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string randomFile(const std::string& name, std::size_t size, unsigned seed, std::vector<std::uint8_t>& data)
{
    // The generator's sequence is fixed by the C++ standard, so one seed gives the same file in
    // every run.
    std::mt19937 rng(seed);
    data.resize(size);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    const std::string path = std::string(CZ_BINARY_DIR) + "/" + name;
    // The stream is a temporary: it is closed, and the data flushed, at the end of this statement,
    // before a tool opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    return path;
}

// A non-blocking source: `ready` says whether bytes may be taken now; every
// non-blocking read hands out at most `perCall` bytes.
class trickleSource final : public KZ::streamIn {
public:
    trickleSource(std::string data, std::size_t perCall) : m_data(std::move(data)), m_perCall(perCall) {}
    std::uint64_t read(void* buf, std::uint64_t n) override
    {
        const std::uint64_t k = std::min<std::uint64_t>(n, m_data.size() - m_pos);
        std::memcpy(buf, m_data.data() + m_pos, k);
        m_pos += k;
        return k;
    }
    std::uint64_t readNonBlocking(void* buf, std::uint64_t n) override
    {
        // Returns 0 both at end of data and while not ready, so a caller must ask readyToRead or
        // waitReadable first to tell them apart.
        return ready ? read(buf, std::min<std::uint64_t>(n, m_perCall)) : 0;
    }
    void waitReadable() override
    {
        ++waits;
        ready = true;
    }
    bool readyToRead() override { return ready; }
    bool ready = true;
    int waits = 0;

private:
    std::string m_data;
    std::size_t m_pos = 0;
    std::size_t m_perCall;
};

// Collects the written bytes and logs the size of each write call, so that a test can check the
// chunking as well as the content.
class stringSink final : public KZ::streamOut {
public:
    void write(const void* buf, std::uint64_t n) override
    {
        data.append(static_cast<const char*>(buf), n);
        writes.push_back(n);
    }
    std::string data;
    std::vector<std::uint64_t> writes;
};

std::string readAll(KZ::streamIn& in, std::uint64_t n)
{
    std::string s(n, '\0');
    // Cut to the count that read returns, so a short read shows up as a shorter string.
    s.resize(in.read(s.data(), n));
    return s;
}

} // namespace

// ---- Base64 ----------------------------------------------------------------------

TEST(KZBase64, Rfc4648Vectors)
{
    // The lengths 0 to 6 cover each remainder of the three-byte group: "f" ends in two fill
    // characters, "fo" in one, "foo" in none.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(encoded, KZ::base64Encode(reinterpret_cast<const std::uint8_t*>(plain), std::strlen(plain)));
        EXPECT_EQ(plain, KZ::base64DecodeToString(encoded));
        EXPECT_EQ(bytesOf(plain), KZ::base64Decode(encoded));
        EXPECT_EQ(std::strlen(plain), KZ::base64DecodedSize(encoded));
    }
    std::string appended = "x:";
    KZ::base64Encode(appended, reinterpret_cast<const std::uint8_t*>("fo"), 2);
    EXPECT_EQ("x:Zm8=", appended);
    // Leftover bits of the last group are dropped.
    EXPECT_EQ("f", KZ::base64DecodeToString("Zh=="));
}

TEST(KZBase64, StrictDecoding)
{
    // Different checks refuse these. The line break makes 9 characters and falls at the length
    // test; with the blank there are 8, so the length is fine and the alphabet test has to catch
    // it.
    const char* bad[] = {
        "Zm9vY",      // length 5
        "Zm9v\nYmFy", // a line break
        "Zm9v YmE",   // a blank
        "Zm=vYmFy",   // '=' inside
        "Zg==Zm9v",   // '=' in a group before the last
        "Zm9=v===",   // something after the fill
        "Zm9vY===",   // one character in the last group is no byte
        "====",
        "Zm9-",       // URL-safe alphabet
        "Zm9v\x80\x80\x80\x80",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(KZ::base64Decode(text), KZ::invalid_input);
        EXPECT_THROW(KZ::base64DecodeToString(text), KZ::invalid_input);
    }
    EXPECT_EQ(0u, KZ::base64DecodedSize(""));
    EXPECT_EQ(1u, KZ::base64DecodedSize("AA=="));
    EXPECT_EQ(2u, KZ::base64DecodedSize("AAA="));
    EXPECT_THROW(KZ::base64DecodedSize("AAAAA"), KZ::invalid_input);
}

TEST(KZBase64, MatchesTheBase64Tool)
{
    // 1000 leaves remainder 1 and 65537 remainder 2 when divided by 3, so both kinds of fill also
    // follow long data.
    for (std::size_t size : {1u, 2u, 3u, 1000u, 65537u}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> data;
        const std::string path = randomFile("kz-b64-" + std::to_string(size) + ".bin", size, unsigned(size), data);
        // -w0 switches off the tool's line wrapping, as base64Encode writes no line breaks.
        const std::string reference = commandOutput("base64 -w0 '" + path + "'");
        EXPECT_EQ(reference, KZ::base64Encode(data.data(), data.size()));
        EXPECT_EQ(data, KZ::base64Decode(reference.c_str()));
    }
}

// ---- MD5 ------------------------------------------------------------------------

TEST(KZHasherMD5, Rfc1321Suite)
{
    const std::pair<const char*, const char*> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    KZ::hasherMD5 h;
    for (const auto& [text, hex] : suite) {
        SCOPED_TRACE(text);
        h.restart();
        h.write(text, std::strlen(text));
        EXPECT_EQ(hex, h.hexDigest());

        // Written in uneven pieces through the stream interface.
        h.restart();
        KZ::streamOut& out = h;
        const std::size_t len = std::strlen(text);
        // Pieces of 7 do not divide MD5's 64-byte block, so the 80-byte text crosses the block
        // border inside a piece.
        for (std::size_t i = 0; i < len; i += 7)
            out.write(text + i, std::min<std::size_t>(7, len - i));
        EXPECT_EQ(hex, h.hexDigest());
    }
}

TEST(KZHasherMD5, DigestFormsAndRestart)
{
    auto h = std::make_shared<KZ::hasherMD5>();
    h->write("abc", 3);
    const std::vector<std::uint8_t> d = h->digest();
    ASSERT_EQ(16u, d.size());
    EXPECT_EQ(0x90, d[0]);
    EXPECT_EQ(0x72, d[15]);

    // A second digest without restart is not the digest of the data again.
    h->write("abc", 3);
    EXPECT_NE("900150983cd24fb0d6963f7d28e17f72", h->hexDigest());

    h->restart();
    h->write("abc", 3);
    std::uint8_t raw[16];
    h->digestInto(raw);
    EXPECT_EQ(0, std::memcmp(raw, d.data(), 16));

    h->restart();
    h->write("abc", 3);
    // Worked out from the byte form d, with byte 7 XOR byte 15 in the top eight bits; for "abc"
    // the value is 0xC2303314E56F9746.
    std::uint64_t expected = 0;
    for (int i = 7; i >= 0; --i)
        expected = (expected << 8) | static_cast<std::uint8_t>(d[i] ^ d[i + 8]);
    EXPECT_EQ(expected, h->digest64());
}

TEST(KZHasherMD5, MatchesOpenSslDigest)
{
    // MD5 appends at least one byte and an 8-byte length: 55 + 9 fills one 64-byte block exactly,
    // 56 spills into a second, and 64 is a full block before any padding.
    for (std::size_t size : {55u, 56u, 64u, 100000u}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> data;
        const std::string path = randomFile("kz-md5-" + std::to_string(size) + ".bin", size, unsigned(size) + 7, data);
        std::string reference = commandOutput("openssl dgst -md5 -r '" + path + "'");
        // With -r the tool prints the digest first, then a blank and the file name; only the
        // digest is kept.
        reference = reference.substr(0, reference.find(' '));
        KZ::hasherMD5 h;
        h.write(data.data(), data.size());
        EXPECT_EQ(reference, h.hexDigest());
    }
}

// ---- memory streams -----------------------------------------------------------

TEST(KZStreams, MemoryStreams)
{
    const std::string text = "0123456789";
    KZ::fileInMemRef f(text.data(), text.size());
    EXPECT_TRUE(f.isSeekable());
    EXPECT_EQ(10u, f.size());
    EXPECT_EQ("012", readAll(f, 3));
    EXPECT_EQ(4u, f.skip(4));
    EXPECT_EQ(7u, f.tell());
    EXPECT_EQ("789", readAll(f, 100));
    EXPECT_EQ(0u, f.skip(1));
    f.seek(10);
    EXPECT_EQ(10u, f.tell());
    EXPECT_THROW(f.seek(11), KZ::invalid_input);
    f.seek(2);
    EXPECT_EQ("23", readAll(f, 2));
    std::string value;
    EXPECT_FALSE(f.queryProperty(value, "Content-Type"));

    KZ::streamInMemRef s(text.data(), text.size());
    EXPECT_EQ(8u, s.skip(8));
    EXPECT_EQ("89", readAll(s, 5));

    const char pattern[] = {'a', 'b'};
    EXPECT_THROW(KZ::streamInRepeat(pattern, 0), KZ::invalid_input);
    KZ::streamInRepeat r(pattern, 2);
    // Five bytes of a two-byte pattern leave the position at 1, so the next read starts with 'b'.
    EXPECT_EQ("ababa", readAll(r, 5));
    EXPECT_EQ(1u, r.skip(1)); // skipping does not move the pattern
    EXPECT_EQ("b", readAll(r, 1));
}

TEST(KZStreams, ChainReadsStreamsInOrder)
{
    // The empty stream in the middle is ready but delivers nothing, so the chain has to drop it
    // and go on to b.
    trickleSource a("abc", 2), empty("", 5), b("defgh", 2);
    KZ::streamInChain chain;
    chain.add(a);
    chain.add(empty);
    chain.add(b);
    EXPECT_EQ("abcdefgh", readAll(chain, 100));
    EXPECT_EQ(0u, readAll(chain, 10).size());
    EXPECT_TRUE(chain.readyToRead()); // an empty chain is at end of data

    // A stream that is not ready stops a non-blocking read; waitReadable
    // waits for it and keeps one byte in hand.
    trickleSource slow("xyz", 10);
    slow.ready = false;
    KZ::streamInChain c2;
    c2.add(slow);
    char buf[8];
    EXPECT_FALSE(c2.readyToRead());
    // Returns 0 although slow still holds bytes, and must keep it in the list; dropping it here
    // would lose "xyz" for good.
    EXPECT_EQ(0u, c2.readNonBlocking(buf, 8));
    c2.waitReadable();
    EXPECT_EQ(1, slow.waits);
    EXPECT_TRUE(c2.readyToRead());
    EXPECT_EQ(3u, c2.readNonBlocking(buf, 8));
    EXPECT_EQ("xyz", std::string(buf, 3));

    trickleSource s1("12345", 5), s2("6789", 5);
    KZ::streamInChain c3;
    c3.add(s1);
    c3.add(s2);
    c3.waitReadable(); // the look-ahead byte counts as skipped
    EXPECT_EQ(7u, c3.skip(7));
    EXPECT_EQ("89", readAll(c3, 5));
}

TEST(KZStreams, ByteSwap)
{
    trickleSource src("\x01\x02\x03\x04\x05", 100);
    KZ::streamInByteSwap swap(src, 2);
    // Two whole groups are swapped in the caller's buffer; the request for a fifth byte pulls 05
    // into the group buffer, where it stays.
    EXPECT_EQ(std::string("\x02\x01\x04\x03", 4), readAll(swap, 5));
    EXPECT_EQ("", readAll(swap, 5)); // the lone fifth byte waits for its partner

    // Requests that cut groups are served from the group buffer.
    trickleSource src4("abcdefghijkl", 100);
    KZ::streamInByteSwap s4(src4, 4);
    EXPECT_EQ("d", readAll(s4, 1));
    EXPECT_EQ("cbahgf", readAll(s4, 6));
    // 'e' is left over in the group buffer, "ijkl" goes the direct way as "lkji", and then the
    // source is at its end.
    EXPECT_EQ("elkji", readAll(s4, 9));

    // Non-blocking reads take what the source has now; a group is handed
    // out only once it is complete.
    trickleSource trickle("abcdef", 2);
    KZ::streamInByteSwap s3(trickle, 3);
    char buf[6];
    // The source gives "ab", one short of a group, so both are held back. The next call adds "c",
    // delivers "cba" and already holds "de" again.
    EXPECT_EQ(0u, s3.readNonBlocking(buf, 6));
    EXPECT_EQ(3u, s3.readNonBlocking(buf, 6));
    EXPECT_EQ("cba", std::string(buf, 3));
    EXPECT_EQ(3u, s3.readNonBlocking(buf, 6));
    EXPECT_EQ("fed", std::string(buf, 3));
    EXPECT_EQ(0u, s3.readNonBlocking(buf, 6));
    EXPECT_THROW(KZ::streamInByteSwap(trickle, 0), KZ::invalid_input);
}

// ---- lines and whole streams -------------------------------------------------

TEST(KZStreams, ReadLine)
{
    KZ::streamInMemRef in("abc\r\ndef", 8);
    std::string line;
    EXPECT_TRUE(KZ::readLine(in, line, 100));
    EXPECT_EQ("abc", line);
    EXPECT_FALSE(KZ::readLine(in, line, 100));
    EXPECT_EQ("def", line);
    // A further call at end of data returns false again and empties line, so false does not by
    // itself mean that text was found.
    EXPECT_FALSE(KZ::readLine(in, line, 100));
    EXPECT_EQ("", line);

    KZ::streamInMemRef cr("a\rb\n", 4);
    EXPECT_TRUE(KZ::readLine(cr, line, 100));
    EXPECT_EQ("ab", line);

    KZ::streamInMemRef exact("abc\n", 4);
    EXPECT_EQ("abc", KZ::readLineExact(exact, 3));
    line = "kept";
    KZ::streamInMemRef longer("abcd\n", 5);
    // Caught by hand because the message is checked as well; 'd' is the byte that breaks the
    // limit.
    try {
        KZ::readLine(longer, line, 3);
        FAIL();
    } catch (const KZ::invalid_input& e) {
        EXPECT_STREQ("invalid input", e.what());
    }
    EXPECT_EQ("kept", line);
    KZ::streamInMemRef unterminated("xy", 2);
    EXPECT_THROW(KZ::readLineExact(unterminated, 10), KZ::invalid_input);
}

TEST(KZStreams, WholeStreamGrowthAndLimits)
{
    recordingSource src(std::string(10000, 'x'));
    std::vector<std::uint8_t> out;
    KZ::readWholeStream(src, out, 5000);
    EXPECT_EQ(5000u, out.size());
    // The buffer grows 1024, 2048, 4096, 5000 and each read asks for the added part: 5000 - 4096 =
    // 904 at the end.
    EXPECT_EQ((std::vector<std::uint64_t>{1024, 1024, 2048, 904}), src.reads);

    recordingSource shortSrc("hello");
    KZ::readWholeStream(shortSrc, out, 1 << 20);
    EXPECT_EQ(bytesOf("hello"), out);

    // A vector that comes in larger than the limit never yields more.
    recordingSource big(std::string(300, 'y'));
    std::vector<std::uint8_t> large(4096);
    KZ::readWholeStream(big, large, 100);
    EXPECT_EQ(100u, large.size());

    // The literal is split because 'A' is a hexadecimal digit and would be taken into the \xBF
    // escape.
    recordingSource bom("\xEF\xBB\xBF" "A");
    EXPECT_EQ("A", KZ::readWholeText(bom, 100, true));
    recordingSource part("\xEF\xBB");
    EXPECT_EQ("\xEF\xBB", KZ::readWholeText(part, 100, true));
    recordingSource keep("\xEF\xBB\xBF" "A");
    EXPECT_EQ("\xEF\xBB\xBF" "A", KZ::readWholeText(keep, 100, false));
    // The mark does not count against the limit, and is removed only once.
    recordingSource tight("\xEF\xBB\xBF" "ABC\xEF\xBB\xBF");
    // The first read is filled by the mark alone; once it is dropped, the second read fetches
    // "ABC" into the room it freed.
    EXPECT_EQ("ABC", KZ::readWholeText(tight, 3, true));
    recordingSource twice("\xEF\xBB\xBF\xEF\xBB\xBF" "Z");
    EXPECT_EQ("\xEF\xBB\xBF" "Z", KZ::readWholeText(twice, 3000, true));
    recordingSource longText(std::string("\xEF\xBB\xBF") + std::string(5000, 'q'));
    EXPECT_EQ(std::string(5000, 'q'), KZ::readWholeText(longText, 100000, true));
}

namespace {

// A file whose length is unknown, like an HTTP body without a length.
class unknownLengthFile final : public KZ::fileIn {
public:
    explicit unknownLengthFile(std::string data) : m_src(std::move(data)) {}
    std::uint64_t read(void* buf, std::uint64_t n) override { return m_src.read(buf, n); }
    bool isSeekable() override { return false; }
    void seek(std::uint64_t p) override
    {
        if (p != 0)
            throw KZ::invalid_input("invalid input");
    }
    // invalid_input from tell or size is what makes readRemaining fall back to reading until end
    // of data.
    std::uint64_t tell() override { throw KZ::invalid_input("invalid input"); }
    std::uint64_t size() override { throw KZ::invalid_input("invalid input"); }
    bool queryProperty(std::string&, const char*) override { return false; }

private:
    recordingSource m_src;
};

} // namespace

TEST(KZStreams, RemainingAndWholeFile)
{
    std::string data(100, '\0');
    // Each byte holds its own offset, so the first and last bytes of a result show which range was
    // read.
    for (int i = 0; i < 100; ++i)
        data[i] = static_cast<char>(i);
    KZ::fileInMemRef f(data.data(), data.size());
    f.seek(10);
    std::vector<std::uint8_t> out;
    KZ::readRemaining(f, out, 50);
    ASSERT_EQ(50u, out.size());
    EXPECT_EQ(10, out[0]);
    EXPECT_EQ(59, out[49]);
    EXPECT_EQ(60u, f.tell());

    // The file still stands at 60; 100 bytes come back only because readWholeFile rewinds.
    EXPECT_EQ(100u, KZ::readWholeFile(f, 1000).size());
    EXPECT_EQ(7u, KZ::readWholeFile(f, 7).size());

    unknownLengthFile http(std::string(3000, 'h'));
    KZ::readRemaining(http, out, 1 << 20);
    EXPECT_EQ(3000u, out.size());
}

TEST(KZStreams, CopyStream)
{
    trickleSource src(std::string(1000, 'c'), 300);
    stringSink sink;
    // The source would give 300 bytes a call, but the buffer caps each chunk at 256, which makes
    // writes of 256, 256, 256 and 232.
    EXPECT_EQ(1000u, KZ::copyStream(src, sink, UINT64_MAX, 256));
    EXPECT_EQ(std::string(1000, 'c'), sink.data);
    for (auto w : sink.writes)
        EXPECT_LE(w, 256u);

    trickleSource limited("0123456789", 100);
    stringSink part;
    EXPECT_EQ(7u, KZ::copyStream(limited, part, 7, 4));
    EXPECT_EQ("0123456", part.data);

    trickleSource none("abc", 100);
    stringSink nothing;
    EXPECT_EQ(0u, KZ::copyStream(none, nothing, UINT64_MAX, 0));
    EXPECT_TRUE(nothing.data.empty());
}

TEST(KZStreams, FindBytes)
{
    const std::string hay = "--boundary\r\n--boundary--";
    const auto* p = reinterpret_cast<const std::uint8_t*>(hay.data());
    EXPECT_EQ(0u, KZ::findBytes(p, hay.size(), "--b"));
    EXPECT_EQ(10u, KZ::findBytes(p, hay.size(), "\r\n"));
    // The second boundary starts at 12, so its "ry" is at 20; the first one is followed by CR LF
    // and does not match.
    EXPECT_EQ(20u, KZ::findBytes(p, hay.size(), "ry--"));
    EXPECT_THROW(KZ::findBytes(p, hay.size(), "ry---"), KZ::invalid_input);
    // The length argument bounds the search: the pattern is there in hay but does not fit in the
    // first 3 bytes.
    EXPECT_THROW(KZ::findBytes(p, 3, "--bo"), KZ::invalid_input);
    EXPECT_EQ(0u, KZ::findBytes(p, hay.size(), ""));
}

TEST(KZStreams, IntegersAndStrings)
{
    stringSink out;
    KZ::writeU32LE(out, 0x01020304);
    KZ::writeU32BE(out, 0x01020304);
    KZ::writeSizeU32LE(out, 0xFFFFFFFFull);
    EXPECT_THROW(KZ::writeSizeU32BE(out, 0x100000000ull), KZ::invalid_input);
    KZ::writeStringU32(out, "hey");
    KZ::writeStringU32(out, "");
    // 4 + 4 + 4 + 7 + 4 = 23 bytes: the refused size has left nothing between the others.
    EXPECT_EQ(std::string("\x04\x03\x02\x01\x01\x02\x03\x04\xFF\xFF\xFF\xFF\x03\0\0\0hey\0\0\0\0", 23), out.data);

    KZ::streamInMemRef in(out.data.data(), out.data.size());
    EXPECT_EQ(0x01020304u, KZ::readU32LE(in));
    EXPECT_EQ(0x01020304u, KZ::readU32BE(in));
    EXPECT_EQ(0xFFFFu, KZ::readU16LE(in));
    EXPECT_EQ(0xFFu, KZ::readU8(in));
    EXPECT_EQ(0xFFu, KZ::readU8(in));
    EXPECT_EQ("hey", KZ::readStringU32(in, 3));
    EXPECT_EQ("", KZ::readStringU32(in, 0));
    EXPECT_THROW(KZ::readU8(in), KZ::invalid_input);

    KZ::streamInMemRef be("\x12\x34", 2);
    EXPECT_EQ(0x1234u, KZ::readU16BE(be));
    KZ::streamInMemRef tooLong("\x04\0\0\0abcd", 8);
    EXPECT_THROW(KZ::readStringU32(tooLong, 3), KZ::invalid_input);
    // The length field promises 4 bytes and passes the limit, but only 2 follow.
    KZ::streamInMemRef cut("\x04\0\0\0ab", 6);
    EXPECT_THROW(KZ::readStringU32(cut, 10), KZ::invalid_input);

    const std::string zText("abc\0abcd\0", 9);
    KZ::streamInMemRef z(zText.data(), zText.size());
    EXPECT_EQ("abc", KZ::readStringZ(z, 3));
    // The NUL of "abc" has been consumed, so this starts at "abcd" and throws on its fourth byte.
    EXPECT_THROW(KZ::readStringZ(z, 3), KZ::invalid_input);
    KZ::streamInMemRef noNul("ab", 2);
    EXPECT_THROW(KZ::readStringZ(noNul, 10), KZ::invalid_input);
}

TEST(KZStreams, StringMap)
{
    stringSink empty;
    KZ::writeStringMap(empty, {});
    EXPECT_EQ(std::string(1, '\0'), empty.data);

    stringSink out;
    KZ::writeStringMap(out, {{"b", "2"}, {"", "skipped"}, {"a", ""}});
    // The map sorts "a" before "b". The literal is split so that \0 and the digit 2 are not read
    // as one octal escape.
    EXPECT_EQ(std::string("a\0\0b\0" "2\0\0", 8), out.data);

    const std::string bytes = std::string("k\0v1\0k\0v2\0\0tail", 15);
    KZ::streamInMemRef in(bytes.data(), bytes.size());
    const auto map = KZ::readStringMap(in);
    // The key occurs twice in the bytes, and the later value replaces the earlier one.
    EXPECT_EQ((std::map<std::string, std::string>{{"k", "v2"}}), map);
    EXPECT_EQ("tail", readAll(in, 10)); // bytes after the end mark stay unread

    // A NUL inside a value would read back as a different map: refused
    // before anything is written.
    stringSink refused;
    // "a" sorts before the bad entry "k", so an early write of it would show up in refused.
    EXPECT_THROW(KZ::writeStringMap(refused, {{"a", "1"}, {"k", std::string("x\0y", 3)}}), KZ::invalid_input);
    EXPECT_TRUE(refused.data.empty());
}
