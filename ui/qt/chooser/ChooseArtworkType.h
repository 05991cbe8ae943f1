// The picture-type sheet: a list of the picture types offered, OK and
// Cancel. The completion gets 1 with the chosen type, or 0.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QListWidget;
class QPushButton;

class SNCChooseArtworkType : public QDialog {
    Q_OBJECT
public:
    SNCChooseArtworkType(std::vector<std::string> availableTypes, QWidget* parent = nullptr);
    const std::vector<std::string>& availableTypes() const { return mTypes; }
    // The chosen type; empty before a choice.
    std::string selectedEntry() const;
    void setSelectedEntry(const std::string& type);
    QListWidget* list() const { return mList; }
    QPushButton* okButton() const { return mOK; }
    QPushButton* cancelButton() const { return mCancel; }

    void onOK();
    void onCancel();

    // Shows the sheet on parent; done gets the code and the chosen type.
    static SNCChooseArtworkType* begin(QWidget* parent, std::vector<std::string> types, const std::string& initial,
                                       std::function<void(int code, const std::string& type)> done);

private:
    std::vector<std::string> mTypes;
    QListWidget* mList = nullptr;
    QPushButton* mOK = nullptr;
    QPushButton* mCancel = nullptr;
};
