// Helpers of the library's tests: a private profile folder per test, float
// audio made by sox, and the undo records the tag writes left.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "library/database/DatabaseFiles.h"
#include "library/tagwrite/UndoTagJournal.h"

namespace libtest {

// Every location the library derives from the environment points into one
// scratch folder; `Profile` is the database folder.
struct Profile : cztest::IsolatedEnv {
    std::string Folder() const { return dir.path + "/appdata/Cadenzio/"; }
    std::string operator/(const std::string& name) const { return Folder() + name; }
};

// Runs a shell command; true when it exited 0.
inline bool Run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// Mono 32-bit float samples of a file sox can read, at its own rate.
inline std::vector<float> ReadFloats(const std::string& soxInput)
{
    std::vector<float> out;
    const std::string cmd = "sox -q " + soxInput + " -t f32 -c 1 - 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    float buffer[4096];
    size_t n;
    while ((n = fread(buffer, sizeof(float), 4096, p)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    pclose(p);
    return out;
}

// The records of the profile's undo journal not yet undone.
inline size_t LiveUndoRecords()
{
    size_t live = 0;
    for (const UndoTagRecord& r : ReadUndoTagJournal(UndoTagPath().p))
        live += r.undoIndex != kUndoTagUndone;
    return live;
}

} // namespace libtest
