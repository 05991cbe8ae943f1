#include "app/albumart/PictureFilePick.h"

#include <optional>

#include "platform/ui/UiServices.h"
#include "ui/image/KZImage.h"
#include "ui/progress/KzBlocks.h"

namespace czalbumart {

void PickPictureFile(const std::shared_ptr<SNCPanelHostBase>& host, const std::weak_ptr<SNCPanel>& owner,
                     const std::string& title, const std::string& folder,
                     std::function<void(const std::string& picture)> done)
{
    czui::UiOpenPanel panel;
    panel.title = title;
    panel.extensions = {"jpg", "jpeg", "png", "gif", "bmp", "webp", "tif", "tiff"};
    panel.directory = folder;
    std::weak_ptr<SNCPanelHostBase> weakHost = host;
    czui::FilePanels().BeginOpenSheet(
        host ? &host->mainWindow() : nullptr, panel, [weakHost, owner, done](czui::UiOpenAnswer answer) {
            if (!answer || answer->empty())
                return;
            // Read off the main thread, once; a file larger than any picture
            // the image helpers take is not read at all.
            const std::string path = answer->front();
            performBlockInBackground([weakHost, owner, done, path] {
                auto bytes = std::make_shared<std::optional<std::string>>(KZImage::readPictureFile(path));
                // Bytes no picture decoder takes would be written into every
                // track in place of the album's cover: the file is refused.
                const bool picture = *bytes && KZImage::imageWithWebPAuto((*bytes)->data(), (*bytes)->size());
                performBlockOnMainThread([weakHost, owner, done, bytes, picture] {
                    if (owner.expired())
                        return;
                    if (picture) {
                        done(**bytes);
                        return;
                    }
                    czui::UiAlert alert;
                    alert.message = kNotAPictureFile;
                    alert.buttons = {"OK"};
                    auto h = weakHost.lock();
                    czui::Alerts().BeginSheet(h ? &h->mainWindow() : nullptr, alert, [](int) {});
                });
            });
        });
}

}  // namespace czalbumart
