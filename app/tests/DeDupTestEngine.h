// Helpers of the de-dup module's tests: an engine of groups made in memory
// over given paths, and a folder nothing can be added to or taken from.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/tests/ReadOnlyPath.h"
#include "verify/dedup/tests/DeDupTestSupport.h"

namespace deduptest {

// One group: its paths, the first kept; identical or only alike.
struct GroupSpec {
    std::vector<std::string> files;
    bool identical = true;
};

inline std::shared_ptr<clDeDupCommon> MakeEngine(const std::vector<GroupSpec>& groups)
{
    auto engine = std::make_shared<clDeDupCommon>();
    uint32_t seed = 1;
    for (const GroupSpec& spec : groups) {
        STADupGroup* g = duptest::AddGroup(*engine);
        g->IsIdentical = spec.identical;
        for (size_t i = 0; i < spec.files.size(); ++i) {
            const std::string& f = spec.files[i];
            STADupEntry* e = duptest::AddEntry(*g, XStr(f.c_str(), true).p,
                                               {{L"aRtist", L"Artist"}, {L"title", XStr(f.c_str(), true).p}});
            // Alike groups differ in their prints; identical ones share one.
            e->FingerPrint = duptest::Print(spec.identical ? seed : seed + uint32_t(i) * 1000);
            // A file on disk is recorded as it is now.
            e->Stamp = duptest::StampOf(f);
            struct stat st;
            if (stat(f.c_str(), &st) == 0) {
                e->FileSize = uint64_t(st.st_size);
                e->Unchanged = true;
            }
        }
        ++seed;
    }
    return engine;
}

// A folder made read-only for as long as the object lives (immutable as
// well when the tests run as root).
using ReadOnlyFolder = cztest::ReadOnlyPath;

// A row of a table that cannot run here, said in the test's output.
inline void SkipRow(const std::string& row)
{
    std::printf("[ SKIPPED ROW ] %s: %s\n", row.c_str(), ReadOnlyFolder::why());
    ::testing::Test::RecordProperty("skipped_row", row);
}

}  // namespace deduptest
