// FLAC tags through the decoder host: comments and pictures that metaflac
// and mutagen wrote read under each mapping option; what we write reads
// back with metaflac and mutagen, passes flac -t and leaves the audio as it
// was; padding is used when the change fits; pictures that did not change
// are left alone; and a full disk, a kill at any moment or a block whose
// length lies leave the old file byte for byte.
#include "base/files/tests/KillHarness.h"
#include "codecs/flac/tests/FLACTestSupport.h"
#include "decode/host/ModuleFile.h"
#include "tags/model/CDToc.h"

#include <gtest/gtest.h>

#include <functional>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>

using namespace flactest;
using containertest::HostDeleteTags;
using containertest::HostWriteTags;
using tagtest::Q;
using tagtest::ReadFile;
using tagtest::Shell;
using tagtest::WriteFile;

namespace {

std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }

class FLACTags : public tagtest::ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        RegisterCodecModules();
        const std::string py = tagtest::Python();
        const std::string mutagenScript =
            "import sys, base64\nfrom mutagen.flac import FLAC, Picture\n"
            "f = FLAC(sys.argv[1])\nf['title'] = 'Mutagen Title'\nf['artist'] = ['One', 'Two']\n"
            "p = Picture()\np.type = 3\np.mime = 'image/jpeg'\np.data = open('cover.jpg', 'rb').read()\n"
            "f['metadata_block_picture'] = [base64.b64encode(p.write()).decode()]\n"
            "q = Picture()\nq.type = 4\nq.mime = 'image/png'\nq.desc = 'rear'\nq.data = open('back.png', 'rb').read()\n"
            "f.add_picture(q)\nf.save()\n";
        gDir = tagtest::SharedFixtureDir(
            "flactags",
            "ffmpeg -v error -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)+0.02*random(0)|0.3*sin(2*PI*660*t):s=44100:d=2' "
            "-c:a pcm_s16le tone.wav && flac -s tone.wav -o plain.flac && flac -s --no-padding tone.wav -o nopad.flac && "
            "ffmpeg -v error -f lavfi -i color=red:s=64x48 -frames:v 1 cover.jpg && "
            "ffmpeg -v error -f lavfi -i color=blue:s=32x24 -frames:v 1 back.png && "
            "convert -size 16x8 xc:green other.gif && "
            "cp plain.flac metaflac.flac && metaflac --set-tag='TITLE=Meta Title' --set-tag='ARTIST=Meta Artist' "
            "--set-tag=ALBUMARTIST=Band --set-tag='ALBUM ARTIST=band' --set-tag=TRACKNUMBER=3 --set-tag=TRACKTOTAL=12 "
            "--set-tag=DISCNUMBER=1 --set-tag=DISCTOTAL=2 --set-tag=DATE=2001 --set-tag=GENRE=Jazz --set-tag=GENRE=Soul "
            "--set-tag=RATING=4 --set-tag='ORGANIZATION=Label Co' --set-tag=PERFORMER=Perf --set-tag=DESCRIPTION=Desc "
            "--set-tag=COMMENT=Com --set-tag=CRC=1A2B3C4D --set-tag=CDTOC=3+96+2D2B+6256+B327 "
            "--import-picture-from=cover.jpg --import-picture-from='4||back cover|32x24x24|back.png' metaflac.flac && "
            "cp plain.flac twice.flac && metaflac --import-picture-from=cover.jpg --import-picture-from=cover.jpg "
            "twice.flac && cp plain.flac mutagen.flac && " +
                py + " -c " + Q(mutagenScript) + " mutagen.flac");
    }

    // A private copy of a fixture.
    std::string Copy(const std::string& fixture, const std::string& name = "")
    {
        const std::string path = scratch / (name.empty() ? fixture : name);
        WriteFile(path, ReadFile(P(fixture)));
        return path;
    }

    static NTag ReadTags(const std::string& path)
    {
        Request rq;
        rq.flags = kOpenTags;
        return Decode(path, rq).tags;
    }

    // "name=value" lines as metaflac lists the comments.
    static std::string Comments(const std::string& path)
    {
        return Shell("metaflac --export-tags-to=- " + Q(path));
    }

    static std::string Blocks(const std::string& path, const std::string& type)
    {
        return Shell("metaflac --list --block-type=" + type + " " + Q(path));
    }

    // Comments, vendor and pictures as mutagen reads them, one per line.
    static std::string Mutagen(const std::string& path)
    {
        return Shell(std::string(tagtest::Python()) + " -c " +
                     Q("import sys, hashlib\nfrom mutagen.flac import FLAC\nf = FLAC(sys.argv[1])\n"
                       "print('vendor', f.tags.vendor if f.tags is not None else None)\n"
                       "for k, v in (f.tags or []): print('tag %s=%r' % (k, v))\n"
                       "for p in f.pictures: print('picture', p.type, p.mime, repr(p.desc), p.width, p.height, "
                       "hashlib.md5(p.data).hexdigest())\n") +
                     " " + Q(path));
    }

    static std::string FileMd5(const std::string& path) { return Md5Hex(ReadFile(path)); }

    // A write of the file and the comments mutagen must read afterwards.
    struct CommentWrite {
        const char* name;
        std::function<bool(const std::string&)> write;
        std::string expected;  // "NAME=value" lines, names upper-cased
    };
    // Each write made to a copy of the file ("case<i>.flac" in the scratch
    // folder); then mutagen's reading of every copy, each comment in order
    // under "== <name>", and the same for what the writes expect.
    struct Listings {
        std::string read, expected;
    };
    Listings WriteCopies(const std::string& file, const std::vector<CommentWrite>& writes)
    {
        Listings out;
        std::string args;
        for (size_t i = 0; i < writes.size(); ++i) {
            const std::string name = "case" + std::to_string(i) + ".flac";
            WriteFile(scratch / name, ReadFile(file));
            EXPECT_TRUE(writes[i].write(scratch / name)) << writes[i].name;
            out.expected += std::string("== ") + writes[i].name + "\n" + writes[i].expected;
            args += " " + name + " " + Q(writes[i].name);
        }
        const std::string script = "import sys\nfrom mutagen.flac import FLAC\n"
                                   "for n, what in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                   "    print('== ' + what)\n"
                                   "    for k, v in FLAC(n).tags: print(k.upper() + '=' + v)\n";
        out.read = Shell("cd " + Q(scratch.path) + " && " + tagtest::Python() + " -c " + Q(script) + args);
        return out;
    }

    cztest::IsolatedEnv env;
    cztest::ScratchDir scratch;
};

std::string Art(int index, int type, const std::string& sub = "")
{
    return "_albumart_" + std::to_string(index) + PictureTypeToArtName(type).UTF8() + (sub.empty() ? "" : "<subdesc>" + sub);
}

// The "picture" lines of a mutagen listing.
std::vector<std::string> PictureLines(const std::string& listing)
{
    std::vector<std::string> out;
    std::stringstream s(listing);
    std::string line;
    while (std::getline(s, line))
        if (line.rfind("picture ", 0) == 0)
            out.push_back(line);
    return out;
}

XMem Bytes(const std::string& s)
{
    XMem m;
    m.Set(s.data(), s.size());
    return m;
}

TEST_F(FLACTags, CommentsAndPicturesReadUnderEachMappingOption)
{
    const struct {
        uint32_t label, conductor, comment, rating;
        std::vector<std::pair<std::wstring, std::string>> present;
        std::vector<std::wstring> absent;
    } cases[] = {
        {0, 0, 0, 0,
         {{L"Title", "Meta Title"}, {L"Track", "3/12"}, {L"Disc", "1/2"}, {L"Year", "2001"}, {L"Genre", "Jazz\rSoul"},
          {L"rating", "8"}, {L"ORGANIZATION", "Label Co"}, {L"PERFORMER", "Perf"}, {L"DESCRIPTION", "Desc"},
          {L"Comment", "Com"}, {L"Album Artist", "Band"}, {L"_crc", "1A2B3C4D"}},
         {L"Label", L"Conductor", L"TRACKTOTAL", L"DATE", L"CRC", L"CDTOC", L"ALBUMARTIST"}},
        {1, 1, 1, 1,
         {{L"Label", "Label Co"}, {L"Conductor", "Perf"}, {L"Comment", "Desc\rCom"}, {L"rating", "4"}},
         {L"ORGANIZATION", L"PERFORMER", L"DESCRIPTION"}},
        {0, 0, 0, 2, {{L"rating", "0"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.label) + std::to_string(c.conductor) + std::to_string(c.comment) +
                     std::to_string(c.rating));
        SetTaggingOption(kFLACMapLabel, c.label);
        SetTaggingOption(kFLACMapConductor, c.conductor);
        SetTaggingOption(kFLACMapComment, c.comment);
        SetTaggingOption(kFLACRating, c.rating);
        const DecodeRun r = Decode(P("metaflac.flac"));
        ASSERT_EQ(r.opened, 1u);
        for (const auto& [name, value] : c.present)
            EXPECT_EQ(Value(r.tags, name.c_str()), value) << std::string(XStr(name.c_str()).UTF8());
        for (const auto& name : c.absent)
            EXPECT_LT(r.tags.IndexOf(name.c_str()), 0) << std::string(XStr(name.c_str()).UTF8());
        EXPECT_EQ(Value(r.props, L"ID Tag"), "Vorbis Comments");
        EXPECT_EQ(Value(r.props, L"Contains"), "Album Art, CD TOC, CRC, ID Tag [Vorbis Comments]");
    }
    // The table of contents, and the pictures with their types and descriptions.
    const DecodeRun r = Decode(P("metaflac.flac"));
    const STInternalTag* toc = r.tags.GetAt(r.tags.IndexOf(kTagCDToc));
    ASSERT_NE(toc, nullptr);
    CDTocRecord record;
    record.FromBytes(toc->Data.ptr, size_t(toc->Data.size));
    EXPECT_EQ(record.FirstTrack, 1);
    EXPECT_EQ(record.LastTrack, 3);
    EXPECT_EQ(toc->Data.size, 4u + 8u * 4u);
    const std::string art[][2] = {{Art(1, 3), "cover.jpg"}, {Art(2, 4, "back cover"), "back.png"}};
    for (const auto& [name, file] : art) {
        const int64_t i = r.tags.IndexOf(XStr(name.c_str(), true).p);
        ASSERT_GE(i, 0) << name << "\n" << Fields(r.tags);
        EXPECT_TRUE(r.tags.GetAt(i)->Data == Bytes(ReadFile(P(file)))) << name;
    }

    // mutagen's files: a picture in a METADATA_BLOCK_PICTURE comment (the
    // comment block comes first) and one in a PICTURE block.
    const NTag m = ReadTags(P("mutagen.flac"));
    EXPECT_EQ(Value(m, L"title"), "Mutagen Title");
    EXPECT_EQ(Value(m, L"artist"), "One\rTwo");
    EXPECT_LT(m.IndexOf(L"METADATA_BLOCK_PICTURE"), 0);
    for (const auto& [name, file] : {std::pair{Art(1, 3), "cover.jpg"}, std::pair{Art(2, 4, "rear"), "back.png"}}) {
        const int64_t i = m.IndexOf(XStr(name.c_str(), true).p);
        ASSERT_GE(i, 0) << name << "\n" << Fields(m);
        EXPECT_TRUE(m.GetAt(i)->Data == Bytes(ReadFile(P(file))));
    }
}

// What we write: metaflac and mutagen read the same comments and pictures,
// flac -t passes, the audio and the vendor string stay.
TEST_F(FLACTags, WritesReadBackWithMetaflacAndMutagen)
{
    const std::string path = Copy("plain.flac");
    const std::string audio = tagtest::AudioMd5(path);
    const std::string vendor = Shell("metaflac --show-vendor-tag " + Q(path));
    NTag t;
    t.Add(L"Title", L"Our Title");
    t.Add(L"Artist", L"\u00dcn\u00efcode \u00c1rtist");
    t.Add(L"Album Artist", L"AA");
    t.Add(L"Track", L"3/12");
    t.Add(L"Disc", L"0/2");
    t.Add(L"Year", L"1999");
    t.Add(L"Genre", L"Rock\rPop");
    t.Add(L"Comment", L"line1\rline2");
    t.Add(L"rating", L"7");
    t.Add(L"Composer", L"");
    t.Add(L"Bad=Name", L"x");
    t.Add(kTagCRC, L"DEADBEEF");
    t.Add(L"_riff_1", L"dropped");
    CDTocRecord toc;
    CDTocFromText(L"3+96+2D2B+6256+B327", toc);
    XMem tocBytes;
    toc.ToElement(tocBytes);
    t.AddData(kTagCDToc, tocBytes);
    t.AddData(XStr(Art(1, 3).c_str(), true).p, Bytes(ReadFile(P("cover.jpg"))));
    t.AddData(XStr(Art(2, 4, "R\u00fcckseite").c_str(), true).p, Bytes(ReadFile(P("back.png"))));
    t.AddData(XStr(Art(3, 8).c_str(), true).p, Bytes(ReadFile(P("other.gif"))));
    t.AddData(XStr(Art(4, 5).c_str(), true).p, Bytes("not a picture at all"));
    CapturedReport log(scratch / "write.log");
    ASSERT_EQ(HostWriteTags(path, t, &log.report), 1u) << log.Text();
    EXPECT_NE(log.Text().find("' for write access: Opened"), std::string::npos) << log.Text();

    EXPECT_EQ(Comments(path), "Title=Our Title\nArtist=\u00dcn\u00efcode \u00c1rtist\nALBUMARTIST=AA\nDate=1999\n"
                              "Genre=Rock\nGenre=Pop\nComment=line1\rline2\nrating=3.5\nBad_Name=x\nCRC=DEADBEEF\n"
                              "CDTOC=3+96+2D2B+6256+B327\nTRACKNUMBER=3\nTRACKTOTAL=12\nDISCTOTAL=2\n");
    const std::string m = Mutagen(path);
    EXPECT_NE(m.find("vendor " + vendor.substr(0, vendor.size() - 1) + "\n"), std::string::npos) << m << vendor;
    EXPECT_NE(m.find("tag Comment='line1\\rline2'"), std::string::npos) << m;
    EXPECT_NE(m.find("picture 3 image/jpeg '' 64 48 " + Md5Hex(ReadFile(P("cover.jpg")))), std::string::npos) << m;
    EXPECT_NE(m.find("picture 4 image/png 'Rückseite' 32 24 " + Md5Hex(ReadFile(P("back.png")))), std::string::npos)
        << m;
    EXPECT_NE(m.find("picture 8 image/gif '' 16 8 " + Md5Hex(ReadFile(P("other.gif")))), std::string::npos) << m;
    EXPECT_NE(m.find("picture 5  '' 0 0 " + Md5Hex("not a picture at all")), std::string::npos) << m;
    Shell("flac -s -t " + Q(path));
    EXPECT_EQ(tagtest::AudioMd5(path), audio);
    EXPECT_EQ(Shell("metaflac --show-vendor-tag " + Q(path)), vendor);

    // And what we read of it.
    const NTag back = ReadTags(path);
    EXPECT_EQ(Value(back, L"Track"), "3/12");
    EXPECT_EQ(Value(back, L"disc"), "/2");
    EXPECT_EQ(Value(back, L"Year"), "1999");
    EXPECT_EQ(Value(back, L"rating"), "7");
    EXPECT_EQ(Value(back, L"Comment"), "line1\rline2");
    EXPECT_TRUE(back.GetAt(back.IndexOf(kTagCDToc))->Data == tocBytes);

    // A second write names one field: the others stay as they were, and
    // an empty value removes its field.
    NTag change;
    change.Add(L"Title", L"Second");
    change.Add(L"Genre", L"");
    ASSERT_EQ(HostWriteTags(path, change), 1u);
    const std::string again = Comments(path);
    EXPECT_NE(again.find("Title=Second\n"), std::string::npos) << again;
    EXPECT_EQ(again.find("Genre="), std::string::npos) << again;
    EXPECT_NE(again.find("Artist=\u00dcn\u00efcode \u00c1rtist\n"), std::string::npos) << again;
    EXPECT_NE(again.find("TRACKNUMBER=3\nTRACKTOTAL=12\n"), std::string::npos) << again;
    EXPECT_EQ(PictureLines(Mutagen(path)), PictureLines(m));
    Shell("flac -s -t " + Q(path));
}

TEST_F(FLACTags, MappingOptionsNameTheWrittenComments)
{
    const struct {
        const wchar_t* option;
        uint32_t value;
        const wchar_t* field;
        const wchar_t* written;
        const char* expected;
    } cases[] = {
        {kFLACMapYear, 0, L"Year", L"1999", "Date=1999\n"},
        {kFLACMapYear, 1, L"Year", L"1999", "Year=1999\n"},
        {kFLACMapTrack, 1, L"Track", L"3/12", "Track=3\nTRACKTOTAL=12\n"},
        {kFLACMapTrack, 0, L"Track", L"0/12", "TRACKTOTAL=12\n"},
        {kFLACMapDisc, 1, L"disc", L"2", "disc=2\n"},
        {kFLACMapLabel, 1, L"label", L"L", "Organization=L\n"},
        {kFLACMapLabel, 0, L"label", L"L", "label=L\n"},
        {kFLACMapConductor, 1, L"Conductor", L"C", "Performer=C\n"},
        {kFLACMapComment, 1, L"Comment", L"c", "Description=c\n"},
        {kFLACMapAlbumArtist, 1, L"Album Artist", L"A", "Album Artist=A\n"},
        {kFLACMapAlbumArtist, 2, L"Album Artist", L"A", "Ensemble=A\n"},
        {kFLACRating, 0, L"rating", L"8", "rating=4\n"},
        {kFLACRating, 2, L"rating", L"7", "rating=70\n"},
        {kFLACRating, 1, L"RATING", L"7", "RATING=7\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(XStr(c.option).UTF8()) + "=" + std::to_string(c.value));
        SetTaggingOption(c.option, c.value);
        const std::string path = Copy("nopad.flac", "map.flac");
        NTag t;
        t.Add(c.field, c.written);
        ASSERT_EQ(HostWriteTags(path, t), 1u);
        EXPECT_EQ(Comments(path), c.expected);
        SetTaggingOption(c.option, 0);
    }
    // "Ensemble" reads back as the album artist when there is none.
    SetTaggingOption(kFLACMapAlbumArtist, 2);
    const std::string path = Copy("nopad.flac", "ensemble.flac");
    NTag t;
    t.Add(L"Album Artist", L"Orchestra");
    ASSERT_EQ(HostWriteTags(path, t), 1u);
    EXPECT_EQ(Value(ReadTags(path), L"Album Artist"), "Orchestra");
}

// A CDTOC text another program wrote comes back byte for byte after our
// writes of other fields, whatever it holds: a text that gives no table a
// disc can have is kept as text (not made a table of, which wrote "5" back
// as "0+96+96" and that as a longer text at every write), and a table keeps
// its own spelling.
TEST_F(FLACTags, TableOfContentsTextsSurviveWritesOfOtherFields)
{
    const std::string ninetyNine = tagtest::TocText(99), hundredTwenty = tagtest::TocText(120);
    const std::vector<std::string> texts = {
        "5", "", "0", "1+96", "0+96+96", "0+2D2B+X96" /* a data track only */, hundredTwenty,
        "00003+96+2D2B+6256+B327", "garbage \xC3\xBC\r+96 (no table)", ninetyNine, "3+96+2d2b+6256+b327",
        "2+3B2E+623E+894E+X96",
    };
    std::string make = "cd " + Q(scratch.path), names, expected;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string name = "toc" + std::to_string(i) + ".flac";
        make += " && cp " + Q(P("plain.flac")) + " " + name + " && metaflac --no-utf8-convert --set-tag=" +
                Q("CDTOC=" + texts[i]) + " " + name;
        names += " " + name;
        expected += name + " Two ['";
        for (const unsigned char c : texts[i]) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            expected += two;
        }
        expected += "']\n";
    }
    Shell(make);
    for (size_t i = 0; i < texts.size(); ++i) {
        for (const wchar_t* title : {L"One", L"Two"}) {
            NTag t;
            t.Add(L"Title", title);
            ASSERT_EQ(HostWriteTags(scratch / ("toc" + std::to_string(i) + ".flac"), t), 1u) << texts[i];
        }
    }
    // mutagen's reading of every file: the title written, and the bytes of
    // each CDTOC comment.
    EXPECT_EQ(Shell("cd " + Q(scratch.path) + " && " + tagtest::Python() + " -c " +
                    Q("import sys\nfrom mutagen.flac import FLAC\nfor n in sys.argv[1:]:\n    f = FLAC(n)\n"
                      "    print(n, f['title'][0], [v.encode('utf-8', 'surrogateescape').hex() "
                      "for v in f.get('cdtoc', [])])\n") +
                    names),
              expected);
}

// Comments that the tags hold in fewer values than the file has (two tables
// of contents, two ratings, two totals, an ensemble beside the album
// artist, album artists that differ in case, comments the tags join into one
// text, disc numbers beside a total) come through a write of another field
// as they were, each in its place, whether the write names that field alone,
// as a change set, or is the set read with that field changed; a removal of
// another field keeps them too. A write of such a field replaces all of its
// comments with its value, where the first of them stood.
TEST_F(FLACTags, CommentsAWriteLeavesStayAsTheyWere)
{
    const std::vector<std::string> comments = {
        "TITLE=Old", "CDTOC=3+96+2D2B+6256+B327", "RATING=4", "ARTIST=A", "TRACKNUMBER=3", "TRACKTOTAL=12",
        "CDTOC=2+96+2D2B+6256", "RATING=3", "TOTALTRACKS=13", "ALBUMARTIST=Band", "ALBUMARTIST=band",
        "ENSEMBLE=Orchestra", "COMMENT=one", "COMMENT=two", "DISCNUMBER=1", "DISCNUMBER=2", "DISCTOTAL=2"};
    const auto listing = [&](size_t replaced, const std::string& with, size_t removed = SIZE_MAX) {
        std::string out;
        for (size_t i = 0; i < comments.size(); ++i)
            if (i != removed)
                out += (i == replaced ? with : comments[i]) + "\n";
        return out;
    };
    std::string make = "cd " + Q(scratch.path) + " && cp " + Q(P("plain.flac")) + " many.flac && metaflac";
    for (const std::string& c : comments)
        make += " --set-tag=" + Q(c);
    Shell(make + " many.flac");
    const NTag read = ReadTags(scratch / "many.flac");

    NTag title;
    title.Add(L"Title", L"New");
    STTagEdit titleEdit;
    titleEdit.set.Add(L"Title", L"New");
    NTag readWithTitle(read);
    readWithTitle.Find(L"Title")->Value = L"New";
    NTag rating;
    rating.Add(L"rating", L"10");
    NTag track;
    track.Add(L"Track", L"4/10");
    const std::vector<CommentWrite> writes = {
        {"title alone", [&](const std::string& f) { return HostWriteTags(f, title) == 1u; }, listing(0, "TITLE=New")},
        {"title as a change set", [&](const std::string& f) { return containertest::ModuleEdit(f, titleEdit); },
         listing(0, "TITLE=New")},
        {"the set read, title changed", [&](const std::string& f) { return HostWriteTags(f, readWithTitle) == 1u; },
         listing(0, "TITLE=New")},
        {"artist removed", [&](const std::string& f) { return HostDeleteTags(f, {L"Artist"}) == 1u; },
         listing(SIZE_MAX, "", 3)},
        {"rating set", [&](const std::string& f) { return HostWriteTags(f, rating) == 1u; },
         "TITLE=Old\nCDTOC=3+96+2D2B+6256+B327\nRATING=5\nARTIST=A\nTRACKNUMBER=3\nTRACKTOTAL=12\n"
         "CDTOC=2+96+2D2B+6256\nTOTALTRACKS=13\nALBUMARTIST=Band\nALBUMARTIST=band\nENSEMBLE=Orchestra\n"
         "COMMENT=one\nCOMMENT=two\nDISCNUMBER=1\nDISCNUMBER=2\nDISCTOTAL=2\n"},
        {"track set", [&](const std::string& f) { return HostWriteTags(f, track) == 1u; },
         "TITLE=Old\nCDTOC=3+96+2D2B+6256+B327\nRATING=4\nARTIST=A\nTRACKNUMBER=4\nTRACKTOTAL=10\n"
         "CDTOC=2+96+2D2B+6256\nRATING=3\nALBUMARTIST=Band\nALBUMARTIST=band\nENSEMBLE=Orchestra\n"
         "COMMENT=one\nCOMMENT=two\nDISCNUMBER=1\nDISCNUMBER=2\nDISCTOTAL=2\n"},
    };
    const Listings listings = WriteCopies(scratch / "many.flac", writes);
    EXPECT_EQ(listings.read, listings.expected);
    Shell("flac -s -t " + Q(scratch / "case0.flac"));
}

// A comment of a name and no value gives the tags nothing, yet it is the
// user's: a write of other fields keeps it where it was; a write or a
// removal of its field and a removal of every tag take it; a file of such
// comments alone is left byte for byte by a write that takes none of them.
TEST_F(FLACTags, CommentsWithoutAValueStayUnlessTheirFieldChanges)
{
    const std::string make = "cd " + Q(scratch.path) + " && cp " + Q(P("plain.flac")) +
                             " empty.flac && metaflac --set-tag=TITLE=Old --set-tag=GENRE= --set-tag=ARTIST=A "
                             "--set-tag=DATE= empty.flac && cp " +
                             Q(P("nopad.flac")) + " only.flac && metaflac --set-tag=GENRE= --set-tag=COMMENT= only.flac";
    Shell(make);
    const NTag read = ReadTags(scratch / "empty.flac");
    ASSERT_LT(read.IndexOf(L"Genre"), 0) << Fields(read);
    NTag readWithTitle(read);
    readWithTitle.Find(L"Title")->Value = L"New";

    const auto set = [](const wchar_t* name, const wchar_t* value) {
        NTag t;
        t.Add(name, value);
        return [t](const std::string& f) { return HostWriteTags(f, t) == 1u; };
    };
    const auto edit = [](const wchar_t* name, const wchar_t* value, std::vector<std::wstring> removals) {
        return [=](const std::string& f) {
            STTagEdit e;
            if (name)
                e.set.Add(name, value);
            for (const std::wstring& r : removals)
                e.removals.Add(r.c_str(), 0);
            return containertest::ModuleEdit(f, e);
        };
    };
    const std::vector<CommentWrite> writes = {
        {"title alone", set(L"Title", L"New"), "TITLE=New\nGENRE=\nARTIST=A\nDATE=\n"},
        {"title as a change set", edit(L"Title", L"New", {}), "TITLE=New\nGENRE=\nARTIST=A\nDATE=\n"},
        {"the set read, title changed", [&](const std::string& f) { return HostWriteTags(f, readWithTitle) == 1u; },
         "TITLE=New\nGENRE=\nARTIST=A\nDATE=\n"},
        {"genre set", set(L"Genre", L"Rock"), "TITLE=Old\nGENRE=Rock\nARTIST=A\nDATE=\n"},
        {"year set, a comment of another name", set(L"Year", L"2001"), "TITLE=Old\nGENRE=\nARTIST=A\nDATE=2001\n"},
        {"genre removed", [](const std::string& f) { return HostDeleteTags(f, {L"Genre"}) == 1u; },
         "TITLE=Old\nARTIST=A\nDATE=\n"},
        {"title set and genre removed", edit(L"Title", L"New", {L"Genre"}), "TITLE=New\nARTIST=A\nDATE=\n"},
        {"every tag removed", [](const std::string& f) { return HostDeleteTags(f, {}) == 1u; }, ""},
    };
    const Listings listings = WriteCopies(scratch / "empty.flac", writes);
    EXPECT_EQ(listings.read, listings.expected);
    EXPECT_EQ(Value(ReadTags(scratch / "case3.flac"), L"Genre"), "Rock");

    // Empty comments alone, without padding: a write of nothing, a removal
    // of a field the file lacks or the set read written back change no byte
    // and do not write to the file (its time stays as it was set).
    const std::string only = ReadFile(scratch / "only.flac");
    const NTag none;
    const NTag readOnly = ReadTags(scratch / "only.flac");
    EXPECT_EQ(readOnly.Count(), 0) << Fields(readOnly);
    const struct {
        const char* name;
        std::function<bool(const std::string&)> write;
    } untouched[] = {
        {"nothing", [&](const std::string& f) { return HostWriteTags(f, none) == 1u; }},
        {"the set read", [&](const std::string& f) { return HostWriteTags(f, readOnly) == 1u; }},
        {"an empty change set", edit(nullptr, nullptr, {})},
        {"removal of an absent field", [](const std::string& f) { return HostDeleteTags(f, {L"Title"}) == 1u; }},
    };
    for (const auto& c : untouched) {
        const std::string path = scratch / "only-case.flac";
        WriteFile(path, only);
        const timespec old[2] = {{978307200, 0}, {978307200, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        EXPECT_TRUE(c.write(path)) << c.name;
        EXPECT_TRUE(ReadFile(path) == only) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec) << c.name;
    }
}

// Several RATING comments (players that each wrote one) read as the first
// that gives a value, scaled once to the tags' range under each option;
// a write of other fields, the set read among them, keeps every one.
TEST_F(FLACTags, SeveralRatingsReadAsTheFirstAndStay)
{
    const struct {
        uint32_t option;
        std::vector<std::string> ratings;
        const char* read;
    } cases[] = {
        {0, {"RATING=4", "RATING=3"}, "8"},
        {0, {"RATING=", "RATING=2.5", "rating=5", "RATING=1"}, "5"},
        {1, {"RATING=8", "RATING=6"}, "8"},
        {2, {"RATING=80", "RATING=60"}, "8"},
    };
    std::string expected;
    std::string args;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        SetTaggingOption(kFLACRating, c.option);
        const std::string base = "rating" + std::to_string(i);
        std::string make = "cd " + Q(scratch.path) + " && cp " + Q(P("plain.flac")) + " " + base +
                           ".flac && metaflac --set-tag=TITLE=Old";
        std::string after = "TITLE=New\n";
        for (const std::string& r : c.ratings) {
            make += " --set-tag=" + Q(r);
            after += r + "\n";
        }
        Shell(make + " --set-tag=ARTIST=A " + base + ".flac");
        after += "ARTIST=A\n";
        const NTag read = ReadTags(scratch / (base + ".flac"));
        EXPECT_EQ(Value(read, L"rating"), c.read) << Fields(read);

        NTag readWithTitle(read);
        readWithTitle.Find(L"Title")->Value = L"New";
        NTag title;
        title.Add(L"TITLE", L"New");
        for (const auto& [what, tags] : {std::pair{"the set read", &readWithTitle}, std::pair{"title", &title}}) {
            const std::string name = base + "-" + (tags == &title ? "title" : "read") + ".flac";
            WriteFile(scratch / name, ReadFile(scratch / (base + ".flac")));
            EXPECT_EQ(HostWriteTags(scratch / name, *tags), 1u) << what;
            EXPECT_EQ(Value(ReadTags(scratch / name), L"rating"), c.read) << what;
            expected += "== " + name + "\n" + after;
            args += " " + name;
        }
    }
    SetTaggingOption(kFLACRating, 0);
    // mutagen's reading of every file written, each comment as it was.
    const std::string script = "import sys\nfrom mutagen.flac import FLAC\n"
                               "for n in sys.argv[1:]:\n"
                               "    print('== ' + n)\n"
                               "    for k, v in FLAC(n).tags: print(k + '=' + v)\n";
    EXPECT_EQ(Shell("cd " + Q(scratch.path) + " && " + tagtest::Python() + " -c " + Q(script) + args), expected);
}

// A change that fits into the padding is written in place and takes its
// bytes from the padding; one that does not replaces the file; a file
// without padding gets 32768 bytes of it.
TEST_F(FLACTags, PaddingIsUsedWhenTheChangeFits)
{
    auto padding = [](const std::string& path) {
        const std::string list = Blocks(path, "PADDING");
        const size_t at = list.find("length: ");
        return at == std::string::npos ? -1 : std::stoi(list.substr(at + 8));
    };
    auto inode = [](const std::string& path) {
        struct stat st{};
        stat(path.c_str(), &st);
        return st.st_ino;
    };
    const std::string path = Copy("plain.flac");
    const int64_t size = int64_t(ReadFile(path).size());
    const int before = padding(path);
    ASSERT_EQ(before, 8192);
    const auto ino = inode(path);
    NTag t;
    t.Add(L"Title", L"In The Padding");
    ASSERT_EQ(HostWriteTags(path, t), 1u);
    EXPECT_EQ(inode(path), ino);
    EXPECT_EQ(int64_t(ReadFile(path).size()), size);
    EXPECT_EQ(padding(path), before - int(std::string("Title=In The Padding").size()) - 4);
    // Shorter again: the padding grows back.
    t.Clear();
    t.Add(L"Title", L"T");
    ASSERT_EQ(HostWriteTags(path, t), 1u);
    EXPECT_EQ(inode(path), ino);
    EXPECT_EQ(padding(path), before - 7 - 4);
    // Larger than the padding: a new file, the padding kept.
    t.Clear();
    t.Add(L"Comment", XStr(std::string(20000, 'k').c_str(), true).p);
    ASSERT_EQ(HostWriteTags(path, t), 1u);
    EXPECT_NE(inode(path), ino);
    EXPECT_EQ(padding(path), before - 7 - 4);
    Shell("flac -s -t " + Q(path));

    const std::string bare = Copy("nopad.flac");
    ASSERT_EQ(padding(bare), -1);
    t.Clear();
    t.Add(L"Title", L"Padded");
    ASSERT_EQ(HostWriteTags(bare, t), 1u);
    EXPECT_EQ(padding(bare), 32768);
    const std::string list = Shell("metaflac --list " + Q(bare));
    EXPECT_LT(list.find("type: 4 (VORBIS_COMMENT)"), list.find("type: 1 (PADDING)"));
    Shell("flac -s -t " + Q(bare));
}

// Pictures that did not change are not rewritten (what metaflac stored of
// them stays), and a comment picture survives a rewrite of the fields; a
// set whose pictures differ only in a repeat is still written whole.
TEST_F(FLACTags, PicturesThatDidNotChangeStay)
{
    const std::string path = Copy("metaflac.flac");
    const std::string pictures = Blocks(path, "PICTURE");
    ASSERT_NE(pictures.find("depth: 24"), std::string::npos);
    NTag t;
    t.Add(L"Title", L"Only The Title");
    ASSERT_EQ(HostWriteTags(path, t), 1u);
    EXPECT_EQ(Blocks(path, "PICTURE"), pictures);

    const std::string mutagenFile = Copy("mutagen.flac");
    ASSERT_EQ(HostWriteTags(mutagenFile, t), 1u);
    EXPECT_NE(Comments(mutagenFile).find("metadata_block_picture="), std::string::npos);
    const NTag back = ReadTags(mutagenFile);
    EXPECT_GE(back.IndexOf(XStr(Art(1, 3).c_str(), true).p), 0) << Fields(back);
    EXPECT_GE(back.IndexOf(XStr(Art(2, 4, "rear").c_str(), true).p), 0) << Fields(back);

    // The file holds one cover twice; the new set that cover and another:
    // the other is written (both are in the file afterwards).
    const std::string twice = Copy("twice.flac");
    NTag pics;
    pics.AddData(XStr(Art(1, 3).c_str(), true).p, Bytes(ReadFile(P("cover.jpg"))));
    pics.AddData(XStr(Art(2, 3).c_str(), true).p, Bytes(ReadFile(P("back.png"))));
    ASSERT_EQ(HostWriteTags(twice, pics), 1u);
    const std::string m = Mutagen(twice);
    EXPECT_NE(m.find(Md5Hex(ReadFile(P("back.png")))), std::string::npos) << m;
    EXPECT_NE(m.find(Md5Hex(ReadFile(P("cover.jpg")))), std::string::npos) << m;
}

TEST_F(FLACTags, DeleteRemovesNamedFieldsOrEverything)
{
    const struct {
        const char* name;
        std::vector<std::wstring> names;
        const char* comments;  // metaflac's listing afterwards
        int pictures;
    } cases[] = {
        {"all", {}, "", 0},
        {"genre", {L"Genre"}, nullptr, 2},
        {"second picture", {L"_albumart_2"}, nullptr, 1},
        {"first picture and title", {L"_albumart_1_Front Album Cover", L"TITLE"}, nullptr, 1},
        {"absent field", {L"NotThere"}, nullptr, 2},
    };
    const std::string audio = tagtest::AudioMd5(P("metaflac.flac"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Copy("metaflac.flac", "delete.flac");
        ASSERT_EQ(HostDeleteTags(path, c.names), 1u);
        const std::string comments = Comments(path);
        if (c.comments) {
            EXPECT_EQ(comments, c.comments);
        }
        EXPECT_EQ(PictureLines(Mutagen(path)).size(), size_t(c.pictures));
        EXPECT_EQ(tagtest::AudioMd5(path), audio);
        Shell("flac -s -t " + Q(path));
        const NTag back = ReadTags(path);
        if (std::string(c.name) == "genre") {
            EXPECT_EQ(comments.find("GENRE="), std::string::npos) << comments;
            EXPECT_NE(comments.find("TITLE=Meta Title\n"), std::string::npos) << comments;
            EXPECT_EQ(Value(back, L"Track"), "3/12");
        }
        if (std::string(c.name) == "second picture") {
            EXPECT_GE(back.IndexOf(XStr(Art(1, 3).c_str(), true).p), 0) << Fields(back);
        }
        if (std::string(c.name) == "first picture and title") {
            EXPECT_GE(back.IndexOf(XStr(Art(1, 4, "back cover").c_str(), true).p), 0) << Fields(back);
            EXPECT_LT(back.IndexOf(L"Title"), 0);
        }
        if (std::string(c.name) == "absent field") {
            // Nothing the removal names: every comment stays as it was,
            // album artists that differ in case alone too.
            EXPECT_EQ(comments, Comments(P("metaflac.flac")));
        }
        if (std::string(c.name) == "all") {
            EXPECT_EQ(back.Count(), 0);
            EXPECT_NE(Blocks(path, "VORBIS_COMMENT").find("comments: 0"), std::string::npos);
        }
    }
    // A missing file is refused and not created.
    EXPECT_EQ(HostDeleteTags(scratch / "missing.flac", {}), 0u);
    EXPECT_FALSE(cztest::Exists(scratch / "missing.flac"));
    NTag t;
    t.Add(L"Title", L"x");
    EXPECT_EQ(HostWriteTags(scratch / "missing.flac", t), 0u);
    EXPECT_FALSE(cztest::Exists(scratch / "missing.flac"));
}

// A write that replaces the file keeps its mode and extended attributes,
// goes through a temporary of its own (a file of the temporary name the
// old writer used is no business of ours) and leaves nothing behind; on a
// full disk it fails with the old file untouched.
TEST_F(FLACTags, ReplacingTheFileKeepsItsAttributesAndSurvivesAFullDisk)
{
    const std::string path = Copy("metaflac.flac", "song.flac");
    WriteFile(path + ".tmp", "someone else's file");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(setxattr(path.c_str(), "user.cadenzio", "kept", 4, 0), 0);
    NTag t;
    t.Add(L"Comment", XStr(std::string(30000, 'k').c_str(), true).p);

    const std::string old = ReadFile(path);
    CapturedReport log(scratch / "full.log");
    const int status = containertest::RunWithFileSizeLimit(old.size() + 4096, [&] {
        return HostWriteTags(path, t, &log.report) == 1;
    });
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(ReadFile(path) == old);
    EXPECT_NE(log.Text().find("disk full?"), std::string::npos) << log.Text();
    EXPECT_EQ(fstest::Names(scratch.path).size(), 3u) << "song.flac, its .tmp and the log";

    ASSERT_EQ(HostWriteTags(path, t), 1u);
    EXPECT_EQ(cztest::ModeOf(path) & 0777, 0640u);
    char value[16] = {};
    EXPECT_EQ(getxattr(path.c_str(), "user.cadenzio", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(ReadFile(path + ".tmp"), "someone else's file");
    EXPECT_EQ(fstest::Names(scratch.path).size(), 3u);
    Shell("flac -s -t " + Q(path));
}

// A kill at any moment of a write leaves the old or the new file, whether
// the write fits into the padding or replaces the file.
struct KillCase {
    const char* name;
    const char* fixture;
    int length;      // of a comment of 'k's
    bool replaces;
    bool deleteAll;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class FLACTagKill : public FLACTags, public testing::WithParamInterface<KillCase>
{
};

TEST_P(FLACTagKill, LeavesTheOldOrTheNewFile)
{
    const KillCase& c = GetParam();
    const std::string path = scratch / "kill.flac";
    WriteFile(path, ReadFile(P(c.fixture)));
    killtest::Options o;
    o.seed = unsigned(std::hash<std::string>()(c.name));
    o.replaces = c.replaces;
    const std::string error = killtest::CheckKilledWrites(
        path,
        [&c](const std::string& p) {
            if (c.deleteAll)
                return HostDeleteTags(p, {}) == 1;
            NTag t;
            t.Add(L"Comment", XStr(std::string(size_t(c.length), 'k').c_str(), true).p);
            return HostWriteTags(p, t) == 1;
        },
        o);
    EXPECT_EQ(error, "");
}

INSTANTIATE_TEST_SUITE_P(Writes, FLACTagKill,
                         testing::Values(KillCase{"Grows", "metaflac.flac", 20000, true, false},
                                         KillCase{"FitsInThePadding", "metaflac.flac", 300, false, false},
                                         KillCase{"GainsPadding", "nopad.flac", 10, true, false},
                                         KillCase{"DeleteEverything", "metaflac.flac", 0, false, true}),
                         [](const testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

// Blocks whose lengths lie: the write is refused with the file untouched
// (the audio is never taken for metadata, nor metadata lost), and reading
// them does no harm.
TEST_F(FLACTags, BlocksWhoseLengthLiesAreRefused)
{
    const std::string plain = ReadFile(P("plain.flac"));
    const std::string tagged = ReadFile(P("metaflac.flac"));
    auto lastBlock = [](const std::string& f) { return BlockHeaders(f).back(); };
    auto blockOf = [](const std::string& f, int type) {
        for (size_t at : BlockHeaders(f))
            if (BlockType(f, at) == type)
                return at;
        return size_t(0);
    };
    std::vector<std::pair<std::string, std::string>> files;
    {
        std::string f = plain;  // the padding runs past the end of the file
        SetBlockLength(f, lastBlock(f), 0xFFFFF0);
        files.emplace_back("padding past the end", f);
    }
    {
        std::string f = plain;  // the padding takes in the first audio bytes
        SetBlockLength(f, lastBlock(f), BlockLength(f, lastBlock(f)) + 200);
        files.emplace_back("padding into the audio", f);
    }
    {
        std::string f = tagged;  // the first comment claims more than its block
        const size_t vc = blockOf(f, 4);
        const uint32_t vendor = uint8_t(f[vc + 4]) | uint8_t(f[vc + 5]) << 8;
        const size_t entry = vc + 4 + 4 + vendor + 4;
        f[entry] = char(0xFF);
        f[entry + 1] = char(0x7F);
        files.emplace_back("comment longer than its block", f);
    }
    {
        std::string f = tagged;  // the comment block claims fewer bytes than it has
        const size_t vc = blockOf(f, 4);
        SetBlockLength(f, vc, BlockLength(f, vc) - 10);
        files.emplace_back("comment block shorter than its comments", f);
    }
    {
        std::string f = plain;  // the stream information claims more bytes than its fields
        f.insert(4 + 4 + 34, 6, '\0');
        SetBlockLength(f, 4, 40);
        files.emplace_back("stream information longer than its fields", f);
    }
    {
        std::string f = plain;  // a second stream information block
        f.insert(4 + 4 + 34, f.substr(4, 4 + 34));
        files.emplace_back("a second stream information block", f);
    }
    {
        std::string f = tagged;  // a picture's data length runs past its block
        auto be32 = [&f](size_t at) {
            return uint32_t(uint8_t(f[at])) << 24 | uint32_t(uint8_t(f[at + 1])) << 16 |
                   uint32_t(uint8_t(f[at + 2])) << 8 | uint8_t(f[at + 3]);
        };
        const size_t body = blockOf(f, 6) + 4;
        const uint32_t mime = be32(body + 4);
        const uint32_t description = be32(body + 8 + mime);
        f[body + 8 + mime + 4 + description + 16] = char(0x7F);
        files.emplace_back("picture data past its block", f);
    }
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = scratch / "lying.flac";
        WriteFile(path, bytes);
        CapturedReport log(scratch / "lying.log");
        NTag t;
        t.Add(L"Title", L"Not Written");
        EXPECT_EQ(HostWriteTags(path, t, &log.report), 0u);
        EXPECT_TRUE(ReadFile(path) == bytes);
        EXPECT_NE(log.Text().find("*** Error: "), std::string::npos) << log.Text();
        EXPECT_EQ(HostDeleteTags(path, {}), 0u);
        EXPECT_TRUE(ReadFile(path) == bytes);
        EXPECT_EQ(fstest::Names(scratch.path).size(), 2u);
        Decode(path);
    }
}

} // namespace
