// Keeps every test of this executable away from the user's real settings
// file: the store is pointed at a private temporary folder for the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class PrivateSettingsFile : public ::testing::Environment
{
public:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cz-ui-settings-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            FAIL() << "cannot create a temporary folder for the settings file";
        dir_ = tmpl;
        ::setenv("VORODO_XREGISTRY_LOCATION", (dir_ + "/XRegistry").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const gSettingsEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateSettingsFile);

}  // namespace
