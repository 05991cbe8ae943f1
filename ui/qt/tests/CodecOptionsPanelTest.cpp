// The codec options page in a real window: reached from the folder
// browser's options button, the option rows of the real modules above the
// codec list, a choice made by keyboard stored only on OK, Cancel and
// Escape writing nothing, and a settings file that cannot be written
// keeping the page and the choices.
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>

#include "base/settings/XRegistry.h"
#include "base/tests/TestSupport.h"
#include "platform/ProcessEnv.h"
#include "ui/library/FolderTree.h"
#include "ui/qt/codecs/CZCodecOptions.h"
#include "ui/qt/codecs/SNCCodecLogos.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/library/FolderBrowserPanel.h"

using namespace czuitest;

namespace {

// The tests open the codec options page from the folder browser, change a row by keyboard or
// through the model, leave by OK, Cancel or Escape, and then look at what the settings hold under
// this key. The fixture points the settings at a file in a scratch folder, so a test begins with
// nothing stored and the rows show their first values. The registry keeps a cache, so it is
// dropped whenever the location changes or a stored value is to be checked.
constexpr const wchar_t* kTagging = L"Software\\Velmora\\Sonalto\\Tagging";

class CodecOptionsPage : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // The settings variable was changed when the fixture was constructed, before SetUp runs;
        // values cached from an earlier location must not reach this test.
        XRegistry::DropCache();
        host = CZPanelHost::newEmptyWindow();
        host->suppressReturnToLauncher = true;
        FolderTreeSources sources;
        sources.home = scratch.path;
        sources.user = "tester";
        // The local pointer ends with SetUp, so browser does not keep the panel by a plain shared
        // pointer and the tests can ask whether the host shows it again.
        auto shown = CZFolderBrowserPanel::create(MakeFolderRoots(sources));
        browser = shown;
        host->setCurrentPanel(shown);
        window = HostWindow(host);
    }
    void TearDown() override {
        UiTest::TearDown();
        // Dropped after the base teardown, so that values cached while it runs do not reach the
        // next test either.
        XRegistry::DropCache();
    }

    // Opens the page by the browser's button and waits for its rows.
    HostHeld<CZCodecOptions> Open() {
        Click(Find<QPushButton>("codecOptionsButton", window));
        HostHeld<CZCodecOptions> page = std::dynamic_pointer_cast<CZCodecOptions>(host->currentPanel());
        EXPECT_TRUE(page);
        // The ASSERT macros need a function returning void, so a failure is recorded by EXPECT and
        // an empty holder goes back; callers assert on it before using the page.
        if (!page)
            return {};
        EXPECT_TRUE(WaitUntil([&] { return page->isLoaded(); }));
        return page;
    }
    // The row of a pop-up by its settings key.
    static int RowOf(CZCodecOptions& page, const std::string& key) {
        // The option rows come first in the table, so an index into them is also the table row. An
        // unknown key gives -1.
        const auto& rows = page.model()->codecs()->options().rows();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].internalName == key)
                return int(i);
        return -1;
    }
    // Reads past the cache, so the answer reflects what was really saved. The missing flag tells
    // an absent value from a stored zero, and some callers want only that flag.
    static uint32_t Stored(const wchar_t* name, bool* missing) {
        XRegistry::DropCache();
        return XRegistry::GetDWORD(name, L"HKCU", kTagging, missing);
    }

    // The folder is declared before the variable because the variable's value is built from its
    // path; members are initialized in this order and destroyed in reverse.
    cztest::ScratchDir scratch;
    cztest::EnvScope settings{"VORODO_XREGISTRY_LOCATION", scratch.path + "/XRegistry"};
    std::shared_ptr<CZPanelHost> host;
    // The browser and its options page are held as the program holds them.
    HostHeld<CZFolderBrowserPanel> browser;
    QWidget* window = nullptr;
};

}  // namespace

TEST_F(CodecOptionsPage, OptionRowsAboveTheCodecList) {
    auto page = Open();
    ASSERT_TRUE(page);
    CZCodecOptionsModel* model = page->model();
    QTableView* table = page->table();
    EXPECT_EQ(model->index(0, 0).data().toString(), "ID Tagging");
    EXPECT_FALSE(model->flags(model->index(0, 0)) & Qt::ItemIsSelectable) << "headers take no selection";
    // The pointer from lock() lives until the end of the statement, long enough for the reference
    // that RowOf takes.
    const int tagCreation = RowOf(*page.lock(), "Tagging\\Mp3TagDefault");
    ASSERT_GE(tagCreation, 0);
    EXPECT_EQ(model->index(tagCreation - 1, 0).data().toString(), "mp3 ID Tagging");
    EXPECT_EQ(model->index(tagCreation, 0).data().toString(), "Tag Creation");
    EXPECT_EQ(model->index(tagCreation, 1).data().toString(), "Ape2 & ID3v1") << "nothing stored: the first value";
    EXPECT_TRUE(model->flags(model->index(tagCreation, 1)) & Qt::ItemIsEditable);

    // The codec list follows the last option row: its header, then the
    // thirteen decoders, none selectable, each with its logo.
    const int options = int(model->codecs()->options().rows().size());
    // One header and thirteen decoders make 14: with 20 option rows, the header would be row 20
    // and the decoders rows 21 to 33.
    EXPECT_EQ(model->rowCount(), options + 14);
    EXPECT_EQ(model->index(options, 0).data().toString(), "Installed Decoders");
    for (int r = options + 1; r < model->rowCount(); ++r) {
        // Compared as a whole and not as a mask, so an editable or selectable decoder row fails as
        // well.
        EXPECT_EQ(model->flags(model->index(r, 0)), Qt::ItemIsEnabled);
        EXPECT_FALSE(model->index(r, 0).data(Qt::DecorationRole).value<QIcon>().isNull())
            << model->index(r, 0).data().toString().toStdString();
    }
    const QModelIndex mp3 = model->index(options + 4, 1);
    EXPECT_EQ(model->index(options + 4, 0).data().toString(), "mp3 Decoder");
    EXPECT_TRUE(mp3.data().toString().endsWith(".mpeg, .mpg, .mpga, .mpx")) << mp3.data().toString().toStdString();
    EXPECT_EQ(table->rowHeight(options + 4), 56);

    // The logos, and their small form drawn for the screen.
    EXPECT_NE(SNCCodecLogos::squareLogoOfCodec("MP3-mpeg123"), nullptr);
    // A name without a square logo gives null, which a caller has to expect.
    EXPECT_EQ(SNCCodecLogos::squareLogoOfCodec("Speex"), nullptr);
    const KZImageRef small = SNCCodecLogos::comboBoxLogoOfCodec("FLAC", table);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->size(), (czui::UiSize{16, 16}));
    // The logical size stays 16 while the pixels follow the screen: 16 at a ratio of 1, 32 at a
    // ratio of 2.
    EXPECT_EQ(small->sizeInPixels().w, 16 * table->devicePixelRatioF());

    Screenshot(window, "codec-options");
    // Starting three rows above the list's header puts the last options and the first decoders in
    // one picture.
    table->scrollTo(model->index(options - 3, 0), QAbstractItemView::PositionAtTop);
    Screenshot(window, "codec-list");
    table->scrollToBottom();
    Screenshot(window, "codec-list-end");
}

TEST_F(CodecOptionsPage, ChoiceByKeyboardStoredOnOK) {
    auto page = Open();
    ASSERT_TRUE(page);
    QTableView* table = page->table();
    const int row = RowOf(*page.lock(), "Tagging\\Mp3TagDefault");
    // The current cell is the row's name in column 0, yet Return opens the pop-up for the value,
    // which the model shows in column 1.
    table->setCurrentIndex(page->model()->index(row, 0));
    Focus(table);
    PressKey(table, Qt::Key_Return);
    auto* combo = Find<QComboBox>("codecOptionCombo", table);
    ASSERT_NE(combo, nullptr) << "Return opens the pop-up";
    EXPECT_EQ(combo->count(), 5);
    // The next keys go to the list and not to the combo box, so the list has to be visible first.
    ASSERT_TRUE(WaitUntil([&] { return combo->view()->isVisible(); })) << "with its list shown";
    Screenshot(window, "tag-creation-list");
    // With nothing stored the pop-up starts at entry 0, so three steps down reach entry 3,
    // "ID3v2"; the same 3 is what OK stores below.
    for (int i = 0; i < 3; ++i)
        PressKey(combo->view(), Qt::Key_Down);
    PressKey(combo->view(), Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return page->model()->index(row, 1).data().toString() == "ID3v2"; }));
    Screenshot(window, "tag-creation-chosen");
    bool missing = false;
    Stored(L"Mp3TagDefault", &missing);
    EXPECT_TRUE(missing) << "nothing is written before OK";

    Click(page->okButton());
    EXPECT_TRUE(browser.shownBy(host)) << "back to the browser";
    EXPECT_EQ(Stored(L"Mp3TagDefault", &missing), 3u);
    EXPECT_FALSE(missing);
    Stored(L"FLACRating", &missing);
    EXPECT_FALSE(missing) << "every option is stored, changed or not";
}

TEST_F(CodecOptionsPage, CancelAndEscapeWriteNothing) {
    // Both rounds share one window and one settings file: the second can open the page only
    // because the first came back to the browser.
    for (const char* how : {"cancel", "escape"}) {
        SCOPED_TRACE(how);
        bool resumed = false;
        Click(Find<QPushButton>("codecOptionsButton", window));
        HostHeld<CZCodecOptions> page = std::dynamic_pointer_cast<CZCodecOptions>(host->currentPanel());
        ASSERT_TRUE(page);
        page->resumeFromConfig = [&] { resumed = true; };
        ASSERT_TRUE(WaitUntil([&] { return page->isLoaded(); }));
        const int row = RowOf(*page.lock(), "Tagging\\Mp3TagDefault");
        // Leaves a changed choice pending; without one, finding nothing stored would not show that
        // leaving the page discards changes.
        ASSERT_TRUE(page->model()->setData(page->model()->index(row, 1), 4));
        if (std::string(how) == "cancel")
            Click(page->cancelButton());
        else
            PressKey(page->table(), Qt::Key_Escape);
        EXPECT_TRUE(browser.shownBy(host)) << "back to the browser";
        EXPECT_TRUE(resumed);
        bool missing = false;
        Stored(L"Mp3TagDefault", &missing);
        EXPECT_TRUE(missing);
    }
}

TEST_F(CodecOptionsPage, UnwritableSettingsKeepThePageAndTheChoices) {
    auto page = Open();
    ASSERT_TRUE(page);
    const int row = RowOf(*page.lock(), "Tagging\\Mp3TagDefault");
    ASSERT_TRUE(page->model()->setData(page->model()->index(row, 1), 2));
    {
        // The settings file's place taken by a folder.
        cztest::EnvScope blocked("VORODO_XREGISTRY_LOCATION", scratch.path);
        // Dropped after the variable changes, so that the save has to deal with the folder and not
        // with what was cached from the usable file.
        XRegistry::DropCache();
        Click(page->okButton());
        EXPECT_TRUE(page.shownBy(host)) << "the page stays";
        EXPECT_TRUE(page->messageLabel()->isVisible());
        EXPECT_TRUE(page->messageLabel()->text().contains("could not be saved"));
        Screenshot(window, "settings-not-written");
    }
    bool missing = false;
    // The block has ended and the usual location is back, so this reads the real settings file and
    // shows that the failed OK left nothing there.
    Stored(L"Mp3TagDefault", &missing);
    EXPECT_TRUE(missing);
    // The same page is used again without choosing anew, so the 2 stored now can only come from
    // the choice made before the failure.
    Click(page->okButton());
    EXPECT_TRUE(browser.shownBy(host)) << "back to the browser";
    EXPECT_EQ(Stored(L"Mp3TagDefault", &missing), 2u) << "the choice was kept for the second OK";
}
