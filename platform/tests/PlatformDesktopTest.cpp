/*
 * Tests opening a file with the desktop's default application and finding its type and
 * description. The desktop is replaced through environment variables: PATH leads to a fake opener
 * script, and the XDG data variables lead to a small MIME database or an empty folder. These
 * settings last for the whole process, so each test sets the ones it depends on before it calls
 * the code.
 */
#include "platform/PlatformDesktop.h"

#include "TestDir.h"

#include <gtest/gtest.h>

using namespace czplatform;

namespace {

// A fake opener on PATH that records its arguments and exits with a status.
void InstallFakeOpener(const TestDir& dir, int status) {
    dir.Mkdir("bin");
    // Each argument goes on its own line of args, so a test can tell one argument from several.
    dir.Write("bin/xdg-open",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (dir / "args") + "\"\nexit " +
                  std::to_string(status) + "\n",
              0755);
    // PATH is replaced, not extended, so an installed xdg-open cannot be found. The script itself
    // needs only /bin/sh and shell builtins.
    setenv("PATH", (dir / "bin").c_str(), 1);
}

// An isolated MIME database made of the given globs2 lines and type files.
void UseMimeDatabase(const TestDir& dir, const std::string& globs) {
    dir.Mkdir("data");
    dir.Mkdir("data/mime");
    dir.Mkdir("data/mime/audio");
    dir.Mkdir("empty");
    dir.Write("data/mime/globs2", globs);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // The system's own database is shut out by an empty folder here; otherwise results would vary
    // by machine.
    setenv("XDG_DATA_DIRS", (dir / "empty").c_str(), 1);
}

}  // namespace

TEST(PlatformDesktop, OpensThroughXdgOpenWithoutShell) {
    TestDir dir;
    InstallFakeOpener(dir, 0);
    // A shell would run the substitution and split the name at the space and the semicolon. One
    // unchanged line in args shows that it arrived whole.
    const std::string file = dir.Write("a $(touch pwned) b;.mp3", "x");
    EXPECT_TRUE(OpenWithDefaultApp(file));
    EXPECT_EQ(ReadAll(dir / "args"), file + "\n");
    EXPECT_FALSE(Exists(dir / "pwned"));
}

TEST(PlatformDesktop, NameLikeAnOptionIsPassedAsPath) {
    TestDir dir;
    InstallFakeOpener(dir, 0);
    dir.Write("--help", "x");
    // The bare name is relative, so the file must be in the working directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_TRUE(OpenWithDefaultApp("--help"));
    // The leading ./ keeps the opener from taking the name for an option.
    EXPECT_EQ(ReadAll(dir / "args"), "./--help\n");
    EXPECT_EQ(chdir("/"), 0);
}

TEST(PlatformDesktop, OpenFailures) {
    TestDir dir;
    InstallFakeOpener(dir, 4);
    const std::string file = dir.Write("song.mp3", "x");
    EXPECT_FALSE(OpenWithDefaultApp(file));  // the opener reports failure
    EXPECT_TRUE(Exists(dir / "args"));
    // Removes the record of the first run, so that its absence below proves the opener was not
    // started.
    unlink((dir / "args").c_str());
    EXPECT_FALSE(OpenWithDefaultApp(dir / "missing.mp3"));
    EXPECT_FALSE(Exists(dir / "args"));  // not even started
    setenv("PATH", (dir / "nowhere").c_str(), 1);
    EXPECT_FALSE(OpenWithDefaultApp(file));
}

TEST(PlatformDesktop, TypeFromSharedMimeDatabase) {
    TestDir dir;
    // Each line is weight:type:pattern with optional flags. x.special.mp3 matches two patterns and
    // weight 60 beats 50; the cs flag makes case count, so x.cs matches and x.CS does not.
    UseMimeDatabase(dir, "# comment\n"
                         "50:audio/mpeg:*.mp3\n"
                         "60:audio/x-special:*.special.mp3\n"
                         "50:audio/x-lower:*.cs:cs\n"
                         "50:../secret:*.evil\n");
    // The translated comment comes first, so taking simply the first one would fail the test. The
    // expected text is the one without a language, with &amp; decoded.
    dir.Write("data/mime/audio/mpeg.xml",
              "<?xml version=\"1.0\"?>\n<mime-type type=\"audio/mpeg\">\n"
              "  <comment xml:lang=\"de\">MP3-Audio</comment>\n"
              "  <comment>MP3 &amp; friends</comment>\n</mime-type>\n");
    // This is where data/mime/../secret.xml leads. The empty description expected for x.evil shows
    // that a type name cannot reach outside the database.
    dir.Write("data/secret.xml", "<comment>leaked</comment>");

    struct {
        const char* name;
        const char* type;
        const char* description;
    } cases[] = {
        {"a.mp3", "audio/mpeg", "MP3 & friends"},
        {"B.MP3", "audio/mpeg", "MP3 & friends"},
        {"x.special.mp3", "audio/x-special", ""},
        {"x.cs", "audio/x-lower", ""},
        {"x.CS", "", ""},
        {"x.evil", "../secret", ""},
        {"x.flac", "audio/flac", "FLAC audio"},  // not in this database: built-in table
        {"noext", "", ""},
    };
    for (const auto& c : cases) {
        const std::string file = dir.Write(c.name, "x");
        EXPECT_EQ(GetMimeType(file), c.type) << c.name;
        EXPECT_EQ(GetFileTypeDescription(file), c.description) << c.name;
    }
    // The name alone would match *.mp3, but a file that does not exist gets no description.
    EXPECT_EQ(GetFileTypeDescription(dir / "missing.mp3"), "");
    EXPECT_EQ(GetMimeType(dir.path()), "inode/directory");
}

TEST(PlatformDesktop, BuiltInTableWithoutDatabase) {
    TestDir dir;
    dir.Mkdir("empty");
    setenv("XDG_DATA_HOME", (dir / "empty").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir / "empty").c_str(), 1);
    struct {
        const char* name;
        const char* description;
    } cases[] = {
        {"a.mp3", "MP3 audio"}, {"a.FLAC", "FLAC audio"}, {"a.jpeg", "JPEG image"},
        {"a.dsf", "DSF audio"}, {"a.xyz", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetFileTypeDescription(dir.Write(c.name, "x")), c.description) << c.name;
    EXPECT_EQ(GetFileTypeDescription(dir.Mkdir("folder")), "folder");
}
