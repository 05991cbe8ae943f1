// The codec options panel: one table of every module's tag-writing and
// decoding options (a pop-up per option) above the list of installed
// codecs.  The modules are asked on a background thread; OK stores every
// option in one settings transaction and goes back, Cancel and Escape go
// back without writing.
#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

#include "ui/codecs/SNCConfigPanelCodecs.h"
#include "ui/qt/QtPanel.h"

class QLabel;
class QPushButton;
class QTableView;

// The joined table as a model: column 0 the option's or codec's name,
// column 1 the chosen value (editable) or the codec's version and
// extensions.
class CZCodecOptionsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void setData(std::shared_ptr<SNCConfigPanelCodecs> data);
    const std::shared_ptr<SNCConfigPanelCodecs>& codecs() const { return mData; }
    SNCConfigPanelCodecs::RowRef rowRef(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The value texts of a pop-up row.
    static constexpr int kValuesRole = Qt::UserRole + 1;

private:
    std::shared_ptr<SNCConfigPanelCodecs> mData;
};

// Pop-up rows draw as a pop-up button and edit in one; headers draw bold on
// a band.
class CZCodecOptionsDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
};

class CZCodecOptions : public QtPanel {
public:
    static constexpr const char* kSizeClass = "Cadenzio Codec Options";

    // Starts gathering the modules' options in the background.
    static std::shared_ptr<CZCodecOptions> create();
    ~CZCodecOptions() override;

    // Where OK, Cancel and Escape go back to, and what that panel hears
    // (the ID tags panel rebuilds its state).
    SNCPanelPtr panelReturnTo;
    std::function<void()> resumeFromConfig;

    // OK: stores every option; when the settings cannot be written the
    // panel stays, says so and keeps the choices.
    void onOK();

    bool isLoaded() const { return mLoaded; }
    CZCodecOptionsModel* model() const { return mModel; }
    QTableView* table() const { return mTable; }
    QPushButton* okButton() const { return mOK; }
    QPushButton* cancelButton() const { return mCancel; }
    QLabel* messageLabel() const { return mMessage; }

    std::optional<std::string> panelSizeClass() override { return std::string(kSizeClass); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{600, 480}; }
    std::optional<std::string> panelName() override { return std::string("Codec Options"); }
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }
    void panelCancel() override;

private:
    CZCodecOptions();
    void build();
    void loaded(std::shared_ptr<SNCConfigPanelCodecs> data);

    std::weak_ptr<SNCPanelHostBase> mHost;
    CZCodecOptionsModel* mModel = nullptr;
    CZCodecOptionsDelegate* mDelegate = nullptr;
    QTableView* mTable = nullptr;
    QLabel* mMessage = nullptr;
    QPushButton* mOK = nullptr;
    QPushButton* mCancel = nullptr;
    bool mLoaded = false;
    bool mLeft = false;
};

// Opens the codec options over the current panel of the host, going back to
// it (and calling resume, when given) when the options close.
void ShowCodecOptions(const std::shared_ptr<SNCPanelHostBase>& host, std::function<void()> resume = nullptr);
