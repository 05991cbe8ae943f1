// The cover scanning dialog without its widgets: a source pop-up of
// "[grab from file]" and the scanners found (or "[no scanner found]"), a
// scan of the chosen scanner or a picture file, and the result handed back
// as PNG bytes. Device listing and scanning run on worker threads, the PNG
// encoding in the background; everything else on the main thread.
//
// The dialog ends once: after its end (OK with a result, Back, or the
// window closed) no device list, scan or file changes anything.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/scanner/Scanner.h"
#include "platform/ui/UiWindow.h"
#include "ui/image/KZImage.h"

class SNScanPictureDialog2 : public std::enable_shared_from_this<SNScanPictureDialog2> {
public:
    static constexpr const char* kGrabFromFile = "[grab from file]";
    static constexpr const char* kNoScannerFound = "[no scanner found]";
    static constexpr const char* kReadImageFile = "Read Image File";

    virtual ~SNScanPictureDialog2();
    static std::string panelName() { return "Image Capture"; }
    // True when scanning is possible on this system at all.
    static bool testIfAvailable();

    // The sheet's end with the response (1 = OK, currentImageData holds the
    // PNG bytes; 0 = none); called once.
    std::function<void(int)> onEnd;

    // Builds the pop-up and lists the devices on a worker thread.
    void windowDidLoad();
    // The devices present now (from the listing): new ones get a name,
    // gone ones lose theirs.
    void devicesListed(const std::vector<czplatform::scan::ScannerDevice>& devices);
    void deviceAdded(const czplatform::scan::ScannerDevice& device);
    void deviceRemoved(const std::string& id);

    const std::vector<std::string>& sourcePickerItems() const { return mItems; }
    const std::string& sourcePickerSelection() const { return mSelection; }
    // The scanner that a scan uses; empty without one.
    const std::string& selectedScanner() const { return mSelectedId; }
    bool listing() const { return mListing; }
    bool scanning() const { return mScanning; }
    const std::string& scanError() const { return mScanError; }

    void onPickScanner(const std::string& entry);
    // Scans with the selected scanner on a worker thread.
    void onScan();
    void onBack() { endDialog(0); }
    void runGrabFromFile();
    // Scanned or read bytes (any format the image kit reads).
    void deliverImageData(std::string bytes);
    void deliverImage(std::shared_ptr<czplatform::image::Image> picture);
    void endDialog(int code);
    void windowWillClose() { endDialog(0); }

    bool dismissed() const { return m_dismissed; }
    const KZImageRef& currentImage() const { return mCurrentImage; }
    const std::string& currentImageData() const { return mCurrentImageData; }

    static std::shared_ptr<SNScanPictureDialog2> create(std::shared_ptr<czplatform::scan::ScannerService> scanners)
    {
        return std::shared_ptr<SNScanPictureDialog2>(new SNScanPictureDialog2(std::move(scanners)));
    }

protected:
    explicit SNScanPictureDialog2(std::shared_ptr<czplatform::scan::ScannerService> scanners);
    // The pop-up's entries or selection, or the busy state changed.
    virtual void sourcesChanged() {}
    virtual void stateChanged() {}
    // The window a file panel belongs to.
    virtual czui::UiWindow* window() { return nullptr; }

private:
    void rebuildSourcePicker();
    std::string assignDeviceName(const czplatform::scan::ScannerDevice& device);
    std::string queryAssignedDeviceName(const std::string& id) const;
    void selectThisScanner(const std::string& id);
    void encodeImageDone(KZImageRef image, std::string png);
    void cleanup();

    std::shared_ptr<czplatform::scan::ScannerService> mScanners;
    // Display name and device, in the order they came.
    std::vector<std::pair<std::string, czplatform::scan::ScannerDevice>> m_devicesByName;
    bool m_dismissed = false;
    bool mListing = false;
    bool mScanning = false;
    std::string mScanError;
    std::shared_ptr<std::atomic<bool>> mCancelScan = std::make_shared<std::atomic<bool>>(false);
    KZImageRef mCurrentImage;
    std::string mCurrentImageData;
    std::vector<std::string> mItems;
    std::string mSelection;
    std::string mSelectedId;
};
