/*
 * Builds two small panels out of Qt widgets: one passes its button's click on to the launcher that
 * owns it, the other shows a fixed licence text. The configuration panel holds its launcher weakly
 * and so never keeps it alive. The notice needs no code after construction, since the label
 * handles its own links.
 */
#include "app/launcher/SNLauncherPanels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/launcher/SNLauncherBase.h"

namespace {

// The parent given here owns the label; both panels then add it to their own layout.
QLabel* Heading(const QString& text, QWidget* parent) {
    auto* heading = new QLabel(text, parent);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    return heading;
}

}  // namespace

// Inside this constructor the name owner means the parameter, which has already been moved from.
// Code in the body that needs the launcher must write this->owner.
SNLauncherConfig::SNLauncherConfig(std::weak_ptr<SNLauncherBase> owner) : QtPanel(new QWidget), owner(std::move(owner)) {
    QWidget* view = widget();
    view->setObjectName("launcherConfig");
    view->resize(420, 120);
    setTitle(QObject::tr("Launcher Settings").toStdString());
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(12, 8, 12, 8);
    auto* heading = Heading(QObject::tr("Launcher Settings"), view);
    heading->setObjectName("launcherConfigHeading");
    layout->addWidget(heading);
    auto* row = new QHBoxLayout;
    mAdvanced = new QPushButton(QObject::tr("Advanced Settings..."), view);
    mAdvanced->setObjectName("advancedSettings");
    mAdvanced->setAccessibleName(QObject::tr("Advanced Settings"));
    row->addWidget(mAdvanced);
    row->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
    // The view is the context object, so Qt drops the connection when the view is destroyed.
    QObject::connect(mAdvanced, &QPushButton::clicked, view, [this] { onAdvancedSettings(); });
}

void SNLauncherConfig::onAdvancedSettings() {
    // The lock keeps the launcher alive until showConfig returns. If it is gone, or none was
    // given, the click does nothing.
    if (std::shared_ptr<SNLauncherBase> launcher = owner.lock())
        launcher->showConfig();
}

SNLauncherFFmpegLGPL::SNLauncherFFmpegLGPL() : QtPanel(new QWidget) {
    QWidget* view = widget();
    view->setObjectName("launcherFFmpegLGPL");
    view->resize(540, 260);
    setTitle("FFmpeg");
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(12, 8, 12, 8);
    auto* heading = Heading(QObject::tr("FFmpeg Libraries"), view);
    heading->setObjectName("ffmpegHeading");
    layout->addWidget(heading);
    auto* notice = new QLabel(view);
    notice->setObjectName("ffmpegNotice");
    notice->setWordWrap(true);
    // Set outright so that the markup does not depend on the label guessing the format.
    notice->setTextFormat(Qt::RichText);
    // The label opens a clicked link in the desktop's browser itself, without a linkActivated
    // handler.
    notice->setOpenExternalLinks(true);
    // Lets the reader select the text and reach the links by keyboard as well as by mouse.
    notice->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // The whole notice is one translation key: changing a single word here detaches existing
    // translations.
    notice->setText(QObject::tr(
        "<p>Cadenzio decodes Monkey's Audio and ALAC files with the libavformat, libavcodec and libavutil "
        "libraries of the FFmpeg project (<a href=\"https://ffmpeg.org/\">ffmpeg.org</a>).</p>"
        "<p>These libraries are licensed under the GNU Lesser General Public License (LGPL) version 2.1 or "
        "later; builds of them that include optional parts under the GNU General Public License (GPL) are "
        "covered by the GPL. Cadenzio loads them at run time as the system's shared libraries, so they can be "
        "replaced by other builds of the same versions. Their source code is available from "
        "<a href=\"https://ffmpeg.org/download.html\">ffmpeg.org/download.html</a>.</p>"));
    notice->setAccessibleName(QObject::tr("FFmpeg licence notice"));
    layout->addWidget(notice);
    layout->addStretch(1);
}
