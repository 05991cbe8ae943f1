// Keeps every test of this executable away from the user's real files: the
// settings store and the profile folder point into a private temporary
// folder for the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "base/process/Startup.h"
#include "base/tests/TestSupport.h"

namespace {

class PrivateProfile : public ::testing::Environment
{
public:
    void SetUp() override
    {
        dir_ = std::make_unique<cztest::ScratchDir>();
        ASSERT_FALSE(dir_->path.empty()) << "cannot create a temporary folder for the profile";
        ::setenv("VORODO_XREGISTRY_LOCATION", (*dir_ / "XRegistry").c_str(), 1);
        ::setenv("_APPDATA_OVERRIDE", dir_->path.c_str(), 1);
        ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<cztest::ScratchDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const gProfileEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateProfile);

}  // namespace
