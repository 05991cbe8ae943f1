#include "ui/update/SNUpdateDownload.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "base/files/XPath.h"
#include "base/files/XTempFile.h"
#include "base/process/Startup.h"
#include "platform/ui/UiServices.h"

namespace {

std::mutex& FetchMutex() {
    static auto* m = new std::mutex;
    return *m;
}

UpdateFetch& InstalledFetch() {
    static auto* fetch = new UpdateFetch;
    return *fetch;
}

bool RunFetch(const UpdateFetchRequest& request) {
    UpdateFetch fetch;
    {
        std::lock_guard<std::mutex> lock(FetchMutex());
        fetch = InstalledFetch();
    }
    return fetch ? fetch(request) : FetchUpdate(request);
}

bool Killed(const std::shared_ptr<std::atomic<bool>>& killSwitch) {
    return killSwitch && killSwitch->load();
}

}  // namespace

bool FetchUpdate(const UpdateFetchRequest&) {
    return false;
}

void SetUpdateFetch(UpdateFetch fetch) {
    std::lock_guard<std::mutex> lock(FetchMutex());
    InstalledFetch() = std::move(fetch);
}

std::optional<std::string> UpdateFileName(const std::string& release) {
    if (release.empty() || release.size() > 64)
        return std::nullopt;
    for (const char c : release) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed)
            return std::nullopt;
    }
    return "Cadenzi-" + release + ".dmg";
}

std::string UpdatesFolder() {
    XStr profile;
    GetProfileFolder(profile);
    if (profile.IsEmpty())
        return std::string();
    return PathUtf8(MakeFilePath(profile, L"Updates"));
}

UpdateDownloadResult RunUpdateDownload(const std::string& release, const std::shared_ptr<std::atomic<uint32_t>>& percent,
                                       const std::shared_ptr<std::atomic<bool>>& killSwitch) {
    UpdateDownloadResult result;
    const std::optional<std::string> name = UpdateFileName(release);
    const XStr folder(UpdatesFolder().c_str(), true);
    if (!name || folder.IsEmpty() || !CreateFolderTree(folder, 0700)) {
        result.message = kUpdateDownloadFailed;
        return result;
    }
    const XStr target = MakeFilePath(folder, XStr(name->c_str(), true).p);
    if (!FileExists(target)) {
        // The part file sits beside the target, so that the finished file
        // moves in by a rename and a half-written one is never at its name.
        XTempFile part;
        const std::string partPath = PathUtf8(folder) + "/." + *name + "." + MakeProcessUniqueId().UTF8() + ".part";
        const int fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            result.message = kUpdateDownloadFailed;
            return result;
        }
        ::close(fd);
        part.Assign(XStr(partPath.c_str(), true).p);
        if (Killed(killSwitch)) {
            result.cancelled = true;
            return result;
        }
        UpdateFetchRequest request{release, partPath, percent, killSwitch};
        const bool fetched = RunFetch(request);
        if (Killed(killSwitch)) {
            result.cancelled = true;
            return result;
        }
        if (!fetched) {
            result.message = kUpdateDownloadFailed;
            return result;
        }
        if (!MoveFileNoReplace(part.path, target)) {
            result.message = kUpdateMoveFailed;
            return result;
        }
        part.path.Empty();
    }
    result.path = PathUtf8(target);
    if (!czui::Desktop().Reveal({result.path}))
        result.message = kUpdateRevealFailed;
    if (Killed(killSwitch))
        result.cancelled = true;
    return result;
}
