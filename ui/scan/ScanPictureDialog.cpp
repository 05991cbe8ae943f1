/*
 * Turns a scan or a picked file into PNG bytes. Slow work runs in background blocks that hold a
 * weak pointer to the dialog and post their results to the main thread, where its fields change. A
 * scan goes through deliverImage and a file through deliverImageData; both end in encodeImageDone,
 * which stores the result and ends the dialog with 1. Once m_dismissed is set, a late result
 * delivers no picture.
 */
#include "ui/scan/ScanPictureDialog.h"

#include <algorithm>
#include <optional>

#include "platform/ui/UiServices.h"
#include "ui/progress/KzBlocks.h"

using czplatform::scan::ScannerDevice;

SNScanPictureDialog2::SNScanPictureDialog2(std::shared_ptr<czplatform::scan::ScannerService> scanners)
    : mScanners(std::move(scanners))
{
}

SNScanPictureDialog2::~SNScanPictureDialog2()
{
    // A running scan holds its own reference to the flag, so it can still read it when this object
    // is gone.
    mCancelScan->store(true);
}

bool SNScanPictureDialog2::testIfAvailable()
{
    return czplatform::scan::SaneScanners() != nullptr;
}

void SNScanPictureDialog2::windowDidLoad()
{
    // Runs before the listing so that the pop-up has entries at once, with the no-scanner entry
    // selected until a device turns up.
    rebuildSourcePicker();
    if (!mScanners)
        return;
    mListing = true;
    stateChanged();
    std::weak_ptr<SNScanPictureDialog2> weak = weak_from_this();
    auto scanners = mScanners;
    performBlockInBackground([weak, scanners] {
        auto devices = std::make_shared<std::vector<ScannerDevice>>(scanners->ListDevices());
        performBlockOnMainThread([weak, devices] {
            if (auto self = weak.lock())
                self->devicesListed(*devices);
        });
    });
}

void SNScanPictureDialog2::devicesListed(const std::vector<ScannerDevice>& devices)
{
    mListing = false;
    if (m_dismissed)
        return;
    // The ids are collected first because deviceRemoved erases from the list that this loop walks.
    std::vector<std::string> gone;
    for (const auto& entry : m_devicesByName) {
        const std::string& id = entry.second.id;
        if (std::none_of(devices.begin(), devices.end(), [&](const ScannerDevice& d) { return d.id == id; }))
            gone.push_back(id);
    }
    for (const std::string& id : gone)
        deviceRemoved(id);
    // A device that already has a name keeps it, so a repeated listing neither adds it twice nor
    // renumbers it.
    for (const ScannerDevice& d : devices)
        if (queryAssignedDeviceName(d.id).empty())
            deviceAdded(d);
    stateChanged();
}

void SNScanPictureDialog2::deviceAdded(const ScannerDevice& device)
{
    if (m_dismissed)
        return;
    assignDeviceName(device);
    rebuildSourcePicker();
}

void SNScanPictureDialog2::deviceRemoved(const std::string& id)
{
    if (m_dismissed)
        return;
    const std::string name = queryAssignedDeviceName(id);
    if (name.empty())
        return;
    // The name was just found in this list, so find_if cannot return the end, which erase does not
    // accept.
    m_devicesByName.erase(std::find_if(m_devicesByName.begin(), m_devicesByName.end(),
                                       [&](const auto& e) { return e.first == name; }));
    // Clearing the id cancels a scan of the lost device; rebuildSourcePicker then moves the
    // selection to the first scanner left.
    if (mSelectedId == id)
        selectThisScanner("");
    rebuildSourcePicker();
}

// Display names have to be unique because the pop-up and the removal look devices up by them.
// Three devices called "Flatbed" become "Flatbed", "Flatbed (1)" and "Flatbed (2)".
std::string SNScanPictureDialog2::assignDeviceName(const ScannerDevice& device)
{
    auto taken = [this](const std::string& n) {
        return std::any_of(m_devicesByName.begin(), m_devicesByName.end(),
                           [&](const auto& e) { return e.first == n; });
    };
    std::string name = device.name;
    for (int i = 1; taken(name); ++i)
        name = device.name + " (" + std::to_string(i) + ")";
    m_devicesByName.emplace_back(name, device);
    return name;
}

std::string SNScanPictureDialog2::queryAssignedDeviceName(const std::string& id) const
{
    for (const auto& [name, d] : m_devicesByName)
        if (d.id == id)
            return name;
    return {};
}

void SNScanPictureDialog2::rebuildSourcePicker()
{
    mItems = {kGrabFromFile};
    for (const auto& [name, d] : m_devicesByName)
        mItems.push_back(name);
    if (m_devicesByName.empty())
        mItems.push_back(kNoScannerFound);
    // The selection stays while its scanner is listed, so a new device does not change the user's
    // choice.
    const bool keep = std::any_of(m_devicesByName.begin(), m_devicesByName.end(),
                                  [&](const auto& e) { return e.first == mSelection; });
    if (!keep) {
        mSelection = m_devicesByName.empty() ? std::string(kNoScannerFound) : m_devicesByName.front().first;
        selectThisScanner(m_devicesByName.empty() ? std::string() : m_devicesByName.front().second.id);
    }
    sourcesChanged();
}

void SNScanPictureDialog2::selectThisScanner(const std::string& id)
{
    // Picking the same scanner again must not cancel its running scan, as the steps below would.
    if (id == mSelectedId)
        return;
    // A scan of the scanner left behind stops.
    mCancelScan->store(true);
    // A new flag, not the old one reset: the scan left behind still reads the old one, which has
    // to stay true.
    mCancelScan = std::make_shared<std::atomic<bool>>(false);
    mSelectedId = id;
    stateChanged();
}

void SNScanPictureDialog2::onPickScanner(const std::string& entry)
{
    if (m_dismissed)
        return;
    // The file entry is an action and not a selection: mSelection stays on the scanner, whatever
    // comes of the file panel.
    if (entry == kGrabFromFile) {
        runGrabFromFile();
        return;
    }
    if (entry == kNoScannerFound)
        return;
    for (const auto& [name, d] : m_devicesByName)
        if (name == entry) {
            mSelection = name;
            selectThisScanner(d.id);
            sourcesChanged();
        }
}

void SNScanPictureDialog2::onScan()
{
    // One scan runs at a time; mScanning stays set until the worker's block reports back, even
    // after a cancel or a change of scanner.
    if (m_dismissed || mScanning || mSelectedId.empty() || !mScanners)
        return;
    mScanning = true;
    mScanError.clear();
    stateChanged();
    std::weak_ptr<SNScanPictureDialog2> weak = weak_from_this();
    auto scanners = mScanners;
    // This scan keeps the flag of its start when selectThisScanner puts another in its place.
    auto cancel = mCancelScan;
    const std::string id = mSelectedId;
    performBlockInBackground([weak, scanners, cancel, id] {
        auto picture = std::make_shared<czplatform::image::Image>();
        std::string error;
        const bool ok = scanners->Scan(id, *picture, error, cancel.get());
        performBlockOnMainThread([weak, picture, ok, error] {
            auto self = weak.lock();
            if (!self)
                return;
            self->mScanning = false;
            self->mScanError = ok ? std::string() : error;
            self->stateChanged();
            if (ok)
                self->deliverImage(picture);
        });
    });
}

void SNScanPictureDialog2::runGrabFromFile()
{
    czui::UiOpenPanel panel;
    panel.title = kReadImageFile;
    // Any file may be picked; the bytes decide whether it is a picture.
    std::weak_ptr<SNScanPictureDialog2> weak = weak_from_this();
    czui::FilePanels().BeginOpenSheet(window(), panel, [weak](czui::UiOpenAnswer answer) {
        auto self = weak.lock();
        if (!self || !answer || answer->empty() || self->m_dismissed)
            return;
        const std::string path = answer->front();
        performBlockInBackground([weak, path] {
            // Read once, straight into the bytes handed on; a file larger
            // than any picture the image helpers take is not read at all.
            std::optional<std::string> bytes = KZImage::readPictureFile(path);
            if (!bytes || bytes->empty())
                return;
            auto data = std::make_shared<std::string>(std::move(*bytes));
            performBlockOnMainThread([weak, data] {
                if (auto self = weak.lock())
                    self->deliverImageData(std::move(*data));
            });
        });
    });
}

void SNScanPictureDialog2::deliverImageData(std::string bytes)
{
    if (m_dismissed || bytes.empty())
        return;
    std::weak_ptr<SNScanPictureDialog2> weak = weak_from_this();
    // Shared, so that copying the block does not copy the picture's bytes.
    auto data = std::make_shared<std::string>(std::move(bytes));
    performBlockInBackground([weak, data] {
        // The picture is decoded and written again whatever its format was, since the result has
        // to be PNG.
        KZImageRef image = KZImage::imageWithWebPAuto(data->data(), data->size());
        std::optional<KZBytes> png = image ? image->exportPNG() : std::nullopt;
        if (!png || png->empty())
            return;  // no picture: the dialog stays open
        auto out = std::make_shared<std::string>(png->begin(), png->end());
        performBlockOnMainThread([weak, image, out] {
            if (auto self = weak.lock())
                self->encodeImageDone(image, std::move(*out));
        });
    });
}

void SNScanPictureDialog2::deliverImage(std::shared_ptr<czplatform::image::Image> picture)
{
    if (m_dismissed || !picture || !picture->IsValid())
        return;
    std::weak_ptr<SNScanPictureDialog2> weak = weak_from_this();
    performBlockInBackground([weak, picture] {
        KZImageRef image = KZImage::withBitmap(picture);
        std::optional<KZBytes> png = image ? image->exportPNG() : std::nullopt;
        if (!png || png->empty())
            return;
        auto out = std::make_shared<std::string>(png->begin(), png->end());
        performBlockOnMainThread([weak, image, out] {
            if (auto self = weak.lock())
                self->encodeImageDone(image, std::move(*out));
        });
    });
}

void SNScanPictureDialog2::encodeImageDone(KZImageRef image, std::string png)
{
    // A result that comes in after the end (a scan that finished while the
    // user pressed Back) changes nothing.
    if (m_dismissed)
        return;
    // The result is stored before the end because onEnd, called from endDialog, may read it.
    mCurrentImage = std::move(image);
    mCurrentImageData = std::move(png);
    endDialog(1);
}

void SNScanPictureDialog2::endDialog(int code)
{
    if (m_dismissed)
        return;
    // Set first, so that a close caused by cleanup or onEnd returns at the check above and the
    // response is given once.
    m_dismissed = true;
    cleanup();
    // The callback runs from a local, so it may drop the dialog without destroying the function
    // that is running.
    if (auto done = std::move(onEnd)) {
        onEnd = nullptr;
        done(code);
    }
}

void SNScanPictureDialog2::cleanup()
{
    mCancelScan->store(true);
    mSelectedId.clear();
}
