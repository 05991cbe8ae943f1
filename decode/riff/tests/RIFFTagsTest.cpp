// LIST-INFO text: read as UTF-8 where it is (ffmpeg, libsndfile) and as
// Windows-1252 otherwise, written so that it reads back the same and peers
// read it too.
#include "decode/riff/RIFFTags.h"
#include "decode/riff/tests/RIFFTestSupport.h"

#include <gtest/gtest.h>

using namespace rifftest;
using tagtest::Q;
using tagtest::Shell;

namespace {

// A sub-chunk of text as written: the text, a 0 byte, and another when the
// length is then odd.
std::string Text(const char* code, const std::string& bytes)
{
    std::string body = bytes + '\0';
    if (body.size() & 1)
        body += '\0';
    return Chunk(code, body);
}

std::string ReadTitle(const std::string& body)
{
    NTag tags;
    EXPECT_TRUE(RIFFInfoToTags(body.data(), uint32_t(body.size()), tags, nullptr, false));
    return tags.GetValue(L"Title").UTF8();
}

TEST(RIFFInfoText, ReadAsUtf8OrWindows1252AndWrittenToReadBack)
{
    const struct {
        const char* what;
        std::string bytes;
        std::string text;   // UTF-8
    } reads[] = {
        {"UTF-8 of ffmpeg", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "Café 日本"},
        {"Windows-1252", "Caf\xE9", "Café"},
        {"Windows-1252 quotes", "\x93quoted\x94", "“quoted”"},
        {"not UTF-8 after a valid start", "\xC3\xA9\xE9", "Ã©é"},
        {"ASCII", "plain", "plain"},
    };
    for (const auto& c : reads)
        EXPECT_EQ(ReadTitle("INFO" + Text("INAM", c.bytes)), c.text) << c.what;

    const struct {
        const char* what;
        const wchar_t* text;
        std::string bytes;
    } writes[] = {
        {"Windows-1252 holds it", L"Café ’", "Caf\xE9 \x92"},
        {"beyond Windows-1252", L"Café 日本", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
        // In Windows-1252 these would be C3 A9, which reads as UTF-8 "é".
        {"Windows-1252 that reads as UTF-8", L"Ã©", "\xC3\x83\xC2\xA9"},
        {"ASCII", L"plain", "plain"},
    };
    for (const auto& c : writes) {
        NTag tags;
        tags.Add(L"Title", c.text);
        XMem body;
        ASSERT_TRUE(TagsToLIST(body, tags, nullptr, false, 0)) << c.what;
        const std::string bytes(reinterpret_cast<const char*>(body.ptr), size_t(body.dataLength));
        EXPECT_EQ(bytes, "INFO" + Text("INAM", c.bytes)) << c.what;
        EXPECT_EQ(ReadTitle(bytes), XStr(c.text).UTF8()) << c.what;
    }
}

// Written over the body it replaces, a value that a sub-chunk of the same
// code there reads as keeps that sub-chunk's bytes; other values, and a
// previous body that is no INFO list, give the bytes of a new one. A
// damaged previous body counts up to the damage.
TEST(RIFFInfoText, ValuesThePreviousBodyHoldsKeepItsBytes)
{
    const std::string dash = "Night\xE2\x80\x93Lantern";   // UTF-8, as ffmpeg writes it
    const std::string info = "INFO" + Text("IART", dash) + Text("INAM", "Old");
    const struct {
        const char* what;
        std::string previous;
        const wchar_t* artist;
        std::string artistBytes;
    } cases[] = {
        {"unchanged", info, L"Night–Lantern", dash},
        {"changed", info, L"Night–Lanterns", "Night\x96Lanterns"},
        {"held under another code", "INFO" + Text("INAM", dash), L"Night–Lantern", "Night\x96Lantern"},
        {"after it, a sub-chunk past the end", info + "ICMT" + LE(1000, 4) + "x", L"Night–Lantern", dash},
        {"no INFO list", "ABCD" + Text("IART", dash), L"Night–Lantern", "Night\x96Lantern"},
    };
    for (const auto& c : cases) {
        NTag tags;
        tags.Add(L"Artist", c.artist);
        tags.Add(L"Title", L"New");
        XMem body;
        ASSERT_TRUE(TagsToLIST(body, tags, nullptr, false, 0, c.previous.data(), uint32_t(c.previous.size())))
            << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.ptr), size_t(body.dataLength)),
                  "INFO" + Text("IART", c.artistBytes) + Text("INAM", "New"))
            << c.what;
    }
}

TEST(RIFFInfoText, PeersReadOursAndWeReadTheirs)
{
    cztest::ScratchDir dir;
    // ffmpeg writes UTF-8.
    const std::string theirs = dir / "ffmpeg.wav";
    Shell("ffmpeg -v error -f lavfi -i sine=d=0.1 -metadata title='Café 日本' -metadata artist='Ünï' " + Q(theirs));
    const std::string file = cztest::ReadFile(theirs);
    const size_t list = file.find("LIST");
    ASSERT_NE(list, std::string::npos);
    NTag read;
    ASSERT_TRUE(RIFFInfoToTags(file.data() + list + 8, GetLE32(file, list + 4), read, nullptr, false));
    EXPECT_STREQ(read.GetValue(L"Title").UTF8(), "Café 日本");
    EXPECT_STREQ(read.GetValue(L"Artist").UTF8(), "Ünï");

    // What Windows-1252 cannot hold we write as UTF-8, which ffprobe,
    // libsndfile and exiftool (told the character set) read.
    NTag tags;
    tags.Add(L"Title", L"Café 日本");
    tags.Add(L"Artist", L"Ünï ✓");
    XMem body;
    ASSERT_TRUE(TagsToLIST(body, tags, nullptr, false, 0));
    const std::string ours = dir / "ours.wav";
    cztest::WriteFile(ours, Wave(Chunk("fmt ", Fmt16(1, 8000)) +
                                 Chunk("LIST", std::string(reinterpret_cast<const char*>(body.ptr), body.dataLength)) +
                                 Chunk("data", std::string(1600, '\0'))));
    EXPECT_EQ(Shell("ffprobe -v error -show_entries format_tags=title,artist -of default=nw=1 " + Q(ours)),
              "TAG:title=Café 日本\nTAG:artist=Ünï ✓\n");
    const std::string sndfile = Shell("sndfile-metadata-get --str-title --str-artist " + Q(ours));
    EXPECT_NE(sndfile.find("Café 日本"), std::string::npos) << sndfile;
    EXPECT_NE(sndfile.find("Ünï ✓"), std::string::npos) << sndfile;
    EXPECT_EQ(Shell("exiftool -charset riff=utf8 -s -s -s -Title -Artist " + Q(ours)), "Café 日本\nÜnï ✓\n");
}

}  // namespace
