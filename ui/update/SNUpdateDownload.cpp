/*
 * Fetches a release into the "Updates" folder and shows it in the file manager. RunUpdateDownload
 * builds the name, lets the installed or built-in fetch step fill a part file, compares the file's
 * SHA-256 with the published digest, and only then moves it to its final name. Once the part file
 * exists, an early return leaves its removal to the XTempFile. The installed fetch step is shared
 * between threads under its own mutex; cancelling works through the kill switch, looked at between
 * the steps.
 */
#include "ui/update/SNUpdateDownload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <vector>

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

// A copy is taken under the lock, so a long transfer does not hold up SetUpdateFetch.
UpdateFetchResult RunFetch(const UpdateFetchRequest& request) {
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

UpdateFetchResult FetchUpdate(const UpdateFetchRequest&) {
    return {};
}

std::string FileSha256(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<uint8_t> buffer(1 << 16);
    while (ok) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried, not taken for an error.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // Zero is the end of the file; a negative count is an error and makes the digest
            // empty.
            ok = got == 0;
            break;
        }
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), size_t(got)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 175 is written as "af".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

void SetUpdateFetch(UpdateFetch fetch) {
    std::lock_guard<std::mutex> lock(FetchMutex());
    InstalledFetch() = std::move(fetch);
}

// The ranges are spelled out, so neither "/" nor a non-ASCII byte passes; a release of ".." only
// puts dots inside the name.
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
    // A refused name stops here, before the folder is created.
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
        // O_EXCL fails when anything, even a link, already has this name, so the fetch step gets a
        // new, empty file open to its owner only.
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
        const UpdateFetchResult fetched = RunFetch(request);
        // Looked at before the result, since a stopped fetch would otherwise be reported as a
        // failed one.
        if (Killed(killSwitch)) {
            result.cancelled = true;
            return result;
        }
        // Only the file the service published is kept: a transfer that was
        // cut, altered or came without its digest is not.
        std::string expected = fetched.sha256;
        for (char& c : expected)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // SHA-256 has 32 bytes, so 64 digits. Without the length test an empty digest would equal
        // the empty text FileSha256 gives for an unreadable file.
        if (!fetched.complete || expected.size() != 64 || FileSha256(partPath) != expected) {
            result.message = kUpdateDownloadFailed;
            return result;
        }
        // Fails when a file took the target name after the FileExists test; that file stays.
        if (!MoveFileNoReplace(part.path, target)) {
            result.message = kUpdateMoveFailed;
            return result;
        }
        // The part file has moved; the emptied path leaves the XTempFile nothing to delete.
        part.path.Empty();
    }
    result.path = PathUtf8(target);
    // The path stays set when revealing fails, as the file is in place.
    if (!czui::Desktop().Reveal({result.path}))
        result.message = kUpdateRevealFailed;
    if (Killed(killSwitch))
        result.cancelled = true;
    return result;
}
