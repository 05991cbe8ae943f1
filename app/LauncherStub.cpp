#include "app/LauncherStub.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/qt/QtPanel.h"

namespace {

class LauncherStub : public QtPanel {
public:
    LauncherStub() : QtPanel(MakeView()) { setTitle("Cadenzio"); }
    std::optional<bool> panelIsLauncher() override { return true; }
    std::optional<bool> panelIsRoot() override { return true; }
    std::optional<std::string> panelSizeClass() override { return std::string("Launcher"); }

private:
    static QWidget* MakeView() {
        auto* view = new QWidget;
        view->setObjectName("launcherStub");
        view->resize(560, 360);
        auto* layout = new QVBoxLayout(view);
        layout->setContentsMargins(32, 32, 32, 32);
        auto* name = new QLabel("Cadenzio", view);
        name->setObjectName("launcherTitle");
        QFont f = name->font();
        f.setPointSizeF(f.pointSizeF() * 2);
        f.setBold(true);
        name->setFont(f);
        name->setAlignment(Qt::AlignCenter);
        auto* note = new QLabel(QObject::tr("Your music library in order.\n"
                                            "The modules (rip verification, album art, ID tags, de-dup) "
                                            "will start from this window."),
                                view);
        note->setObjectName("launcherNote");
        note->setAlignment(Qt::AlignCenter);
        note->setWordWrap(true);
        layout->addStretch(1);
        layout->addWidget(name);
        layout->addWidget(note);
        layout->addStretch(1);
        return view;
    }
};

}  // namespace

SNCPanelPtr MakeLauncherStub() {
    return std::make_shared<LauncherStub>();
}
