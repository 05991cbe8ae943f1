// Removes one file the way the user chose: to the Trash, permanently, or by
// moving it into a folder under a free name; asks first where that is due
// and shows an error sheet when it fails.  The file stays where it was on
// every failure.
//
// Confirmation: moving into a folder is never confirmed; moving to the Trash
// is confirmed while `prompt` is set, with a box that lets the user skip it
// from then on (`prompt` becomes false, for the caller to keep); deleting
// permanently is always confirmed with "No" as the default answer, also when
// a file meant for the Trash lies on a volume without one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/UiWindow.h"

class CZFileDeleter : public std::enable_shared_from_this<CZFileDeleter> {
public:
    static std::shared_ptr<CZFileDeleter> Make() { return std::shared_ptr<CZFileDeleter>(new CZFileDeleter); }

    bool prompt = true;   // ask before moving to the Trash
    bool recycle = true;  // to the Trash rather than deleted
    // Set: move the file into this folder instead (an empty, missing or
    // unwritable folder is refused).
    std::optional<std::string> folderMoveTo;
    std::string URL;  // the file's path

    // Asks when due, then deletes; onSuccess runs on the main thread once
    // the file is gone from its place.  Sheets go on the window.
    void beginWithWindow(czui::UiWindow* window, std::function<void()> onSuccess);
    // Deletes without the first question.
    void deleteWithWindow(czui::UiWindow* window, std::function<void()> onSuccess);

    // The path in folder that does not exist yet: folder/name, else
    // "title-n.ext" for n = 1, 2 ... ("title-n" for a name without
    // extension).
    static std::string makeUniqueFN(const std::string& name, const std::string& folder);
    // Why folder cannot take moved files ("" when it can): none chosen,
    // missing, not a folder, or not writable.
    static std::string folderRefusal(const std::string& folder);
    // Moves the file into folder under the first free name of makeUniqueFN
    // without ever replacing a file; false with the reason otherwise.
    static bool moveIntoFolder(const std::string& path, const std::string& folder, std::string& movedTo,
                               std::string& reason);
    // Where the last move put the file.
    const std::string& movedTo() const { return mMovedTo; }

private:
    CZFileDeleter() = default;
    void MoveIntoFolder(czui::UiWindow* window, const std::function<void()>& onSuccess);
    void Recycle(czui::UiWindow* window, const std::function<void()>& onSuccess);
    void DeletePermanently(czui::UiWindow* window, const std::function<void()>& onSuccess, bool recycling);
    void ConfirmPermanentDeletion(czui::UiWindow* window, std::function<void()> onSuccess, bool noTrash);
    void ShowError(czui::UiWindow* window, const std::string& message, const std::string& reason);

    std::string mMovedTo;
};
