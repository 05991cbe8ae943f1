#include "idtags/model/CZTagAlerts.h"

czui::UiAlert TagWriteFailuresAlert(const std::vector<FixTagsError>& errors)
{
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = errors.size() == 1
                        ? std::string("The tags of 1 file could not be written.")
                        : "The tags of " + std::to_string(errors.size()) + " files could not be written.";
    for (const FixTagsError& e : errors) {
        if (!alert.informative.empty())
            alert.informative += "\n";
        alert.informative += std::string(e.path.UTF8());
        if (!e.reason.IsEmpty())
            alert.informative += std::string(": ") + e.reason.UTF8();
    }
    return alert;
}
