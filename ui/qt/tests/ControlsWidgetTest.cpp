// The small widgets in an offscreen application: rating clicks and drawing,
// combo-box completion, a field that refuses the focus, widget search and
// embedding, drops, dialogs whose Escape reaches their owner, the clipboard,
// and rich text holding a picture.
#include <QApplication>
#include <QBuffer>
#include <QTest>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTextEdit>
#include <QUrl>

#include "platform/ui/qt/QtUi.h"
#include "ui/controls/ControlText.h"
#include "ui/qt/Controls.h"
#include "ui/qt/Dialogs.h"
#include "ui/qt/harness/UiHarness.h"

using namespace czuitest;

namespace {

// Drives small widgets with simulated clicks, keys and hand-built events, then reads back their
// state or the pixels they draw. The fixture adds nothing to UiTest, and the tests share no state:
// each builds its widgets as locals and lets callbacks write into local counters and flags
// captured by reference. Drawing is judged by colour samples from a grabbed image rather than by
// comparing whole pictures, so small changes of shape do not break a test. Order matters inside a
// test, since most checks build on the state that the earlier steps left in the same widget.
class Widgets : public UiTest {};

// The share of a row of pixels that is drawn in the filled stars' colour.
double FilledShare(const QImage& image, int fromX, int toX) {
    int filled = 0, all = 0;
    // Only the middle row is sampled, so a star counts just where it crosses half the height.
    const int y = image.height() / 2;
    for (int x = fromX; x < toX; ++x, ++all) {
        const QColor c = image.pixelColor(x, y);
        // Strong red and green with little blue means yellow to orange. White and light grey fail
        // on blue, dark outlines on red.
        if (c.red() > 200 && c.green() > 140 && c.blue() < 80)
            ++filled;
    }
    // The range is half open, so 0 to 80 samples 80 columns. An empty range gives 0 instead of
    // dividing by zero.
    return all ? double(filled) / all : 0;
}

}  // namespace

TEST_F(Widgets, RatingClicksGiveWholeRatings) {
    SNRatingStarsCtrl rating;
    rating.resize(100, 20);
    rating.setEditable(true);
    int actions = 0;
    rating.action = [&](SNRatingStarsCtrl*) { ++actions; };
    rating.show();
    // At a width of 100, ten pixels stand for one point, and the expected values fit rounding to
    // the nearest: 96 gives 10 where cutting off would give 9, and 2 gives 0 where rounding up
    // would give 1.
    const struct {
        int x;
        double rating;
    } clicks[] = {{34, 3}, {96, 10}, {2, 0}, {50, 5}};
    for (const auto& c : clicks) {
        ClickAt(&rating, QPoint(c.x, 10));
        EXPECT_EQ(rating.doubleValue(), c.rating) << "click at " << c.x;
    }
    // Each row's rating differs from the row before, so the count says nothing about a click that
    // repeats the current rating.
    EXPECT_EQ(actions, 4);
    // A left click at 80 would rate 8, so a value still at 5 shows that the click was ignored.
    QTest::mouseClick(&rating, Qt::RightButton, Qt::NoModifier, QPoint(80, 10));
    EXPECT_EQ(rating.doubleValue(), 5) << "only the left button rates";
    rating.setEditable(false);
    ClickAt(&rating, QPoint(80, 10));
    EXPECT_EQ(rating.doubleValue(), 5);
    // The count is still that of the four table clicks, so neither the right click nor the click
    // on the locked control called the action.
    EXPECT_EQ(actions, 4);
    EXPECT_EQ(rating.focusPolicy(), Qt::NoFocus);
}

TEST_F(Widgets, RatingDrawsFilledStarsUpToTheRating) {
    SNRatingStarsCtrl rating;
    rating.resize(160, 32);
    // Half of the ten points on 160 pixels puts the border at column 80, which is why the two
    // halves are measured separately.
    rating.setDoubleValue(5);
    const QImage half = rating.grab().toImage();
    Screenshot(&rating, "rating-5");
    // The row also crosses the gaps between stars, so the bound is low: more than 16 of the 80
    // columns. The empty half must be exactly 0, as a single coloured pixel would already give
    // 0.0125.
    EXPECT_GT(FilledShare(half, 0, 80), 0.2);
    EXPECT_EQ(FilledShare(half, 80, 160), 0);
    rating.setDoubleValue(10);
    EXPECT_GT(FilledShare(rating.grab().toImage(), 80, 160), 0.2);
    rating.setObjectValue(QVariant("not a number"));
    EXPECT_EQ(rating.doubleValue(), 10) << "values that are no number are ignored";
    // Zero, unlike the text above, is a number: it replaces the 10 and empties all the stars.
    rating.setObjectValue(QVariant(0));
    EXPECT_EQ(FilledShare(rating.grab().toImage(), 0, 160), 0);
    Screenshot(&rating, "rating-not-rated");
    rating.setSummary(true);
    // The rating was 0 just before. Setting it to 10 makes sure that the empty stars come from the
    // summary mode and not from the value.
    rating.setDoubleValue(10);
    EXPECT_EQ(FilledShare(rating.grab().toImage(), 0, 160), 0) << "the summary shows empty stars";
    Screenshot(&rating, "rating-summary");
}

TEST_F(Widgets, ComboBoxCompletesWithoutRegardToCase) {
    CaseInsensitiveComboBox combo;
    combo.addItems({"Abba", "ABBEY road", "Björk"});
    // Qt makes the first item added to an empty combo box the current one, which would leave
    // "Abba" in the field. Typing has to start from nothing.
    combo.setEditText(QString());
    Type(combo.lineEdit(), "abbe");
    // "abb" fits both of the first two items, and the fourth letter decides for the second. The
    // text takes the item's own spelling, and the part after the four typed letters stays selected
    // so that further typing replaces it.
    EXPECT_EQ(combo.lineEdit()->text(), "ABBEY road");
    EXPECT_EQ(combo.lineEdit()->selectedText(), "Y road");
    // Deleting the selected rest does not complete again.
    PressKey(combo.lineEdit(), Qt::Key_Backspace);
    // "ABBE" is still a prefix of an item, so completing after a deletion would bring the rest
    // back at once and Backspace could never shorten the text.
    EXPECT_EQ(combo.lineEdit()->text(), "ABBE");
    combo.lineEdit()->clear();
    // A prefix ending in a letter outside ASCII has to match as well, again in the other case.
    Type(combo.lineEdit(), "bjö");
    EXPECT_EQ(combo.lineEdit()->text(), "Björk");
}

TEST_F(Widgets, FieldAsksBeforeItTakesTheFocus) {
    QWidget window;
    auto* other = new QPushButton("other", &window);
    auto* field = new SNTextFieldEditability(&window);
    // Child widgets start at the window's origin, so without the move the field and the button
    // would overlap.
    field->move(0, 40);
    bool allow = false;
    int asked = 0;
    field->shouldBecomeEditable = [&](SNTextFieldEditability*) {
        ++asked;
        return allow;
    };
    // With the focus on the button first, the field cannot already hold it when the refusal is
    // checked.
    Focus(other);
    Click(field);
    EXPECT_FALSE(field->hasFocus());
    // One click may lead to more than one question, so only a lower bound is checked.
    EXPECT_GE(asked, 1);
    allow = true;
    Click(field);
    EXPECT_TRUE(field->hasFocus());
    Type(field, "ok");
    EXPECT_EQ(field->text(), "ok");
}

TEST_F(Widgets, SubviewSearchIsBreadthFirstAndEmbeddingFollowsTheParent) {
    QWidget root;
    auto* box = new QWidget(&root);
    box->setObjectName("box");
    // This button lies one level deeper but is created before the shallow one. A depth-first
    // search would meet it first, so the result tells the two orders apart.
    auto* deepButton = new QPushButton("deep", box);
    deepButton->setObjectName("deep");
    auto* label = new QLabel("label", &root);
    label->setObjectName("caption");
    auto* shallowButton = new QPushButton("shallow", &root);
    shallowButton->setObjectName("shallow");

    EXPECT_EQ(recurFindSubViewOfClass(&root, nullptr), box) << "both open: the first subview";
    EXPECT_EQ(recurFindSubViewOfClass(&root, &QPushButton::staticMetaObject), shallowButton);
    // The name is a further condition: the shallow button has the right class but is passed over.
    EXPECT_EQ(recurFindSubViewOfClass(&root, &QPushButton::staticMetaObject, "deep"), deepButton);
    // Unlike the recurring search, this one looks at direct children only, and "deep" is a
    // grandchild of the root.
    EXPECT_EQ(findSubViewOfClass(&root, &QPushButton::staticMetaObject, "deep"), nullptr);
    EXPECT_EQ(findSubViewOfClass(&root, nullptr, "caption"), label);
    EXPECT_EQ(findButton(&root), shallowButton);
    EXPECT_EQ(findTextField(&root), nullptr);

    // A long chain is searched past the point where the visited views are
    // dropped from the work list.
    QWidget* parent = &root;
    // Each widget becomes the parent of the next, so the text field ends up 451 levels below the
    // root. The root owns the whole chain.
    for (int i = 0; i < 450; ++i)
        parent = new QWidget(parent);
    auto* bottom = new QTextEdit(parent);
    bottom->setObjectName("bottom");
    EXPECT_EQ(recurFindSubViewOfClass(&root, &QTextEdit::staticMetaObject, "bottom"), bottom);

    QWidget host;
    host.resize(300, 200);
    auto* view = new QWidget;
    embedInView(view, &host);
    // The host is not shown yet, so embedding has to set the geometry at once and not wait for a
    // resize event.
    EXPECT_EQ(view->geometry(), QRect(0, 0, 300, 200));
    host.resize(500, 260);
    // Qt holds back the resize event of a hidden widget until it is shown, so the new size can
    // only reach the view after this.
    host.show();
    ProcessEvents();
    EXPECT_EQ(view->geometry(), QRect(0, 0, 500, 260));
}

namespace {

class RecordingDropTarget : public SNDropTarget {
public:
    czui::UiDragOperation draggingEntered(const czui::UiDragData& data, SNDropTargetView*) override {
        // Recorded before the answer is chosen, so a refused drag can be inspected too. Copy makes
        // the view accept the event, None makes it refuse.
        entered = data;
        return data.filePaths.empty() ? czui::UiDragOperation::None : czui::UiDragOperation::Copy;
    }
    bool performDragOperation(const czui::UiDragData& data, SNDropTargetView*) override {
        dropped = data;
        return true;
    }
    czui::UiDragData entered, dropped;
};

}  // namespace

TEST_F(Widgets, DropTargetHearsWhatIsDragged) {
    SNDropTargetView view;
    RecordingDropTarget target;
    view.dropTarget = &target;
    view.resize(100, 100);
    view.show();
    QMimeData files;
    // One local file and one web address, to see them sorted into filePaths and urls.
    files.setUrls({QUrl::fromLocalFile("/music/Cover.jpg"), QUrl("https://example.org/art.png")});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers directly and returns when the event is handled, so the mime data can live
    // on the stack and no real drag is needed.
    QCoreApplication::sendEvent(&view, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(target.entered.filePaths, std::vector<std::string>{"/music/Cover.jpg"});
    EXPECT_EQ(target.entered.urls, std::vector<std::string>{"https://example.org/art.png"});
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(target.dropped.filePaths, std::vector<std::string>{"/music/Cover.jpg"});

    QMimeData text;
    text.setText("just words");
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &refused);
    EXPECT_FALSE(refused.isAccepted());
    EXPECT_EQ(target.entered.text, "just words");
}

TEST_F(Widgets, DialogEscapeAndSheetAnswers) {
    QWidget parent;
    parent.resize(400, 300);
    parent.show();

    SNWindowCancellable dialog(&parent);
    int cancelled = 0;
    dialog.cancelOperation = [&](SNWindowCancellable*) { ++cancelled; };
    auto* edit = new QLineEdit(&dialog);
    QString committed;
    // QLineEdit sends editingFinished on Return or on losing the focus, not for each letter. No
    // Return is typed here, so the text is committed only if ending the dialog makes the field
    // finish.
    QObject::connect(edit, &QLineEdit::editingFinished, [&] { committed = edit->text(); });
    int answer = -1;
    // The call returns while the dialog is open, and the answer comes later through the callback.
    // The start value -1 stands for no answer yet.
    kzdialogs::beginDialogIn(&dialog, &parent, [&](int code) { answer = code; });
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
    PressKey(&dialog, Qt::Key_Escape);
    EXPECT_EQ(cancelled, 1);
    EXPECT_TRUE(dialog.isVisible()) << "Escape went to the owner, not to the dialog";
    edit->setFocus();
    Type(edit, "typed");
    kzdialogs::endDialog(&dialog, czui::kUiResponseOK);
    EXPECT_EQ(committed, "typed") << "OK commits the field being edited";
    EXPECT_EQ(answer, czui::kUiResponseOK);
    EXPECT_FALSE(dialog.isVisible());

    // Without an owner's handler Escape rejects as in any dialog.
    QDialog sheet(&parent);
    int sheetAnswer = -1;
    SheetFallback::beginSheet(&sheet, &parent, [&](int code) { sheetAnswer = code; });
    // Closing a window with this attribute can end the application when it is the last one.
    EXPECT_FALSE(sheet.testAttribute(Qt::WA_QuitOnClose));
    // 7 is neither QDialog::Accepted nor QDialog::Rejected, so the code has to come through
    // unchanged.
    SheetFallback::endSheet(&sheet, 7);
    EXPECT_EQ(sheetAnswer, 7);
    EXPECT_FALSE(sheet.isVisible());
}

TEST_F(Widgets, ClipboardCarriesFilesTextAndPictures) {
    czui::qt::QtClipboard clipboard;
    czui::UiDragData data;
    data.filePaths = {"/music/a b.flac"};
    data.text = "ignored when files are given";
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The length is given because PNG data holds zero bytes, at which a plain C string would end.
    data.imageBytes.assign(png.constData(), size_t(png.size()));
    data.imageMimeType = "image/png";
    clipboard.SetContents(data);
    const czui::UiDragData back = clipboard.Contents();
    EXPECT_EQ(back.filePaths, data.filePaths);
    EXPECT_EQ(back.imageMimeType, "image/png");
    // Only the decoded size is compared, so the clipboard is free to encode the picture anew. The
    // unequal sides would reveal a swap.
    EXPECT_EQ(QImage::fromData(QByteArray::fromStdString(back.imageBytes)).size(), QSize(4, 3));
    clipboard.Clear();
    EXPECT_TRUE(clipboard.Contents().Empty());
}

TEST_F(Widgets, GrayedLabelsAndCheckedButtons) {
    QLabel label("text");
    setGrayed(&label, true);
    EXPECT_TRUE(grayed(&label));
    setGrayed(&label, false);
    EXPECT_FALSE(grayed(&label));
    QPushButton button("b");
    // A new QPushButton is not checkable, and its own setChecked leaves such a button as it is, so
    // the helper has to do more than pass the call on.
    setChecked(&button, true);
    EXPECT_TRUE(checked(&button));
    setChecked(&button, false);
    EXPECT_FALSE(checked(&button));
}

// The tint covers whatever the view itself draws, and only once it is set;
// a tint with alpha lets the background through.
TEST_F(Widgets, TintCoversTheViewOnlyWhenSet) {
    QWidget holder;
    holder.resize(40, 30);
    CZTintView tint(&holder);
    // A white background painted by the widget itself gives the blend a known base, independent of
    // the theme.
    tint.setAutoFillBackground(true);
    QPalette palette = tint.palette();
    palette.setColor(QPalette::Window, Qt::white);
    tint.setPalette(palette);
    tint.resize(40, 30);
    // An invalid colour means no tint. Black with alpha 128 over white leaves 255 * (1 - 128/255)
    // = 127. One widget serves all the cases, so each tint must replace the one before and not add
    // to it.
    const struct {
        QColor tint;
        QColor expected;
    } cases[] = {
        {QColor(), Qt::white},
        {QColor(0, 0, 255), QColor(0, 0, 255)},
        {QColor(0, 0, 0, 128), QColor(127, 127, 127)},
    };
    for (const auto& c : cases) {
        tint.setTint(c.tint);
        const QImage image = tint.grab().toImage();
        // Two opposite corners and the middle, with (39, 29) as the last pixel of 40 by 30, show
        // that the tint reaches the edges. The tolerance of 2 allows for rounding in the blend.
        for (const QPoint at : {QPoint(0, 0), QPoint(20, 15), QPoint(39, 29)}) {
            const QColor got = image.pixelColor(at);
            EXPECT_NEAR(got.red(), c.expected.red(), 2) << c.tint.name(QColor::HexArgb).toStdString();
            EXPECT_NEAR(got.green(), c.expected.green(), 2);
            EXPECT_NEAR(got.blue(), c.expected.blue(), 2);
        }
    }
    Screenshot(&tint, "half-black-tint");
}

// The rich text of a picture is one that Qt's rich text shows: a label
// draws the picture it holds at the size asked for.
TEST_F(Widgets, RichTextShowsThePictureItHolds) {
    QImage made(30, 20, QImage::Format_RGB32);
    made.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && made.save(&buffer, "PNG"));
    const std::optional<std::string> html = czcontrols::ImageHtml(png.toStdString(), {40, 40});
    ASSERT_TRUE(html);
    QLabel label;
    label.setContentsMargins(0, 0, 0, 0);
    label.setText(QString::fromStdString(*html));
    label.resize(label.sizeHint());
    // Taken as plain text it would be one line of letters.
    EXPECT_GE(label.height(), 40);
    QImage shown(label.size(), QImage::Format_RGB32);
    // On a white start, dark cyan in the middle can only come from the picture.
    shown.fill(Qt::white);
    label.render(&shown);
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(Qt::darkCyan));
}
