// The self test window's test fixture: a private profile, settings file and
// temporary folder, the program's name and version as the stamp takes them,
// and no shared window left behind.
#pragma once

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/process/Startup.h"
#include "base/tests/TestSupport.h"
#include "ui/qt/harness/UiHarness.h"
#include "ui/qt/selftest/SelfTestWindow.h"

class SelfTestWindowFixture : public czuitest::UiTest {
protected:
    void SetUp() override {
        czuitest::UiTest::SetUp();
        ASSERT_TRUE(SetProfileFolder(L"Cadenzio"));
        XStr folder;
        GetProfileFolder(folder);
        profile = folder.UTF8();
        std::filesystem::create_directories(profile);
        QCoreApplication::setApplicationName("Cadenzio");
        QCoreApplication::setApplicationVersion("9.8.7");
    }
    void TearDown() override {
        CZSelfTestWindow::releaseShared();
        QCoreApplication::setApplicationName(QString());
        QCoreApplication::setApplicationVersion(QString());
        czuitest::UiTest::TearDown();
    }
    void Marker(const std::string& name, const std::string& text = {}) {
        std::ofstream(profile + "/" + name) << text;
    }

    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    cztest::EnvScope registry{"VORODO_XREGISTRY_LOCATION", dir.path + "/XRegistry"};
    cztest::EnvScope tmpdir{"TMPDIR", dir.path};
    std::string profile;
};
