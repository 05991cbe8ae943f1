// A tag-editor edit through the tag-write queue with undo kept, then
// "Undo All" of the previously edited files, on FLAC and Opus files made by
// flac and opusenc: the file's tags come back as they were before the edit,
// pictures included (a picture the edit added goes again, one it replaced
// or removed comes back), as metaflac, mutagen and exiftool read them; the
// audio stays the same throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "idtags/browse/CZPreviouslyEdited.h"
#include "idtags/edit/SNCEditTagsCZ.h"
#include "idtags/editor/SNCEditTags.h"
#include "idtags/tests/IDTagsTestSupport.h"
#include "library/database/DatabaseFiles.h"
#include "library/tagwrite/FixTags.h"
#include "platform/AsciiText.h"
#include "platform/ui/fake/FakeUi.h"
#include "ui/runtime/UiRuntime.h"

using namespace idtest;

namespace {

struct Format {
    const char* name;
    const char* ext;
    // From tone.wav (and old.png for the tagged copy) to plain.<ext> and
    // pictured.<ext>.
    const char* make;
};

const Format kFormats[] = {
    {"FLAC", "flac",
     "flac -s -f -T TITLE='Old Title' -T ARTIST='Old Artist' tone.wav -o plain.flac"
     " && cp plain.flac pictured.flac && metaflac --import-picture-from='3||||old.png' pictured.flac"},
    {"Opus", "opus",
     "opusenc --quiet --title 'Old Title' --artist 'Old Artist' tone.wav plain.opus"
     " && opusenc --quiet --title 'Old Title' --artist 'Old Artist' --picture '3||||old.png' tone.wav"
     " pictured.opus"},
};

// How the edit treats the pictures, besides setting a new title.
enum class Picture { Add, Replace, Remove };

struct Case {
    const char* name;
    bool startsWithPicture;
    Picture picture;
    // The pictures after the edit, as the MD5s of old.png / new.png.
    bool oldAfterEdit, newAfterEdit;
};

const Case kCases[] = {
    {"a picture added", false, Picture::Add, false, true},
    {"the picture replaced", true, Picture::Replace, false, true},
    {"the picture removed", true, Picture::Remove, false, false},
};

class EditUndo : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override
    {
        XRegistry::DeleteValue(L"Tag-CustomTags");
        XRegistry::DeleteValue(L"NoInternetForSN");
        ASSERT_TRUE(libtest::Run("mkdir -p " + Q(profile.Folder())));
        dir = profile.dir.path + "/music";
        ASSERT_TRUE(libtest::Run("mkdir -p " + Q(dir) + " && cd " + Q(dir) +
                                 " && sox -q -n -r 48000 -c 2 -b 16 tone.wav synth 0.5 sine 440 vol 0.5"
                                 " && ffmpeg -v error -y -f lavfi -i color=red:s=16x16 -frames:v 1 old.png"
                                 " && ffmpeg -v error -y -f lavfi -i color=blue:s=24x24 -frames:v 1 new.png && " +
                                 GetParam().make));
        cztest::WriteFile(dir + "/../dump.py", kMutagenDump);
        oldMd5 = Md5Of(dir + "/old.png");
        newMd5 = Md5Of(dir + "/new.png");
        UndoFileIndexForget();
        // What the editor's background work hands to the main thread runs
        // in the fake main loop, as the program's runs in its own.
        InstallLayerDispatcher();
    }
    void TearDown() override
    {
        UninstallUiRuntime();
        UndoFileIndexForget();
    }

    static std::string Md5Of(const std::string& path) { return Shell("md5sum " + Q(path)).substr(0, 32); }
    // MD5s as the mutagen dump lists them: sorted, joined by ','.
    static std::string Joined(std::vector<std::string> md5s)
    {
        std::sort(md5s.begin(), md5s.end());
        std::string out;
        for (const std::string& m : md5s)
            out += (out.empty() ? "" : ",") + m;
        return out;
    }
    std::string Pictures(bool withOld, bool withNew) const
    {
        std::vector<std::string> md5s;
        if (withOld)
            md5s.push_back(oldMd5);
        if (withNew)
            md5s.push_back(newMd5);
        return Joined(md5s);
    }

    // What a second reader sees: metaflac for FLAC, exiftool for Opus; the
    // title and the MD5s of the pictures, as the mutagen dump gives them.
    std::map<std::string, std::string> Second(const std::string& path) const
    {
        std::map<std::string, std::string> out;
        std::vector<std::string> md5s;
        if (std::string(GetParam().ext) == "flac") {
            // Vorbis comment names are read without regard to case.
            for (const auto& [name, value] : Lines(Shell("metaflac --export-tags-to=- " + Q(path))))
                if (LowerAscii(name) == "title")
                    out["title"] = value;
            // metaflac exports one picture block at a time: each by its number.
            std::istringstream numbers(
                Shell("metaflac --list --block-type=PICTURE " + Q(path) + " | sed -n 's/^METADATA block #//p'"));
            for (std::string number; numbers >> number;) {
                const std::string file = profile.dir.path + "/pic" + number;
                Shell("metaflac --block-number=" + number + " --export-picture-to=" + Q(file) + " " + Q(path));
                md5s.push_back(Md5Of(file));
            }
        } else {
            const auto tags = Lines(Shell("exiftool -s -s -Title " + Q(path) + " | sed 's/^Title: /Title=/'"));
            if (auto it = tags.find("Title"); it != tags.end())
                out["title"] = it->second;
            const std::string file = profile.dir.path + "/pic";
            Shell("rm -f " + Q(file) + " && exiftool -b -Picture " + Q(path) + " > " + Q(file));
            if (!cztest::ReadFile(file).empty())
                md5s.push_back(Md5Of(file));
        }
        if (!md5s.empty())
            out["pics"] = Joined(md5s);
        return out;
    }

    // Checks both readers: the title and the pictures.
    void Check(const std::string& path, const std::string& title, const std::string& pics) const
    {
        auto m = Mutagen(dir + "/../dump.py", path);
        EXPECT_EQ(m["title"], title) << "mutagen";
        EXPECT_EQ(m["pics"], pics) << "mutagen";
        auto s = Second(path);
        EXPECT_EQ(s["title"], title) << "second reader";
        EXPECT_EQ(s["pics"], pics) << "second reader";
    }

    // The edit made in the tag editor: the title row set, the picture rows
    // changed through Add Picture… (the file panel's answer) and the row's
    // removal; then Apply, through the queue with undo kept.
    void EditInTheEditor(clFixTags& queue, const std::string& path, Picture picture)
    {
        auto delegate = std::make_shared<SNCEditTagsDelegateCZ>(&queue);
        delegate->storeUndo = true;
        auto ctx = std::make_shared<SNCEditTagsCtx>(delegate, std::vector<XURL>{NSURLFromXStr(XStr(path.c_str()))});
        std::atomic<bool> abort{false};
        ASSERT_TRUE(ctx->getInfoLoop(abort));
        auto editor = std::make_shared<SNCEditTags>();
        editor->setContext(ctx, false);
        ctx->mainPanel = editor;
        editor->load();

        SNCEditTagsMetaHandler& meta = editor->metaHandler();
        size_t titleRow = SNCEditTags::npos;
        for (size_t i = 0; i < meta.entryCount(); ++i)
            if (LowerAscii(meta.fieldAtIndex(i)) == "title")
                titleRow = i;
        ASSERT_NE(titleRow, SNCEditTags::npos);
        editor->onTableCellEdited(titleRow, SNCEditTagsColumn::Value, "New Title");

        SNCEditArtworkHandler& art = editor->artworkHandler();
        if (picture != Picture::Add) {
            ASSERT_EQ(art.entries().size(), 1u);
            art.removeItem(0);
        }
        if (picture != Picture::Remove) {
            ui.filePanels.AnswerOpen(std::vector<std::string>{dir + "/new.png"});
            art.onAddArtwork();
            ASSERT_TRUE(ui.RunUntil([&] { return art.entries().size() == 1; }));
        }
        editor->onApply();
        ASSERT_TRUE(queue.WaitUntilIdle(60000));
        XStrList errors;
        queue.TakeErrors(errors);
        EXPECT_EQ(errors.Count(), 0);
    }

    czui::fake::FakeUi ui;
    libtest::Profile profile;
    std::string dir, oldMd5, newMd5;
};

TEST_P(EditUndo, UndoAllRestoresTheTitleAndThePictures)
{
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/e" + std::to_string(n++) + "." + GetParam().ext;
        ASSERT_TRUE(libtest::Run("cp " + Q(dir + (c.startsWithPicture ? "/pictured." : "/plain.") + GetParam().ext) +
                                 " " + Q(path)));
        const std::string audio = AudioMd5(path);
        ASSERT_EQ(audio.rfind("MD5=", 0), 0u) << audio;
        Check(path, "Old Title", Pictures(c.startsWithPicture, false));

        clFixTags queue;
        EditInTheEditor(queue, path, c.picture);
        ASSERT_FALSE(HasFatalFailure());
        Check(path, "New Title", Pictures(c.oldAfterEdit, c.newAfterEdit));

        // Previously Edited → Undo All.
        const CZPreviouslyEditedList list = CZPreviouslyEdited::Read(false, 3, 10);
        ASSERT_EQ(list.ids.size(), 1u);
        const auto result =
            CZPreviouslyEdited::UndoMany(list.ids, nullptr, nullptr, [&](uint32_t id) { return queue.Undo(id); });
        EXPECT_TRUE(result.failed.empty());
        EXPECT_EQ(result.restored.size(), 1u);
        Check(path, "Old Title", Pictures(c.startsWithPicture, false));
        EXPECT_EQ(Lines(Shell("/usr/bin/python3 " + Q(dir + "/../dump.py") + " " + Q(path)))["artist"], "Old Artist");
        EXPECT_EQ(AudioMd5(path), audio);
        EXPECT_TRUE(CZPreviouslyEdited::Read(false, 3, 10).ids.empty()) << "nothing left to undo";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EditUndo, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
