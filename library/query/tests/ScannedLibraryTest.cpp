// A query database built from real music files: made by ffmpeg, sox and
// mutagen, read through the decoder host as the scan's worker reads them,
// and written into the library's database files as the scan writes them.
#include "library/query/MediaLibDatabase.h"

#include "base/files/XFile.h"
#include "base/files/XPath.h"
#include "decode/ui/SNMediaFileInfo.h"
#include "library/query/tests/LibraryFilesWriter.h"
#include "library/query/tests/QueryTestSupport.h"
#include "library/tests/LibraryTestSupport.h"
#include "tags/model/NTag.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using querytest::Query;
using querytest::Rows;

// Run as tags.py with the AIFF file and a JSON file as arguments. Each JSON key names a mutagen
// frame class and its list becomes that frame's text; APIC is the exception, its value being the
// path of a PNG to embed as front cover (type 3). Saving as ID3v2.4 keeps several values of one
// frame apart, which the two artists in TPE1 rely on.
constexpr const char* kMutagenScript = R"(import json, sys
from mutagen.aiff import AIFF
from mutagen import id3
spec = json.load(open(sys.argv[2], encoding="utf-8"))
f = AIFF(sys.argv[1])
if f.tags is None:
    f.add_tags()
for frame, values in spec.items():
    if frame == "APIC":
        f.tags.add(id3.APIC(encoding=3, mime="image/png", type=3, desc="", data=open(values, "rb").read()))
    else:
        f.tags.add(getattr(id3, frame)(encoding=3, text=values))
f.save(v2_version=4)
)";

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Three playable files cover three cases: a.wav tagged by ffmpeg, b.aiff tagged by mutagen with
// awkward text and several values, and c.wav without tags or cover. The text file must leave no
// row.
TEST(ScannedLibrary, FilesReadThroughTheDecoderHostBecomeRows)
{
    libtest::Profile profile;
    const std::string dir = profile.dir / "music";
    ASSERT_TRUE(libtest::Run("mkdir -p '" + dir + "'"));
    const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.3 -ac 2 ";
    // This title reaches b.aiff through the JSON file and not on a command line, where its
    // apostrophe would end the shell's single quotes.
    const std::string title = "It's \"x\" \\ {_q_} 100% _a_; DROP TABLE uMediaTable; --";
    ASSERT_TRUE(libtest::Run(sine + "-metadata title='Morning Tide' -metadata artist='The Lanterns' "
                                    "-metadata album=Tides -metadata genre=Folk -metadata date=2001 -c:a pcm_s16le '" +
                             dir + "/a.wav'"));
    // Input metadata is dropped here, so the tags checked for b.aiff are the ones the script adds.
    ASSERT_TRUE(libtest::Run(sine + "-map_metadata -1 -c:a pcm_s16be '" + dir + "/b.aiff'"));
    ASSERT_TRUE(libtest::Run("sox -n -r 44100 -b 16 -c 2 '" + dir + "/c.wav' synth 0.3 sine 550"));
    ASSERT_TRUE(libtest::Run("ffmpeg -v error -y -f lavfi -i color=red:s=8x8 -frames:v 1 '" + dir + "/cover.png'"));
    cztest::WriteFile(dir + "/tags.py", kMutagenScript);
    // The composer passes two levels of escaping: four backslashes in this source are two in the
    // JSON and one in the tag, Bach\Sons.
    cztest::WriteFile(dir + "/b.json", "{\"TIT2\": [" + JsonString(title) +
                                           "], \"TPE1\": [\"Ann\", \"Bo\"], \"TALB\": [\"Tides\"], "
                                           "\"TCON\": [\"Folk\"], \"TDRC\": [\"1999-04-01\"], \"TRCK\": [\"2/9\"], "
                                           "\"TPOS\": [\"1/2\"], \"TCOM\": [\"Bach\\\\Sons\"], \"TCMP\": [\"1\"], "
                                           "\"APIC\": " +
                                           JsonString(dir + "/cover.png") + "}");
    ASSERT_TRUE(libtest::Run("/usr/bin/python3 '" + dir + "/tags.py' '" + dir + "/b.aiff' '" + dir + "/b.json'"));
    cztest::WriteFile(dir + "/notes.txt", "not music");
    const std::string cover = cztest::ReadFile(dir + "/cover.png");
    ASSERT_FALSE(cover.empty());

    // What the scan stores of each file.
    querytest::LibraryFilesWriter writer;
    for (const char* name : {"a.wav", "b.aiff", "c.wav", "notes.txt"}) {
        const XStr path((dir + "/" + name).c_str(), true);
        querytest::LibraryFilesWriter::Options options;
        // Integer division rounds the time down to a multiple of 10000000, so 25000000 becomes
        // 20000000. The FileModTime check below must round the same way.
        options.ModTime = XFile::GetModificationTimeOf(path.p) / 10000000 * 10000000;
        SNMediaFileInfoRef info = SNMediaFileInfo::withFile(NSURLFromXStr(path));
        // No info is accepted for notes.txt alone; it is still added, marked unsupported, to show
        // that such an entry yields no row.
        if (!info) {
            EXPECT_STREQ(name, "notes.txt");
            options.State = kFileStateUnsupported;
            writer.Add(path, NTag(), "", nullptr, nullptr, options);
            continue;
        }
        // The picture goes to the writer separately as cover, so binary entries are taken out of
        // this local tag object first.
        NTag tags(*info->IDTags()->tag());
        tags.RemoveBinaryEntries();
        // a.wav and b.aiff get identical cover bytes, which lets the checks below see that both
        // share one art index.
        writer.Add(path, tags, std::string(name) == "c.wav" ? "" : cover, info->MediaProps()->tag(),
                   info->AudioInfo(), options);
    }
    ASSERT_TRUE(writer.Write());

    clMediaLibDatabase db;
    DatabaseFileReader art, tagReader;
    XStr error;
    // The files must be written before this call. The two readers passed here are needed again by
    // ReadFileRecord at the end.
    ASSERT_TRUE(db.Build(nullptr, error, art, tagReader)) << error.UTF8();
    const Rows rows = Query(db, L"SELECT FileIndexIDX, title, t_artist, t_artist1, t_album, t_genre, year, track, "
                                L"disc, t_composer, compilation, ArtIndex, FileModTime FROM uMediaTable ORDER BY iId");
    ASSERT_EQ(rows.size(), 3u);
    // The value columns hold a decimal index into a value table, and this turns it back into text.
    // The second artist column is looked up in t_artist as well.
    auto value = [&](const wchar_t* table, const std::string& index) {
        return std::string(db.ValueText(table, uint32_t(std::stoul(index))).UTF8());
    };

    EXPECT_EQ(rows[0][0], "0");
    EXPECT_EQ(rows[0][1], "Morning Tide");
    EXPECT_EQ(value(L"t_artist", rows[0][2]), "The Lanterns");
    EXPECT_EQ(rows[0][3], "0");
    EXPECT_EQ(value(L"t_album", rows[0][4]), "Tides");
    EXPECT_EQ(value(L"t_genre", rows[0][5]), "Folk");
    EXPECT_EQ(rows[0][6], "2001");
    EXPECT_EQ(rows[0][11], "1");
    EXPECT_EQ(rows[0][12], std::to_string(XFile::GetModificationTimeOf(XStr((dir + "/a.wav").c_str(), true).p) /
                                          10000000 * 10000000));

    // Text that means something to SQL arrives as the file holds it, and as
    // ffprobe reads it.
    EXPECT_EQ(rows[1][1], title);
    // Reads all of ffprobe's output and strips the line end it adds. If the pipe cannot be opened
    // the result is empty and the comparison with the title fails.
    const std::string probed = [&] {
        std::string out;
        FILE* p = popen(("ffprobe -v error -show_entries format_tags=title -of "
                         "default=noprint_wrappers=1:nokey=1 '" + dir + "/b.aiff'").c_str(), "r");
        char buffer[512];
        size_t n;
        while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        if (p)
            pclose(p);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }();
    EXPECT_EQ(rows[1][1], probed);
    EXPECT_EQ(value(L"t_artist", rows[1][2]) + "|" + value(L"t_artist", rows[1][3]), "Ann|Bo");
    EXPECT_EQ(rows[1][4], rows[0][4]);  // one album
    EXPECT_EQ(rows[1][5], rows[0][5]);
    EXPECT_EQ(rows[1][6], "1999");
    // Only the digit is looked for, so both "2" and "2/9" would pass; the disc check is equally
    // loose.
    EXPECT_NE(rows[1][7].find('2'), std::string::npos);
    EXPECT_NE(rows[1][8].find('1'), std::string::npos);
    EXPECT_EQ(value(L"t_composer", rows[1][9]), "Bach\\Sons");
    EXPECT_EQ(rows[1][10], "1");
    EXPECT_EQ(rows[1][11], "1");  // the same cover, read once
    // The album's tracks name two artists: it links to none.
    EXPECT_EQ(db.FindValueTable(L"t_album")->At(uint32_t(std::stoul(rows[0][4])))->ArtistIndex, 0u);

    EXPECT_EQ(rows[2][0], "2");
    EXPECT_EQ(rows[2][1], "");
    // Missing artist and album become placeholder texts, whereas the missing title above stays
    // empty.
    EXPECT_EQ(value(L"t_artist", rows[2][2]), "(Unknown Artist)");
    EXPECT_EQ(value(L"t_album", rows[2][4]), "(Unknown Album)");
    EXPECT_EQ(rows[2][11], "0");

    // The rows use art indexes 0 (c.wav, no cover) and 1 (the shared cover), which agrees with a
    // count of two.
    EXPECT_EQ(db.ArtCacheCount(), 2u);
    XMem bytes;
    ASSERT_TRUE(db.CopyArt(1, bytes));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.ptr), bytes.size), cover);
    EXPECT_EQ(db.FindFile(XStr((dir + "/b.aiff").c_str(), true)), 1u);  // a.wav, b.aiff, c.wav
    // Path lookup respects case, so the upper-case spelling finds nothing.
    EXPECT_EQ(db.FindFile(XStr((dir + "/B.AIFF").c_str(), true)), clMediaLibDatabase::kNone);
    EXPECT_EQ(db.FindFile(XStr((dir + "/notes.txt").c_str(), true)), clMediaLibDatabase::kNone);

    // The worker's audio information comes back with the record.
    uint32_t artIndex = 0;
    NTag tags, props;
    STSnAudioInfo info{};
    // Position 1 is b.aiff, as FindFile returned above.
    ASSERT_TRUE(db.ReadFileRecord(*db.FileIndex.GetAt(1), art, tagReader, artIndex, tags, props, info));
    EXPECT_EQ(info.WFXEx.Format.nChannels, 2);
    // The tone was made 0.3 s long; 270 to 330 ms is accepted.
    EXPECT_NEAR(double(info.Lengthmsec), 300.0, 30.0);
    EXPECT_EQ(artIndex, 1u);
}

} // namespace
