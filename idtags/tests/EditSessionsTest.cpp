// The tag editor's write through both kinds of session, on FLAC, MP3, Ogg
// Vorbis and M4A files: each edit of the table is written into a fresh
// copy of the file straight away (direct session) and through the
// tag-write queue (queue session), then read back by mutagen and ffprobe;
// the audio must stay the same, the queue leaves an undo record and the
// direct session none.
#include <gtest/gtest.h>

#include <functional>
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

std::string PictureMd5(const std::string& bytes)
{
    cztest::ScratchDir d;
    cztest::WriteFile(d.path + "/p", bytes);
    const std::string s = Shell("md5sum " + Q(d.path + "/p"));
    return s.substr(0, 32);
}

class EditSessions : public ::testing::TestWithParam<Format> {
protected:
    libtest::Profile profile;
    std::string dir, oldPng, newPng;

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
        UndoFileIndexForget();
    }
    void TearDown() override { UndoFileIndexForget(); }

    // A copy of the plain file tagged with a title, an artist, a comment and
    // a front cover, through the queue's writer.
    std::string Tagged(const std::string& name)
    {
        const std::string path = dir + "/" + name + "." + GetParam().ext;
        EXPECT_TRUE(libtest::Run("cp " + Q(dir + "/plain." + GetParam().ext) + " " + Q(path)));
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

    void Check(const std::string& path, const Expect& e)
    {
        const auto m = Mutagen(dir + "/../dump.py", path);
        const auto f = Ffprobe(path);
        const auto get = [](const std::map<std::string, std::string>& map, const char* k) {
            auto it = map.find(k);
            return it == map.end() ? std::string() : it->second;
        };
        EXPECT_EQ(get(m, "title"), e.title) << "mutagen";
        EXPECT_EQ(get(m, "artist"), e.artist) << "mutagen";
        EXPECT_EQ(get(m, "comment"), e.comment) << "mutagen";
        EXPECT_EQ(get(f, "title"), e.title) << "ffprobe";
        // ffprobe shows several values joined, or (MP4) only the last one.
        std::string artist = get(f, "artist");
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
            pics = PictureMd5(oldPng);
        if (e.newPicture)
            pics = pics.empty() ? PictureMd5(newPng) : pics + "," + PictureMd5(newPng);
        EXPECT_EQ(get(m, "pics"), pics) << "mutagen";
        if (std::string(GetParam().ext) != "ogg")  // ffprobe shows no Vorbis comment pictures as streams
            EXPECT_EQ(FfprobePictures(path), int(e.oldPicture) + int(e.newPicture)) << "ffprobe";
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
    int n = 0;
    for (const Edit& edit : Edits()) {
        for (const bool queued : {false, true}) {
            SCOPED_TRACE(std::string(edit.name) + (queued ? " (queue)" : " (direct)"));
            const std::string path = Tagged("e" + std::to_string(n++));
            ASSERT_FALSE(HasFailure());
            const std::string audio = AudioMd5(path);
            ASSERT_EQ(audio.rfind("MD5=", 0), 0u) << audio;
            const size_t undoBefore = ReadUndoTagJournal(UndoTagPath().p).size();
            if (queued) {
                clFixTags queue;
                auto delegate = std::make_shared<SNCEditTagsDelegateCZ>(&queue);
                delegate->storeUndo = true;
                EXPECT_TRUE(Write(delegate, path, edit).empty());
                ASSERT_TRUE(queue.WaitUntilIdle(60000));
                XStrList errors;
                queue.TakeErrors(errors);
                EXPECT_EQ(errors.Count(), 0);
                EXPECT_EQ(ReadUndoTagJournal(UndoTagPath().p).size(), undoBefore + 1) << "one undo record";
            } else {
                EXPECT_TRUE(Write(std::make_shared<SNCEditTagsDelegateStd>(), path, edit).empty());
                EXPECT_EQ(ReadUndoTagJournal(UndoTagPath().p).size(), undoBefore) << "no undo record";
            }
            Check(path, edit.expect);
            EXPECT_EQ(AudioMd5(path), audio);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EditSessions, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
