// Suggestions for a tag text field from the Cadenzio server.  One object per
// request, used on a background thread; cancel may come from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process/XEvent.h"
#include "base/text/XList.h"

class SNCAutoComplete {
public:
    // How suggestions are fetched: (field, typed text, list to fill, cancel
    // event).  The server's GetSuggestion unless a test gives another.
    using Fetcher = std::function<void(const wchar_t*, const wchar_t*, XStrList&, XEvent*)>;

    SNCAutoComplete();
    explicit SNCAutoComplete(Fetcher fetcher);

    // The completions of the typed text in that field (possibly none);
    // nothing once cancelled, before or during the request.
    std::optional<std::vector<std::string>> readSuggestions(const std::string& field, const std::string& match);
    void cancel() { m_cancel.Set(); }

private:
    XEvent m_cancel;
    Fetcher mFetcher;
};
