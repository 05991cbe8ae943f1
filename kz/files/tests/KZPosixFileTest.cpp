/*
 * Exercises the descriptor stream and the folder lister against a real temporary folder that the
 * fixture makes and removes around each test. Files the tests need beforehand are mostly made with
 * plain system calls, and sizes after a refused or failed operation are read back by path,
 * independently of the object under test. The cases cover how the opening modes differ, position
 * and size arithmetic, refusal when closed or aborted, and failures the system can be made to
 * produce cheaply.
 */
#include "kz/files/KZPosixFile.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZWait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class KZPosixFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kzposix-XXXXXX";
        // mkdtemp replaces the X's in place, so tmpl holds the real name only after this call and
        // is copied to dir then.
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // The default single byte matters: the lister test expects size 1 from files made this way.
    void touch(const std::string& name, const std::string& content = "x") const
    {
        const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(content.size()), ::write(fd, content.data(), content.size()));
        ::close(fd);
    }

    static std::uint64_t sizeOnDisk(const std::string& p)
    {
        struct stat st {};
        // A failed stat gives the largest value, which no size expected here equals, so a missing
        // file cannot pass for an empty one.
        return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : ~0ull;
    }

    std::string dir;
};

std::set<std::string> listNames(KZ::directoryLister& lister, const std::string& folder)
{
    // A set, because the file system gives entries in no fixed order.
    std::set<std::string> names;
    for (bool more = lister.open(folder); more; more = lister.next())
        names.insert(lister.name());
    return names;
}

} // namespace

TEST_F(KZPosixFile, OpenModesAndTheirErrors)
{
    auto f = std::make_shared<KZ::fileInOutImpl_posix>();
    EXPECT_THROW(f->openRead(path("missing")), KZ::file_not_found);
    EXPECT_THROW(f->openReadWrite(path("missing")), KZ::file_not_found);
    f->createNew(path("new"));
    EXPECT_TRUE(f->isOpen());
    EXPECT_THROW(f->createNew(path("new")), KZ::file_already_exists);
    EXPECT_FALSE(f->isOpen()); // a new open closes the old file first

    f->openOrCreate(path("other"));
    f->write("abc", 3);
    // The three bytes just written make the truncation visible; on a new file a size of 0 would
    // prove nothing.
    f->createTruncate(path("other"));
    EXPECT_EQ(0u, f->size());

    // The object's own descriptor does not reach child processes; the plain
    // opener leaves that to its caller.
    EXPECT_NE(0, ::fcntl(f->descriptor(), F_GETFD) & FD_CLOEXEC);
    const int raw = KZ::openFileDescriptor(path("other"), O_RDONLY);
    ASSERT_GE(raw, 0);
    EXPECT_EQ(0, ::fcntl(raw, F_GETFD) & FD_CLOEXEC);
    ::close(raw);
    EXPECT_EQ(-1, KZ::openFileDescriptor(path("missing"), O_RDONLY));
}

TEST_F(KZPosixFile, ReadWriteSeekAndSize)
{
    auto f = std::make_shared<KZ::fileInOutImpl_posix>();
    // Widens byte by byte, which is right only while the temporary path is plain ASCII.
    const std::wstring wideDir(dir.begin(), dir.end());
    f->createTruncate(wideDir + L"/caf\u00e9.bin");
    f->write("hello", 5);
    EXPECT_EQ(5u, f->tell());
    EXPECT_EQ(5u, f->size());
    EXPECT_EQ(5u, f->tell()); // size leaves the position alone

    f->seek(10); // beyond the end: the write leaves a gap of zeros
    f->write("x", 1);
    EXPECT_EQ(11u, f->size());
    EXPECT_EQ(11u, f->info().size);
    EXPECT_FALSE(f->info().isDirectory);
    EXPECT_EQ(10u, f->seekFrom(-1, SEEK_END));

    f->seek(0);
    char buf[32] = {};
    // 32 bytes are asked for and 11 exist, so the short count marks the end.
    EXPECT_EQ(11u, f->read(buf, sizeof buf));
    // memcmp, since a string compare would stop at the first zero of the gap.
    EXPECT_EQ(0, std::memcmp(buf, "hello\0\0\0\0\0x", 11));
    EXPECT_EQ(0u, f->read(buf, sizeof buf)); // end of file

    f->truncate(3);
    EXPECT_EQ(3u, f->size());
    f->close();

    // The wide name was stored as UTF-8.
    f->openRead(path("caf\xc3\xa9.bin"));
    EXPECT_EQ(3u, f->size());
    std::string value;
    EXPECT_FALSE(f->queryProperty(value, "anything"));
}

TEST_F(KZPosixFile, ClosedFileAndFiredAborterRefuseEveryOperation)
{
    touch("data", "0123456789");
    auto f = std::make_shared<KZ::fileInOutImpl_posix>();
    char buf[4];
    // One list serves both refusals, so an operation added here is tested closed and aborted
    // alike.
    const std::function<void()> operations[] = {
        [&] { f->read(buf, sizeof buf); }, [&] { f->write("x", 1); }, [&] { f->seek(1); },
        [&] { f->tell(); },               [&] { f->size(); },          [&] { f->truncate(0); },
        [&] { f->info(); },               [&] { f->seekFrom(0, SEEK_END); },
    };
    for (const auto& op : operations)
        EXPECT_THROW(op(), KZ::bug_check);

    f->openReadWrite(path("data"));
    KZ::aborter a;
    a.fire();
    {
        KZ::aborterScope scope(&a);
        for (const auto& op : operations)
            EXPECT_THROW(op(), KZ::user_abort);
    }
    EXPECT_EQ(10u, sizeOnDisk(path("data"))); // nothing reached the file
    // Outside the scope the aborter no longer applies, and the same open file can be read: 4 of
    // its 10 bytes.
    EXPECT_EQ(4u, f->read(buf, sizeof buf));
}

TEST_F(KZPosixFile, FailingTruncateIsReported)
{
    touch("data", "0123456789");
    auto f = std::make_shared<KZ::fileInOutImpl_posix>();
    // A read-only descriptor is a simple way to make ftruncate fail.
    f->openRead(path("data"));
    EXPECT_THROW(f->truncate(2), KZ::file_access_error);
    EXPECT_EQ(10u, sizeOnDisk(path("data")));
}

TEST_F(KZPosixFile, WriteBeyondTheFileSizeLimitIsReported)
{
    // A full disk in small: writes stop at 4096 bytes. The part that fits is
    // written, the rest is an error, never a success.
    struct limitScope {
        rlimit saved{};
        void (*savedHandler)(int) = nullptr;
        limitScope()
        {
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit small = saved;
            // Only the soft limit is lowered; a process may raise that again up to its hard limit,
            // which the destructor relies on.
            small.rlim_cur = 4096;
            setrlimit(RLIMIT_FSIZE, &small);
            // By default SIGXFSZ ends the process; ignored, it lets write fail with an error
            // instead.
            savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        }
        ~limitScope()
        {
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, savedHandler);
        }
    };
    const std::string data(10000, 'z');
    auto f = std::make_shared<KZ::fileInOutImpl_posix>();
    {
        limitScope limit;
        f->createTruncate(path("big"));
        f->write(data.data(), 1000);
        // 1000 bytes are in place, so 3096 of these 10000 still fit before the limit of 4096 stops
        // the rest.
        EXPECT_THROW(f->write(data.data(), data.size()), KZ::file_access_error);
    }
    EXPECT_EQ(4096u, sizeOnDisk(path("big")));
}

TEST_F(KZPosixFile, ListerSkipsOnlyTheFolderAndItsParent)
{
    touch("a");
    touch("...");
    touch(".hidden");
    ASSERT_EQ(0, ::mkdir(path("sub").c_str(), 0700));
    KZ::directoryLister lister;
    EXPECT_EQ((std::set<std::string>{"...", ".hidden", "a", "sub"}), listNames(lister, dir));
    EXPECT_FALSE(lister.isOpen()); // closed at the end of the listing

    // Entry paths are built without doubling a trailing slash.
    for (const std::string& folder : {dir, dir + "/"}) {
        ASSERT_TRUE(lister.open(folder));
        do {
            const KZ::fileInfo info = lister.info();
            EXPECT_EQ(lister.name() == "sub", info.isDirectory) << folder << " " << lister.name();
            if (!info.isDirectory) {
                EXPECT_EQ(1u, info.size);
            }
        } while (lister.next());
    }
}

TEST_F(KZPosixFile, ListerEdgeCases)
{
    KZ::directoryLister lister;
    EXPECT_THROW(lister.open(path("missing")), KZ::file_not_found);
    // The failed open left no current entry, so asking for a name is misuse.
    EXPECT_THROW(lister.name(), KZ::bug_check);

    ASSERT_EQ(0, ::mkdir(path("empty").c_str(), 0700));
    EXPECT_FALSE(lister.open(path("empty")));
    EXPECT_FALSE(lister.isOpen());
    // Unlike name and info, next on a closed lister returns false and does not throw.
    EXPECT_FALSE(lister.next());

    // Wide forms: the folder path and the entry name.
    ASSERT_EQ(0, ::mkdir(path("w").c_str(), 0700));
    touch("w/\xc3\xa9t\xc3\xa9");
    const std::wstring wideDir = std::wstring(dir.begin(), dir.end()) + L"/w";
    ASSERT_TRUE(lister.open(wideDir));
    // Five UTF-8 bytes come back as three wide characters.
    EXPECT_EQ(L"\u00e9t\u00e9", lister.wideName());
    EXPECT_FALSE(lister.next());

    // An entry deleted after it was read.
    ASSERT_TRUE(lister.open(path("w")));
    ASSERT_EQ(0, ::unlink(path("w/\xc3\xa9t\xc3\xa9").c_str()));
    // open already read the entry, but info runs stat only now, after the unlink, and so finds
    // nothing.
    EXPECT_THROW(lister.info(), KZ::file_not_found);
}
