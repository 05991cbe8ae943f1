// The hand-off from a later start: the socket's place and rights, the
// message read back as one of its two commands and paths only, and a
// running program receiving what another start sends it.
#include <QThread>

#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "app/shell/CZHandOff.h"
#include "base/tests/TestSupport.h"
#include "platform/tests/TestDir.h"
#include "ui/qt/harness/UiHarness.h"

using namespace czuitest;

namespace {

class HandOff : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        const char* old = getenv("XDG_RUNTIME_DIR");
        saved = old ? std::optional<std::string>(old) : std::nullopt;
        chmod(runtime.path().c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved)
            setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        UiTest::TearDown();
    }
    TestDir runtime;
    std::optional<std::string> saved;
};

}  // namespace

TEST_F(HandOff, SocketOnlyInAPrivateRuntimeFolder) {
    const std::string path = HandOffSocketPath("/home/u/.local/share/Cadenzio/");
    EXPECT_EQ(path.rfind(runtime.path() + "/cadenzio-", 0), 0u) << path;
    EXPECT_NE(path, HandOffSocketPath("/other/profile/")) << "one program per profile";
    EXPECT_EQ(path, HandOffSocketPath("/home/u/.local/share/Cadenzio/"));

    // Each folder that cannot hold the socket, and the reason the program
    // logs for it.
    const std::string link = runtime / "link";
    ASSERT_EQ(symlink(runtime.path().c_str(), link.c_str()), 0);
    const std::string open = runtime / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    // A private folder whose socket path passes the 108 bytes of a local
    // socket's address (a clone at a long path keeping it in its build).
    std::string deep = runtime.path();
    while (deep.size() < 100) {
        deep += "/a-long-folder-name";
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    const struct {
        const char* what;
        std::optional<std::string> dir;
        const char* reason;
    } cases[] = {
        {"relative", "relative/dir", "is not an absolute path"},
        {"missing", runtime / "missing", "is not a folder"},
        {"a link could lead anywhere", link, "is not a folder"},
        {"others may enter", open, "others may enter"},
        {"too long", deep, "is too long for a local socket"},
    };
    for (const auto& c : cases) {
        if (c.dir)
            setenv("XDG_RUNTIME_DIR", c.dir->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::string why;
        EXPECT_EQ(HandOffSocketPath("/p/", &why), "") << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(HandOffSocketPath("/p/"), "") << c.what << ": without asking why";
    }

    // Outside a desktop session the socket goes into the program's private
    // temporary folder, which every start from such an environment finds.
    const std::string tmp = runtime / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    cztest::EnvScope tmpdir("TMPDIR", tmp);
    const std::string privateFolder = tmp + "/cadenzio-" + std::to_string(geteuid()) + "/";
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        cztest::EnvScope none("XDG_RUNTIME_DIR", unset);
        const std::string fallback = HandOffSocketPath("/p/");
        EXPECT_EQ(fallback.rfind(privateFolder + "cadenzio-", 0), 0u) << fallback;
        EXPECT_EQ(fallback, HandOffSocketPath("/p/")) << "the same for every start";
        EXPECT_NE(fallback, HandOffSocketPath("/other/profile/")) << "one program per profile";
        struct stat st{};
        ASSERT_EQ(lstat(privateFolder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 077, 0u) << "only the user may enter it";
    }
    {
        // A link planted under that name is not followed to the folder it
        // leads to: the program's folder in /tmp serves instead.
        const std::string planted = runtime / "planted";
        ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((planted + "/elsewhere").c_str(), 0700), 0);
        ASSERT_EQ(symlink((planted + "/elsewhere").c_str(),
                          (planted + "/cadenzio-" + std::to_string(geteuid())).c_str()),
                  0);
        cztest::EnvScope plantedTmp("TMPDIR", planted);
        cztest::EnvScope none("XDG_RUNTIME_DIR", nullptr);
        const std::string path = HandOffSocketPath("/p/");
        EXPECT_EQ(path.find(planted), std::string::npos) << path;
    }
}

TEST_F(HandOff, MessagesAreReadAsPathsOnly) {
    using P = std::vector<std::string>;
    using R = HandOffRequest;
    const std::string m = HandOffMessage(R::EditTags({"/a b.flac", "/x;rm -rf ~", "/é.mp3"}));
    EXPECT_EQ(ParseHandOffMessage(m), R::EditTags({"/a b.flac", "/x;rm -rf ~", "/é.mp3"}));
    EXPECT_EQ(ParseHandOffMessage(m.substr(0, m.size() - 1)), std::nullopt) << "cut off";
    EXPECT_EQ(ParseHandOffMessage(HandOffMessage(R::EditTags({}))), R::EditTags({}));
    const std::string launcher = HandOffMessage(R::ShowLauncher());
    EXPECT_EQ(launcher, std::string("CZ-HANDOFF 1\0show-launcher\0\0", 28));
    EXPECT_EQ(ParseHandOffMessage(launcher), R::ShowLauncher());
    EXPECT_EQ(HandOffMessage({R::Command::ShowLauncher, P{"/a"}}), launcher) << "no paths go with it";
    const struct {
        const char* what;
        std::string bytes;
        std::optional<R> request;
    } cases[] = {
        {"relative paths and options are dropped", std::string("CZ-HANDOFF 1\0edit-tags\0rel.mp3\0--quit\0/ok\0\0", 43),
         R::EditTags({"/ok"})},
        {"another command", std::string("CZ-HANDOFF 1\0delete\0/a\0\0", 25), std::nullopt},
        {"the launcher with a path", std::string("CZ-HANDOFF 1\0show-launcher\0/a\0\0", 31), std::nullopt},
        {"another header", std::string("CZ-HANDOFF 2\0edit-tags\0/a\0\0", 28), std::nullopt},
        {"bytes after the end", std::string("CZ-HANDOFF 1\0edit-tags\0/a\0\0/b\0", 31), std::nullopt},
        {"nothing", std::string(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseHandOffMessage(c.bytes), c.request) << c.what;
}

TEST_F(HandOff, RunningProgramReceivesTheFiles) {
    const std::string path = HandOffSocketPath("/profile/");
    ASSERT_FALSE(path.empty());
    EXPECT_FALSE(HandOffToRunningProgram(path, HandOffRequest::EditTags({"/a.flac"}))) << "nobody runs yet";

    // A socket left behind by a program that ended (bound, never removed)
    // is taken over.
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
        ASSERT_TRUE(Exists(path));
    }
    std::vector<HandOffRequest> received;
    CZHandOffServer server([&](const HandOffRequest& request) { received.push_back(request); });
    ASSERT_TRUE(server.listen(path));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << "only the user reaches the socket";
    CZHandOffServer second(nullptr);
    EXPECT_FALSE(second.listen(path)) << "a running program keeps its socket";

    // The sender blocks while it waits for the answer: it runs beside the loop.
    const auto send = [&](const HandOffRequest& request) {
        std::atomic<bool> sent{false}, done{false};
        std::thread sender([&] {
            sent = HandOffToRunningProgram(path, request);
            done = true;
        });
        const bool finished = WaitUntil([&] { return done.load(); });
        sender.join();
        return finished && sent.load();
    };
    EXPECT_TRUE(send(HandOffRequest::EditTags({"/music/a.flac", "/music/b c.ogg"})));
    EXPECT_TRUE(send(HandOffRequest::ShowLauncher()));
    EXPECT_EQ(received, (std::vector<HandOffRequest>{HandOffRequest::EditTags({"/music/a.flac", "/music/b c.ogg"}),
                                                     HandOffRequest::ShowLauncher()}));

    // Closed (the program quits): a later start finds nobody and runs
    // itself, at once.
    server.close();
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(HandOffToRunningProgram(path, HandOffRequest::ShowLauncher()));
    EXPECT_EQ(received.size(), 2u);
}
