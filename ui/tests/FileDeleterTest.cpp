// The file deleter on real files: the Trash checked on disk and through the
// desktop's own listing, a volume without Trash, permanent deletion and its
// confirmation, moves under free names that never overwrite, and the error
// sheets that leave the file where it was.
#include <cstdio>
#include <iostream>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tests/TestDir.h"
#include "ui/files/CZFileDeleter.h"
#include "ui/tests/UiTestFixture.h"

namespace {

// A folder that holds a file system of its own (a small tmpfs), for the
// cases that need another volume; only where this process may mount.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& at, bool readOnly = false) : mAt(at) {
        mkdir(at.c_str(), 0755);
        // Mounting is tried for root only, and a refusal is no error here: mounted() stays false
        // and the test decides what to do without the volume.
        mMounted = geteuid() == 0 && mount("tmpfs", at.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, "size=1m") == 0;
    }
    // A local TmpfsMount ends before the fixture's folder is removed, so the folder no longer
    // holds a mounted volume by then. MNT_DETACH takes the volume away even if something still has
    // a file open on it.
    ~TmpfsMount() {
        if (mMounted)
            umount2(mAt.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mMounted; }

private:
    std::string mAt;
    bool mMounted = false;
};

// The command's output; nothing when it failed.
std::optional<std::string> RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return std::nullopt;
    char buf[4096];
    size_t n;
    // Reads until fread returns 0, so output longer than the buffer is collected in pieces.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose waits for the command and returns its exit status. Output of a failed command is
    // dropped, so a caller cannot mistake half a listing for a full one.
    if (pclose(p) != 0)
        return std::nullopt;
    return out;
}

class FileDeleter : public FakeUiTest {
protected:
    void SetUp() override {
        // The real desktop Trash, in a data folder of the test's own.
        czui::SetDesktop(&desktop);
        // The Trash then lies in data/Trash below the test's folder, where the tests look for it,
        // and the user's own Trash is left alone.
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    }
    void TearDown() override {
        // The desktop set in SetUp is a member of this fixture and ends with it, so the shared
        // setting goes back to the fake one first.
        czui::SetDesktop(&ui.desktop);
        unsetenv("XDG_DATA_HOME");
    }

    // Runs the deleter to its end; true when the success block ran.
    bool Begin(const std::shared_ptr<CZFileDeleter>& d) {
        // The block captures done by reference, so it has to run before this function returns.
        // Drain sees to that by working off what the deleter has queued. Answering "No" or a
        // failure leaves done false.
        bool done = false;
        d->beginWithWindow(nullptr, [&] { done = true; });
        ui.Drain();
        return done;
    }
    std::vector<std::string> AlertMessages() const {
        std::vector<std::string> m;
        for (const auto& a : ui.alerts.shown)
            m.push_back(a.message);
        return m;
    }

    TestDir dir;
    czui::FreedesktopDesktop desktop;
};

}  // namespace

TEST_F(FileDeleter, TrashKeepsTheFileAndItsInfoWhereTheDesktopFindsThem) {
    const std::string file = dir.Write("song.flac", "audio");
    auto d = CZFileDeleter::Make();
    d->URL = file;
    // The answer is set before Begin, because the question appears and is answered while Begin
    // runs.
    ui.alerts.AnswerWith("Yes");
    ASSERT_TRUE(Begin(d));
    ASSERT_EQ(ui.alerts.shown.size(), 1u);
    const czui::UiAlert& asked = ui.alerts.shown[0];
    EXPECT_EQ(asked.message, "Recycle file?");
    EXPECT_EQ(asked.suppressionTitle, "Skip this confirmation in the future");
    EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_EQ(asked.defaultButton, 0u);
    // Only a ticked box may switch the question off; the plain "Yes" leaves it on for the next
    // file.
    EXPECT_TRUE(d->prompt) << "the box was not ticked";

    EXPECT_FALSE(Exists(file));
    // A trashed file consists of two parts: the content under files and a .trashinfo of the same
    // name under info. Without the second the desktop could not say where the file came from or
    // restore it.
    EXPECT_EQ(ReadAll(dir / "data/Trash/files/song.flac"), "audio");
    const std::string info = ReadAll(dir / "data/Trash/info/song.flac.trashinfo");
    EXPECT_NE(info.find("Path=" + file + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;

    // The desktop's own view of the Trash: GIO through its trash service
    // (gvfs), where the machine has it.
    const std::optional<std::string> listed = RunCommand(
        "XDG_DATA_HOME='" + dir / "data" + "' timeout 60 dbus-run-session -- gio trash --list 2>/dev/null");
    // Nothing listed means that the command failed, ran into its 60 seconds or is not installed.
    // That is reported but does not fail the test, as the checks on disk have already been made.
    if (listed)
        EXPECT_NE(listed->find("trash:///song.flac\t" + file), std::string::npos) << *listed;
    else
        std::cerr << "gio trash --list is not available here; the Trash was checked on disk only\n";
}

TEST_F(FileDeleter, SkipBoxAndNoAnswer) {
    // "No" deletes nothing and keeps asking; "Yes" with the box ticked
    // stops the questions for the Trash.
    const std::string file = dir.Write("a.mp3", "x");
    auto d = CZFileDeleter::Make();
    d->URL = file;
    // The second argument ticks the skip box. Together with "No" it must have no effect, or later
    // files would go to the Trash unasked.
    ui.alerts.AnswerWith("No", true);
    EXPECT_FALSE(Begin(d));
    EXPECT_TRUE(Exists(file));
    EXPECT_TRUE(d->prompt);

    ui.alerts.AnswerWith("Yes", true);
    EXPECT_TRUE(Begin(d));
    EXPECT_FALSE(d->prompt);
    EXPECT_FALSE(Exists(file));

    const std::string second = dir.Write("b.mp3", "x");
    // The same deleter is used again, since the skipped question is remembered in its prompt
    // field.
    d->URL = second;
    EXPECT_TRUE(Begin(d)) << "no question any more";
    EXPECT_EQ(ui.alerts.shown.size(), 2u);
    EXPECT_FALSE(Exists(second));
}

TEST_F(FileDeleter, PermanentDeletionAlwaysAsksWithNoAsDefault) {
    const std::string file = dir.Write("gone.wav", "x");
    auto d = CZFileDeleter::Make();
    d->URL = file;
    // Switches from the Trash to real deletion, which the check of the Trash folder below
    // confirms.
    d->recycle = false;
    d->prompt = false;  // the skip box of the Trash does not reach this
    ui.alerts.AnswerWith("No");
    EXPECT_FALSE(Begin(d));
    EXPECT_TRUE(Exists(file));
    ui.alerts.AnswerWith("Yes");
    EXPECT_TRUE(Begin(d));
    EXPECT_FALSE(Exists(file));
    EXPECT_FALSE(Exists(dir / "data/Trash/files/gone.wav"));
    ASSERT_EQ(ui.alerts.shown.size(), 2u);
    // Both questions are checked, the one answered "No" and the one answered "Yes". Button 1 is
    // "No", so pressing Return keeps the file.
    for (const auto& a : ui.alerts.shown) {
        EXPECT_EQ(a.message, "Delete file?\nThis cannot be undone.");
        EXPECT_EQ(a.defaultButton, 1u) << "Return must not delete";
        EXPECT_TRUE(a.suppressionTitle.empty()) << "no way to skip this question";
    }
}

TEST_F(FileDeleter, VolumeWithoutTrashAsksAgainBeforeDeleting) {
    // The desktop says so ...
    czui::SetDesktop(&ui.desktop);
    const std::string file = dir.Write("x.ogg", "x");
    // The fake desktop reports for this path that its volume has no Trash, so this half needs no
    // mount.
    ui.desktop.trashResults[file] = czplatform::TrashStatus::NoTrash;
    auto d = CZFileDeleter::Make();
    d->URL = file;
    // With the question for the Trash off, the one sheet counted below can only be the warning
    // about permanent deletion.
    d->prompt = false;
    ui.alerts.AnswerWith("No");
    EXPECT_FALSE(Begin(d));
    EXPECT_TRUE(Exists(file)) << "answering No keeps the file";
    ASSERT_EQ(ui.alerts.shown.size(), 1u);
    EXPECT_EQ(ui.alerts.shown[0].defaultButton, 1u);
    EXPECT_NE(ui.alerts.shown[0].message.find("no Trash"), std::string::npos);

    // ... and a real tmpfs whose top folder cannot hold one.
    czui::SetDesktop(&desktop);
    TmpfsMount volume(dir / "volume");
    // Skipping here comes after the half with the fake desktop, whose checks have already counted.
    if (!volume.mounted())
        GTEST_SKIP() << "this process cannot mount a tmpfs";
    // On a volume other than the home folder's, the Trash would be a folder .Trash-<uid> at its
    // top. A plain file of that name blocks it, so the deleter has to ask about deleting for good.
    dir.Write("volume/.Trash-" + std::to_string(getuid()), "not a folder");
    const std::string onTmpfs = dir.Write("volume/y.ogg", "y");
    d->URL = onTmpfs;
    ui.alerts.AnswerWith("No");
    EXPECT_FALSE(Begin(d));
    EXPECT_TRUE(Exists(onTmpfs));
    ui.alerts.AnswerWith("Yes");
    EXPECT_TRUE(Begin(d));
    EXPECT_FALSE(Exists(onTmpfs));
    // One question came from the fake desktop and two from the tmpfs, answered "No" and then
    // "Yes".
    EXPECT_EQ(ui.alerts.shown.size(), 3u);
}

TEST_F(FileDeleter, MovesUnderAFreeNameWithoutAsking) {
    const std::string target = dir.Mkdir("kept");
    // The number goes before the last extension, so "x.tar.gz" becomes "x.tar-1.gz". A leading dot
    // does not start an extension: ".hidden" becomes ".hidden-1". Counting goes on until a name is
    // free: with "a.flac" and "a-1.flac" present the result is "a-2.flac".
    struct Case {
        std::string name;
        std::vector<std::string> present;
        std::string expected;
    } cases[] = {
        {"a.flac", {}, "a.flac"},
        {"a.flac", {"a.flac", "a-1.flac"}, "a-2.flac"},
        {"noext", {"noext"}, "noext-1"},
        {".hidden", {".hidden"}, ".hidden-1"},
        {"x.tar.gz", {"x.tar.gz"}, "x.tar-1.gz"},
    };
    for (const Case& c : cases) {
        // A new target folder per case, so names left by one case do not push the next one to a
        // higher number.
        TestDir into;
        for (const std::string& p : c.present)
            into.Write(p, "old " + p);
        // Asking for the name does not reserve it: the move below still gets the same one.
        EXPECT_EQ(CZFileDeleter::makeUniqueFN(c.name, into.path()), into / c.expected) << c.name;
        const std::string file = dir.Write(c.name, "new");
        auto d = CZFileDeleter::Make();
        d->URL = file;
        // A set folder turns the deletion into a move, and no answer is prepared because no
        // question may come.
        d->folderMoveTo = into.path();
        EXPECT_TRUE(Begin(d)) << c.name;
        EXPECT_EQ(d->movedTo(), into / c.expected);
        EXPECT_EQ(ReadAll(into / c.expected), "new") << c.name;
        // The files already there hold "old" plus their name, so replaced content would be noticed
        // even where the name is right.
        for (const std::string& p : c.present)
            EXPECT_EQ(ReadAll(into / p), "old " + p) << "never overwritten";
        EXPECT_FALSE(Exists(file));
    }
    EXPECT_TRUE(ui.alerts.shown.empty()) << "moving is never confirmed";
}

TEST_F(FileDeleter, RefusedMovesAndFailuresShowTheErrorSheet) {
    TmpfsMount readOnly(dir / "ro", true);
    // Without a mount the folder is made read-only through its mode bits, which bind an ordinary
    // user but not root.
    if (!readOnly.mounted())
        chmod((dir / "ro").c_str(), 0555);
    // Asks the system instead of trusting either method. Root passes this check on mode bits alone
    // but not on a read-only mount.
    const bool writable = access((dir / "ro").c_str(), W_OK) == 0;
    struct Case {
        const char* what;
        std::optional<std::string> folder;
        bool recycle;
        const char* message;
    } cases[] = {
        {"empty folder path", std::string(), true, "File could not be moved."},
        {"missing folder", dir / "missing", true, "File could not be moved."},
        {"read-only folder", dir / "ro", true, "File could not be moved."},
        {"missing file to the Trash", std::nullopt, true, "File could not be recycled."},
    };
    for (const Case& c : cases) {
        if (std::string(c.what) == "read-only folder" && writable)
            continue;  // root without a read-only mount: nothing is read-only
        ui.alerts.shown.clear();
        // Must be found at position 0, which picks the last case and not "missing folder". That
        // case gets a path where no file was written.
        const bool missing = std::string(c.what).find("missing file") == 0;
        const std::string file = missing ? dir / "nothing.mp3" : dir.Write("keep.mp3", "x");
        auto d = CZFileDeleter::Make();
        d->URL = file;
        // With the question off, the single sheet counted below is the error and not a
        // confirmation.
        d->prompt = false;
        d->folderMoveTo = c.folder;
        d->recycle = c.recycle;
        ui.alerts.AnswerWith("OK");
        EXPECT_FALSE(Begin(d)) << c.what;
        ASSERT_EQ(ui.alerts.shown.size(), 1u) << c.what;
        EXPECT_EQ(ui.alerts.shown[0].style, czui::UiAlertStyle::Critical) << c.what;
        EXPECT_EQ(ui.alerts.shown[0].message, c.message) << c.what;
        // A failed move must leave the source complete, so its content is read and not just its
        // existence checked.
        if (!missing)
            EXPECT_EQ(ReadAll(file), "x") << c.what;
    }
}
