// A flag that tells background work its owner has gone.  The work captures
// the switch (not the holder); the holder's owner keeps the holder, whose
// end throws the switch.  The flag is read across threads.
#pragma once

#include <atomic>
#include <memory>

struct KillSwitch {
    std::atomic<bool> die{false};
};

class KillSwitchHolder {
public:
    KillSwitchHolder() : killSwitch(std::make_shared<KillSwitch>()) {}
    ~KillSwitchHolder() { killSwitch->die.store(true); }
    KillSwitchHolder(const KillSwitchHolder&) = delete;
    KillSwitchHolder& operator=(const KillSwitchHolder&) = delete;

    const std::shared_ptr<KillSwitch> killSwitch;
};
