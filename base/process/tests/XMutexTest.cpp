#include "base/process/XMutex.h"
#include "base/system/XRandom.h"
#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A unique lock name, removed at the end of the test.
struct UniqueName {
    XStr name;
    UniqueName() : name(L"czmutextest-") { name.Append(RandomHexString().p); }
    ~UniqueName() { XNamedMutex::Remove(name.p); }
    std::string FixedPath() { return XNamedMutex::PathForName(name.p).UTF8(); }
};

TEST(Mutex, RecursiveMutexRelocks)
{
    pthread_mutex_t m;
    InitRecursiveMutex(&m);
    EXPECT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
    pthread_mutex_unlock(&m);
    pthread_mutex_destroy(&m);

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    InitMutexWithAttributes(&m, &attr);
    pthread_mutexattr_destroy(&attr);
    EXPECT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_NE(pthread_mutex_lock(&m), 0);   // error-checking: no relock
    pthread_mutex_unlock(&m);
    pthread_mutex_destroy(&m);
}

TEST(NamedMutex, ObjectsInOneProcessExcludeEachOther)
{
    UniqueName n;
    XNamedMutex a, b;
    a.Open(n.name.p);
    b.Open(n.name.p);
    ASSERT_TRUE(a.IsOpen());
    ASSERT_TRUE(b.IsOpen());
    EXPECT_EQ(std::string(XNamedMutex::PathForName(n.name.p).UTF8()), "/tmp/xmutex-" + std::string(n.name.UTF8()));

    EXPECT_TRUE(a.TryLockOnce());
    EXPECT_FALSE(b.TryLockOnce());
    EXPECT_FALSE(b.TryLockSharedOnce());
    EXPECT_FALSE(b.TryLock(30));
    EXPECT_EQ(a.Unlock(), 0);

    EXPECT_EQ(a.LockShared(), 0);
    EXPECT_TRUE(b.TryLockSharedOnce());   // shared locks coexist
    EXPECT_FALSE(XNamedMutex(XNamedMutex::PathForName(n.name.p).p).TryLockOnce());

    // Opening again closes the first descriptor, which drops its lock.
    b.Unlock();
    EXPECT_EQ(a.Lock(), 0);
    a.Open(n.name.p);
    EXPECT_TRUE(b.TryLockOnce());
}

TEST(NamedMutex, ClosedObjectFailsWithoutBlocking)
{
    XNamedMutex m;
    EXPECT_FALSE(m.IsOpen());
    EXPECT_EQ(m.Lock(), -1);
    EXPECT_NE(m.LockShared(), 0);
    EXPECT_FALSE(m.TryLock(20));
    EXPECT_FALSE(m.TryLockSharedOnce());
    EXPECT_LT(m.CloseChecked(), 0);
    EXPECT_FALSE(m.OpenPath(L"/nonexistent-dir/x"));
}

TEST(NamedMutex, TryLockWaitsForAnotherProcess)
{
    UniqueName n;
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        XNamedMutex m;
        m.Open(n.name.p);
        char c = m.Lock() == 0 ? 'L' : 'F';
        (void)!write(toParent[1], &c, 1);
        (void)!read(toChild[0], &c, 1);   // hold until told
        _exit(0);                         // dying releases the lock
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    XNamedMutex m;
    m.Open(n.name.p);
    EXPECT_FALSE(m.TryLock(0));
    EXPECT_FALSE(m.TryLockShared(30));
    ASSERT_EQ(write(toChild[1], "x", 1), 1);
    EXPECT_TRUE(m.TryLock(60000));
    int status = 0;
    waitpid(pid, &status, 0);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
}

TEST(NamedMutex, ForeignFilesAtTheFixedNameAreLeftAlone)
{
    UniqueName n;
    std::string fixed = n.FixedPath();

    // A file of ours already there keeps its contents (no truncation).
    {
        int f = open(fixed.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(f, 0);
        ASSERT_EQ(write(f, "keep", 4), 4);
        close(f);
        XNamedMutex m;
        m.Open(n.name.p);
        EXPECT_TRUE(m.IsOpen());
        struct stat st;
        ASSERT_EQ(stat(fixed.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 4);
        unlink(fixed.c_str());
    }

    // A planted link is not followed: its target stays untouched and the lock
    // falls back to the per-user name, still shared by every process of the user.
    const char* t = getenv("TMPDIR");
    std::string target = std::string(t && *t ? t : "/tmp") + "/czmutextarget-" + std::string(RandomHexString().UTF8());
    {
        int f = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(f, 0);
        ASSERT_EQ(write(f, "precious", 8), 8);
        close(f);
    }
    ASSERT_EQ(symlink(target.c_str(), fixed.c_str()), 0);
    XNamedMutex a, b;
    a.Open(n.name.p);
    b.Open(n.name.p);
    ASSERT_TRUE(a.IsOpen());
    EXPECT_TRUE(a.TryLockOnce());
    EXPECT_FALSE(b.TryLockOnce());
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8);
    ASSERT_EQ(lstat(XNamedMutex::PerUserPathForName(n.name.p).UTF8(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(target.c_str());
    unlink(fixed.c_str());
    a.Close();

    // A FIFO planted at the name never holds the open up (opening it for
    // writing would wait for a reader forever).
    ASSERT_EQ(mkfifo(fixed.c_str(), 0600), 0);
    EXPECT_EQ(cztest::InChildWithin(10, [&] {
                  XNamedMutex f;
                  f.Open(n.name.p);
                  return f.IsOpen() && f.TryLockOnce() ? 0 : 1;
              }),
              0);
    unlink(fixed.c_str());

    // A directory in the way is no lock file either.
    ASSERT_EQ(mkdir(fixed.c_str(), 0700), 0);
    XNamedMutex d;
    d.Open(n.name.p);
    EXPECT_TRUE(d.IsOpen());
    EXPECT_TRUE(d.TryLockOnce());
    rmdir(fixed.c_str());
}

} // namespace
