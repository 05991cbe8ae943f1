#include "ui/progress/SNCPreventSleep.h"

#include "platform/ui/UiServices.h"

SNCPreventSleep::SNCPreventSleep() {
    if (std::optional<uint32_t> token = czui::Power().InhibitIdleSleep("Cadenzio is working")) {
        mAssertionID = *token;
        mValid = true;
    }
}

void SNCPreventSleep::clear() {
    if (!mValid)
        return;
    mValid = false;
    czui::Power().Release(mAssertionID);
}
