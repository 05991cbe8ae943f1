/*
 * Fetches a picture from a typed address in the background and reports the end through a callback,
 * with code 1 when the bytes are kept in mResult. The object must be owned by a shared_ptr before
 * begin is called. The worker holds only a weak reference to it, plus shared ownership of the
 * abort event and running flag, so the object may be destroyed during a request.
 */
#include "idtags/editor/DiscGrabArtFromURL.h"

#include <algorithm>
#include <cctype>

#include "art/lookup/LookupHttp.h"
#include "base/process/XEvent.h"
#include "tags/ui/SNArtworkElem.h"
#include "ui/image/KZImage.h"
#include "ui/progress/KzBlocks.h"

std::optional<std::string> DiscGrabArtFromURL::addressToFetch(const std::string& typed)
{
    const size_t b = typed.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::nullopt;
    // The first search found a visible character, so the last one exists too.
    std::string address = typed.substr(b, typed.find_last_not_of(" \t\r\n") - b + 1);
    // Line breaks or blanks inside would change what the request says.
    if (std::any_of(address.begin(), address.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; }))
        return std::nullopt;
    const size_t scheme = address.find("://");
    if (scheme == std::string::npos)
        return "https://" + address;
    std::string name = address.substr(0, scheme);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (name != "http" && name != "https")
        return std::nullopt;
    // For https the separator is at index 5, so a size of 8 means nothing follows it.
    if (scheme + 3 >= address.size())
        return std::nullopt;
    return name + address.substr(scheme);
}

DiscGrabArtFromURL::DiscGrabArtFromURL() = default;

DiscGrabArtFromURL::~DiscGrabArtFromURL()
{
    if (m_aborter)
        m_aborter->Set();
}

void DiscGrabArtFromURL::begin(std::function<void(int)> ended)
{
    mEnded = std::move(ended);
    const std::optional<std::string> address = addressToFetch(urlFrom);
    m_aborter = std::make_shared<XEvent>();
    m_aborter->Create();
    if (!address) {
        endDialog(0);
        return;
    }
    std::weak_ptr<DiscGrabArtFromURL> weak = shared_from_this();
    mRunning = std::make_shared<bool>(true);
    performBlockInBackground([weak, url = *address, aborter = m_aborter, running = mRunning] {
        LookupRequest request;
        request.UserAgent = L"Sonalto";
        request.TimeoutMs = kTimeoutMs;
        request.MaxBodyBytes = kMaxBodyBytes;
        // The request gets a raw pointer; the captured shared pointer keeps the event alive until
        // the fetch returns.
        request.Abort = aborter.get();
        XMem body;
        const bool ok = request.Get(XStr(url.c_str(), true), body);
        std::string bytes;
        if (ok && body.ptr && body.size)
            bytes.assign(reinterpret_cast<const char*>(body.ptr), size_t(body.dataLength ? body.dataLength : body.size));
        // Only a picture that decodes within the kit's pixel cap counts.
        const bool picture = !bytes.empty() && KZImage::imageWithWebPAuto(bytes.data(), bytes.size()) != nullptr;
        performBlockOnMainThread([weak, aborter, running, picture, bytes = std::move(bytes)]() mutable {
            *running = false;
            auto self = weak.lock();
            // Ending the dialog sets the event, so a late result is dropped.
            if (!self || aborter->IsSet())
                return;
            if (picture)
                self->deliver(std::move(bytes));
            else
                self->onCancel();
        });
    });
}

void DiscGrabArtFromURL::deliver(std::string data)
{
    if (mDone)
        return;
    mResult = std::move(data);
    endDialog(1);
}

void DiscGrabArtFromURL::endDialog(int code)
{
    if (mDone)
        return;
    // Set before the callback runs, so a nested call returns at once and the callback is not run
    // twice.
    mDone = true;
    if (m_aborter)
        m_aborter->Set();
    // Any other code leaves no picture data behind for the callback to find.
    if (code != 1)
        mResult.clear();
    if (auto ended = std::move(mEnded))
        ended(code);
}
