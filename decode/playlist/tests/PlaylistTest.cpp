// M3U and PLS playlists: the line rules as tables over memory, the file
// loaders (byte-order mark, encodings, folders), playlists from a server that
// try to reach local files, and writing followed by reading back.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/tests/TestSupport.h"
#include "decode/playlist/Playlist.h"

namespace {

using Entries = std::vector<std::string>;

// One line per entry: its elements as name=value joined by "|", in order.
Entries Render(const XObj<NTag>& playlist)
{
    Entries out;
    // Elements come out in the order they were added, so the expected strings depend on the
    // loaders: filename, length, title and, for M3U, artist last. Changing the order of the Add
    // calls in a parser breaks these comparisons even when the values are right.
    for (int64_t i = 0; i < playlist.Count(); ++i) {
        const NTag& entry = *playlist.GetAt(i);
        std::string line;
        for (int64_t j = 0; j < entry.Count(); ++j) {
            if (j)
                line += "|";
            // Both halves are UTF-8 whatever the playlist was encoded in, so a Windows-1252 byte
            // E9 shows up in expected strings as C3 A9.
            line += std::string(entry.GetAt(j)->Name.UTF8()) + "=" + entry.GetAt(j)->Value.UTF8();
        }
        out.push_back(line);
    }
    return out;
}

// Stores the elements unchecked, so a test can build entries the loaders would not produce, such
// as one without a filename or with a line break in it. Callers pass the .p of temporary strings,
// which live until the end of the calling statement and so outlast this call.
void AddEntry(XObj<NTag>& playlist, std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> elements)
{
    NTag* entry = playlist.New();
    for (auto& e : elements)
        entry->Add(e.first, e.second);
}

XStr W(const std::string& utf8)
{
    return XStr(utf8);
}

// A null base stands for no folder, as LoadM3UFromMemory turns it into an empty string. An empty
// expected list still goes with a successful load, because M3U has no required header.
struct M3URow {
    const char* text;
    const wchar_t* base;
    Entries expected;
};

TEST(Playlist, M3ULines)
{
    // A comment line clears the pending length and title but not the artist, hence the row that
    // ends up with artist=A alone. Of "One - Two - Three" only the first two parts are used. In
    // the row with two CRs in a row, the second ends an empty line, which discards "Just A Title"
    // and its length.
    const M3URow rows[] = {
        {"#EXTINF:123,Artist - Song\nsong.mp3", L"/music/",
         {"filename=/music/song.mp3|length=123000|title=Song|artist=Artist"}},
        {"#EXTINF:-1,Radio\nhttp://radio.example:8000/stream", L"/music/",
         {"filename=http://radio.example:8000/stream|length=-1|title=Radio"}},
        {"../other/a.mp3", L"/music/list/", {"filename=/music/other/a.mp3"}},
        {"..\\other\\a.mp3", L"/music/list/", {"filename=/music/other/a.mp3"}},
        // Above the root is the root, as in the file system.
        {"../../../a.mp3", L"/music/", {"filename=/a.mp3"}},
        {"#EXTINF:10,A - B\n# note\nc.mp3", L"/m/", {"filename=/m/c.mp3|artist=A"}},
        {"#EXTM3U\r\n#extinf:5,One - Two - Three\r\n  x.mp3  \r\n", L"/m/",
         {"filename=/m/x.mp3|length=5000|title=Two|artist=One"}},
        {"#EXTINF:7,Just A Title\r\r/abs/y.mp3\rC:\\win\\z.mp3\r\\\\server\\share\\w.mp3", nullptr,
         {"filename=/abs/y.mp3", "filename=C:\\win\\z.mp3", "filename=\\\\server\\share\\w.mp3"}},
        // An empty line between the information and the entry drops it.
        {"#EXTINF:7,T\n\nq.mp3\n#EXTINF:8\nr.mp3", L"", {"filename=q.mp3", "filename=r.mp3|length=8000"}},
        {"#EXTINF:4,\ns.mp3", L"/", {"filename=/s.mp3|length=4000"}},
        // A length that does not fit in milliseconds is left out.
        {"#EXTINF:99999999999999999,Huge\nh.mp3", L"/", {"filename=/h.mp3|title=Huge"}},
        // A byte-order mark is no entry, in memory as in a file.
        {"\xEF\xBB\xBF#EXTM3U\nsong.mp3", L"/m/", {"filename=/m/song.mp3"}},
        {"", L"/", {}},
    };
    for (const M3URow& row : rows) {
        XObj<NTag> playlist;
        std::string text = row.text;
        EXPECT_TRUE(LoadM3UFromMemory(playlist, text.data(), text.size(), false, row.base, PlaylistSource::Local));
        EXPECT_EQ(Render(playlist), row.expected) << row.text;
    }
}

TEST(Playlist, M3UHomeFolderAndEncodings)
{
    // An entry starting with "~" goes through ExpandHomeFolder first. "~/Music/a.mp3" then begins
    // with "/" and ignores the base folder, while "~b.mp3" comes back unchanged and is resolved
    // against "/p/" like any relative name.
    cztest::EnvScope home("HOME", "/home/tester");
    XObj<NTag> playlist;
    std::string text = "~/Music/a.mp3\n~b.mp3\n#EXTINF:1,Caf\xc3\xa9\nc.mp3";
    ASSERT_TRUE(LoadM3UFromMemory(playlist, text.data(), text.size(), true, L"/p/", PlaylistSource::Local));
    EXPECT_EQ(Render(playlist), (Entries{"filename=/home/tester/Music/a.mp3", "filename=/p/~b.mp3",
                                         "filename=/p/c.mp3|length=1000|title=Caf\xc3\xa9"}));
    // Without the UTF-8 flag the same bytes are Windows-1252.
    ASSERT_TRUE(LoadM3UFromMemory(playlist, text.data(), text.size(), false, L"/p/", PlaylistSource::Local));
    // Byte C3 is read as U+00C3 and A9 as U+00A9, which Render writes as C3 83 and C2 A9. Only the
    // third entry is compared because the other lines are plain ASCII and decode the same either
    // way.
    EXPECT_EQ(Render(playlist)[2], "filename=/p/c.mp3|length=1000|title=Caf\xc3\x83\xc2\xa9");
}

TEST(Playlist, M3UFiles)
{
    cztest::ScratchDir dir;
    // The paths and expected strings below are built on dir.path, so going on with an empty one
    // would write and read in the wrong place.
    ASSERT_FALSE(dir.path.empty());
    // The mark is skipped; UTF-8 lines are UTF-8 and a Windows-1252 line is
    // read as such instead of being cut at its first accent.
    cztest::WriteFile(dir / "list.m3u", "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:5,B\xc3\xa9la - Song\r\n"
                                        "b\xc3\xa9la.mp3\r\nCaf\xe9.mp3\r\n");
    XObj<NTag> playlist;
    ASSERT_TRUE(LoadM3UFromFile(playlist, W(dir / "list.m3u")));
    // The fallback to Windows-1252 is decided line by line: the lone E9 affects its own line only,
    // and the lines before it keep their UTF-8 reading.
    EXPECT_EQ(Render(playlist), (Entries{"filename=" + dir.path + "/b\xc3\xa9la.mp3|length=5000|title=Song|artist=B\xc3\xa9la",
                                         "filename=" + dir.path + "/Caf\xc3\xa9.mp3"}));

    // Without a mark the first bytes are the first line.
    cztest::WriteFile(dir / "plain.m3u", "first.mp3");
    // The text has no line break at all; ForEachLine still emits it because the remainder is not
    // empty.
    ASSERT_TRUE(LoadM3UFromFile(playlist, W(dir / "plain.m3u")));
    EXPECT_EQ(Render(playlist), (Entries{"filename=" + dir.path + "/first.mp3"}));

    // A missing file fails and leaves the playlist empty.
    EXPECT_FALSE(LoadM3UFromFile(playlist, W(dir / "missing.m3u")));
    // The loader clears before it tries to read, so the entry left by the previous load is gone
    // although the call failed.
    EXPECT_EQ(playlist.Count(), 0);
    EXPECT_FALSE(LoadPLSFromFile(playlist, W(dir / "missing.pls")));
}

// The two results are separate because an empty list does not mean failure: ok is false only
// without a "[playlist]" line, while a text with the header but no usable count loads as true with
// no entries.
struct PLSRow {
    const char* text;
    bool ok;
    Entries expected;
};

TEST(Playlist, PLSLines)
{
    // Entries follow their numbers, not the order of the lines, and the first value of a key wins,
    // so the second File3 is ignored. An empty File1 is skipped without ending the list. In the
    // row with the huge count, four lines cap it at 4, which still reaches File3 across the
    // missing File2.
    const PLSRow rows[] = {
        {"[playlist]\nNumberOfEntries=2\nFile1=a.mp3\nLength1=-1\nfile2=http://host/live\n", true,
         {"filename=/m/a.mp3|length=-1", "filename=http://host/live"}},
        {"[PlayList]\r\nnumberofentries=3\r\nTITLE2=Two\r\nFile2=/x/b.flac\r\nLength2=61\r\nFile3=c.mp3\r\n"
         "File3=ignored.mp3\r\nFile1=\r\n",
         true,
         {"filename=/x/b.flac|length=61000|title=Two", "filename=/m/c.mp3"}},
        // Only the plain decimal key names an entry.
        {"[playlist]\nNumberOfEntries=1\nFile01=zero.mp3\nFile1=one.mp3\nFile1x=no.mp3", true,
         {"filename=/m/one.mp3"}},
        {"[playlist]\nNumberOfEntries=1\nFile1=h.mp3\nLength1=99999999999999999", true, {"filename=/m/h.mp3"}},
        {"[playlist]\nFile1=a.mp3", true, {}},
        {"NumberOfEntries=1\nFile1=a.mp3", false, {}},
        // A count far beyond the lines stops at the lines present.
        {"[playlist]\nNumberOfEntries=2147483647\nFile1=a.mp3\nFile3=c.mp3", true, {"filename=/m/a.mp3", "filename=/m/c.mp3"}},
        {"[playlist]\nNumberOfEntries=-4\nFile1=a.mp3", true, {}},
    };
    for (const PLSRow& row : rows) {
        XObj<NTag> playlist;
        std::string text = row.text;
        EXPECT_EQ(LoadPLSFromMemory(playlist, text.data(), text.size(), L"/m/", PlaylistSource::Local), row.ok)
            << row.text;
        EXPECT_EQ(Render(playlist), row.expected) << row.text;
    }
}

// A server hands back a playlist: whatever it names besides http(s) streams
// is dropped, and its counts cost no more than its lines.
TEST(Playlist, RemotePlaylistsNameOnlyStreams)
{
    cztest::EnvScope home("HOME", "/home/tester");
    // The bare scheme is refused because IsStreamURL wants at least one character after it. The
    // last entry loses its leading space when the line is trimmed and is then refused like any
    // other absolute path.
    const char* hostile[] = {
        "/etc/passwd", "~/.ssh/id_rsa", "../../etc/shadow", "file:///etc/passwd", "FILE://localhost/etc",
        "C:\\Windows\\win.ini", "\\\\server\\share\\x.mp3", "smb://nas/music.mp3", "song.mp3", "http://",
        "javascript:alert(1)", " /tmp/x",
    };
    std::string m3u = "\xEF\xBB\xBF#EXTM3U\n";
    std::string pls = "[playlist]\n";
    int n = 0;
    for (const char* entry : hostile) {
        m3u += std::string("#EXTINF:-1,Bad\n") + entry + "\n";
        pls += "File" + std::to_string(++n) + "=" + entry + "\n";
    }
    m3u += "#EXTINF:-1,Good\nhttp://radio.example/a\nHTTPS://radio.example/b\n";
    pls += "File" + std::to_string(++n) + "=http://radio.example/a\n";
    // The count may stand last because ParsePLSLines collects all keys before using it. Here it
    // drops from 4000000000 to the 16 lines present: the header, 14 files and the count itself.
    // That still covers File13 and File14, the two streams.
    pls += "File" + std::to_string(++n) + "=https://radio.example/b\nNumberOfEntries=4000000000\n";

    // The scheme is compared without regard to case but the URL is kept as written. The second
    // stream has no information line of its own, and the texts pending for the first were cleared
    // once that entry was added.
    const Entries expected = {"filename=http://radio.example/a|length=-1|title=Good", "filename=HTTPS://radio.example/b"};
    for (bool utf8 : {false, true}) {
        XObj<NTag> playlist;
        ASSERT_TRUE(LoadM3UFromMemory(playlist, m3u.data(), m3u.size(), utf8, L"/music/", PlaylistSource::Remote));
        EXPECT_EQ(Render(playlist), expected);
    }
    XObj<NTag> playlist;
    ASSERT_TRUE(LoadPLSFromMemory(playlist, pls.data(), pls.size(), L"/music/", PlaylistSource::Remote));
    EXPECT_EQ(Render(playlist), (Entries{"filename=http://radio.example/a", "filename=https://radio.example/b"}));
}

TEST(Playlist, M3URoundTrip)
{
    cztest::ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    XStr folder = W(dir.path + "/");
    XObj<NTag> playlist;
    // 61999 ms is written as 61 whole seconds and so reads back as 61000. The hyphen in the artist
    // becomes "_", which keeps an artist containing " - " from being split in the wrong place on
    // reading.
    AddEntry(playlist, {{L"filename", XStr(folder.p, L"a.mp3").p}, {L"length", L"61999"}, {L"title", L"Caf\u00e9"},
                        {L"artist", L"AC-DC"}});
    AddEntry(playlist, {{L"title", L"no file"}});
    // Without an artist the album artist is written, and it returns as "artist". The missing title
    // is replaced by the file's name, "b", and the missing length by 0.
    AddEntry(playlist, {{L"filename", XStr(folder.p, L"sub/b.flac").p}, {L"album artist", L"Band"}});
    AddEntry(playlist, {{L"filename", L"/elsewhere/c.mp3"}, {L"length", L"-1"}, {L"title", L"One\rTwo"}});
    AddEntry(playlist, {{L"filename", L"/evil\n/etc/passwd"}});
    // If the line break in this title were written out, its second half would be a line of its own
    // and read back as an extra entry.
    AddEntry(playlist, {{L"filename", L"http://host/live"}, {L"title", L"Live\nhttp://injected/"}});

    XStr path = XStr(folder.p, L"list.m3u");
    ASSERT_TRUE(SaveM3U(playlist, path, true, false, false));
    // Each entry begins with its line break instead of ending with one, so the file stops right
    // after the last path.
    EXPECT_EQ(cztest::ReadFile(dir / "list.m3u"),
              "#EXTM3U\r\n#EXTINF:61,AC_DC - Caf\xe9\r\na.mp3\r\n#EXTINF:0,Band - b\r\nsub/b.flac\r\n"
              "#EXTINF:-1,One; Two\r\n/elsewhere/c.mp3\r\n#EXTINF:0,Live; http://injected/\r\nhttp://host/live");
    XObj<NTag> back;
    ASSERT_TRUE(LoadM3UFromFile(back, path));
    EXPECT_EQ(Render(back),
              (Entries{"filename=" + dir.path + "/a.mp3|length=61000|title=Caf\xc3\xa9|artist=AC_DC",
                       "filename=" + dir.path + "/sub/b.flac|length=0|title=b|artist=Band",
                       "filename=/elsewhere/c.mp3|length=-1|title=One; Two",
                       "filename=http://host/live|length=0|title=Live; http://injected/"}));

    // Plain M3U: a line break before every entry, absolute paths kept; a
    // ".m3u8" file is UTF-8 whatever the flag says.
    XStr plain = XStr(folder.p, L"abs.M3U8");
    XObj<NTag> wide;
    // These characters do not exist in Windows-1252, so the name survives only if the upper-case
    // extension switches the writer to UTF-8.
    AddEntry(wide, {{L"filename", XStr(folder.p, L"\u65e5\u672c.mp3").p}});
    AddEntry(wide, {{L"filename", XStr(folder.p, L"b.mp3").p}});
    ASSERT_TRUE(SaveM3U(wide, plain, false, true, false));
    // Without the "#EXTM3U" header the file opens with an empty line, which ParseM3ULine passes
    // over when it is loaded again.
    EXPECT_EQ(cztest::ReadFile(dir / "abs.M3U8"),
              "\r\n" + dir.path + "/\xe6\x97\xa5\xe6\x9c\xac.mp3\r\n" + dir.path + "/b.mp3");
    ASSERT_TRUE(LoadM3UFromFile(back, plain));
    EXPECT_EQ(Render(back), (Entries{"filename=" + dir.path + "/\xe6\x97\xa5\xe6\x9c\xac.mp3",
                                     "filename=" + dir.path + "/b.mp3"}));
}

TEST(Playlist, PLSRoundTrip)
{
    cztest::ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    XStr folder = W(dir.path + "/");
    XObj<NTag> playlist;
    AddEntry(playlist, {{L"filename", XStr(folder.p, L"one.mp3").p}});
    // An entry left out uses up no number, so the stream after it becomes File2 and the final
    // count is 3.
    AddEntry(playlist, {{L"length", L"5000"}});
    // FlattenLineBreaks replaces the CR LF pair before single breaks, giving one "; " instead of
    // two, and the text after it cannot pose as a File9 key.
    AddEntry(playlist, {{L"filename", L"http://host/live"}, {L"length", L"-1"}, {L"title", L"Live\r\nFile9=/etc/passwd"}});
    AddEntry(playlist, {{L"filename", XStr(folder.p, L"d\u00e9j\u00e0.mp3").p}, {L"length", L"1500"}});

    XStr path = XStr(folder.p, L"list.pls");
    ASSERT_TRUE(SavePLS(playlist, path, false));
    EXPECT_EQ(cztest::ReadFile(dir / "list.pls"),
              "[playlist]\r\nFile1=one.mp3\r\nTitle1=one\r\nLength1=0\r\n"
              "File2=http://host/live\r\nTitle2=Live; File9=/etc/passwd\r\nLength2=-1\r\n"
              "File3=d\xe9j\xe0.mp3\r\nTitle3=d\xe9j\xe0\r\nLength3=1\r\nNumberOfEntries=3\r\nVersion=2\r\n");
    XObj<NTag> back;
    ASSERT_TRUE(LoadPLSFromFile(back, path));
    EXPECT_EQ(Render(back), (Entries{"filename=" + dir.path + "/one.mp3|length=0|title=one",
                                     "filename=http://host/live|length=-1|title=Live; File9=/etc/passwd",
                                     "filename=" + dir.path + "/d\xc3\xa9j\xc3\xa0.mp3|length=1000|title=d\xc3\xa9j\xc3\xa0"}));

    ASSERT_TRUE(SavePLS(playlist, path, true));
    EXPECT_NE(cztest::ReadFile(dir / "list.pls").find("File1=" + dir.path + "/one.mp3\r\n"), std::string::npos);
}

// A save that cannot be completed says so and leaves the old playlist.
TEST(Playlist, FailedSaveKeepsOldFile)
{
    cztest::ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    // The playlist is empty, so the failure can only come from writing into a folder that does not
    // exist.
    EXPECT_FALSE(SaveM3U(XObj<NTag>(), W(dir / "no/such/folder/x.m3u"), true, false, false));

    cztest::WriteFile(dir / "old.pls", "old");
    XStr path = W(dir / "old.pls");
    XObj<NTag> big;
    // The paths alone take 200 times 52 bytes, 10400 in all, well past the 4096 allowed, so both
    // writers must run out of room.
    for (int i = 0; i < 200; ++i)
        AddEntry(big, {{L"filename", L"/music/a/rather/long/folder/name/for/every/entry.mp3"}});
    // Files may not grow past 4 KiB: the disk is "full".
    EXPECT_EQ(cztest::InChildOnFullDisk(4096, [&] {
                  // SaveM3U runs only once SavePLS has returned false, so a result of 0 shows that
                  // both saves failed; 11 means one of them claimed success.
                  return SavePLS(big, path, false) || SaveM3U(big, path, true, false, false) ? 11 : 0;
              }),
              0);
    EXPECT_EQ(cztest::ReadFile(dir / "old.pls"), "old");
}

} // namespace
