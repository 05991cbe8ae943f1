// Helpers of the tag editor's tests.
#pragma once

#include "idtags/edit/SNCEditTagsStd.h"

namespace idtest {

// Counts the write sessions opened; writes nothing.
class CountingDelegate : public SNCEditTagsDelegateStd {
public:
    SNCEditTagsSessionRef beginUpdate(const XURL&) override
    {
        ++sessions;
        return nullptr;
    }
    bool synchronousTagUpdate() override { return true; }
    int sessions = 0;
};

}  // namespace idtest
