// The tag editor's write through both kinds of session, on FLAC, MP3, Ogg
// Vorbis and M4A files: each edit of the table is written into a fresh
// copy of the file straight away (direct session) and through the
// tag-write queue (queue session), then read back by mutagen and ffprobe;
// the audio must stay the same, the queue leaves an undo record and the
// direct session none.
//
// The readers take all the copies at once (one ffmpeg decodes every copy's
// audio before and one after the edits, one mutagen reads every copy, one
// ffprobe reads each): starting them for every check of every edit took
// minutes on a busy machine.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/files/XPath.h"
#include "idtags/edit/SNCEditTagsCZ.h"
#include "idtags/edit/SNCEditTagsCtx.h"
#include "idtags/edit/SNCEditTagsStd.h"
#include "idtags/edit/SNCEditTagsWrite.h"
#include "idtags/tests/IDTagsTestSupport.h"
#include "library/database/DatabaseFiles.h"
#include "library/tagwrite/FixTags.h"
#include "library/tagwrite/UndoTagJournal.h"

using namespace idtest;

namespace {

struct Format {
    const char* name;
    const char* ext;
    const char* make;  // from tone.wav to plain.<ext>
};

const Format kFormats[] = {
    {"FLAC", "flac", "ffmpeg -v error -y -i tone.wav plain.flac"},
    // With an ID3v2 tag, which the writer keeps to (a bare file gets APEv2,
    // whose pictures neither reader shows).
    {"MP3", "mp3", "ffmpeg -v error -y -i tone.wav -c:a libmp3lame -b:a 64k -metadata title=Plain plain.mp3"},
    {"Ogg", "ogg", "ffmpeg -v error -y -i tone.wav -c:a libvorbis plain.ogg"},
    {"M4A", "m4a", "ffmpeg -v error -y -i tone.wav -c:a aac -b:a 64k plain.m4a"},
};

// What the readers must see afterwards; "" for absent.
struct Expect {
    std::string title, artist, comment;
    bool oldPicture, newPicture;
};

struct Edit {
    const char* name;
    std::function<void(SNCEditTagsIntermediate&, const std::string& newPicture)> apply;
    Expect expect;
};

using Fields = std::map<std::string, std::string>;

std::string Get(const Fields& map, const char* key)
{
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// The MD5 of each file's decoded audio, from one ffmpeg that decodes them
// all ("MD5=..." as AudioMd5 gives it); ffmpeg's messages for a file it
// could not decode.
std::vector<std::string> AudioMd5s(const std::string& dir, const std::vector<std::string>& paths)
{
    std::string inputs, outputs;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string out = dir + "/audio-" + std::to_string(i) + ".md5";
        std::remove(out.c_str());
        inputs += " -i " + Q(paths[i]);
        outputs += " -map " + std::to_string(i) + ":a -f md5 " + Q(out);
    }
    const std::string messages = Shell("ffmpeg -v error -nostdin -y" + inputs + outputs + " 2>&1");
    std::vector<std::string> md5s;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string md5 = cztest::ReadFile(dir + "/audio-" + std::to_string(i) + ".md5");
        md5s.push_back(md5.rfind("MD5=", 0) == 0 ? md5 : messages);
    }
    return md5s;
}

// What mutagen sees of each file, as Mutagen gives it, from one run of the
// dump script over all of them; a file it cannot read gets the error.
std::vector<Fields> MutagenAll(const std::string& script, const std::vector<std::string>& paths)
{
    static const char* kEach = R"PY(
import sys, traceback
script = open(sys.argv[1]).read()
for i, path in enumerate(sys.argv[2:]):
    print('@@ %d' % i)
    sys.argv = [sys.argv[0], path]
    try:
        exec(compile(script, 'dump', 'exec'), {'__name__': '__main__'})
    except Exception:
        traceback.print_exc(file=sys.stdout)
    sys.stdout.flush()
)PY";
    std::string args;
    for (const std::string& p : paths)
        args += " " + Q(p);
    const std::string out = Shell("/usr/bin/python3 -c " + Q(kEach) + " " + Q(script) + args + " 2>&1");
    std::vector<Fields> each(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string mark = "@@ " + std::to_string(i) + "\n";
        const size_t at = out.find(mark);
        if (at == std::string::npos) {
            each[i]["error"] = out;
            continue;
        }
        const size_t from = at + mark.size();
        const size_t to = out.find("@@ " + std::to_string(i + 1) + "\n", from);
        each[i] = Lines(out.substr(from, to == std::string::npos ? std::string::npos : to - from));
    }
    return each;
}

// ffprobe's view of one file from one run: the tags of the container and
// the audio streams, names lower-cased, as Ffprobe gives them, and the
// number of attached pictures, as FfprobePictures counts them.
struct Probe {
    Fields tags;
    int pictures = 0;
};

Probe FfprobeAll(const std::string& path)
{
    const std::string out = Shell("ffprobe -v error -show_entries "
                                  "stream=codec_type:stream_disposition=attached_pic:stream_tags:format_tags -of default " +
                                  Q(path));
    // The tag lines of the audio streams and the container, in ffprobe's
    // order, as "-select_streams a -of default=nw=1" prints them.
    std::string tagLines;
    bool keep = false;
    Probe probe;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line == "[STREAM]" || line == "[/STREAM]" || line == "[/FORMAT]")
            keep = false;
        else if (line == "[FORMAT]")
            keep = true;
        else if (line.rfind("codec_type=", 0) == 0)
            keep = line == "codec_type=audio";
        else if (line.rfind("DISPOSITION:attached_pic=", 0) == 0)
            probe.pictures += line == "DISPOSITION:attached_pic=1";
        else if (keep)
            tagLines += line + "\n";
    }
    for (auto& [k, v] : Lines(tagLines)) {
        std::string key = k.rfind("TAG:", 0) == 0 ? k.substr(4) : k;
        for (char& c : key)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        probe.tags[key] = v;
    }
    return probe;
}

class EditSessions : public ::testing::TestWithParam<Format> {
protected:
    libtest::Profile profile;
    std::string dir, oldPng, newPng, plain, oldMd5, newMd5;

    void SetUp() override
    {
        ASSERT_TRUE(libtest::Run("mkdir -p " + Q(profile.Folder())));
        dir = profile.dir.path + "/music";
        ASSERT_TRUE(libtest::Run(
            "mkdir -p " + Q(dir) + " && cd " + Q(dir) +
            " && sox -q -n -r 44100 -c 2 -b 16 tone.wav synth 0.5 sine 440"
            " && ffmpeg -v error -y -f lavfi -i color=red:s=16x16 -frames:v 1 old.png"
            " && ffmpeg -v error -y -f lavfi -i color=blue:s=24x24 -frames:v 1 new.png && " +
            GetParam().make));
        cztest::WriteFile(dir + "/../dump.py", kMutagenDump);
        oldPng = cztest::ReadFile(dir + "/old.png");
        newPng = cztest::ReadFile(dir + "/new.png");
        plain = cztest::ReadFile(dir + "/plain." + GetParam().ext);
        const std::string md5s = Shell("cd " + Q(dir) + " && md5sum old.png new.png");
        ASSERT_EQ(md5s.size(), 2 * (32 + 2 + 7 + 1)) << md5s;
        oldMd5 = md5s.substr(0, 32);
        newMd5 = md5s.substr(42, 32);
        UndoFileIndexForget();
    }
    void TearDown() override { UndoFileIndexForget(); }

    // A copy of the plain file tagged with a title, an artist, a comment and
    // a front cover, through the queue's writer.
    std::string Tagged(const std::string& name)
    {
        const std::string path = dir + "/" + name + "." + GetParam().ext;
        cztest::WriteFile(path, plain);
        EXPECT_EQ(cztest::ReadFile(path), plain);
        FixTagsItem item;
        item.path = XStr(path.c_str());
        item.changes.Add(L"TITLE", L"Old Title");
        item.changes.Add(L"ARTIST", L"Old Artist");
        item.changes.Add(L"COMMENT", L"Old Comment");
        XMem bytes;
        bytes.Set(oldPng.data(), oldPng.size());
        item.changes.AddData(L"_albumart_1_Front Album Cover", bytes);
        clFixTags queue;
        EXPECT_TRUE(queue.WriteItem(item));
        return path;
    }

    // The edit written through the delegate's session; the files not
    // updated.
    std::vector<XURL> Write(const SNCEditTagsDelegateRef& delegate, const std::string& path, const Edit& edit)
    {
        auto ctx = std::make_shared<SNCEditTagsCtx>(delegate, std::vector<XURL>{NSURLFromXStr(XStr(path.c_str()))});
        std::atomic<bool> abort{false};
        EXPECT_TRUE(ctx->getInfoLoop(abort));
        EXPECT_EQ(ctx->fileInfos().size(), 1u);
        if (ctx->fileInfos().size() != 1)
            return {};
        auto record = SNCEditTagsIntermediate::fromInfo(ctx->fileInfos()[0]);
        EXPECT_EQ(record->metadata()->getTagString("TITLE").value_or(""), "Old Title");
        EXPECT_EQ(record->artwork().size(), 1u);
        edit.apply(*record, newPng);

        auto writer = std::make_shared<SNCEditTagsWrite>();
        writer->assign({record}, ctx, false);
        writer->performUpdates();
        return writer->failedFiles();
    }

    // What mutagen (m) and ffprobe (f) saw of the file against what the
    // edit must have left.
    void Check(const Fields& m, const Probe& f, const Expect& e)
    {
        EXPECT_EQ(Get(m, "error"), "") << "mutagen";
        EXPECT_EQ(Get(m, "title"), e.title) << "mutagen";
        EXPECT_EQ(Get(m, "artist"), e.artist) << "mutagen";
        EXPECT_EQ(Get(m, "comment"), e.comment) << "mutagen";
        EXPECT_EQ(Get(f.tags, "title"), e.title) << "ffprobe";
        // ffprobe shows several values joined, or (MP4) only the last one.
        std::string artist = Get(f.tags, "artist");
        for (const char* sep : {";", "/", "\n"})
            for (size_t at; (at = artist.find(sep)) != std::string::npos;)
                artist.replace(at, 1, "|");
        for (size_t at; (at = artist.find("| ")) != std::string::npos;)
            artist.erase(at + 1, 1);
        if (artist != e.artist) {
            const std::string whole = "|" + e.artist + "|";
            EXPECT_TRUE(!artist.empty() && artist.find('|') == std::string::npos &&
                        whole.find("|" + artist + "|") != std::string::npos)
                << "ffprobe: " << artist << " for " << e.artist;
        }
        std::string pics;
        if (e.oldPicture)
            pics = oldMd5;
        if (e.newPicture)
            pics = pics.empty() ? newMd5 : pics + "," + newMd5;
        EXPECT_EQ(Get(m, "pics"), pics) << "mutagen";
        if (std::string(GetParam().ext) != "ogg") {  // ffprobe shows no Vorbis comment pictures as streams
            EXPECT_EQ(f.pictures, int(e.oldPicture) + int(e.newPicture)) << "ffprobe";
        }
    }
};

SNArtworkElemRef Picture(const std::string& bytes)
{
    auto art = std::make_shared<SNArtworkElem>();
    art->setArtDescription(std::string("Front Album Cover"));
    art->setSubDescription(std::string());
    art->setContent(bytes);
    return art;
}

const std::vector<Edit>& Edits()
{
    static const std::vector<Edit> edits = {
        {"set a field", [](SNCEditTagsIntermediate& r, const std::string&) {
             r.metadata()->setTagValue("New Title", "TITLE");
         }, {"New Title", "Old Artist", "Old Comment", true, false}},
        {"several values", [](SNCEditTagsIntermediate& r, const std::string&) {
             r.metadata()->setTagValue("A\rB", "ARTIST");
         }, {"Old Title", "A|B", "Old Comment", true, false}},
        {"delete a field", [](SNCEditTagsIntermediate& r, const std::string&) {
             r.metadata()->removeTagByName("COMMENT");
         }, {"Old Title", "Old Artist", "", true, false}},
        {"delete all, then a title", [](SNCEditTagsIntermediate& r, const std::string&) {
             r.deleteAll();
             r.metadata()->setTagValue("Only", "TITLE");
         }, {"Only", "", "", false, false}},
        {"replace the picture", [](SNCEditTagsIntermediate& r, const std::string& png) {
             r.setArtwork({Picture(png)});
         }, {"Old Title", "Old Artist", "Old Comment", false, true}},
        {"remove the picture", [](SNCEditTagsIntermediate& r, const std::string&) {
             r.setArtwork({});
         }, {"Old Title", "Old Artist", "Old Comment", false, false}},
        {"a value that reads like a removal marker", [](SNCEditTagsIntermediate& r, const std::string&) {
             r.metadata()->setTagValue("_RemoveTagValue_", "ARTIST");
         }, {"Old Title", "_RemoveTagValue_", "Old Comment", true, false}},
        {"a field left at <different>", [](SNCEditTagsIntermediate& r, const std::string&) {
             r.metadata()->setTagValue("<different>", "ARTIST");
             r.metadata()->setTagValue("T2", "TITLE");
             r.setArtwork({SNArtworkElem::differentArtworksElemV2()});
         }, {"T2", "Old Artist", "Old Comment", true, false}},
    };
    return edits;
}

TEST_P(EditSessions, EditsReachTheFileThroughBothSessions)
{
    struct Case {
        const Edit* edit;
        bool queued;
        std::string path;
        std::string Name() const { return std::string(edit->name) + (queued ? " (queue)" : " (direct)"); }
    };
    std::vector<Case> cases;
    std::vector<std::string> paths;
    for (const Edit& edit : Edits())
        for (const bool queued : {false, true}) {
            cases.push_back({&edit, queued, Tagged("e" + std::to_string(cases.size()))});
            paths.push_back(cases.back().path);
        }
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> audio = AudioMd5s(dir, paths);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Name());
        ASSERT_EQ(audio[i].rfind("MD5=", 0), 0u) << audio[i];
        const size_t undoBefore = ReadUndoTagJournal(UndoTagPath().p).size();
        if (c.queued) {
            clFixTags queue;
            auto delegate = std::make_shared<SNCEditTagsDelegateCZ>(&queue);
            delegate->storeUndo = true;
            EXPECT_TRUE(Write(delegate, c.path, *c.edit).empty());
            ASSERT_TRUE(queue.WaitUntilIdle(60000));
            XStrList errors;
            queue.TakeErrors(errors);
            EXPECT_EQ(errors.Count(), 0);
            EXPECT_EQ(ReadUndoTagJournal(UndoTagPath().p).size(), undoBefore + 1) << "one undo record";
        } else {
            EXPECT_TRUE(Write(std::make_shared<SNCEditTagsDelegateStd>(), c.path, *c.edit).empty());
            EXPECT_EQ(ReadUndoTagJournal(UndoTagPath().p).size(), undoBefore) << "no undo record";
        }
    }
    const std::vector<std::string> audioAfter = AudioMd5s(dir, paths);
    const std::vector<Fields> seen = MutagenAll(dir + "/../dump.py", paths);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Name());
        Check(seen[i], FfprobeAll(cases[i].path), cases[i].edit->expect);
        EXPECT_EQ(audioAfter[i], audio[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EditSessions, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
