// The module's model and options: a file the library does not hold is
// read from the file itself (several values joined by the delimiter come
// back joined by CR), the undo option is read again on request, and the
// four options land in the settings store under the names the queue and
// the library read.
#include <gtest/gtest.h>

#include "base/settings/XRegistry.h"
#include "idtags/model/IDTagsModel.h"
#include "idtags/model/IDTagsOptions.h"
#include "idtags/tests/IDTagsTestSupport.h"

using namespace idtest;

namespace {

class IDTagsModelTest : public ::testing::Test {
protected:
    libtest::Profile profile;
    void SetUp() override
    {
        XRegistry::DeleteValue(L"Tag-NoUndo");
        XRegistry::DeleteValue(L"Tag-WritePreserveModDate");
        XRegistry::DeleteValue(L"Tag-MultiValDelimiter");
        XRegistry::DeleteValue(L"Tag-CustomTags");
    }
    void TearDown() override { SetUp(); }
};

TEST_F(IDTagsModelTest, FileOutsideTheLibraryIsReadFromTheFile)
{
    const std::string dir = profile.dir.path;
    ASSERT_TRUE(libtest::Run("cd " + Q(dir) +
                             " && sox -q -n -r 44100 -c 2 -b 16 tone.wav synth 0.3 sine 440"
                             " && ffmpeg -v error -y -i tone.wav -metadata title=T -metadata 'artist=A;B' a.flac"));
    ASSERT_TRUE(XRegistry::SetString(L";", L"Tag-MultiValDelimiter"));
    IDTagsModel model;
    NTag tags, props;
    STSnAudioInfo info{};
    ASSERT_TRUE(model.LookupFileTags(XStr((dir + "/a.flac").c_str()), tags, info, props));
    EXPECT_STREQ(XStr(tags.GetValue(L"TITLE")).UTF8(), "T");
    EXPECT_STREQ(XStr(tags.GetValue(L"ARTIST")).UTF8(), "A\rB");
    EXPECT_GT(info.Lengthmsec, 250);
    EXPECT_GT(props.Count(), 0);
    EXPECT_FALSE(model.LookupFileTags(XStr((dir + "/tone.txt").c_str()), tags, info, props));
    EXPECT_EQ(tags.Count(), 0);
}

TEST_F(IDTagsModelTest, OptionsAreWrittenAtOnceAndReadAgain)
{
    IDTagsModel model;
    EXPECT_TRUE(model.storeUndo) << "undo is on while the value is absent";
    EXPECT_TRUE(CZIDTagsOptions::EnableUndo());
    CZIDTagsOptions::SetEnableUndo(false);
    EXPECT_EQ(XRegistry::GetDWORD(L"Tag-NoUndo"), 1u);
    EXPECT_TRUE(model.storeUndo);
    model.ReloadOptions();
    EXPECT_FALSE(model.storeUndo);

    CZIDTagsOptions::SetPreserveModifiedDate(true);
    EXPECT_EQ(XRegistry::GetDWORD(L"Tag-WritePreserveModDate"), 1u);

    struct Case {
        bool enabled;
        const char* text;
        bool stored;
    } cases[] = {{true, ";", true}, {true, "", false}, {false, " / ", false}, {true, " / ", true}};
    for (const Case& c : cases) {
        CZIDTagsOptions::SetDelimiter(c.enabled, c.text);
        EXPECT_EQ(XRegistry::ValueExists(L"Tag-MultiValDelimiter"), c.stored) << c.text;
        EXPECT_EQ(CZIDTagsOptions::Delimiter(), c.stored ? c.text : "");
    }
    CZIDTagsOptions::SetCustomTags("MOOD;TEMPO");
    EXPECT_EQ(CZIDTagsOptions::CustomTags(), "MOOD;TEMPO");
    CZIDTagsOptions::SetCustomTags("");
    EXPECT_TRUE(XRegistry::ValueExists(L"Tag-CustomTags")) << "an empty list is stored";
    EXPECT_EQ(CZIDTagsOptions::CustomTags(), "");
}

}  // namespace
