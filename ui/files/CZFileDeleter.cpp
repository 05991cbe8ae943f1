/*
 * Takes one file out of its place by a folder move, the Trash or unlink, with question and error
 * sheets on the caller's window. beginWithWindow decides whether to ask and deleteWithWindow picks
 * the route; folderMoveTo wins over recycle in both. Sheets answer through a callback, so each
 * question's callback holds the object by a shared pointer. When the volume has no Trash, Recycle
 * turns to the permanent question, and only a Yes there leads to unlink. onSuccess runs after the
 * chosen step has worked, while a failed step ends in ShowError.
 */
#include "ui/files/CZFileDeleter.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/XFileServices.h"
#include "base/files/XPath.h"
#include "base/text/XStr.h"
#include "platform/ui/UiServices.h"

namespace {

constexpr const char* kSkipTitle = "Skip this confirmation in the future";

// "title-n.ext" of a file name; a name whose only dot leads it (".hidden")
// has no extension.
std::string NumberedName(const std::string& name, unsigned n) {
    if (n == 0)
        return name;
    // The last dot splits the name: "a.tar.gz" with n = 2 becomes "a.tar-2.gz", and ".hidden" with
    // n = 1 becomes ".hidden-1".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + "-" + std::to_string(n);
    return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string BaseName(std::string path) {
    // Without this, "/a/b/" would yield an empty name instead of "b". The size test stops the loop
    // at a lone "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is gone still counts as a taken
    // name.
    return lstat(path.c_str(), &st) == 0;
}

std::string Reason(int err) {
    return std::strerror(err);
}

}  // namespace

std::string CZFileDeleter::makeUniqueFN(const std::string& name, const std::string& folder) {
    // Nothing reserves the name that is returned, so it is free only at the moment of the check.
    // moveIntoFolder does not rely on it and lets the move itself detect a taken name.
    for (unsigned n = 0;; ++n) {
        const std::string candidate = JoinPath(folder, NumberedName(name, n));
        if (!Exists(candidate))
            return candidate;
    }
}

void CZFileDeleter::beginWithWindow(czui::UiWindow* window, std::function<void()> onSuccess) {
    if (folderMoveTo || (recycle && !prompt)) {
        deleteWithWindow(window, std::move(onSuccess));
        return;
    }
    if (!recycle) {
        ConfirmPermanentDeletion(window, std::move(onSuccess), false);
        return;
    }
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = "Recycle file?";
    alert.informative = URL;
    alert.buttons = {"Yes", "No"};
    alert.defaultButton = 0;
    alert.suppressionTitle = kSkipTitle;
    // shared_from_this needs an object already owned by a shared_ptr; the private constructor
    // leaves Make as the way to get one.
    auto self = shared_from_this();
    czui::Alerts().BeginSheet(window, alert, [self, window, onSuccess = std::move(onSuccess)](int answer) {
        if (czui::UiAlertButton(answer) != 0)
            return;
        // The box counts only together with Yes, since a No has returned above. prompt changes
        // before the deletion starts, so onSuccess already sees the new value.
        if (czui::UiAlertSuppressed(answer))
            self->prompt = false;
        // The fields are read again here, so a change to folderMoveTo, recycle or URL while the
        // sheet was open takes effect.
        self->deleteWithWindow(window, onSuccess);
    });
}

void CZFileDeleter::ConfirmPermanentDeletion(czui::UiWindow* window, std::function<void()> onSuccess, bool noTrash) {
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Warning;
    alert.message = noTrash ? "The volume of this file has no Trash.\nDelete it permanently? This cannot be undone."
                            : "Delete file?\nThis cannot be undone.";
    alert.informative = URL;
    alert.buttons = {"Yes", "No"};
    // An irreversible step is never taken by a plain Return.
    alert.defaultButton = 1;
    auto self = shared_from_this();
    czui::Alerts().BeginSheet(window, alert, [self, window, noTrash, onSuccess = std::move(onSuccess)](int answer) {
        // noTrash is passed on as recycling, so a failed unlink after a Trash attempt is still
        // titled as a failed recycling.
        if (czui::UiAlertButton(answer) == 0)
            self->DeletePermanently(window, onSuccess, noTrash);
    });
}

void CZFileDeleter::deleteWithWindow(czui::UiWindow* window, std::function<void()> onSuccess) {
    if (folderMoveTo)
        MoveIntoFolder(window, onSuccess);
    else if (recycle)
        Recycle(window, onSuccess);
    else
        DeletePermanently(window, onSuccess, false);
}

std::string CZFileDeleter::folderRefusal(const std::string& folder) {
    if (folder.empty())
        return "No folder to move it to was chosen.";
    struct stat st;
    // stat follows links, so a symbolic link to a folder is accepted as a folder.
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "The folder " + folder + " does not exist.";
    // Adding an entry to a folder takes both write and search permission on it.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "The folder " + folder + " is not writable: " + Reason(errno);
    return {};
}

bool CZFileDeleter::moveIntoFolder(const std::string& path, const std::string& folder, std::string& movedTo,
                                   std::string& reason) {
    reason = folderRefusal(folder);
    if (!reason.empty())
        return false;
    const std::string name = BaseName(path);
    // The move itself refuses an existing name, so a file that appears
    // meanwhile is never overwritten: the next number is taken instead.
    for (unsigned n = 0; n < 100000; ++n) {
        // With "a.txt" and "a-1.txt" taken, the passes n = 0 and n = 1 fail and n = 2 moves the
        // file to "a-2.txt".
        const std::string target = JoinPath(folder, NumberedName(name, n));
        if (MoveFileNoReplace(XStr(path.c_str(), true), XStr(target.c_str(), true))) {
            movedTo = target;
            return true;
        }
        // Only a taken name is worth another number. Other errors end the search at once, and
        // movedTo keeps its earlier value.
        if (errno != EEXIST) {
            reason = path + ": " + Reason(errno);
            return false;
        }
    }
    reason = "No free name was found in " + folder + ".";
    return false;
}

void CZFileDeleter::MoveIntoFolder(czui::UiWindow* window, const std::function<void()>& onSuccess) {
    std::string reason;
    // Dereferencing folderMoveTo relies on the test in deleteWithWindow. mMovedTo is filled before
    // onSuccess runs, so the callback can already read movedTo().
    if (!moveIntoFolder(URL, *folderMoveTo, mMovedTo, reason)) {
        ShowError(window, "File could not be moved.", reason);
        return;
    }
    if (onSuccess)
        onSuccess();
}

void CZFileDeleter::Recycle(czui::UiWindow* window, const std::function<void()>& onSuccess) {
    int err = 0;
    switch (MoveFileToTrash(URL, &err)) {
    case czplatform::TrashStatus::Trashed:
        if (onSuccess)
            onSuccess();
        return;
    case czplatform::TrashStatus::NoTrash:
        // Nothing can bring the file back from here: ask again.
        ConfirmPermanentDeletion(window, onSuccess, true);
        return;
    case czplatform::TrashStatus::Failed:
        // err stays 0 when no error code was delivered; EIO then replaces it, as the text for 0
        // would not describe a failure.
        ShowError(window, "File could not be recycled.", URL + ": " + Reason(err ? err : EIO));
        return;
    }
}

void CZFileDeleter::DeletePermanently(czui::UiWindow* window, const std::function<void()>& onSuccess, bool recycling) {
    if (unlink(URL.c_str()) != 0) {
        ShowError(window, recycling ? "File could not be recycled." : "File could not be deleted.",
                  URL + ": " + Reason(errno));
        return;
    }
    if (onSuccess)
        onSuccess();
}

void CZFileDeleter::ShowError(czui::UiWindow* window, const std::string& message, const std::string& reason) {
    czui::UiAlert alert;
    alert.style = czui::UiAlertStyle::Critical;
    alert.message = message;
    alert.informative = reason;
    czui::Alerts().BeginSheet(window, alert, nullptr);
}
