/*
 * Hands the files behind a value to the file list dialog.
 */
#include "idtags/qt/browse/BrowseWidgets.h"

#include "idtags/panel/CZIDTagsInstance.h"
#include "ui/qt/files/CZFileListDialog.h"

void ShowFilesOfValue(const std::shared_ptr<CZIDTagsInstance>& panel, const std::vector<std::string>& paths)
{
    if (!panel || paths.empty())
        return;
    // The panel's host is held weakly; once it is gone, nothing opens.
    if (auto host = panel->panelHost.lock())
        CZFileListDialog::startWithURLs(paths, host, panel);
}
