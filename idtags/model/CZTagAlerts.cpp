/*
 * Builds the texts of two warnings, one for tag writes that failed and one for files that are
 * gone. Both functions only fill in and return an alert; showing it is left to the caller. Each
 * has its own wording for a single file and otherwise gives a count, followed by one line per
 * file.
 */
#include "idtags/model/CZTagAlerts.h"

#include "base/files/XPath.h"

namespace {

// A path's bytes as the user reads them.
XStr Shown(const std::string& path)
{
    return PathFromBytes(path.data(), path.size());
}

}  // namespace

czui::UiAlert TagWriteFailuresAlert(const std::vector<FixTagsError>& errors)
{
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = errors.size() == 1
                        ? std::string("The tags of 1 file could not be written.")
                        : "The tags of " + std::to_string(errors.size()) + " files could not be written.";
    for (const FixTagsError& e : errors) {
        // The line break goes before every entry but the first, so the text neither starts nor
        // ends with an empty line.
        if (!alert.informative.empty())
            alert.informative += "\n";
        alert.informative += std::string(e.path.UTF8());
        if (!e.reason.IsEmpty())
            alert.informative += std::string(": ") + e.reason.UTF8();
    }
    return alert;
}

czui::UiAlert FilesGoneAlert(const std::vector<std::string>& paths)
{
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    if (paths.size() == 1) {
        const XStr shown = Shown(paths[0]);
        alert.message = "The file \"" + std::string(GetFileName(shown).UTF8()) + "\" no longer exists.";
        alert.informative = "It was moved or deleted:\n" + std::string(shown.UTF8());
        return alert;
    }
    alert.message = std::to_string(paths.size()) + " files no longer exist.";
    alert.informative = "They were moved or deleted:";
    for (const std::string& path : paths)
        alert.informative += "\n" + std::string(Shown(path).UTF8());
    return alert;
}
