/*
 * Requests the idle-sleep inhibition on construction and releases a granted token once, whether
 * clear runs before or after the answer.
 */
#include "ui/progress/SNCPreventSleep.h"

#include "platform/ui/UiServices.h"

SNCPreventSleep::SNCPreventSleep() {
    czui::InhibitIdleSleepInBackground("Cadenzio is working", [assertion = mAssertion](std::optional<uint32_t> token) {
        if (!token)
            return;
        if (assertion->wanted)
            assertion->token = token;
        else
            czui::ReleaseIdleSleepInBackground(*token);  // cleared while the desktop was asked
    });
}

void SNCPreventSleep::clear() {
    if (!mAssertion->wanted)
        return;
    // With this false, a token that arrives later is released by the callback instead of stored.
    mAssertion->wanted = false;
    if (mAssertion->token)
        czui::ReleaseIdleSleepInBackground(*mAssertion->token);
    mAssertion->token.reset();
}
