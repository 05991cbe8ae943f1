// A picture file picked by hand for an album's cover, as the album art
// panel's "Load Art from File..." and the fixing panel's cover by hand (where
// no art chooser serves) offer it: the open panel, the file read in the
// background within the image helpers' limit and decoded there, and either
// the bytes for the caller or, for a file too large, unreadable or no
// picture at all, one message.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/host/SNCPanelHost.h"

namespace czalbumart {

inline constexpr const char* kNotAPictureFile = "The file could not be read as a picture.";

// Shows the open panel on the host's window (title; folder where it starts,
// empty for the panel's own choice). done gets the picked file's bytes on
// the main thread, only while owner is alive; neither it nor the message
// comes once the owner is gone, nor when the user cancels.
void PickPictureFile(const std::shared_ptr<SNCPanelHostBase>& host, const std::weak_ptr<SNCPanel>& owner,
                     const std::string& title, const std::string& folder,
                     std::function<void(const std::string& picture)> done);

}  // namespace czalbumart
