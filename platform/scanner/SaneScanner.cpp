/*
 * Lists the scanners the SANE library knows and reads one picture from a chosen one. Each public
 * call takes a process-wide lock, opens a library session, does its work and ends the session
 * before the lock is released. Scan opens the device and gives its handle to Read, which gathers
 * raw bytes until the library reports the end, then turns them into 8-bit grey or RGB samples for
 * the caller's picture. A failed scan returns false with a text in error.
 */
#include "platform/scanner/Scanner.h"

#include <sane/sane.h>

#include <mutex>

namespace czplatform::scan {

namespace {

// The library keeps global state: one caller at a time, and every use
// between its own init and exit, so that a changed configuration (or a
// scanner plugged in) is seen by the next call.
std::mutex& SaneLock()
{
    static std::mutex m;
    return m;
}

struct SaneSession {
    bool ok = false;
    SaneSession()
    {
        SANE_Int version = 0;
        ok = sane_init(&version, nullptr) == SANE_STATUS_GOOD;
    }
    ~SaneSession()
    {
        // sane_exit answers only an init that succeeded.
        if (ok)
            sane_exit();
    }
};

// Building a std::string from a null pointer is undefined, so null becomes empty text here. The
// copy also outlives the library's own string.
std::string Text(const char* s)
{
    return s ? std::string(s) : std::string();
}

class SaneService : public ScannerService {
public:
    std::vector<ScannerDevice> ListDevices() override
    {
        // Declared before the session, so destroyed after it: sane_exit still runs under the lock.
        std::lock_guard<std::mutex> hold(SaneLock());
        std::vector<ScannerDevice> out;
        SaneSession session;
        if (!session.ok)
            return out;
        const SANE_Device** list = nullptr;
        if (sane_get_devices(&list, SANE_FALSE) != SANE_STATUS_GOOD || !list)
            return out;
        // The library ends the list with a null pointer and owns the entries, so their texts are
        // copied before the session closes.
        for (size_t i = 0; list[i]; ++i) {
            ScannerDevice d;
            d.id = Text(list[i]->name);
            const std::string vendor = Text(list[i]->vendor), model = Text(list[i]->model);
            d.name = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
            if (d.name.empty())
                d.name = d.id;
            // A device without an id could not be opened by Scan, so it is left out.
            if (!d.id.empty())
                out.push_back(std::move(d));
        }
        return out;
    }

    bool Scan(const std::string& id, image::Image& picture, std::string& error,
              const std::atomic<bool>* cancel) override
    {
        std::lock_guard<std::mutex> hold(SaneLock());
        SaneSession session;
        if (!session.ok) {
            error = "The scanner library could not be started.";
            return false;
        }
        // Opening needs the device list of this session.
        const SANE_Device** list = nullptr;
        sane_get_devices(&list, SANE_FALSE);
        SANE_Handle h = nullptr;
        SANE_Status st = sane_open(id.c_str(), &h);
        if (st != SANE_STATUS_GOOD) {
            error = Text(sane_strstatus(st));
            return false;
        }
        const bool done = Read(h, picture, error, cancel);
        // Runs after success, failure and cancelling alike, since SANE wants a started scan ended
        // this way before the handle is closed.
        sane_cancel(h);
        sane_close(h);
        return done;
    }

private:
    static bool Read(SANE_Handle h, image::Image& picture, std::string& error, const std::atomic<bool>* cancel)
    {
        SANE_Status st = sane_start(h);
        if (st != SANE_STATUS_GOOD) {
            error = Text(sane_strstatus(st));
            return false;
        }
        // Asked after sane_start because only then are the values exact for this scan.
        SANE_Parameters p{};
        if (sane_get_parameters(h, &p) != SANE_STATUS_GOOD) {
            error = "The scanner gave no picture format.";
            return false;
        }
        const bool gray = p.format == SANE_FRAME_GRAY;
        // Grey passes at 1, 8 or 16 bits and RGB at 8 or 16. A picture split over several frames
        // is refused, as only one frame is read.
        if ((!gray && p.format != SANE_FRAME_RGB) || (p.depth != 8 && p.depth != 16 && !(gray && p.depth == 1)) ||
            p.pixels_per_line <= 0 || p.bytes_per_line <= 0 || !p.last_frame) {
            error = "The scanner sends a picture format this program does not read.";
            return false;
        }
        // Lines may be unknown (-1) until the end: the size is what came.
        // A picture beyond the image kit's caps is refused as it grows.
        const image::DecodeLimits caps;
        // Sized for the widest samples: 2 bytes for a 16-bit grey pixel, 3 x 2 = 6 for RGB.
        const uint64_t maxBytes = caps.maxPixels * (gray ? 2u : 6u);
        std::vector<uint8_t> raw;
        uint8_t buffer[64 * 1024];
        for (;;) {
            // Checked between reads, so a cancel takes effect once the current sane_read returns.
            if (cancel && cancel->load()) {
                error = "Cancelled.";
                return false;
            }
            SANE_Int got = 0;
            st = sane_read(h, buffer, sizeof buffer, &got);
            if (st == SANE_STATUS_EOF)
                break;
            if (st != SANE_STATUS_GOOD) {
                error = Text(sane_strstatus(st));
                return false;
            }
            raw.insert(raw.end(), buffer, buffer + got);
            if (raw.size() > maxBytes) {
                error = "The scan is larger than this program takes.";
                return false;
            }
        }
        const uint32_t width = uint32_t(p.pixels_per_line);
        // An incomplete last line is dropped: 1000 bytes at 300 a line give 3 lines.
        const uint32_t lines = uint32_t(raw.size() / size_t(p.bytes_per_line));
        // The byte cap alone is not enough: line art packs 8 pixels into a byte, so far more
        // pixels than allowed could fit under it.
        if (lines == 0 || uint64_t(width) * lines > caps.maxPixels) {
            error = "The scanner sent no picture.";
            return false;
        }
        const uint32_t channels = gray ? 1 : 3;
        std::vector<uint8_t> pixels(size_t(width) * lines * channels);
        for (uint32_t y = 0; y < lines; ++y) {
            // Source rows are bytes_per_line apart and may end in padding, while the output rows
            // are packed tightly.
            const uint8_t* row = raw.data() + size_t(y) * size_t(p.bytes_per_line);
            uint8_t* out = pixels.data() + size_t(y) * width * channels;
            // Here x counts samples, not pixels: an RGB row 100 pixels wide has 300.
            for (uint32_t x = 0; x < width * channels; ++x) {
                if (p.depth == 8)
                    out[x] = row[x];
                else if (p.depth == 16)  // host order; the high byte is enough for a cover
                    out[x] = uint8_t(reinterpret_cast<const uint16_t*>(row)[x] >> 8);
                else  // line art: a set bit is black
                    out[x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
            }
        }
        if (!picture.Create(width, lines, channels, std::move(pixels))) {
            error = "The scanner sent no picture.";
            return false;
        }
        return true;
    }
};

}  // namespace

std::shared_ptr<ScannerService> SaneScanners()
{
    // One instance serves all callers. It has no fields of its own, and SaneLock orders their
    // calls.
    static std::shared_ptr<ScannerService> service = std::make_shared<SaneService>();
    return service;
}

}  // namespace czplatform::scan
