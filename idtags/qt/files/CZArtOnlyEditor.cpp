/*
 * Builds a panel that lists the given files under a count, with a note and a Done button. Done
 * goes through panelCancel(), so it leaves the same way as a cancel from the host. The host is
 * known only after panelAttachedToHost(), and before that a cancel does nothing.
 */
#include "idtags/qt/files/CZArtOnlyEditor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/files/XPath.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/qt/QtPanel.h"

namespace {

class ArtOnlyEditor : public QtPanel {
public:
    ArtOnlyEditor(const std::vector<std::string>& paths, SNCPanelPtr returnTo, bool albumArtOnly)
        : QtPanel(new QWidget), mReturnTo(std::move(returnTo))
    {
        QWidget* w = widget();
        w->setObjectName(albumArtOnly ? "artOnlyEditor" : "tagEditorShell");
        setTitle(albumArtOnly ? "Edit Artwork" : "Edit Tags");
        auto* layout = new QVBoxLayout(w);
        // One path gives "1 file"; any other number fills the plural form, so an empty list reads
        // "0 files".
        auto* title = new QLabel(paths.size() == 1 ? QObject::tr("1 file") : QObject::tr("%1 files").arg(paths.size()), w);
        title->setObjectName("editorFileCount");
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        layout->addWidget(title);
        auto* files = new QListWidget(w);
        files->setObjectName("editorFiles");
        files->setAccessibleName(QObject::tr("Files"));
        // Paths are held as bytes and turned into UTF-8 for display only.
        for (const std::string& p : paths)
            files->addItem(QString::fromUtf8(PathFromBytes(p.c_str()).UTF8()));
        layout->addWidget(files, 1);
        auto* note = new QLabel(albumArtOnly ? QObject::tr("The artwork page is not built yet.")
                                             : QObject::tr("The tag editor is not built yet."),
                                w);
        note->setObjectName("editorNote");
        note->setWordWrap(true);
        layout->addWidget(note);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        auto* done = new QPushButton(QObject::tr("Done"), w);
        done->setObjectName("editorDone");
        done->setDefault(true);
        row->addWidget(done);
        layout->addLayout(row);
        QObject::connect(done, &QPushButton::clicked, w, [this] { panelCancel(); });
    }
    std::optional<bool> panelSizeToHost() override { return true; }
    // Held weakly, so the panel does not keep its host alive; panelCancel() has to lock it first.
    void panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host) override { mHost = host; }
    void panelCancel() override
    {
        auto host = mHost.lock();
        if (!host)
            return;
        // With a panel to return to, the host goes back to that one; a null mReturnTo leads to the
        // root or closes.
        if (mReturnTo) {
            host->panelBacktraceTo(mReturnTo);
        } else {
            host->returnToRootOrClose();
        }
    }

private:
    // A shared reference, so the panel to return to still exists when this one is left.
    SNCPanelPtr mReturnTo;
    std::weak_ptr<SNCPanelHostBase> mHost;
};

}  // namespace

SNCPanelPtr NewArtOnlyEditor(const std::vector<std::string>& paths, const SNCPanelPtr& returnTo, bool albumArtOnly)
{
    return std::make_shared<ArtOnlyEditor>(paths, returnTo, albumArtOnly);
}
