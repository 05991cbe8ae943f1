// The ID tags module's options panel: the watched music folders (the
// embedded "Music Library" panel), the four tag-writing options, each
// written as soon as its control changes, and the way to the codec
// options. Leaving it (OK, Escape) returns to the ID tags panel, which
// rebuilds its views and, when one was built, its query database.
#pragma once

#include <memory>

#include "ui/qt/QtPanel.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class CZMusicLibraryConfig;
class CZIDTagsInstance;

class CZIDTagsConfig : public QtPanel {
public:
    static constexpr const char* kSizeClass = "Cadenzio ID Tags Configuration";

    CZIDTagsConfig();
    ~CZIDTagsConfig() override;

    std::shared_ptr<CZIDTagsInstance> panelReturnTo;

    void onEnableUndo();
    void onPreserveModifiedDate();
    void onDelimiter();
    void onCustomTags();
    void onCodecOptions();
    void onOK();

    QCheckBox* enableUndo() const { return mUndo; }
    QCheckBox* preserveModifiedDate() const { return mPreserve; }
    QCheckBox* delimiterEnable() const { return mDelimiterEnable; }
    QLineEdit* delimiterValue() const { return mDelimiter; }
    QLineEdit* editCustomTags() const { return mCustomTags; }
    QPushButton* codecOptionsButton() const { return mCodecOptions; }
    QPushButton* okButton() const { return mOK; }

    std::optional<std::string> panelSizeClass() override { return std::string(kSizeClass); }
    std::optional<czui::UiSize> panelMinSize() override { return czui::UiSize{520, 460}; }
    std::optional<std::string> panelName() override { return std::string("ID Tags Options"); }
    void panelCancel() override;
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }

private:
    std::shared_ptr<CZMusicLibraryConfig> mFolders;
    std::weak_ptr<SNCPanelHostBase> mHost;
    bool mLeft = false;
    QCheckBox *mUndo = nullptr, *mPreserve = nullptr, *mDelimiterEnable = nullptr;
    QLineEdit *mDelimiter = nullptr, *mCustomTags = nullptr;
    QPushButton *mCodecOptions = nullptr, *mOK = nullptr;
};
