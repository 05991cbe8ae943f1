// The FLAC module's opens for tags, properties and information read the
// metadata blocks without libFLAC where libFLAC would read them alike: over
// files made by flac, metaflac and mutagen and over damaged copies of them,
// such an open hands out the same answer, tag set, properties, audio
// information and report lines as an open through libFLAC alone, and the
// files with anything unusual are left to libFLAC.
#include "codecs/flac/fuzz/FlacOpenOutcome.h"
#include "codecs/flac/tests/FLACTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace flactest;
using tagtest::Q;
using tagtest::ReadFile;
using tagtest::WriteFile;

namespace {

// Empty until SetUpTestSuite fills it once for the whole suite; P then names fixtures in it. The
// tests read those fixtures and write their altered copies into the scratch folder, so one test
// can't spoil the files of another.
std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

using flacopen::Outcome;

// The tests here open one file twice with Open, once with the module's own reading allowed and
// once with it switched off, and require equal outcomes. Outcome.itself tells which way an open
// really went.
class FLACMetadata : public tagtest::ToolFixture
{
protected:
    // The order of the commands matters, as later files are copies of earlier ones: many.flac
    // comes before seektable.flac, nopad.flac before padded.flac and mutagen.flac. They are
    // chained with &&, so a tool that fails stops those after it.
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        // Puts one picture in a base64 comment and the other, the 300000 bytes of big.bin, in a
        // PICTURE block, so that both ways of storing a picture are read. The script opens
        // cover.jpg and big.bin by relative name and must run in the fixture folder after they are
        // made.
        const std::string mutagenScript =
            "import sys, base64\nfrom mutagen.flac import FLAC, Picture\n"
            "f = FLAC(sys.argv[1])\nf['title'] = 'Mutagen Title'\nf['artist'] = ['One', 'Two']\n"
            "p = Picture()\np.type = 3\np.mime = 'image/jpeg'\np.data = open('cover.jpg', 'rb').read()\n"
            "f['metadata_block_picture'] = [base64.b64encode(p.write()).decode()]\n"
            "q = Picture()\nq.type = 4\nq.mime = 'image/png'\nq.desc = 'rear'\nq.data = open('big.bin', 'rb').read()\n"
            "f.add_picture(q)\nf.save()\n";
        gDir = tagtest::SharedFixtureDir(
            "flacmetadata",
            "ffmpeg -v error -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=1' "
            "-c:a pcm_s16le tone.wav && flac -s tone.wav -o plain.flac && flac -s --no-padding tone.wav -o nopad.flac && "
            "ffmpeg -v error -f lavfi -i color=red:s=64x48 -frames:v 1 cover.jpg && "
            "ffmpeg -v error -f lavfi -i color=blue:s=32x24 -frames:v 1 back.png && "
            "head -c 300000 /dev/urandom > big.bin && "
            "cp plain.flac many.flac && metaflac --set-tag='TITLE=Meta Title' --set-tag='ARTIST=Meta Artist' "
            "--set-tag=ALBUMARTIST=Band --set-tag='ALBUM ARTIST=band' --set-tag=TRACKNUMBER=3 --set-tag=TRACKTOTAL=12 "
            "--set-tag=DISCTOTAL=2 --set-tag=DATE=2001 --set-tag=GENRE=Jazz --set-tag=GENRE=Soul --set-tag=RATING=4 "
            "--set-tag=CRC=1A2B3C4D --set-tag=CDTOC=3+96+2D2B+6256+B327 --set-tag=ENSEMBLE=Ens "
            "--import-picture-from=cover.jpg --import-picture-from='4||back cover|32x24x24|back.png' "
            "--import-picture-from='5|image/png|leaflet|1x1x24|big.bin' many.flac && "
            "cp plain.flac empty.flac && metaflac --remove-all-tags --set-tag=TITLE= --set-tag=COMMENT= empty.flac && "
            "cp nopad.flac padded.flac && metaflac --add-padding=3000000 padded.flac && "
            "cp many.flac seektable.flac && metaflac --add-seekpoint=10x seektable.flac && "
            "printf 'FILE \"tone.wav\" WAVE\\n  TRACK 01 AUDIO\\n    INDEX 01 00:00:00\\n' > tone.cue && "
            "cp plain.flac cuesheet.flac && metaflac --import-cuesheet-from=tone.cue cuesheet.flac && "
            "cp nopad.flac mutagen.flac && " +
                std::string(tagtest::Python()) + " -c " + Q(mutagenScript) + " mutagen.flac");
    }

    // One open and close of a module; the reading of its own switched by itself.
    Outcome Open(clDecoder_FLAC& module, const std::string& path, uint32_t flags, bool itself)
    {
        CapturedReport log(scratch / "report.log");
        module.Report = log.report;
        const XStr wide(path.c_str(), true);
        Outcome out = flacopen::OpenAndClose(module, wide.p, flags, itself);
        // Taken after OpenAndClose has returned, so the lines reported by the close are compared
        // too.
        out.lines = log.Text();
        return out;
    }

    // Gives failures a readable text. The result of FromRaw isn't checked here, so the tests also
    // compare the raw tag bytes.
    static std::string Show(const std::string& raw)
    {
        NTag t;
        t.FromRaw(raw.data(), int64_t(raw.size()));
        return Fields(t);
    }

    cztest::IsolatedEnv env;
    // googletest makes a new fixture object for every test, so this folder belongs to one test.
    // Within a test, case.flac is overwritten from case to case.
    cztest::ScratchDir scratch;
};

// The offset of the first block of a type, or 0.
size_t Find(const std::string& file, int type)
{
    for (size_t at : BlockHeaders(file))
        if (BlockType(file, at) == type)
            return at;
    // 0 can stand for "none" because the fLaC mark takes up the first four bytes, so no block
    // header starts there.
    return 0;
}

// The lengths inside a comment block are little-endian, unlike the other numbers of FLAC metadata.
// Each byte goes through uint8_t first, since a negative char such as 0xFF would otherwise be
// sign-extended over the higher bytes. The caller must make sure that four bytes exist at the
// offset.
uint32_t LE32At(const std::string& f, size_t at)
{
    return uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8 | uint32_t(uint8_t(f[at + 2])) << 16 |
           uint32_t(uint8_t(f[at + 3])) << 24;
}

// For the fields of a PICTURE block, which are big-endian: 00 00 00 0A gives 10.
uint32_t BE32At(const std::string& f, size_t at)
{
    return uint32_t(uint8_t(f[at])) << 24 | uint32_t(uint8_t(f[at + 1])) << 16 | uint32_t(uint8_t(f[at + 2])) << 8 |
           uint32_t(uint8_t(f[at + 3]));
}

// The top bit of the first byte marks the last block and the lower seven bits hold the type, so a
// last comment block starts with 0x84. The length field has 24 bits, so the body must stay below
// 16 MiB.
std::string Block(int type, bool last, const std::string& body)
{
    std::string b(4, '\0');
    b[0] = char(type | (last ? 0x80 : 0));
    SetBlockLength(b, 0, uint32_t(body.size()));
    return b + body;
}

// The inverse of LE32At: 200000 is 0x30D40 and becomes 40 0D 03 00. The braced list keeps zero
// bytes, at which a C string would end.
std::string LE(uint32_t v)
{
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

std::string BE(uint32_t v)
{
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The body of a comment block: vendor length and text, entry count, then every entry behind its
// length. With vendor "v" and the entry "A=b" that is 4+1+4+4+3 = 16 bytes. FLAC has no framing
// bit at the end, as Ogg Vorbis does.
std::string Comments(const std::string& vendor, const std::vector<std::string>& entries)
{
    std::string b = LE(uint32_t(vendor.size())) + vendor + LE(uint32_t(entries.size()));
    for (const std::string& e : entries)
        b += LE(uint32_t(e.size())) + e;
    return b;
}

// Eight 4-byte numbers and the nine letters of the MIME type make 41 bytes before description and
// data are counted. Size 1x1, depth 24 and image/png are claimed whatever the data is, so the data
// need not be an image.
std::string Picture(uint32_t type, const std::string& description, const std::string& data)
{
    return BE(type) + BE(9) + "image/png" + BE(uint32_t(description.size())) + description + BE(1) + BE(1) + BE(24) +
           BE(0) + BE(uint32_t(data.size())) + data;
}

// The file with a block inserted after STREAMINFO.
std::string Insert(const std::string& file, const std::string& block)
{
    // Counts on fLaC at offset 0 and a STREAMINFO of 34 bytes, which puts the insertion at offset
    // 42. The block must not carry the last-block flag, or the metadata after it would be taken
    // for audio.
    return file.substr(0, 4 + 4 + 34) + block + file.substr(4 + 4 + 34);
}

// An ID3v2 tag of `size` bytes after its header (flags as given) in front.
std::string WithID3(const std::string& file, uint32_t size, uint8_t flags)
{
    std::string tag = "ID3";
    // The size is written seven bits to a byte, with the top bits clear, and leaves out the ten
    // bytes of the header: 3000 is 23 * 128 + 56, so its bytes are 00 00 17 38.
    tag += {char(4), char(0), char(flags), char((size >> 21) & 0x7F), char((size >> 14) & 0x7F),
            char((size >> 7) & 0x7F), char(size & 0x7F)};
    tag += std::string(size, '\0');
    // Flag 0x10 announces a footer, the header repeated with "3DI" for "ID3". The size doesn't
    // count it: with 100 bytes of body, a reader that skips header and size stands at 110, while
    // fLaC starts at 120.
    if (flags & 0x10)
        tag += std::string("3DI") + tag.substr(3, 7);
    return tag + file;
}

// Files whose metadata libFLAC reads without a fault: the module reads them itself.
TEST_F(FLACMetadata, OwnReadingGivesWhatLibFLACGives)
{
    const std::string many = ReadFile(P("many.flac"));
    const std::string plain = ReadFile(P("plain.flac"));
    // A second comment block replaces the first one's fields, not its pictures.
    const std::string second = Block(4, false, Comments("second vendor", {"TITLE=Second", "GENRE=Pop"}));
    // Eight base64 characters give at most six bytes, far fewer than the 32 that a picture's
    // numbers alone take.
    const std::string pictured = Block(4, false, Comments("v", {"metadata_block_picture=" + std::string("AAAAAw==")}));

    const struct {
        const char* name;
        // A function, so that a file is read or built when its case comes up and the large ones
        // aren't all held at once.
        std::function<std::string()> make;
    } cases[] = {
        {"plain", [&] { return plain; }},
        {"no padding", [] { return ReadFile(P("nopad.flac")); }},
        {"three pictures", [&] { return many; }},
        {"empty comments", [] { return ReadFile(P("empty.flac")); }},
        {"3 MB of padding", [] { return ReadFile(P("padded.flac")); }},
        {"seek table", [] { return ReadFile(P("seektable.flac")); }},
        {"mutagen", [] { return ReadFile(P("mutagen.flac")); }},
        {"ID3v2 in front", [&] { return WithID3(many, 3000, 0); }},
        {"two comment blocks", [&] { return Insert(many, second); }},
        {"application block", [&] { return Insert(many, Block(2, false, "abcd" + std::string(100, 'x'))); }},
        {"unknown entries", [&] {
             // The vendor is given with its length, so the zero byte within it is kept.
             return Insert(plain, Block(4, false, Comments(std::string("ven\0dor", 7),
                                                           {"", "noequals", "=novalue", "TITLE=a\0b", "ARTIST=x",
                                                            "rating=7.9", "tracktotal=9", "ensemble=E"})));
         }},
        {"picture in a comment too short", [&] { return Insert(plain, pictured); }},
        {"empty and described pictures", [&] {
             // Type 20 is the last of the named picture types. Its description is five bytes of
             // UTF-8 for three letters, and 70000 bytes of data need the third byte of the block
             // length.
             return Insert(plain, Block(6, false, Picture(3, "", "")) +
                                      Block(6, false, Picture(0, std::string("d\0e", 3), "xyz")) +
                                      Block(6, false, Picture(20, "\xC3\xA9t\xC3\xA9", std::string(70000, 'p'))));
         }},
        {"cut after the metadata", [&] {
             const size_t last = BlockHeaders(many).back();
             // The file ends exactly where the first audio frame would start, and the open must
             // still succeed.
             return many.substr(0, last + 4 + BlockLength(many, last));
         }},
        {"STREAMINFO alone, last", [&] {
             std::string f = plain.substr(0, 4 + 4 + 34);
             // Without the flag a reader would look for another block header behind the end of
             // these 42 bytes.
             f[4] = char(uint8_t(f[4]) | 0x80);
             return f;
         }},
    };
    const uint32_t flagSets[] = {kOpenTags | kOpenProperties, kOpenTags | kOpenProperties | kOpenInfo, kOpenInfo,
                                 kOpenTags};
    // One module reads every file in turn (its buffers go from file to
    // file), libFLAC's reading has a fresh module each time.
    STNStdReport none{0, 0, 0};
    // Lives through all cases, so tags, pictures or properties left over from an earlier file or
    // flag set would show up as a difference from the fresh module.
    clDecoder_FLAC own(&none);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch / "case.flac";
        WriteFile(path, c.make());
        for (uint32_t flags : flagSets) {
            SCOPED_TRACE(flags);
            clDecoder_FLAC library(&none);
            const Outcome a = Open(own, path, flags, true);
            const Outcome b = Open(library, path, flags, false);
            // Without this check an open that quietly fell back to libFLAC would pass every
            // comparison below, as libFLAC would be compared with itself.
            EXPECT_TRUE(a.itself);
            EXPECT_FALSE(b.itself);
            // Equality alone would also hold if both readings refused the file.
            EXPECT_EQ(a.opened, 1u) << b.lines;
            EXPECT_EQ(a.opened, b.opened);
            EXPECT_EQ(a.closed, b.closed);
            EXPECT_EQ(Show(a.tags), Show(b.tags));
            EXPECT_TRUE(a.tags == b.tags) << "picture bytes differ";
            EXPECT_EQ(Show(a.properties), Show(b.properties));
            EXPECT_TRUE(a.info == b.info);
            EXPECT_EQ(a.lines, b.lines);
        }
    }
    // The pictures are the files' own bytes.
    const Outcome m = Open(own, P("many.flac"), kOpenTags, true);
    NTag t;
    ASSERT_TRUE(t.FromRaw(m.tags.data(), int64_t(m.tags.size())));
    // The leaflet was the third picture imported into many.flac and has type 5, hence index 3 and
    // the art name of type 5.
    const std::string name = "_albumart_3" + std::string(PictureTypeToArtName(5).UTF8()) + "<subdesc>leaflet";
    const int64_t index = t.IndexOf(XStr(name.c_str(), true).p);
    ASSERT_GE(index, 0) << Fields(t);
    const STInternalTag* leaflet = t.GetAt(index);
    // Built with the explicit size, since random bytes can contain zeros.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(leaflet->Data.ptr), size_t(leaflet->Data.size)),
              ReadFile(P("big.bin")));
}

// Files with anything libFLAC reads otherwise, notes or refuses: the open
// goes through libFLAC and answers as libFLAC's reading does.
TEST_F(FLACMetadata, UnusualFilesAreLeftToLibFLAC)
{
    const std::string many = ReadFile(P("many.flac"));
    const std::vector<size_t> headers = BlockHeaders(many);
    const size_t comments = Find(many, 4), picture = Find(many, 6), last = headers.back();
    // An offset of 0 means that the block wasn't found, and the edits below would then damage the
    // fLaC mark instead.
    ASSERT_NE(comments, 0u);
    ASSERT_NE(picture, 0u);
    // Works on a copy of many.flac, so a case carries its own change and none of the others'.
    const auto edit = [&](const std::function<void(std::string&)>& change) {
        std::string f = many;
        change(f);
        return f;
    };
    // Changes the length field and moves no bytes, so a reader looks for the next header at the
    // wrong place. The sum is made in int64_t to allow negative steps: minus the length plus 6
    // leaves 6 bytes, the vendor's length and two bytes more.
    const auto relength = [&](size_t at, int64_t delta) {
        return edit([&](std::string& f) { SetBlockLength(f, at, uint32_t(int64_t(BlockLength(f, at)) + delta)); });
    };
    const size_t audio = last + 4 + BlockLength(many, last);
    const std::string plain = ReadFile(P("plain.flac"));

    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cue sheet", ReadFile(P("cuesheet.flac"))},
        {"padding longer than the file", relength(last, int64_t(many.size()))},
        {"comment block one byte longer", relength(comments, 1)},
        {"comment block one byte shorter", relength(comments, -1)},
        {"comment block shorter than its header", relength(comments, -int64_t(BlockLength(many, comments)) + 6)},
        {"picture block one byte longer", relength(picture, 1)},
        {"picture block one byte shorter", relength(picture, -1)},
        {"picture data length lies", edit([&](std::string& f) {
             // The body starts with the 4-byte type, then come the MIME type and the description,
             // each behind its length.
             const size_t mime = picture + 4 + 4, description = mime + 4 + BE32At(f, mime);
             // The 16 bytes skipped are width, height, depth and colour count. With the ten
             // letters of image/jpeg and no description, the data length is at picture + 42.
             const size_t length = description + 4 + BE32At(f, description) + 16;
             // One more than the data there is, while the block's own length stays right.
             f.replace(length, 4, BE(BE32At(f, length) + 1));
         })},
        {"picture type beyond the named ones",
         edit([&](std::string& f) { f[picture + 4 + 3] = char(25); })},
        // Beyond what libFLAC's enumeration of them can hold.
        {"picture type of 32 bits", edit([&](std::string& f) { f.replace(picture + 4, 4, BE(0xFFFFFFFF)); })},
        {"comment count beyond libFLAC's limit",
         edit([&](std::string& f) { f.replace(comments + 4 + 4 + LE32At(f, comments + 4), 4, LE(200000)); })},
        {"last-block flag missing", edit([&](std::string& f) { f[last] = char(uint8_t(f[last]) & 0x7F); })},
        {"last-block flag missing, no audio",
         edit([&](std::string& f) {
             f[last] = char(uint8_t(f[last]) & 0x7F);
             // Here the file ends where the next header is due, whereas in the case before it
             // audio bytes stand there.
             f.resize(audio);
         })},
        {"cut inside the picture", many.substr(0, picture + 2000)},
        {"cut inside STREAMINFO", many.substr(0, 20)},
        {"STREAMINFO twice", Insert(many, many.substr(4, 4 + 34))},
        {"STREAMINFO not first",
         edit([&](std::string& f) { f = "fLaC" + f.substr(comments, BlockLength(f, comments) + 4) + f.substr(4, 38) +
                                        f.substr(comments + 4 + BlockLength(f, comments)); })},
        {"STREAMINFO of 33 bytes", edit([&](std::string& f) { SetBlockLength(f, 4, 33); })},
        {"seek table of 20 bytes", Insert(many, Block(3, false, std::string(20, '\0')))},
        {"application block of 3 bytes", Insert(many, Block(2, false, "abc"))},
        {"block type 127", Insert(many, Block(127, false, "abcdefgh"))},
        {"ID3v2 with a footer in front", WithID3(many, 100, 0x10)},
        {"two ID3v2 tags in front", WithID3(WithID3(many, 10, 0), 20, 0)},
        {"garbage before fLaC", "garbage" + many},
        {"ID3v2 longer than the file", WithID3(plain, 100, 0).substr(0, 50)},
        {"no fLaC", std::string(5000, 'x')},
        {"empty", ""},
    };
    STNStdReport none{0, 0, 0};
    clDecoder_FLAC own(&none);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch / "case.flac";
        WriteFile(path, c.bytes);
        for (uint32_t flags : {kOpenTags | kOpenProperties | kOpenInfo, uint32_t(kOpenTags)}) {
            clDecoder_FLAC library(&none);
            const Outcome a = Open(own, path, flags, true);
            const Outcome b = Open(library, path, flags, false);
            // The module was allowed to read by itself, so this shows that it gave the file up.
            // Whether the open succeeds isn't fixed here, as libFLAC accepts some of these files
            // and refuses others; the two ways just have to agree.
            EXPECT_FALSE(a.itself);
            EXPECT_EQ(a.opened, b.opened);
            EXPECT_EQ(a.closed, b.closed);
            EXPECT_EQ(Show(a.tags), Show(b.tags));
            EXPECT_TRUE(a.tags == b.tags);
            EXPECT_EQ(Show(a.properties), Show(b.properties));
            EXPECT_TRUE(a.info == b.info);
            EXPECT_EQ(a.lines, b.lines);
        }
    }
}

// A decoding open goes through libFLAC; and after a tag open read without
// it, the same module decodes the next file to flac's own samples.
TEST_F(FLACMetadata, DecodingOpensUseLibFLAC)
{
    const std::string path = P("many.flac");
    // Raw little-endian signed samples without a header, to match the bytes DecodeBlock gives.
    // md5sum prints the file name after the digest, so the first 32 characters are kept.
    const std::string expected = tagtest::Shell("flac -s -d -c --force-raw-format --endian=little --sign=signed " +
                                                Q(path) + " | md5sum").substr(0, 32);
    STNStdReport none{0, 0, 0};
    clDecoder_FLAC module(&none);
    const Outcome tags = Open(module, path, kOpenTags | kOpenProperties, true);
    // If this open had gone through libFLAC, the decoding below would say nothing about a switch
    // from one way to the other.
    EXPECT_TRUE(tags.itself);
    const XStr wide(path.c_str(), true);
    STDecoderOpen open{};
    open.Path = wide.p;
    open.Flags = kOpenDecode | kOpenInfo | kOpenTags;
    ASSERT_EQ(module.Open(&open), 1u);
    // The open before left this flag true, so the decoding open must have cleared it.
    EXPECT_FALSE(module.metadataReadItself);
    std::string pcm;
    // The bound ends the test even if EndOfStream never comes. One second of 16-bit stereo at
    // 44100 Hz is 176400 bytes.
    for (int i = 0; i < 1000; ++i) {
        STDecodeBlock block{};
        ASSERT_EQ(module.DecodeBlock(&block), 1u);
        // Appended before EndOfStream is looked at, because the block that ends the stream may
        // still hold samples.
        pcm.append(reinterpret_cast<const char*>(block.Data), block.Size);
        if (block.EndOfStream)
            break;
    }
    EXPECT_EQ(module.Close(nullptr), 1u);
    EXPECT_EQ(Md5Hex(pcm), expected);
}

} // namespace
