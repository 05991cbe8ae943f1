// The download of a new release into the "Updates" folder of the profile
// folder.  The file's name is made from the release text, which comes from
// the update service: only letters, digits, ".", "_" and "-" are taken, so
// the name always stays a plain name inside "Updates".  The transfer goes
// into a private part file beside the target, which becomes the update only
// after the fetch step reported the whole file and its bytes match the
// SHA-256 digest the update service published for it; a failed, refused,
// unverified or cancelled download leaves nothing behind.  The file is never
// opened or run: it is shown in the file manager for the user to install.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// What the fetch step is given: the release to fetch, the file to fill, the
// percent done to keep between 0 and 100, and the switch that asks it to
// stop (set and notified).
struct UpdateFetchRequest {
    std::string release;
    std::string path;
    std::shared_ptr<std::atomic<uint32_t>> percent;
    std::shared_ptr<std::atomic<bool>> killSwitch;
};
// What it answers: whether the whole file arrived, and the SHA-256 digest
// (hexadecimal) that the update service published for the release, fetched
// over HTTPS apart from the file.
struct UpdateFetchResult {
    bool complete = false;
    std::string sha256;
};
using UpdateFetch = std::function<UpdateFetchResult(const UpdateFetchRequest&)>;

// This program knows no update service: its fetch step fails.
UpdateFetchResult FetchUpdate(const UpdateFetchRequest& request);
// The SHA-256 digest of a file's bytes in lower-case hexadecimal; empty
// when the file cannot be read.
std::string FileSha256(const std::string& path);
// Puts another fetch step in its place (null: the built-in one again).
void SetUpdateFetch(UpdateFetch fetch);

// "Cadenzi-<release>.dmg"; nothing for an empty or overlong release text or
// one with any character outside [0-9A-Za-z._-].
std::optional<std::string> UpdateFileName(const std::string& release);
// The profile folder's "Updates" folder (not created); empty without a
// profile folder.
std::string UpdatesFolder();

// The messages the download ends with.
inline constexpr const char* kUpdateDownloadFailed = "Could not download update";
inline constexpr const char* kUpdateMoveFailed = "Could not move downloaded update";
inline constexpr const char* kUpdateRevealFailed = "Could not show downloaded update";

struct UpdateDownloadResult {
    bool cancelled = false;  // the kill switch was set: nothing to say
    std::string message;     // empty on success
    std::string path;        // the update file, when there is one
};

// The whole download, on the calling (background) thread: an update file
// already in "Updates" is used as it is; otherwise the fetch step fills a
// part file that is moved to the target without replacing anything.  The
// file found or fetched is then revealed in the file manager.
UpdateDownloadResult RunUpdateDownload(const std::string& release, const std::shared_ptr<std::atomic<uint32_t>>& percent,
                                       const std::shared_ptr<std::atomic<bool>>& killSwitch);
