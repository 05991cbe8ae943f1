// The sheet that downloads one cover picture from an address the user
// typed or pasted. It shows the address it fetches, starts at once on a
// background thread, and ends by itself exactly once: with the picture's
// bytes (code 1) or as cancelled (code 0) for a failure, a reply that is no
// picture, or the user's Cancel while it waits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

class XEvent;

class DiscGrabArtFromURL : public std::enable_shared_from_this<DiscGrabArtFromURL> {
public:
    // Largest reply taken: a picture larger than this is refused whole.
    static constexpr uint64_t kMaxBodyBytes = 20ull << 20;
    static constexpr int32_t kTimeoutMs = 20000;

    // The address that will be fetched: blanks trimmed, "https://" put in
    // front of an address without a scheme. None for an empty address or
    // any scheme other than http and https.
    static std::optional<std::string> addressToFetch(const std::string& typed);

    DiscGrabArtFromURL();
    ~DiscGrabArtFromURL();

    void setUrlFrom(std::string address) { urlFrom = std::move(address); }
    // What the sheet shows before anything is fetched ("" when the address
    // is refused).
    std::string shownAddress() const { return addressToFetch(urlFrom).value_or(std::string()); }

    // Main thread: starts the download; `ended` is called once on the main
    // thread with the code.
    void begin(std::function<void(int code)> ended);
    void onCancel() { endDialog(0); }
    void cancelOperation() { endDialog(0); }
    bool done() const { return mDone; }
    // The download's thread has not handed back yet (it may outlive the
    // sheet after a Cancel; what it brings then is dropped).
    bool downloadRunning() const { return mRunning && *mRunning; }
    // The bytes, after the sheet ended with 1.
    const std::string& result() const { return mResult; }

private:
    void deliver(std::string data);
    void endDialog(int code);

    std::string urlFrom;
    std::string mResult;
    bool mDone = false;
    std::shared_ptr<XEvent> m_aborter;
    std::function<void(int)> mEnded;
    std::shared_ptr<bool> mRunning;
};
