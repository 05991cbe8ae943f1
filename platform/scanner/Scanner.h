// Image scanners: the devices present and one scan of a device's whole
// area at its default settings. Every call blocks (a network scanner can
// take seconds to answer), so callers run them on a worker thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/Image.h"

namespace czplatform::scan {

struct ScannerDevice {
    std::string id;    // what Scan opens
    std::string name;  // what a user recognises: maker and model
};

class ScannerService {
public:
    virtual ~ScannerService() = default;
    // The scanners present now; empty when there are none or the service
    // cannot be reached.
    virtual std::vector<ScannerDevice> ListDevices() = 0;
    // Scans into picture; false with a reason in error. Setting cancel stops
    // a scan under way.
    virtual bool Scan(const std::string& id, image::Image& picture, std::string& error,
                      const std::atomic<bool>* cancel) = 0;
};

// The scanners of the SANE library (its configuration as SANE_CONFIG_DIR
// and its own files name it).
std::shared_ptr<ScannerService> SaneScanners();

}  // namespace czplatform::scan
