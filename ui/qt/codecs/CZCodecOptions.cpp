/*
 * Shows the codec options and the installed codecs in one two-column table and saves the choices
 * on OK. create builds the widgets at once and reads the data in the background; loaded then gives
 * the data to the model on the main loop, sizes the rows and enables OK. A choice travels from the
 * delegate's combo box through setData into the held data, and apply writes it only on OK. mLoaded
 * bars saving before the data are there, and mLeft keeps the panel from leaving twice.
 */
#include "ui/qt/codecs/CZCodecOptions.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "base/files/XPath.h"
#include "base/system/AppLog.h"
#include "platform/ui/UiServices.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/codecs/SNCCodecLogos.h"
#include "ui/qt/library/ImageQt.h"
#include "ui/qt/tables/TableCells.h"

#ifndef CZ_VERSION
// Used when the build does not define a version; create passes it to dataInit.
#define CZ_VERSION "0"
#endif

using Kind = SNCConfigPanelCodecs::RowKind;

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// These kinds use only the first column, so loaded joins their two cells into one; option and
// codec rows keep both.
bool SpansRow(Kind kind) {
    return kind == Kind::Separator || kind == Kind::Label || kind == Kind::Header || kind == Kind::ListHeader;
}

// Return, Enter and Space open the pop-up of the row under the cursor, as
// they press a pop-up button.
class CodecOptionsTable : public QTableView {
public:
    using QTableView::QTableView;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        // While an editor is open these keys are left to the base class. The cursor may be in
        // either column, but the values are in column 1, so the edit starts there.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && state() != EditingState) {
            const QModelIndex value = currentIndex().siblingAtColumn(1);
            // A row that cannot be edited, such as a decoder, falls through to the table's usual
            // key handling.
            if (value.isValid() && (model()->flags(value) & Qt::ItemIsEditable)) {
                edit(value);
                return;
            }
        }
        QTableView::keyPressEvent(event);
    }
};

// Views ask for the decoration again and again while painting, so icons are cached by name. A
// codec without a logo is cached too, as a null icon, which saves looking it up again. The map is
// never freed, so no icon is destroyed after the application object has gone. There is no lock:
// call this on the main thread only.
QIcon LogoIcon(const std::string& moduleName) {
    static auto* icons = new std::map<std::string, QIcon>;
    auto found = icons->find(moduleName);
    if (found != icons->end())
        return found->second;
    QIcon icon;
    const std::string title = GetFileTitle(XStr(moduleName.c_str(), true)).UTF8();
    if (const KZImageRef logo = SNCCodecLogos::squareLogoOfCodec(Q(title)))
        icon = QIcon(QPixmap::fromImage(ToQImage(*logo)));
    return (*icons)[moduleName] = icon;
}

}  // namespace

// ---------------------------------------------------------------- model

void CZCodecOptionsModel::setData(std::shared_ptr<SNCConfigPanelCodecs> data) {
    // The reset makes attached views drop indexes that belonged to the former data.
    beginResetModel();
    mData = std::move(data);
    endResetModel();
}

// Gives a default reference before the data arrive or for a negative row, so flags and the
// delegate can ask without testing mData first.
SNCConfigPanelCodecs::RowRef CZCodecOptionsModel::rowRef(int row) const {
    if (!mData || row < 0)
        return {};
    return mData->row(size_t(row));
}

int CZCodecOptionsModel::rowCount(const QModelIndex& parent) const {
    // No rows are reported until the data are set, so the table stands empty while the codecs are
    // read.
    return parent.isValid() || !mData ? 0 : int(mData->numberOfRows());
}

int CZCodecOptionsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

// The kind of a row tells which list ref.index counts in: the option rows for Label, Header and
// Combo, and the header titles, decoders or encoders of the codec list for the others. Using the
// index with another list would show the wrong entry or read past its end.
QVariant CZCodecOptionsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || !mData)
        return {};
    const SNCConfigPanelCodecs::RowRef ref = rowRef(index.row());
    const int column = index.column();
    switch (ref.kind) {
    case Kind::Label:
    case Kind::Header: {
        const SNCCodecOptionRow& row = mData->options().rows()[ref.index];
        if (column == 0 && (role == Qt::DisplayRole || role == Qt::AccessibleTextRole))
            return QObject::tr(row.title.c_str());
        if (role == Qt::FontRole) {
            QFont font = QApplication::font();
            font.setBold(true);
            return font;
        }
        return {};
    }
    case Kind::Combo: {
        const SNCCodecOptionRow& row = mData->options().rows()[ref.index];
        // A selected index beyond the values, as in a row that has none, shows an empty text
        // instead of reading out of range.
        const QString value = row.selectedIdx < row.values.size() ? Q(row.values[row.selectedIdx]) : QString();
        if (column == 0 && (role == Qt::DisplayRole || role == Qt::AccessibleTextRole))
            return Q(row.title);
        if (column == 1) {
            if (role == Qt::DisplayRole)
                return value;
            // The value alone would not tell a screen reader which option it belongs to, so the
            // title goes first, as in "Quality: High".
            if (role == Qt::AccessibleTextRole)
                return Q(row.title) + ": " + value;
            // An edit works on the position in the list, not on the text; setEditorData and
            // setData both rely on that.
            if (role == Qt::EditRole)
                return int(row.selectedIdx);
            // Hands the delegate the whole list of choices, so it can fill its combo box without
            // knowing the option classes.
            if (role == kValuesRole) {
                QStringList values;
                for (const std::string& v : row.values)
                    values << Q(v);
                return values;
            }
        }
        return {};
    }
    case Kind::ListHeader:
        if (column == 0 && (role == Qt::DisplayRole || role == Qt::AccessibleTextRole))
            return QObject::tr(mData->codecsList()->headerTitle(ref.index)->c_str());
        if (role == Qt::FontRole) {
            QFont font = QApplication::font();
            font.setBold(true);
            return font;
        }
        return {};
    case Kind::Decoder: {
        const STDecoderItem& item = mData->codecsList()->decoders()[ref.index];
        if (column == 0) {
            if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
                return Q(item.description);
            if (role == Qt::DecorationRole)
                return LogoIcon(item.name);
        } else {
            if (role == Qt::DisplayRole)
                return Q(item.version) + "\n" + Q(item.extensions);
            // The cell shows version and extensions on two lines; spoken and tool tip text put the
            // same facts into a phrase.
            if (role == Qt::AccessibleTextRole || role == Qt::ToolTipRole)
                return QObject::tr("version %1, decodes %2").arg(Q(item.version), Q(item.extensions));
        }
        return {};
    }
    case Kind::Encoder: {
        const STEncoderItem& item = mData->codecsList()->encoders()[ref.index];
        if (column == 0) {
            if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
                return Q(item.title);
            // Encoders are looked up by title and decoders by name, in the one icon cache.
            if (role == Qt::DecorationRole)
                return LogoIcon(item.title);
        } else if (role == Qt::DisplayRole) {
            return Q(item.version) + "\n" + Q(item.extension);
        }
        return {};
    }
    default:
        return {};
    }
}

// Accepts only an edit of column 1 in an option row, with an index in range. For three values 0 to
// 2 pass; -1, 3 or something that is not a number returns false and leaves the row as it was.
bool CZCodecOptionsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != 1 || role != Qt::EditRole)
        return false;
    const SNCConfigPanelCodecs::RowRef ref = rowRef(index.row());
    if (ref.kind != Kind::Combo)
        return false;
    bool ok = false;
    const int chosen = value.toInt(&ok);
    SNCCodecOptionRow& row = mData->options().rows()[ref.index];
    if (!ok || chosen < 0 || size_t(chosen) >= row.values.size())
        return false;
    // Held until OK: nothing is written before.
    row.selectedIdx = uint32_t(chosen);
    // Tells the views to draw the cell again with the new value.
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags CZCodecOptionsModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Only the option rows take input; the codec list is read only.
    if (rowRef(index.row()).kind != Kind::Combo)
        return Qt::ItemIsEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Only the value cell can be edited; the title cell can still be selected, and
    // CodecOptionsTable moves from it to the value.
    if (index.column() == 1)
        f |= Qt::ItemIsEditable;
    return f;
}

// ---------------------------------------------------------------- delegate

void CZCodecOptionsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    const auto* model = qobject_cast<const CZCodecOptionsModel*>(index.model());
    // Under another type of model the kind is None, and the cell is drawn in the standard way.
    const Kind kind = model ? model->rowRef(index.row()).kind : Kind::None;
    if (kind == Kind::Header || kind == Kind::ListHeader) {
        // A band across the table, its title at the bottom.
        QRect band = option.rect;
        // The row may be taller than its band. Measuring the band up from the bottom leaves the
        // rest of the height as a gap above the title.
        if (kind == Kind::ListHeader)
            band.setTop(band.bottom() - int(SNCTableRowHeader::rowHeight()));
        painter->fillRect(band, option.palette.alternateBase());
        // The view uses the same painter for the cells that follow, so the font and pen set here
        // have to be put back.
        painter->save();
        painter->setFont(index.data(Qt::FontRole).value<QFont>());
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(band.adjusted(10, 0, -10, -6), Qt::AlignLeft | Qt::AlignBottom, index.data().toString());
        painter->restore();
        return;
    }
    if (kind == Kind::Combo && index.column() == 1) {
        // Only the look of a combo box is painted; a real one exists just during an edit. The
        // inset is the same as in updateEditorGeometry, so nothing jumps when the editor opens.
        // Change both together.
        QStyleOptionComboBox box;
        box.rect = option.rect.adjusted(4, 2, -8, -2);
        box.state = option.state | QStyle::State_Enabled;
        box.palette = option.palette;
        box.currentText = index.data().toString();
        box.editable = false;
        QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawComplexControl(QStyle::CC_ComboBox, &box, painter, option.widget);
        style->drawControl(QStyle::CE_ComboBoxLabel, &box, painter, option.widget);
        return;
    }
    // A copy, since the option passed in is const. Labels move in by 10 and option titles by 24,
    // which sets the options under their heading.
    QStyleOptionViewItem opt = option;
    if (kind == Kind::Label)
        opt.rect.adjust(10, 0, 0, 0);
    else if (kind == Kind::Combo && index.column() == 0)
        opt.rect.adjust(24, 0, 0, 0);
    QStyledItemDelegate::paint(painter, opt, index);
}

QWidget* CZCodecOptionsDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                              const QModelIndex& index) const {
    auto* combo = new QComboBox(parent);
    combo->setObjectName("codecOptionCombo");
    combo->setAccessibleName(index.siblingAtColumn(0).data().toString());
    combo->addItems(index.data(CZCodecOptionsModel::kValuesRole).toStringList());
    // The editor opens with its list shown, and a choice ends the edit at
    // once, as a pop-up button's does.
    QTimer::singleShot(0, combo, [combo] { combo->showPopup(); });
    // activated fires when the user picks an entry, even the one already current, but not for
    // setCurrentIndex. So setEditorData does not commit, and picking the same value again still
    // closes the editor.
    connect(combo, QOverload<int>::of(&QComboBox::activated), this, [this, combo] {
        auto* self = const_cast<CZCodecOptionsDelegate*>(this);
        // Committing comes first: it makes the view call setModelData, which reads the combo box,
        // and closing then lets the view discard that box.
        emit self->commitData(combo);
        emit self->closeEditor(combo);
    });
    return combo;
}

void CZCodecOptionsDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* combo = qobject_cast<QComboBox*>(editor))
        combo->setCurrentIndex(index.data(Qt::EditRole).toInt());
}

void CZCodecOptionsDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    // A combo box without entries has index -1, and then nothing is written.
    if (auto* combo = qobject_cast<QComboBox*>(editor); combo && combo->currentIndex() >= 0)
        model->setData(index, combo->currentIndex());
}

void CZCodecOptionsDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                  const QModelIndex&) const {
    editor->setGeometry(option.rect.adjusted(4, 2, -8, -2));
}

// ---------------------------------------------------------------- panel

CZCodecOptions::CZCodecOptions() : QtPanel(new QWidget) {
    setTitle("Codec Options");
}

CZCodecOptions::~CZCodecOptions() = default;

// The panel is returned before its data exist, so the host can show it with the reading message.
// If it is closed meanwhile, the weak pointer comes back empty and the finished data are dropped;
// a strong one would keep a closed panel alive until the reading ends.
std::shared_ptr<CZCodecOptions> CZCodecOptions::create() {
    std::shared_ptr<CZCodecOptions> panel(new CZCodecOptions);
    panel->build();
    std::weak_ptr<CZCodecOptions> weak = panel;
    // Every module is created and asked a few thousand times: not on the
    // main thread.
    czui::Background().Run([weak] {
        // Only the background block touches the data until they are posted to the main loop, so
        // the handover needs no lock.
        auto data = std::make_shared<SNCConfigPanelCodecs>();
        data->dataInit(CZ_VERSION);
        czui::MainLoop().Post([weak, data] {
            if (auto self = weak.lock())
                self->loaded(data);
        });
    });
    return panel;
}

void CZCodecOptions::build() {
    QWidget* root = widget();
    root->setObjectName("codecOptions");
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(12, 12, 12, 12);

    // A table does not take ownership of its model or delegate, so root is the parent of both.
    mModel = new CZCodecOptionsModel(root);
    mDelegate = new CZCodecOptionsDelegate(root);
    auto* table = new CodecOptionsTable(root);
    table->setObjectName("codecOptionsTable");
    table->setAccessibleName(QObject::tr("Codec options and installed codecs"));
    table->setModel(mModel);
    table->setItemDelegate(mDelegate);
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // A click on a selected row, a double click or the platform's edit key opens the pop-up;
    // CodecOptionsTable adds Return, Enter and Space.
    table->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::DoubleClicked |
                           QAbstractItemView::EditKeyPressed);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setIconSize(QSize(40, 40));
    table->setColumnWidth(0, 280);
    mTable = table;
    layout->addWidget(table, 1);

    mMessage = new QLabel(QObject::tr("Reading the options of the installed codecs…"), root);
    mMessage->setObjectName("codecOptionsMessage");
    mMessage->setWordWrap(true);
    layout->addWidget(mMessage);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    mCancel = new QPushButton(QObject::tr("Cancel"), root);
    mCancel->setObjectName("cancelButton");
    mCancel->setAccessibleName(QObject::tr("Cancel"));
    mOK = new QPushButton(QObject::tr("OK"), root);
    mOK->setObjectName("okButton");
    mOK->setAccessibleName(QObject::tr("OK"));
    mOK->setDefault(true);
    // There is nothing to apply until loaded has run, which enables the button.
    mOK->setEnabled(false);
    buttons->addWidget(mCancel);
    buttons->addWidget(mOK);
    layout->addLayout(buttons);
    QObject::connect(mOK, &QPushButton::clicked, root, [this] { onOK(); });
    // Leaving is all that Cancel needs: the choices were held in the panel's data and have not
    // been written.
    QObject::connect(mCancel, &QPushButton::clicked, root, [this] { panelCancel(); });
    root->resize(720, 580);
}

void CZCodecOptions::loaded(std::shared_ptr<SNCConfigPanelCodecs> data) {
    // The model gets its rows first, because heights and spans can only be given to rows that
    // exist.
    mModel->setData(std::move(data));
    QTableView* table = mTable;
    // The height of a text line follows the table's font, with 12 added as padding; with a font
    // height of 16 the line is 28.
    const double line = table->fontMetrics().height() + 12;
    for (int r = 0; r < mModel->rowCount(); ++r) {
        const Kind kind = mModel->rowRef(r).kind;
        table->setRowHeight(r, int(SNCConfigPanelCodecs::rowHeight(kind, line, SNCTableRowHeader::rowHeight())));
        if (SpansRow(kind))
            table->setSpan(r, 0, 1, 2);
    }
    mLoaded = true;
    const auto& codecs = mModel->codecs();
    // The codec list may be null and then counts as 0 decoders.
    AppLog::Write("Codec options listed: " + std::to_string(codecs->options().rows().size()) + " option rows, " +
                  std::to_string(codecs->codecsList() ? codecs->codecsList()->decoders().size() : 0) + " decoders\n");
    mMessage->hide();
    mMessage->clear();
    mOK->setEnabled(true);
}

void CZCodecOptions::onOK() {
    // A press before the data arrive has nothing to save, and one after the panel has left must
    // not write again.
    if (!mLoaded || mLeft)
        return;
    // On failure the panel stays and mLeft is still false, so a second press runs apply again on
    // the same held choices.
    if (!mModel->codecs()->apply()) {
        mMessage->setText(QObject::tr("The codec options could not be saved: the settings file cannot be written. "
                                      "Your choices are kept; press OK to try again."));
        mMessage->show();
        return;
    }
    // Also the way out after a successful save: this call only leaves the panel and undoes
    // nothing.
    panelCancel();
}

void CZCodecOptions::panelCancel() {
    if (mLeft)
        return;
    auto host = mHost.lock();
    // With the host gone there is nowhere to return to. mLeft is not yet set, so the panel does
    // not count as left.
    if (!host)
        return;
    // Set before the host is called, so that a call coming back in here during the switch returns
    // at once.
    mLeft = true;
    if (panelReturnTo)
        host->setCurrentPanel(panelReturnTo);
    else
        host->returnToRootOrClose();
    // Runs after OK and Cancel alike, once the host has been told to switch, and does not say
    // which of the two it was.
    if (resumeFromConfig)
        resumeFromConfig();
}

void ShowCodecOptions(const std::shared_ptr<SNCPanelHostBase>& host, std::function<void()> resume) {
    // Without a host no panel is made and resume is not called.
    if (!host)
        return;
    auto options = CZCodecOptions::create();
    // Read before the new panel takes its place. If it is empty, panelCancel goes to the root
    // panel or closes the host instead.
    options->panelReturnTo = host->currentPanel();
    options->resumeFromConfig = std::move(resume);
    host->setCurrentPanel(options);
}
