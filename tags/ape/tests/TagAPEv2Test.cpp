/*
 * Builds files that carry APE tags, runs the tag reader and writer over them, and judges the
 * result by comparing bytes and by asking outside readers such as mutagen, exiftool and ffprobe.
 * Suite setup makes a set of input files once in one folder. Tests that write do so on copies, or
 * on files put together from small byte helpers, and so leave the shared inputs as they were for
 * the next test. The helpers encode items and footers on their own rather than through the writer,
 * so a mistake in its encoding shows up as a difference.
 */
#include "tags/ape/TagAPEv2.h"
#include "base/files/tests/KillHarness.h"
#include "tags/ape/APELimits.h"
#include "tags/tests/TagsTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <random>
#include <tuple>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tagtest;

namespace {

// Empty until the suite setup assigns it. P and Copy build their paths from it, so neither may be
// used before that, for instance in a static initializer.
std::string gDir;
std::string P(const std::string& name) { return gDir + "/" + name; }
XStr W(const std::string& path) { return XStr(path.c_str(), true); }

// Takes two names inside the suite folder and returns the full path of the copy. An existing
// target is overwritten. Tests that change a file start from such a copy, because later tests read
// the same originals.
std::string Copy(const std::string& from, const std::string& to)
{
    WriteFile(P(to), ReadFile(P(from)));
    return P(to);
}

// Low byte first, as the format stores its numbers: 1000 is 0x3E8 and becomes E8 03 00 00.
std::string LE32(uint32_t v)
{
    std::string b;
    for (int i = 0; i < 4; ++i)
        b += char((v >> (8 * i)) & 0xFF);
    return b;
}

// One stored item. The size field counts the value alone, not the key or the zero byte that ends
// it, so Item("Title", "t") is 8 + 5 + 1 + 1 = 15 bytes. Bit 0 of the flags is read-only and the
// two bits above it are the kind: 0 is text, 2 binary, 4 a locator, and 7 the reserved kind with
// the read-only bit set.
std::string Item(const std::string& key, const std::string& value, uint32_t flags = 0)
{
    return LE32(uint32_t(value.size())) + LE32(flags) + key + '\0' + value;
}

// A footer (or header) block.
std::string Block(uint32_t version, uint32_t size, uint32_t count, uint32_t flags)
{
    // Always 32 bytes: 8 + 4 * 4 + 8. The size a caller passes counts the items and the footer but
    // not a header, hence items.size() + 32 below. Flags 0xA0000000 mark a header, 0x80000000 the
    // footer of a tag that has one. The version begins 8 bytes in, so in a footer that ends the
    // file it lies 24 bytes from the end, where the tests look for it.
    return "APETAGEX" + LE32(version) + LE32(size) + LE32(count) + LE32(flags) + std::string(8, '\0');
}

// Both ways ask for the version element, so a tag with at least one element also yields
// TagVersion. With raw set, the keys keep their "Media JukeBox: " prefix and the rating its stored
// scale. A failed read is reported with EXPECT, since ASSERT cannot be used in a function that
// returns a value.
NTag ReadTag(const std::string& path, bool raw = false)
{
    TagAPEv2 t(W(path).p, false);
    NTag out;
    EXPECT_TRUE(raw ? t.ReadItems(out, true, true) : t.Read(out, 1));
    return out;
}

// Flattens a set to "name=value;" in element order, so a comparison checks the order as well as
// the content. A binary element shows an empty value, as in "Blob=;", and items kept as stored do
// not appear at all.
std::string Names(const NTag& t)
{
    std::string r;
    for (int64_t i = 0; i < t.Count(); ++i)
        r += std::string(t.GetAt(i)->Name.UTF8()) + "=" + t.GetAt(i)->Value.UTF8() + ";";
    return r;
}

// Runs the script with the file as sys.argv[1] and returns what it prints, so expected strings
// must include the newline that print adds.
std::string Mutagen(const std::string& script, const std::string& file)
{
    return Shell(std::string(Python()) + " -c " + Q("import sys\nfrom mutagen.apev2 import APEv2\n" + script) + " " +
                 Q(file));
}

// Holds no state of its own: the files are shared by the whole suite, and each test opens its own
// tag objects on them.
class TagAPEv2Test : public ToolFixture
{
protected:
    static void SetUpTestSuite()
    {
        gDir = FixtureDir("apev2");
        // The mp3 is made without an ID3v2 tag or Xing frame, and the wav without tags, so that
        // what the tests find there later is what they put there. The 4000 random bytes stand for
        // audio the tag code must carry through untouched; their length is also the tag start
        // expected of tagged.raw.
        SetupShell("cd " + Q(gDir) + " && "
                   "ffmpeg -v error -f lavfi -i sine=f=440:d=0.3 -ac 1 -c:a pcm_s16le a.wav && "
                   "wavpack -q -w 'Artist=Wv Artist' -w 'Title=Wv Title' a.wav -o a.wv && "
                   "convert -size 20x10 plasma:fractal -depth 8 cover.png && "
                   "convert -size 30x10 plasma:fractal back.jpg && "
                   "ffmpeg -v error -f lavfi -i sine=d=0.3 -c:a libmp3lame -write_xing 0 -id3v2_version 0 a.mp3 && "
                   "head -c 4000 /dev/urandom > audio.raw");
        // mutagen saves to a path of its own, which gives a file that is nothing but a tag;
        // appending it to the random bytes makes tagged.raw. The covers carry a file name and a
        // zero byte in front of the picture, which the reader has to strip, and Artist has two
        // values to exercise the separator.
        SetupShell(std::string(Python()) + " -c " +
                   Q("import sys\nfrom mutagen.apev2 import APEv2, APEValue, BINARY\n"
                     "t = APEv2()\nt['Artist'] = ['A', 'B']\nt['Media JukeBox: Rating'] = '3.5'\n"
                     "t['Tool Name'] = 'enc'\nt['BPM'] = '120'\n"
                     "t['Cover Art (Front)'] = APEValue(b'front.png\\x00' + open(sys.argv[2], 'rb').read(), BINARY)\n"
                     "t['Cover Art (Back)'] = APEValue(b'back.jpg\\x00' + open(sys.argv[3], 'rb').read(), BINARY)\n"
                     "t.save(sys.argv[1])\n") +
                   " " + Q(gDir + "/mutagen.raw") + " " + Q(gDir + "/cover.png") + " " + Q(gDir + "/back.jpg") +
                   " && cp " + Q(gDir + "/audio.raw") + " " + Q(gDir + "/plain.raw") + " && cat " +
                   Q(gDir + "/audio.raw") + " " + Q(gDir + "/mutagen.raw") + " > " + Q(gDir + "/tagged.raw"));
    }
    // Setting KEEP in the environment leaves the folder in place, to look at the files after a
    // failure.
    static void TearDownTestSuite() { if (!getenv("KEEP")) RemoveDir(gDir); }
};

// Reads tags written by two other programs, then a file with none, and checks both the translated
// view of the items and the raw one.
TEST_F(TagAPEv2Test, ReadsTagsOfWavPackAndMutagen)
{
    TagAPEv2 wv(W(P("a.wv")).p, false);
    EXPECT_TRUE(wv.HasTag());
    NTag t;
    ASSERT_TRUE(wv.Read(t, 1));
    // TagVersion is no item of the file: Read adds it at the end because its second argument is
    // not 0 and the set has elements.
    EXPECT_EQ(Names(t), "Artist=Wv Artist;Title=Wv Title;TagVersion=APEv2;");
    EXPECT_EQ(wv.Version, 2000);

    NTag m = ReadTag(P("tagged.raw"));
    // The zero byte between the two stored values is read as a carriage return.
    EXPECT_EQ(m.GetValue(L"Artist").UTF8(), std::string("A\rB"));
    // The prefix is dropped from the key and the stored 3.5 is doubled to 7. The raw read below
    // must still give 3.5 under the full key.
    EXPECT_EQ(m.GetValue(L"Rating").UTF8(), std::string("7"));
    EXPECT_EQ(m.GetValue(L"Encoded by").UTF8(), std::string("enc"));
    EXPECT_EQ(m.GetValue(L"tempo").UTF8(), std::string("120"));
    // Pictures are numbered in item order (mutagen orders items by size).
    STInternalTag *front = nullptr, *back = nullptr;
    // Which cover gets number 1 depends on the order in the file, so the elements are looked up by
    // the end of their names.
    for (int64_t i = 0; i < m.Count(); ++i) {
        STInternalTag* e = m.GetAt(i);
        if (e->Name.EndsWith(L"_Front Album Cover"))
            front = e;
        if (e->Name.EndsWith(L"_Back Album Cover"))
            back = e;
    }
    ASSERT_TRUE(front && back) << Names(m);
    // Equality with the whole picture file shows that the name and zero byte in front of it were
    // taken off and nothing else.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(front->Data.ptr), front->Data.size), ReadFile(P("cover.png")));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back->Data.ptr), back->Data.size), ReadFile(P("back.jpg")));
    TagAPEv2 tagged(W(P("tagged.raw")).p, false);
    NTag raw;
    ASSERT_TRUE(tagged.ReadItems(raw, false, true));
    EXPECT_EQ(raw.GetValue(L"Media JukeBox: Rating").UTF8(), std::string("3.5"));
    // The start includes the 32 byte header, so it is exactly the length of the random bytes.
    EXPECT_EQ(tagged.TagStart, 4000);

    TagAPEv2 plain(W(P("plain.raw")).p, false);
    EXPECT_FALSE(plain.HasTag());
    // A file without a tag is a successful read, not an error. The set still holds the WavPack
    // tags here, so the count of 0 shows that Read clears it first; no TagVersion is added to an
    // empty set.
    ASSERT_TRUE(plain.Read(t, 1));
    EXPECT_EQ(t.Count(), 0);
}

// Follows one mp3 through a first tag, a smaller one and the removal, with the ID3v1 block
// expected to stay last and unchanged throughout.
TEST_F(TagAPEv2Test, WritesWhatMutagenAndExiftoolReadBeforeAnID3v1Block)
{
    const std::string f = Copy("a.mp3", "id3.mp3");
    const size_t audioSize = ReadFile(f).size();
    Shell("id3v2 -1 -a 'V1 Artist' -t 'V1 Title' " + Q(f));
    const std::string before = ReadFile(f);
    // Confirms that the tool appended one 128 byte block and nothing else; the comparisons by
    // offset below depend on it.
    ASSERT_EQ(before.size(), audioSize + 128);
    const std::string md5 = AudioMd5(f);
    NTag tags;
    tags.Add(L"Artist", L"A\rB");
    tags.Add(L"Album", L"Über");
    tags.Add(L"Encoded by", L"us");
    std::string png = ReadFile(P("cover.png")), jpg = ReadFile(P("back.jpg"));
    tags.AddBytes(L"_albumart_1_Front Album Cover", png.data(), int64_t(png.size()));
    tags.AddBytes(L"_albumart_2_Back Album Cover", jpg.data(), int64_t(jpg.size()));
    {
        TagAPEv2 t(W(f).p, true);
        ASSERT_TRUE(t.Write(tags, 0));
    }
    const std::string after = ReadFile(f);
    EXPECT_EQ(after.substr(0, audioSize), before.substr(0, audioSize));
    EXPECT_EQ(after.substr(after.size() - 128), before.substr(audioSize));
    EXPECT_EQ(AudioMd5(f), md5);
    // The writer puts a made-up file name before each picture and picks its extension from the
    // data: "PNG" at bytes 1 to 3 gives .png, other data .jpg. The stored key is "Cover Art
    // (front)" in lower case, which mutagen finds regardless of case.
    EXPECT_EQ(Mutagen("t = APEv2(sys.argv[1])\n"
                      "print(list(t['Artist']), t['Album'], t['Tool Name'])\n"
                      "print(t['Cover Art (Front)'].value.startswith(b'C:\\\\Pretend.png\\x00\\x89PNG'))\n"
                      "print(t['Cover Art (Back)'].value.startswith(b'C:\\\\Pretend.jpg\\x00\\xff\\xd8'))\n",
                      f),
              "['A', 'B'] Über us\nTrue\nTrue\n");
    std::string exif = Shell("exiftool -s -APE:Album -APE:Artist -ID3v1:Artist " + Q(f));
    EXPECT_NE(exif.find("Über"), std::string::npos) << exif;
    EXPECT_NE(exif.find("V1 Artist"), std::string::npos) << exif;

    // A smaller tag replaces it; the ID3v1 block follows again.
    NTag small;
    small.Add(L"Title", L"x");
    {
        TagAPEv2 t(W(f).p, true);
        // Flags of 0 replace the tag instead of merging, so the artist, album and pictures written
        // before must be gone.
        ASSERT_TRUE(t.Write(small, 0));
    }
    EXPECT_EQ(Names(ReadTag(f)), "Title=x;TagVersion=APEv2;");
    const std::string shrunk = ReadFile(f);
    // Header 32, footer 32, size and flags of the item 8, "Title" with its zero byte 6, the value
    // 1, the ID3v1 block 128.
    EXPECT_EQ(shrunk.size(), audioSize + 32 + 32 + 8 + 6 + 1 + 128);
    EXPECT_EQ(shrunk.substr(shrunk.size() - 128), before.substr(audioSize));

    // Removing the tag leaves the audio and the ID3v1 block.
    {
        TagAPEv2 t(W(f).p, true);
        EXPECT_TRUE(t.RemoveTag());
    }
    // The removal writes the saved ID3v1 block back at the place where the tag began, which
    // restores the file byte for byte.
    EXPECT_EQ(ReadFile(f), before);
}

// A change to a WavPack file's tag keeps the locator item and the read-only
// bit of the items it does not name; mutagen and ffprobe read the result,
// and the audio decodes as before.
TEST_F(TagAPEv2Test, LocatorsAndReadOnlyItemsSurviveAChange)
{
    const std::string f = P("locator.wv");
    Shell("cd " + Q(gDir) + " && wavpack -q -y a.wav -o locator.wv");
    const std::string audio = ReadFile(f);
    const std::string items =
        Item("Title", "Kept title", 1) + Item("Cover Link", "file:///music/cover.jpg", 4) + Item("Artist", "Old");
    // A complete version 2 tag put together by hand, with flags 1 for the read-only title and 4
    // for the locator, so the stored bits are known exactly.
    WriteFile(f, audio + Block(2000, uint32_t(items.size() + 32), 3, 0xA0000000u) + items +
                     Block(2000, uint32_t(items.size() + 32), 3, 0x80000000u));
    const std::string md5 = AudioMd5(f);
    NTag change;
    change.Add(L"Artist", L"New");
    change.Add(L"Album", L"Added");
    {
        TagAPEv2 t(W(f).p, true);
        // Flag bit 0 asks for an update: Artist is replaced, Album added, and the two other items
        // have to come through although the change does not mention them.
        ASSERT_TRUE(t.Write(change, 1));
    }
    const std::string now = ReadFile(f);
    EXPECT_TRUE(now.substr(0, audio.size()) == audio);
    // The tag model has no place for the read-only bit. It survives because the reader notes it by
    // key and the writer puts it back, so the whole item is compared, flags included.
    EXPECT_NE(now.find(Item("Title", "Kept title", 1)), std::string::npos) << "the read-only bit went";
    EXPECT_NE(now.find(Item("Cover Link", "file:///music/cover.jpg", 4)), std::string::npos) << "the locator went";
    EXPECT_EQ(AudioMd5(f), md5);
    EXPECT_EQ(Mutagen("from mutagen.apev2 import EXTERNAL\n"
                      "t = APEv2(sys.argv[1])\n"
                      "print(t['Artist'], t['Album'], t['Title'], t['Cover Link'].kind == EXTERNAL, t['Cover Link'])\n",
                      f),
              "New Added Kept title True file:///music/cover.jpg\n");
    const std::string probe = Shell("ffprobe -v error -show_entries format_tags -of default=nw=1 " + Q(f));
    EXPECT_NE(probe.find("TAG:Artist=New\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TAG:Title=Kept title\n"), std::string::npos) << probe;

    // Named, the locator goes like any field.
    XStrList names;
    names.Add(XStr(L"Cover Link"));
    {
        TagAPEv2 t(W(f).p, true);
        // The locator is not an element of the set, so the removal has to find its key among the
        // items kept as stored. The title beside it must keep its bit through this second rewrite.
        ASSERT_TRUE(t.RemoveFields(names));
    }
    EXPECT_EQ(ReadFile(f).find("Cover Link"), std::string::npos);
    EXPECT_NE(ReadFile(f).find(Item("Title", "Kept title", 1)), std::string::npos);
}

// Items that hold nothing (an empty value, text or binary, a cover without
// picture bytes, a version 1 terminator alone) come through a write of other
// fields as they were, for mutagen too; a field of their key replaces one,
// a removal of its key takes it, and a write that replaces every item takes
// them all.
TEST_F(TagAPEv2Test, ItemsThatHoldNothingSurviveAWriteOfOtherFields)
{
    const std::string audio = ReadFile(P("audio.raw"));
    // The explicit length of 6 keeps the zero byte after "c.jpg" in the string; without it the
    // literal would end before that byte.
    const std::string empty =
        Item("Mood", "") + Item("Blob", "", 2) + Item("Cover Art (Front)", std::string("c.jpg\0", 6), 2);
    const std::string items = Item("Title", "t") + empty;
    const std::string f = P("empty.raw");
    WriteFile(f, audio + Block(2000, uint32_t(items.size() + 32), 4, 0xA0000000u) + items +
                     Block(2000, uint32_t(items.size() + 32), 4, 0x80000000u));
    NTag artist;
    artist.Add(L"Artist", L"A");
    {
        TagAPEv2 t(W(f).p, true);
        ASSERT_TRUE(t.Write(artist, 1));
    }
    // Items kept as stored are written behind the elements, in their old order. The new artist
    // therefore comes directly before the three of them, and one search can cover the whole run.
    EXPECT_NE(ReadFile(f).find(Item("Artist", "A") + empty), std::string::npos);
    EXPECT_EQ(Mutagen("t = APEv2(sys.argv[1])\n"
                      "v = lambda x: x if isinstance(x, bytes) else x.encode()\n"
                      "print(sorted((k, v(t[k].value)) for k in t.keys()))\n",
                      f),
              "[('Artist', b'A'), ('Blob', b''), ('Cover Art (Front)', b'c.jpg\\x00'), ('Mood', b''), "
              "('Title', b't')]\n");
    EXPECT_EQ(Names(ReadTag(f)), "Title=t;Artist=A;TagVersion=APEv2;");

    NTag mood;
    mood.Add(L"Mood", L"calm");
    XStrList blob;
    // Upper case on purpose: the file has "Blob", and keys must match without regard to case.
    blob.Add(XStr(L"BLOB"));
    {
        TagAPEv2 t(W(f).p, true);
        ASSERT_TRUE(t.Write(mood, 1));
        // Runs on the same object as the write above. That works because a change reads the tag
        // again from the file before it is made.
        ASSERT_TRUE(t.RemoveFields(blob));
    }
    std::string now = ReadFile(f);
    EXPECT_EQ(now.find(Item("Mood", "")), std::string::npos);
    EXPECT_NE(now.find(Item("Mood", "calm")), std::string::npos);
    EXPECT_EQ(now.find("Blob"), std::string::npos);
    EXPECT_NE(now.find(Item("Cover Art (Front)", std::string("c.jpg\0", 6), 2)), std::string::npos);
    {
        TagAPEv2 t(W(f).p, true);
        NTag only;
        only.Add(L"Title", L"only");
        // Replacing everything through Edit also drops the items kept as stored, which Write with
        // flags of 0 leaves in place.
        ASSERT_TRUE(t.Edit(XStrList(), only, true));
    }
    now = ReadFile(f);
    EXPECT_EQ(now.find("Cover Art"), std::string::npos);
    EXPECT_EQ(now.find("Mood"), std::string::npos);

    // Version 1: a value of its terminator alone.
    const std::string v1 = Item("Title", std::string("t\0", 2)) + Item("Mood", std::string("\0", 1));
    const std::string g = P("empty-v1.raw");
    // Version 1 has no header, so the items follow the audio directly and the footer's flags are
    // 0.
    WriteFile(g, audio + v1 + Block(1000, uint32_t(v1.size() + 32), 2, 0));
    {
        TagAPEv2 t(W(g).p, true);
        ASSERT_TRUE(t.Write(artist, 1));
    }
    now = ReadFile(g);
    // The value is the single zero byte it had, not an empty one: while the tag stays version 1
    // the item is copied as stored.
    EXPECT_NE(now.find(Item("Mood", std::string("\0", 1))), std::string::npos);
    EXPECT_EQ(now.substr(now.size() - 24, 4), LE32(1000));
    // Made version 2 by text beyond ASCII, it is an empty value there (its
    // 0 byte would read as a second, empty one).
    NTag title;
    title.Add(L"Title", L"\u00e9t\u00e9");
    {
        TagAPEv2 t(W(g).p, true);
        // The accented title forces version 2 on the whole tag, so the zero byte that ends the
        // Mood value has to be removed on the way.
        ASSERT_TRUE(t.Write(title, 1));
    }
    now = ReadFile(g);
    EXPECT_EQ(now.substr(now.size() - 24, 4), LE32(2000));
    EXPECT_NE(now.find(Item("Mood", "")), std::string::npos);
    EXPECT_EQ(Names(ReadTag(g)), "Title=\u00e9t\u00e9;Artist=A;TagVersion=APEv2;");
}

TEST_F(TagAPEv2Test, APEv1TagsStayVersion1000UnlessTextLeavesASCII)
{
    // 0xE9 is é in Windows-1252. The artist has no final zero byte and the rating has one; both
    // forms must read as plain text.
    std::string items = Item("Artist", "Caf\xE9") + Item("Rating", std::string("4\0", 2));
    std::string tag = items + Block(1000, uint32_t(items.size() + 32), 2, 0);
    const std::string f = P("v1.raw");
    WriteFile(f, ReadFile(P("audio.raw")) + tag);
    NTag t = ReadTag(f);
    EXPECT_EQ(Names(t), "Artist=Café;Rating=8;TagVersion=APEv1;");

    // ASCII keeps version 1000.
    std::string ascii = Item("Artist", std::string("A\0B\0", 4)) + Item("Rating", std::string("4\0", 2));
    const std::string g = P("v1ascii.raw");
    WriteFile(g, ReadFile(P("audio.raw")) + ascii + Block(1000, uint32_t(ascii.size() + 32), 2, 0));
    NTag add;
    add.Add(L"Title", L"Plain");
    {
        TagAPEv2 w(W(g).p, true);
        ASSERT_TRUE(w.Write(add, 1));
    }
    std::string out = ReadFile(g);
    // Version 1 is items and footer alone, so the first "APETAGEX" found has to be the footer that
    // ends the file.
    EXPECT_EQ(out.find("APETAGEX"), out.size() - 32);  // no header
    EXPECT_EQ(out.substr(out.size() - 24, 4), LE32(1000));
    // Twelve bytes: key, zero byte, value, and the zero byte that ends a version 1 value.
    EXPECT_NE(out.find(std::string("Title\0Plain\0", 12)), std::string::npos);
    // Of the two zero bytes in the artist the last ends the value and the first separates its
    // parts, which gives A, carriage return, B. The rating was merged unscaled, so it is still
    // stored as 4 and reads as 8.
    EXPECT_EQ(Names(ReadTag(g)), "Artist=A\rB;Rating=8;Title=Plain;TagVersion=APEv1;");

    // Text outside ASCII, new or already there, makes it version 2000 (UTF-8
    // for every reader) instead of being lost to the code page.
    add.Clear();
    add.Add(L"Title", L"Één \u65e5\u672c");
    // In the first file the artist already there is outside ASCII, in the second just the new
    // title is. Either is enough to change the version.
    for (const std::string& file : {f, g}) {
        {
            TagAPEv2 w(W(file).p, true);
            ASSERT_TRUE(w.Write(add, 1));
        }
        out = ReadFile(file);
        EXPECT_EQ(out.substr(out.size() - 24, 4), LE32(2000));
        EXPECT_EQ(Mutagen("print(APEv2(sys.argv[1])['Title'])\n", file), "Één \u65e5\u672c\n");
    }
    // The artist was stored as the single byte 0xE9 for its last letter and must now be UTF-8, not
    // a copy of the old byte.
    EXPECT_EQ(Names(ReadTag(f)), "Artist=Café;Rating=8;Title=Één \u65e5\u672c;TagVersion=APEv2;");
    EXPECT_EQ(Mutagen("print(APEv2(sys.argv[1])['Artist'])\n", f), "Café\n");

    // Without a tag, the option asks for version 1000, for ASCII text.
    const std::string h = Copy("audio.raw", "new-v1.raw");
    const std::string i = Copy("audio.raw", "new-v1-utf8.raw");
    NTag plain;
    plain.Add(L"Title", L"Plain");
    for (const auto& [file, fields, version] :
         {std::tuple{h, plain, "APEv1"}, std::tuple{i, add, "APEv2"}}) {
        {
            TagAPEv2 w(W(file).p, true);
            // The option word is compared exactly, so this spelling has no effect; the next call
            // is the one that turns version 1 on.
            w.SetOption(L"apewriteape1tag");
            w.SetOption(L"APEWriteAPE1Tag");
            NTag copy(fields);
            ASSERT_TRUE(w.Write(copy, 0));
            // Version describes the tag found by the read that precedes the write. The file had
            // none, so it stays 0 although a tag has just been written.
            EXPECT_EQ(w.Version, 0);
        }
        // The option decides for the ASCII title alone. The other title gets version 2 in spite of
        // it, since version 1 could not hold it for every reader.
        EXPECT_EQ(std::string(ReadTag(file).GetValue(L"TagVersion").UTF8()), version);
    }
}

// Reads a tag raw, writes the same set back and expects identical bytes, then turns to layouts
// where finding the start of the tag is the difficult part.
TEST_F(TagAPEv2Test, WritingBackWhatWasReadChangesNothing)
{
    const std::string audio = ReadFile(P("audio.raw"));
    struct Case {
        const char* what;
        std::string items;
        uint32_t count;
        std::string names;   // as read
    } cases[] = {
        {"a value ending in an empty part", Item("Artist", std::string("A\0", 2)) + Item("Title", "t"), 2,
         "Artist=A\r;Title=t;"},
        {"empty parts between", Item("Artist", std::string("\0A\0\0B", 5)), 1, "Artist=\rA\r\rB;"},
        {"UTF-8", Item("Title", "\xC3\x89t\xC3\xA9"), 1, "Title=Été;"},
        {"a binary item", Item("Blob", std::string("\0\1\2", 3), 2), 1, "Blob=;"},
        // Items the tag model has no element for, and the read-only bit,
        // come back as they were.
        {"a read-only item", Item("Title", "t", 1) + Item("Album", "a"), 2, "Title=t;Album=a;"},
        {"a locator and a reserved kind", Item("Title", "t") + Item("Cover Link", "file:///music/c.jpg", 4) +
         Item("Odd", "x", 7), 3, "Title=t;"},
        {"items that hold nothing", Item("Title", "t") + Item("Mood", "") + Item("Cover Art (Back)", "", 2), 3,
         "Title=t;"},
    };
    for (const Case& c : cases) {
        // Laid out as the writer does it, with header, footer and the flags it uses. The cases
        // also keep items without an element behind the others, where the writer puts them; any
        // other order would come back changed.
        const std::string tag = Block(2000, uint32_t(c.items.size() + 32), c.count, 0xA0000000u) + c.items +
                                Block(2000, uint32_t(c.items.size() + 32), c.count, 0x80000000u);
        WriteFile(P("back.raw"), audio + tag);
        {
            TagAPEv2 t(W(P("back.raw")).p, true);
            NTag raw;
            // The version element must not be asked for here, because the write that follows would
            // store TagVersion as an item.
            ASSERT_TRUE(t.ReadItems(raw, false, true)) << c.what;
            EXPECT_EQ(Names(raw), c.names) << c.what;
            ASSERT_TRUE(t.Write(raw, 0)) << c.what;
        }
        EXPECT_TRUE(ReadFile(P("back.raw")) == audio + tag) << c.what;
    }

    // Keys and values that are not UTF-8 are read as Windows-1252 and kept;
    // written back they are UTF-8.
    const std::string latin = Item("K\xFCnstler", "Caf\xE9") + Item("Title", "t");
    WriteFile(P("latin.raw"), audio + latin + Block(2000, uint32_t(latin.size() + 32), 2, 0));
    EXPECT_EQ(Names(ReadTag(P("latin.raw"))), "Künstler=Café;Title=t;TagVersion=APEv2;");
    {
        TagAPEv2 t(W(P("latin.raw")).p, true);
        NTag raw;
        ASSERT_TRUE(t.ReadItems(raw, false, true));
        ASSERT_TRUE(t.Write(raw, 0));
    }
    EXPECT_EQ(Names(ReadTag(P("latin.raw"))), "Künstler=Café;Title=t;TagVersion=APEv2;");
    // The key's 0xFC has become the two bytes C3 BC, so keys are converted like values.
    EXPECT_NE(ReadFile(P("latin.raw")).find("K\xC3\xBCnstler"), std::string::npos);

    // "TAG" 128 bytes from the end is no ID3v1 block when a tag ends the
    // file (here inside an item value).
    std::string items3 = Item("Comment", std::string(150, 'c'));
    std::string tag3 = Block(2000, uint32_t(items3.size() + 32), 1, 0xA0000000u) + items3 +
                       Block(2000, uint32_t(items3.size() + 32), 1, 0x80000000u);
    // The last 32 bytes are the footer, so 128 from the end lies 96 bytes before the end of the
    // 150 byte value. The replaced letters are part of the comment and its length stays 150.
    tag3.replace(tag3.size() - 128, 3, "TAG");
    WriteFile(P("tag128.raw"), audio + tag3);
    EXPECT_EQ(ReadTag(P("tag128.raw")).GetValue(L"Comment").Length(), 150);
    {
        TagAPEv2 t(W(P("tag128.raw")).p, true);
        NTag raw;
        ASSERT_TRUE(t.ReadItems(raw, false, true));
        EXPECT_EQ(t.TagStart, int64_t(audio.size()));
        ASSERT_TRUE(t.Write(raw, 0));
    }
    EXPECT_TRUE(ReadFile(P("tag128.raw")) == audio + tag3);

    // A tag that ends the file wins over "TAG" 128 bytes from the end, even
    // with an older tag's footer before those bytes.
    const std::string stale = Block(2000, 500, 1, 0);
    // Bait for a reader that looks for ID3v1 first: it would take "TAG" as the block and the old
    // footer before it as the tag, whose claimed size of 500 is more than the 132 bytes up to
    // there.
    std::string older = audio.substr(0, 100) + stale + "TAG" + std::string(20, 't');
    std::string items4 = Item("Title", "new");
    std::string tag4 = Block(2000, uint32_t(items4.size() + 32), 1, 0xA0000000u) + items4 +
                       Block(2000, uint32_t(items4.size() + 32), 1, 0x80000000u);
    // Filler that places "TAG" exactly 128 bytes from the end: the new tag has 81 bytes, so 3 + 20
    // + 24 + 81 = 128.
    older += std::string(128 - 3 - 20 - tag4.size(), 'a');
    WriteFile(P("stale.raw"), older + tag4);
    ASSERT_EQ(ReadFile(P("stale.raw")).substr(ReadFile(P("stale.raw")).size() - 128, 3), "TAG");
    EXPECT_EQ(Names(ReadTag(P("stale.raw"))), "Title=new;TagVersion=APEv2;");


    // flag says so: a write replaces it and leaves no stale block behind.
    const std::string items = Item("Title", "t");
    // Both blocks have flags of 0, so the first can be known as a header by its opening bytes
    // alone.
    const std::string unflagged = Block(2000, uint32_t(items.size() + 32), 1, 0) + items +
                                  Block(2000, uint32_t(items.size() + 32), 1, 0);
    WriteFile(P("unflagged.raw"), audio + unflagged);
    NTag album;
    album.Add(L"Album", L"a");
    {
        TagAPEv2 t(W(P("unflagged.raw")).p, true);
        ASSERT_TRUE(t.Write(album, 0));
        // The start lies before the old header, so the write covered it instead of adding a tag
        // behind it.
        EXPECT_EQ(t.TagStart, int64_t(audio.size()));
    }
    const std::string now = ReadFile(P("unflagged.raw"));
    EXPECT_TRUE(now.substr(0, audio.size()) == audio);
    EXPECT_EQ(now.find("APETAGEX"), audio.size());
    // Exactly two blocks remain, the new header right after the audio and the new footer at the
    // end of the file.
    EXPECT_EQ(now.find("APETAGEX", audio.size() + 8), now.size() - 32);
    EXPECT_EQ(Mutagen("print(sorted((k, str(v)) for k, v in APEv2(sys.argv[1]).items()))\n", P("unflagged.raw")),
              "[('Album', 'a')]\n");
}

TEST_F(TagAPEv2Test, ItemsAboveTheLimitAreRefusedByReaderAndWriter)
{
    const std::string audio = ReadFile(P("audio.raw"));
    const std::string tagged = ReadFile(P("tagged.raw"));
    // The largest item value the reader takes is written; one byte more is
    // refused with the file as it was.
    for (uint32_t size : {kAPEMaxItemValue, kAPEMaxItemValue + 1}) {
        // Written anew in each round, because the first round succeeds and changes the file.
        WriteFile(P("big.raw"), tagged);
        NTag fields;
        std::string blob(size, 'b');
        fields.AddBytes(L"Blob", blob.data(), int64_t(blob.size()));
        bool written;
        {
            TagAPEv2 t(W(P("big.raw")).p, true);
            written = t.Write(fields, 1);
        }
        if (size > kAPEMaxItemValue) {
            EXPECT_FALSE(written);
            EXPECT_TRUE(ReadFile(P("big.raw")) == tagged);
            continue;
        }
        ASSERT_TRUE(written);
        // The reader has to accept what the writer just wrote at the limit, as both use the same
        // constant.
        EXPECT_EQ(ReadTag(P("big.raw"), true).Find(L"Blob")->Data.size, int64_t(size));
    }

    // An item above the limit in a tag is passed over on its own; the items
    // after it are read. A write would lose it: refused.
    const std::string items =
        Item("Title", "t") + Item("Huge", std::string(kAPEMaxItemValue + 1, 'h')) + Item("Album", "a");
    const std::string huge = audio + items + Block(2000, uint32_t(items.size() + 32), 3, 0);
    WriteFile(P("huge-item.raw"), huge);
    // The size of the huge item is true, so the reader can step over it and go on. The read
    // succeeds but the tag is marked incomplete.
    EXPECT_EQ(Names(ReadTag(P("huge-item.raw"))), "Title=t;Album=a;TagVersion=APEv2;");
    NTag fields;
    fields.Add(L"Artist", L"x");
    {
        TagAPEv2 t(W(P("huge-item.raw")).p, true);
        // Both modes are refused, the update and the replacement: neither may discard an item that
        // was not read.
        EXPECT_FALSE(t.Write(fields, 1));
        EXPECT_FALSE(t.Write(fields, 0));
    }
    EXPECT_TRUE(ReadFile(P("huge-item.raw")) == huge);
}

TEST_F(TagAPEv2Test, JukeBoxRatingAndFieldRemoval)
{
    const std::string f = Copy("tagged.raw", "jukebox.raw");
    NTag update;
    update.Add(L"rating", L"7");
    update.Add(L"Album", L"New");
    {
        TagAPEv2 t(W(f).p, true);
        // The update halves 7 to 3.5 and gives the field the prefixed key the tag already has.
        // Otherwise the tag would end up with two ratings, one of them on the wrong scale.
        ASSERT_TRUE(t.Write(update, 1));
    }
    NTag raw = ReadTag(f, true);
    EXPECT_EQ(raw.GetValue(L"Media JukeBox: rating").UTF8(), std::string("3.5"));
    EXPECT_EQ(raw.IndexOf(L"rating"), -1);
    EXPECT_EQ(raw.GetValue(L"Artist").UTF8(), std::string("A\rB"));
    {
        TagAPEv2 t(W(f).p, true);
        // The plain name is enough: the removal tries the prefixed key first.
        t.RemoveField(L"rating");
        t.RemoveField(L"_albumart_1_Front Album Cover");
    }
    NTag left = ReadTag(f);
    EXPECT_EQ(left.IndexOf(L"Rating"), -1);
    EXPECT_EQ(left.IndexOf(L"_albumart_1_Front Album Cover"), -1);
    // Numbers are given out afresh on each read, so the back cover is number 1 once the front
    // cover is gone.
    EXPECT_GE(left.IndexOf(L"_albumart_1_Back Album Cover"), 0);
    EXPECT_EQ(ReadFile(f).substr(0, 4000), ReadFile(P("audio.raw")));
}

// Feeds the reader tags whose fields do not fit the file. Whatever it makes of them, the bytes in
// front of the tag must stay.
TEST_F(TagAPEv2Test, DamagedTagsNeverCutAudio)
{
    const std::string audio = ReadFile(P("audio.raw"));
    std::string items = Item("Title", "t");
    // The footer claims a header, but the 32 bytes before the items are audio.
    const std::string noHeader = audio + items + Block(2000, uint32_t(items.size() + 32), 1, 0x80000000u);
    // Sizes and counts that lie.
    const std::string tooBig = audio + Block(2000, 0x7FFFFFF0u, 1, 0);
    const std::string badVersion = audio + items + Block(3000, uint32_t(items.size() + 32), 1, 0);
    const std::string hugeItem =
        audio + LE32(0x1000001) + LE32(0) + "Big" + '\0' + "x" + Item("After", "a") + Block(2000, 56 + 32, 2, 0);

    WriteFile(P("noheader.raw"), noHeader);
    NTag t;
    t.Add(L"Album", L"a");
    {
        TagAPEv2 w(W(P("noheader.raw")).p, true);
        ASSERT_TRUE(w.Write(t, 0));
    }
    // Had the header flag been believed, the tag would start 32 bytes earlier and the write would
    // have overwritten the end of the audio.
    EXPECT_EQ(ReadFile(P("noheader.raw")).substr(0, audio.size()), audio);
    EXPECT_EQ(Names(ReadTag(P("noheader.raw"))), "Album=a;TagVersion=APEv2;");

    // One tag claims more bytes than the file has, the other a version that is neither 1000 nor
    // 2000. Reading, writing and removing must all refuse, since none can tell where such a tag
    // begins.
    for (const std::string* bad : {&tooBig, &badVersion}) {
        WriteFile(P("bad.raw"), *bad);
        TagAPEv2 w(W(P("bad.raw")).p, true);
        NTag out;
        EXPECT_FALSE(w.Read(out, 1));
        EXPECT_FALSE(w.Write(t, 0));
        EXPECT_FALSE(w.RemoveTag());
        EXPECT_EQ(ReadFile(P("bad.raw")), *bad);
    }
    WriteFile(P("huge.raw"), hugeItem);
    EXPECT_EQ(ReadTag(P("huge.raw")).Count(), 0);

    // A tiny file has no tag; a write appends one, which reads back though
    // the file is shorter than an ID3v1 block and an APE footer.
    WriteFile(P("tiny.raw"), "tiny");
    {
        TagAPEv2 w(W(P("tiny.raw")).p, true);
        EXPECT_FALSE(w.HasTag());
        ASSERT_TRUE(w.Write(t, 0));
    }
    EXPECT_EQ(ReadFile(P("tiny.raw")).substr(0, 4), "tiny");
    // The file is now 4 + 32 + 15 + 32 = 83 bytes, fewer than the 131 the search for an ID3v1
    // block needs, so the footer must be found without that search.
    EXPECT_EQ(Names(ReadTag(P("tiny.raw"))), "Album=a;TagVersion=APEv2;");
    EXPECT_EQ(Mutagen("print(APEv2(sys.argv[1])['Album'])\n", P("tiny.raw")), "a\n");
}

// Three ways a write can be stopped: a lock held elsewhere, no room on the disk, and the process
// being killed. None may leave a mixture of the old and the new tag.
TEST_F(TagAPEv2Test, LockFullDiskAndKills)
{
    const std::string f = Copy("tagged.raw", "fault.raw");
    const std::string old = ReadFile(f);
    NTag big;
    std::string blob(200000, 'b');
    big.AddBytes(L"_albumart_1_Front Album Cover", blob.data(), int64_t(blob.size()));

    // Someone else holds the file: no write.
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock treats separate opens of a file as rivals even within one process, so this shared lock
    // is enough to keep the writer from its exclusive one.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    {
        TagAPEv2 w(W(f).p, true);
        EXPECT_FALSE(w.Write(big, 0));
    }
    // Closing the descriptor gives up the lock; held any longer, it would make the next write fail
    // for the wrong reason.
    close(fd);
    EXPECT_EQ(ReadFile(f), old);

    // The limit leaves 1000 bytes to grow in, far less than the 200000 byte picture needs. Exit
    // code 3 means that Write returned false; a write that succeeded would give 0.
    EXPECT_EQ(cztest::InChildOnFullDisk(old.size() + 1000,
                                        [&] {
                                            TagAPEv2 w(W(f).p, true);
                                            return w.Write(big, 0) ? 0 : 3;
                                        }),
              3);
    // Room for the longer tail is made before any old byte is replaced, so running out of space
    // leaves the file whole.
    EXPECT_EQ(ReadFile(f), old);

    // Killed before each step of the write (alone in a folder, so the
    // harness sees every file it makes): the old or the new file.
    cztest::ScratchDir alone;
    const std::string k = alone / "kill.raw";
    WriteFile(k, old);
    killtest::Options o;
    o.seed = 17;
    // An empty string is the harness's report that it found nothing wrong. It passes in the path
    // to write, so the callback must open that path and not a fixed one.
    EXPECT_EQ(killtest::CheckKilledWrites(k,
                                          [&](const std::string& p) {
                                              TagAPEv2 w(W(p).p, true);
                                              return w.Write(big, 0);
                                          },
                                          o),
              "");
}

}  // namespace
