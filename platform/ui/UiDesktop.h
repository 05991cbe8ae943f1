// Services of the desktop around the program: showing files in the file
// manager, opening files and addresses with the user's applications, the
// freedesktop.org Trash and the readable names of file types.
#pragma once

#include <string>
#include <vector>

#include "platform/PlatformTrash.h"

namespace czui {

class UiDesktop {
public:
    virtual ~UiDesktop() = default;
    // Reveal, OpenWithDefaultApp and OpenURL wait for another program (the
    // opener, the file manager over D-Bus) for up to a few seconds: the main
    // thread calls them through the ...InBackground functions of
    // UiServices.h.
    // Shows the items selected in the file manager (their folder at least).
    virtual bool Reveal(const std::vector<std::string>& paths) = 0;
    virtual bool OpenWithDefaultApp(const std::string& path) = 0;
    // Opens an http, https, file or mailto address; others are refused.
    virtual bool OpenURL(const std::string& url) = 0;
    virtual czplatform::TrashStatus MoveToTrash(const std::string& path, int* err) = 0;
    virtual std::string FileTypeDescription(const std::string& path) = 0;
};

// The desktop services without a toolkit: xdg-open, the Trash of
// platform/PlatformTrash and the shared MIME database.  Reveal opens the
// folder of the first item.
class FreedesktopDesktop : public UiDesktop {
public:
    bool Reveal(const std::vector<std::string>& paths) override;
    bool OpenWithDefaultApp(const std::string& path) override;
    bool OpenURL(const std::string& url) override;
    czplatform::TrashStatus MoveToTrash(const std::string& path, int* err) override;
    std::string FileTypeDescription(const std::string& path) override;
};

// True for the address schemes OpenURL hands on (http, https, file, mailto;
// any case), so that no typed text reaches an opener as an option or a
// command of some other scheme handler.
bool IsOpenableURL(const std::string& url);

}  // namespace czui
