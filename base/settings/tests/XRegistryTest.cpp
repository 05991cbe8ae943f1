/*
 * Tests the settings store and its transactions on real files, first from one process and then
 * with forked writers, readers and threads. The Registry fixture points the store at a new folder
 * through environment variables, which forked children inherit, and drops the process-wide cache
 * so that no value of an earlier test shows through. Tests change values through XRegistry or
 * write the file directly, then compare the raw text with what the store returns. Children leave
 * through _exit or a direct exit call, so they never run on into the test runner, and report by
 * exit status, pipe or shared memory.
 */
#include "base/settings/XRegistry.h"
#include "base/settings/XRegistryTransaction.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/tests/ForkAlone.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A missing file gives the same empty string as an empty one; tests that must tell them apart use
// Exists.
std::string ReadText(const std::string& path)
{
    std::string out;
    int f = open(path.c_str(), O_RDONLY);
    if (f < 0)
        return out;
    char buf[8192];
    ssize_t r;
    while ((r = read(f, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(r));
    close(f);
    return out;
}

// Truncates and rewrites the file in place, without the store's lock or cache knowing of it. A
// failed ASSERT ends just this helper, and the calling test runs on.
void WriteText(const std::string& path, const std::string& text)
{
    int f = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(f);
}

// Also true for a folder, as it asks merely whether something can be found under the path.
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::wstring> Items(const XStrList& list)
{
    std::vector<std::wstring> v;
    for (int64_t i = 0; i < list.Count(); i++)
        v.push_back(list.GetAt(i)->p);
    return v;
}

// Every test gets its own settings file in a fresh folder.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/czregXXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        dir = tmpl;
        file = dir + "/XRegistry";
        // The store falls back to a file in HOME when no location is set, so HOME must point into
        // the test folder too, or a test could reach the user's real settings.
        setenv("HOME", dir.c_str(), 1);
        setenv("VORODO_XREGISTRY_LOCATION", file.c_str(), 1);
        // The cache outlives a test. Without this the first read could answer from the file of the
        // test before.
        XRegistry::DropCache();
    }
    void TearDown() override
    {
        XRegistry::DropCache();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string Text() { return ReadText(file); }
    // Parses the file itself, past the store and its cache; null means that the text on disk is
    // unreadable.
    std::unique_ptr<XJSON::AnyType> Doc()
    {
        std::string t = Text();
        return std::unique_ptr<XJSON::AnyType>(XJSON::ParseUTF8(t.data(), t.size()));
    }

    std::string dir, file;
};

const wchar_t* const HKCU = L"HKCU";

TEST_F(Registry, ValuesWithoutRootLiveUnderUnspec)
{
    // With neither root nor key, and no defaults set, a value goes into the UNSPEC object. Asking
    // for root UNSPEC with an empty key reaches the same place.
    EXPECT_TRUE(XRegistry::SetDWORD(7, L"Volume"));
    EXPECT_EQ(Text(), "{\n    \"UNSPEC\":{\n        \"Volume\":7\n    }\n}");
    // Starts with the opposite of the expected answer, so the check also proves that the call
    // writes the flag.
    bool missing = true;
    EXPECT_EQ(XRegistry::GetDWORD(L"volume", nullptr, nullptr, &missing), 7u);
    EXPECT_FALSE(missing);
    EXPECT_EQ(XRegistry::GetDWORD(L"Volume", L"UNSPEC", L""), 7u);
    EXPECT_EQ(XRegistry::GetDWORD(L"Volume", HKCU, nullptr, &missing), 0u);
    EXPECT_TRUE(missing);

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);   // may hold a proxy password
}

TEST_F(Registry, NumberConversions)
{
    WriteText(file, "{\"UNSPEC\":{\"s\":\"5\",\"neg\":-1,\"big\":5000000000,\"frac\":2.9,\"nfrac\":-2.9,"
                    "\"max\":9223372036854775807,\"min\":-9223372036854775808,\"huge\":1e300,\"o\":{}}}");
    // Results are clamped to the type asked for: 5000000000 gives 4294967295 as a DWORD and
    // INT32_MAX as an int, and a negative number gives 0 as a DWORD. A clamped value doesn't count
    // as missing. Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2, unlike
    // Number::ToInt, which rounds. A string is not converted, even when it holds digits.
    struct Case {
        const wchar_t* name;
        uint32_t dw;
        int32_t i;
        int64_t i64;
        bool missing;
    } cases[] = {
        {L"s", 0, 0, 0, true},
        {L"neg", 0, -1, -1, false},
        {L"big", 4294967295u, INT32_MAX, 5000000000LL, false},
        {L"frac", 2, 2, 2, false},
        {L"nfrac", 0, -2, -2, false},
        {L"max", 4294967295u, INT32_MAX, INT64_MAX, false},
        {L"min", 0, INT32_MIN, INT64_MIN, false},
        {L"huge", 4294967295u, INT32_MAX, INT64_MAX, false},
        {L"o", 0, 0, 0, true},       // subkeys are not values
        {L"none", 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        bool m1 = !c.missing, m2 = !c.missing, m3 = !c.missing;
        EXPECT_EQ(XRegistry::GetDWORD(c.name, nullptr, nullptr, &m1), c.dw) << c.name;
        EXPECT_EQ(XRegistry::GetInt(c.name, nullptr, nullptr, &m2), c.i) << c.name;
        EXPECT_EQ(XRegistry::GetInt64(c.name, nullptr, nullptr, &m3), c.i64) << c.name;
        EXPECT_EQ(m1, c.missing) << c.name;
        EXPECT_EQ(m2, c.missing) << c.name;
        EXPECT_EQ(m3, c.missing) << c.name;
    }
}

TEST_F(Registry, SixtyFourBitIntegersAreExact)
{
    // 9007199254740993 is 2^53 + 1, the first positive integer a double can't hold, so a detour
    // through double would show.
    const int64_t values[] = {9007199254740993LL, INT64_MAX, INT64_MIN, -9007199254740993LL};
    for (int64_t v : values) {
        ASSERT_TRUE(XRegistry::SetInt64(v, L"n", HKCU, L"K"));
        EXPECT_EQ(XRegistry::GetInt64(L"n", HKCU, L"K"), v);
        // The digits in the file must be exact as well, not just the value in the cache.
        EXPECT_NE(Text().find(std::to_string(v)), std::string::npos) << v;
    }
    EXPECT_TRUE(XRegistry::SetInt(-5, L"i", HKCU, L"K"));
    EXPECT_EQ(XRegistry::GetInt(L"i", HKCU, L"K"), -5);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirSpelling)
{
    const wchar_t* key = L"Software\\Velmora\\Sonalto";
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"InstalledDefault", HKCU, key));
    ASSERT_TRUE(XRegistry::SetDWORD(9, L"Other", HKCU, key));
    // Root, key and name are spelled differently here, yet the write must find the existing
    // members. A second tree in the file, or a changed spelling or order, would fail the text
    // comparison.
    ASSERT_TRUE(XRegistry::SetDWORD(2, L"installeddefault", L"hkcu", L"SOFTWARE\\velmora\\sonALTO"));
    EXPECT_EQ(Text(), "{\n    \"HKCU\":{\n        \"Software\":{\n            \"Velmora\":{\n"
                      "                \"Sonalto\":{\n                    \"InstalledDefault\":2,\n"
                      "                    \"Other\":9\n                }\n            }\n        }\n    }\n}");
    // Leading and trailing separators name the same key; an inner empty part
    // names a member with an empty name.
    EXPECT_EQ(XRegistry::GetDWORD(L"Other", HKCU, L"\\\\Software\\Velmora\\Sonalto\\\\"), 9u);
    // The doubled separator gives three parts: A, an empty name and B. Leaving out the empty part,
    // as the last check does, names another key, which doesn't exist.
    ASSERT_TRUE(XRegistry::SetDWORD(3, L"v", HKCU, L"A\\\\B"));
    XStrList keys;
    EXPECT_TRUE(XRegistry::EnumKeys(HKCU, L"A", keys));
    EXPECT_EQ(Items(keys), std::vector<std::wstring>{L""});
    EXPECT_EQ(XRegistry::GetDWORD(L"v", HKCU, L"a\\\\b"), 3u);
    EXPECT_EQ(XRegistry::GetDWORD(L"v", HKCU, L"a\\b"), 0u);
}

TEST_F(Registry, ValuesAndSubkeysOfOneNameCoexist)
{
    // The JSON object of K then holds two members named X, a number and an object. Whether a
    // member is a value or a subkey depends on its type, so lookups and deletions must look at
    // both name and type.
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"X", HKCU, L"K"));
    ASSERT_TRUE(XRegistry::SetDWORD(2, L"inner", HKCU, L"K\\X"));
    XStrList keys, values;
    EXPECT_TRUE(XRegistry::EnumKeys(HKCU, L"K", keys));
    EXPECT_TRUE(XRegistry::EnumValues(HKCU, L"K", values));
    EXPECT_EQ(Items(keys), std::vector<std::wstring>{L"X"});
    EXPECT_EQ(Items(values), std::vector<std::wstring>{L"X"});

    XRegistry::DeleteValue(L"x", HKCU, L"K");
    EXPECT_FALSE(XRegistry::ValueExists(L"X", HKCU, L"K"));
    EXPECT_TRUE(XRegistry::KeyExists(HKCU, L"K\\X"));
    EXPECT_EQ(XRegistry::GetDWORD(L"inner", HKCU, L"K\\X"), 2u);

    ASSERT_TRUE(XRegistry::SetDWORD(1, L"X", HKCU, L"K"));
    // The reverse of the deletion above: this time the object goes and the number must stay.
    XRegistry::DeleteKey(HKCU, L"K", L"x");
    EXPECT_FALSE(XRegistry::KeyExists(HKCU, L"K\\X"));
    EXPECT_TRUE(XRegistry::ValueExists(L"X", HKCU, L"K"));

    // Existing key without subkeys: true and empty; missing key: false.
    keys.Add(L"stale", 0);
    // The list is emptied first, so the stale entry is gone although there is nothing to add.
    EXPECT_TRUE(XRegistry::EnumKeys(HKCU, L"K", keys));
    EXPECT_TRUE(Items(keys).empty());
    EXPECT_FALSE(XRegistry::EnumKeys(HKCU, L"Nope", keys));
    EXPECT_FALSE(XRegistry::EnumValues(HKCU, L"K\\Nope", values));
    EXPECT_FALSE(XRegistry::KeyExists(HKCU, L"Nope"));
    // An empty key means the root itself, which was never created.
    EXPECT_FALSE(XRegistry::KeyExists(L"HKLM", L""));
}

TEST_F(Registry, TextsBinariesAndLists)
{
    ASSERT_TRUE(XRegistry::SetString(L"caf\u00e9 \U0001F600 \"q\"", L"Name", HKCU, L"K"));
    XStr s;
    bool missing = true;
    EXPECT_TRUE(XRegistry::GetString(s, L"name", HKCU, L"K", &missing));
    EXPECT_FALSE(missing);
    EXPECT_EQ(std::wstring(s.p), L"caf\u00e9 \U0001F600 \"q\"");
    // A failed read empties s, so the text of the read before can't be taken for the answer.
    EXPECT_FALSE(XRegistry::GetString(s, L"none", HKCU, L"K", &missing));
    EXPECT_TRUE(missing);
    EXPECT_EQ(std::wstring(s.p), L"");

    std::vector<unsigned char> bytes(100);
    // The pattern wraps at 256 and includes a zero byte, at i = 73 (7 * 73 + 1 = 512), so a binary
    // value handled as zero-terminated text would come back short.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    ASSERT_TRUE(XRegistry::SetBinary(L"Blob", bytes.data(), 100, HKCU, L"K"));
    std::string text = Text();
    size_t at = text.find("\"Blob\":\"");
    ASSERT_NE(at, std::string::npos);
    // The name with its quotes and colon is 8 characters long, so at + 8 is the first character of
    // the value. The first line feed after the name must also be the first one after the closing
    // quote, which leaves none inside the value.
    EXPECT_EQ(text.find('\n', at), text.find("\n", text.find('"', at + 8)));   // one line, no breaks
    std::vector<unsigned char> back(100);
    EXPECT_TRUE(XRegistry::GetBinary(L"Blob", back.data(), 100, HKCU, L"K"));
    EXPECT_EQ(back, bytes);
    std::vector<unsigned char> other(99);
    // The size must match exactly. A buffer one byte shorter is refused, and so is one a byte
    // longer, instead of being filled in part.
    EXPECT_FALSE(XRegistry::GetBinary(L"Blob", other.data(), 99, HKCU, L"K"));
    std::vector<unsigned char> more(101);
    EXPECT_FALSE(XRegistry::GetBinary(L"Blob", more.data(), 101, HKCU, L"K"));
    EXPECT_EQ(XRegistry::GetBinarySize(L"Blob", HKCU, L"K", &missing), 100u);
    EXPECT_FALSE(missing);
    XMem mem;
    EXPECT_TRUE(XRegistry::GetBinaryMem(L"Blob", mem, HKCU, L"K"));
    ASSERT_EQ(mem.dataLength, 100u);
    EXPECT_EQ(memcmp(mem.ptr, bytes.data(), 100), 0);
    EXPECT_FALSE(XRegistry::GetBinaryMem(L"Name2", mem, HKCU, L"K"));

    XStrList list{L"one", L"", L"thr\u00e9e"};
    ASSERT_TRUE(XRegistry::SetStringList(list, L"List", HKCU, L"K"));
    XStrList got{L"keep"};
    // A failed list read leaves got as it was, unlike GetString, while a successful one replaces
    // the old contents.
    EXPECT_FALSE(XRegistry::GetStringList(got, L"Missing", HKCU, L"K"));
    EXPECT_EQ(Items(got), std::vector<std::wstring>{L"keep"});
    EXPECT_FALSE(XRegistry::GetStringList(got, L"Name", HKCU, L"K"));   // a String is no list
    EXPECT_TRUE(XRegistry::GetStringList(got, L"list", HKCU, L"K"));
    EXPECT_EQ(Items(got), (std::vector<std::wstring>{L"one", L"", L"thr\u00e9e"}));
}

TEST_F(Registry, UnreadableFilesAreKeptBesideBeforeAWrite)
{
    // Readable means that the text parses and its top value is an object; an array is valid JSON
    // but can't hold settings. An empty or blank file has nothing worth keeping, so no copy is
    // made of it.
    struct Case {
        std::string contents;
        bool readable;      // values of the file are seen
        bool keptBeside;    // a copy is kept before the first write
    } cases[] = {
        {"\xEF\xBB\xBF{\"UNSPEC\":{\"old\":1}}", true, false},
        {"[]", false, true},
        {"{\"UNSPEC\":{\"old\":1}", false, true},   // cut off
        {"{\"UNSPEC\":{\"old\":\x01}}", false, true},
        {"{\"UNSPEC\":{\"old\":1,\"t\":\"\xFF\"}}", true, false},   // one byte not UTF-8: costs one character
        {"", false, false},
        {" \n", false, false},
    };
    for (const Case& c : cases) {
        // The pattern also matches the lock file and earlier copies, so each case starts as if the
        // store had never run in this folder.
        std::system(("rm -f '" + dir + "'/XRegistry*").c_str());
        WriteText(file, c.contents);
        XRegistry::DropCache();
        // An unreadable file acts as an empty store for reads, with no error reported.
        EXPECT_EQ(XRegistry::GetDWORD(L"old"), c.readable ? 1u : 0u) << c.contents;
        EXPECT_FALSE(Exists(file + ".corrupt"));   // reading never moves anything
        ASSERT_TRUE(XRegistry::SetDWORD(2, L"new")) << c.contents;
        EXPECT_EQ(XRegistry::GetDWORD(L"new"), 2u);
        EXPECT_EQ(XRegistry::GetDWORD(L"old"), c.readable ? 1u : 0u) << c.contents;
        EXPECT_EQ(Exists(file + ".corrupt"), c.keptBeside) << c.contents;
        if (c.keptBeside) {
            // The copy must hold the exact bytes, since it is all that is left of the old settings
            // once the write is done.
            EXPECT_EQ(ReadText(file + ".corrupt"), c.contents);
        }
        EXPECT_EQ(Text().compare(0, 1, "{"), 0);   // never a byte-order mark
    }
    // A second unreadable file does not overwrite the first copy.
    WriteText(file, "junk1");
    ASSERT_TRUE(XRegistry::SetDWORD(3, L"again"));
    // The cache is not dropped here, so the write has to notice the changed file by itself. The
    // plain .corrupt name was free for junk1, as the last two cases made no copy; junk2 then gets
    // a number.
    WriteText(file, "junk2");
    ASSERT_TRUE(XRegistry::SetDWORD(3, L"again"));
    EXPECT_EQ(ReadText(file + ".corrupt"), "junk1");
    EXPECT_EQ(ReadText(file + ".corrupt.1"), "junk2");
}

TEST_F(Registry, FailedWritesAreReported)
{
    // The store doesn't create missing parent folders, so every write to this path fails.
    setenv("VORODO_XREGISTRY_LOCATION", (dir + "/missing-folder/XRegistry").c_str(), 1);
    EXPECT_FALSE(XRegistry::SetDWORD(1, L"v"));
    EXPECT_FALSE(XRegistry::SetString(L"x", L"s"));
    bool missing = false;
    // The value that could not be written must not linger in the cache either.
    EXPECT_EQ(XRegistry::GetDWORD(L"v", nullptr, nullptr, &missing), 0u);
    EXPECT_TRUE(missing);

    XRegistryTransaction t;
    t.SetDWORD(5, L"a", HKCU, L"K");
    t.SetString(L"x", L"b", HKCU, L"K");
    EXPECT_FALSE(t.Commit());
    EXPECT_EQ(t.PendingCount(), 2u);   // kept for another attempt

    setenv("VORODO_XREGISTRY_LOCATION", file.c_str(), 1);
    // The same transaction succeeds once the path is usable; the failed attempt has left its
    // values intact for this one.
    EXPECT_TRUE(t.Commit());
    EXPECT_EQ(t.PendingCount(), 0u);
    EXPECT_EQ(XRegistry::GetDWORD(L"a", HKCU, L"K"), 5u);

    // The settings path taken by a folder: nothing is written.
    std::string blocked = dir + "/blocked";
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    setenv("VORODO_XREGISTRY_LOCATION", blocked.c_str(), 1);
    EXPECT_FALSE(XRegistry::SetDWORD(1, L"v"));
}

TEST_F(Registry, LocationAndDefaults)
{
    XStr p;
    GetSettingsFilePath(p);
    EXPECT_EQ(std::string(p.UTF8()), file);
    EXPECT_TRUE(HasSettingsFileLocation());
    // Returns true although nothing was changed: a location that is already set counts as success
    // when overwriting is not asked for.
    EXPECT_TRUE(SetSettingsFileLocation(L"/elsewhere", false));   // kept: no overwrite
    GetSettingsFilePath(p);
    EXPECT_EQ(std::string(p.UTF8()), file);

    unsetenv("VORODO_XREGISTRY_LOCATION");
    EXPECT_FALSE(HasSettingsFileLocation());
    GetSettingsFilePath(p);
    EXPECT_EQ(std::string(p.UTF8()), dir + "/.XRegistry");
    ASSERT_TRUE(XRegistry::SetDWORD(4, L"home"));
    EXPECT_TRUE(Exists(dir + "/.XRegistry"));
    // The lock file stands beside the settings file and takes its name plus .lock.
    EXPECT_TRUE(Exists(dir + "/.XRegistry.lock"));

    XStr f(file.c_str(), true);
    EXPECT_TRUE(SetSettingsFileLocation(f.p, true));
    GetSettingsFilePath(p);
    EXPECT_EQ(std::string(p.UTF8()), file);

    // Applies to the whole process and is not undone by the fixture, so it must be reset below or
    // later tests would write under this key.
    XRegistry::SetDefaultRootAndKey(HKCU, L"Software\\Def");
    ASSERT_TRUE(XRegistry::SetDWORD(6, L"d"));
    EXPECT_EQ(XRegistry::GetDWORD(L"d", HKCU, L"Software\\Def"), 6u);
    XRegistry::SetDefaultRootAndKey(nullptr, nullptr);
    // Without the defaults the read goes to UNSPEC again, where d was never set.
    EXPECT_EQ(XRegistry::GetDWORD(L"d"), 0u);
}

// Texts that no UTF-8 can carry (lone surrogates from "\ud800" or from
// UTF-16 tags, values beyond U+10FFFF) are written so that the file stays
// readable: every other value survives, and the surrogates come back as they were.
TEST_F(Registry, TextsThatAreNotUnicodeKeepTheFileReadable)
{
    const std::wstring lone(1, wchar_t(0xD800));
    const std::wstring beyond = L"a" + std::wstring(1, wchar_t(0x110000));
    ASSERT_TRUE(XRegistry::SetDWORD(5, L"other", HKCU, L"K"));
    ASSERT_TRUE(XRegistry::SetString(lone.c_str(), L"lone", HKCU, L"K"));
    ASSERT_TRUE(XRegistry::SetString(beyond.c_str(), L"beyond", HKCU, L"K"));
    ASSERT_TRUE(XRegistry::SetDWORD(6, L"later", HKCU, L"K"));
    std::string text = Text();
    // Strict decoding stops at the first bad byte, so getting the whole text back proves that all
    // of it is valid UTF-8.
    XStr strict(text.data(), text.size());
    EXPECT_EQ(std::string(strict.UTF8()), text) << "the file is not valid UTF-8";

    // Forces the next reads to parse the file; from the cache they would prove nothing about what
    // was written.
    XRegistry::DropCache();
    EXPECT_EQ(XRegistry::GetDWORD(L"other", HKCU, L"K"), 5u);
    EXPECT_EQ(XRegistry::GetDWORD(L"later", HKCU, L"K"), 6u);
    XStr out;
    ASSERT_TRUE(XRegistry::GetString(out, L"lone", HKCU, L"K"));
    EXPECT_EQ(std::wstring(out.p), lone);
    ASSERT_TRUE(XRegistry::GetString(out, L"beyond", HKCU, L"K"));
    // The value beyond U+10FFFF is lost for good and comes back as U+FFFD, while the letter before
    // it stays.
    EXPECT_EQ(std::wstring(out.p), L"a\uFFFD");
    EXPECT_FALSE(Exists(file + ".corrupt"));
}

// The ".lock" file cut to nothing or replaced while values are cached (a
// profile folder restored with cp): reads go on, and changes are still seen.
TEST_F(Registry, LockFileCutOrReplacedWhileCached)
{
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"v"));
    // Writes from another process, so this process's cache learns of the change through the files
    // alone. A status of 0 means a normal exit with code 0, that is, a successful write.
    auto writeInChild = [](uint32_t value) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(XRegistry::SetDWORD(value, L"v") ? 0 : 1);
        int status = -1;
        waitpid(pid, &status, 0);
        return status == 0;
    };
    EXPECT_EQ(XRegistry::GetDWORD(L"v"), 1u);   // cached
    ASSERT_EQ(truncate((file + ".lock").c_str(), 0), 0);
    EXPECT_EQ(XRegistry::GetDWORD(L"v"), 1u);
    ASSERT_TRUE(writeInChild(2));
    EXPECT_EQ(XRegistry::GetDWORD(L"v"), 2u);

    WriteText(file + ".lock.new", "");
    // The rename puts another file under the lock's name. A process that still has the old one
    // mapped can't see counter changes made in the new one, which is why the next change may show
    // up late.
    ASSERT_EQ(rename((file + ".lock.new").c_str(), (file + ".lock").c_str()), 0);
    EXPECT_EQ(XRegistry::GetDWORD(L"v"), 2u);
    ASSERT_TRUE(writeInChild(3));
    // Seen at the latest by the periodic full check.
    uint32_t seen = 0;
    // Waits up to 3000 ms in steps of 20 ms. The full check is due once a second, so this leaves
    // room for a slow machine.
    for (int waited = 0; waited < 3000 && seen != 3; waited += 20) {
        seen = XRegistry::GetDWORD(L"v");
        if (seen != 3)
            usleep(20000);
    }
    EXPECT_EQ(seen, 3u);
    // The full check must also have switched this process to the new lock file; otherwise this
    // change would be late as well.
    ASSERT_TRUE(writeInChild(4));
    EXPECT_EQ(XRegistry::GetDWORD(L"v"), 4u);   // and at once again afterwards
}

// A child that cuts, refills and rewrites the ".lock" file as fast as it can
// while this process reads cached values (each cut below the first page is a
// fault in a mapped page): reads go on and return the value, and the first
// write after the vandal's last cut is seen by the very next read.
TEST_F(Registry, LockFileCutByAnotherProcessWhileReading)
{
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"v"));
    ASSERT_EQ(XRegistry::GetDWORD(L"v"), 1u);
    const std::string lockPath = file + ".lock";
    // Nothing is written to this pipe. The child's exit closes its write end, and that alone tells
    // the parent to stop reading.
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t vandal = fork();
    if (vandal == 0) {
        close(done[0]);
        int fd = open(lockPath.c_str(), O_RDWR);
        const unsigned char bytes[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
        // In turn the file is left empty, with 4 bytes or with 8 arbitrary bytes, so the reader
        // meets a missing counter, half a counter and a wrong one.
        for (int i = 0; fd >= 0 && i < 20000; i++) {
            if (ftruncate(fd, 0) != 0)
                _exit(1);
            if (i % 3 == 1 && pwrite(fd, bytes, 4, 0) != 4)   // a cut counter
                _exit(1);
            if (i % 3 == 2 && pwrite(fd, bytes, 8, 0) != 8)   // someone else's bytes
                _exit(1);
        }
        // The final cut leaves the lock file empty, so the writer below has to start from a file
        // without a counter.
        if (fd < 0 || ftruncate(fd, 0) != 0)
            _exit(1);
        _exit(0);
    }
    // While the parent held this end open, poll would never report the hang-up and the loop below
    // would not end.
    close(done[1]);
    ASSERT_GT(vandal, 0);
    // Reads until the vandal has finished (its end of the pipe closes).
    uint64_t reads = 0, wrong = 0;
    for (;;) {
        // 200 reads for each poll keep the reader inside the store nearly all the time, which
        // makes it likely to be hit by a cut.
        for (int k = 0; k < 200; k++, reads++)
            if (XRegistry::GetDWORD(L"v") != 1u)
                wrong++;
        struct pollfd p = {done[0], POLLIN, 0};
        if (poll(&p, 1, 0) == 1)
            break;
    }
    close(done[0]);
    int status = -1;
    ASSERT_EQ(waitpid(vandal, &status, 0), vandal);
    // A child that could not open or cut the file would have tested nothing, so its failure fails
    // the test.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(wrong, 0u) << "of " << reads << " reads";
    EXPECT_EQ(XRegistry::GetDWORD(L"v"), 1u);

    pid_t writer = fork();
    if (writer == 0)
        _exit(XRegistry::SetDWORD(2, L"v") ? 0 : 1);
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(XRegistry::GetDWORD(L"v"), 2u);
}

// A read from the cache when nothing changed makes no system call: a child
// runs cached reads under a seccomp filter that kills it at its first system
// call (other than exiting). A full check of the files is due once a second;
// a run that a loaded machine stretched that long proves nothing and is
// tried again.
TEST_F(Registry, CachedReadMakesNoSystemCall)
{
    ASSERT_TRUE(XRegistry::SetDWORD(7, L"v", HKCU, L"Software\\A\\B"));
    ASSERT_TRUE(XRegistry::SetString(L"text", L"s", HKCU, L"Software\\A"));
    // Lies in memory shared with the child, which can't write to a pipe under the filter. The
    // counts survive even when the child is killed.
    struct Shared {
        int64_t startNs, lastNs;
        uint64_t reads, wrong;
    };
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    auto now = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);   // from the vDSO, no system call
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    bool conclusive = false;
    for (int attempt = 0; attempt < 5 && !conclusive; attempt++) {
        *shared = Shared{};
        // The child must not inherit a filled cache: it is to load the file and map the counter by
        // itself before the filter is set.
        XRegistry::DropCache();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The first reads load the copy and map the counter.
            bool missing = true;
            // The child leaves with a direct system call, since exit_group is the single call the
            // filter lets through. Code 3 stands for a wrong first value, 4 for a filter that
            // could not be installed.
            if (XRegistry::GetDWORD(L"v", HKCU, L"Software\\A\\B", &missing) != 7 || missing)
                syscall(SYS_exit_group, 3);
            XStr text;
            XRegistry::GetString(text, L"s", HKCU, L"Software\\A");
            // Loads the number of the system call and compares it with exit_group. On a match the
            // program goes on to the allowing return; otherwise it skips one instruction and
            // reaches the one that kills the process.
            struct sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            };
            struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
            // Linux demands this flag before a process without privileges may install a filter.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
                syscall(SYS_exit_group, 4);
            shared->startNs = now();
            if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                syscall(SYS_exit_group, 4);
            for (int i = 0; i < 20000; i++) {
                // Stored before the reads, so after a kill it tells when the fatal round began.
                shared->lastNs = now();
                // The spelling differs from the stored one, so matching names without regard to
                // case must also work without a system call.
                uint32_t v = XRegistry::GetDWORD(L"V", L"hkcu", L"software\\a\\b");
                bool exists = XRegistry::ValueExists(L"s", HKCU, L"Software\\A");
                if (v != 7 || !exists)
                    shared->wrong++;
                shared->reads++;
            }
            syscall(SYS_exit_group, 0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The last full check ran before startNs was taken, so the next one can come due a little
        // less than a second after it; hence a limit of 0.9 seconds.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS &&
            shared->lastNs - shared->startNs >= 900000000)
            continue;   // the periodic full check came due
        if (WIFEXITED(status) && WEXITSTATUS(status) == 4) {
            munmap(shared, sizeof(Shared));
            GTEST_SKIP() << "seccomp filters are not available here";
        }
        // Set before the checks: a child killed early is a real failure and must not be tried
        // again.
        conclusive = true;
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                       << " after " << shared->reads << " reads";
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(shared->reads, 20000u);
        EXPECT_EQ(shared->wrong, 0u);
    }
    // Fails when all five attempts were stretched, so a test that never measured anything doesn't
    // pass.
    EXPECT_TRUE(conclusive);
    munmap(shared, sizeof(Shared));
}

// A writer killed between writing its temporary and the rename leaves a full
// copy of the settings; the next write removes those of dead processes.
TEST_F(Registry, TemporariesOfKilledWritersAreRemoved)
{
    const pid_t dead = cztest::DeadPid();
    ASSERT_GT(dead, 0);
    // The name carries the process id of its writer, with or without a further number, and that id
    // is how a later write decides whether the temporary is abandoned.
    std::string leftover = file + ".p" + std::to_string(dead) + ".rewrite.tmp";
    std::string leftover2 = file + ".p" + std::to_string(dead) + ".1.rewrite.tmp";
    // Process 1 exists as long as the system runs, so this file belongs to a living process and
    // must stay.
    std::string running = file + ".p1.rewrite.tmp";
    WriteText(leftover, "{}");
    WriteText(leftover2, "{}");
    WriteText(running, "{}");
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"v"));
    EXPECT_FALSE(Exists(leftover));
    EXPECT_FALSE(Exists(leftover2));
    EXPECT_TRUE(Exists(running));
}

TEST_F(Registry, ChangeByAnotherProcessIsSeenAtOnce)
{
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"v"));
    // The values 1 to 5 are single digits, so the file keeps its size and often its second too.
    // Neither would reveal the change; the store needs another sign.
    for (uint32_t round = 2; round < 6; round++) {
        // Fills the cache with the old value on purpose; with an empty cache the read after the
        // child's write would prove nothing.
        EXPECT_EQ(XRegistry::GetDWORD(L"v"), round - 1);   // cached now
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(XRegistry::SetDWORD(round, L"v") ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(XRegistry::GetDWORD(L"v"), round);   // same size, same second
    }
}

TEST_F(Registry, FirstRunDefaults)
{
    // InstalledDefault doubles as the marker that the defaults have been written, and later calls
    // look for it.
    ASSERT_TRUE(SetFirstRunDefaults());
    EXPECT_EQ(Text(), "{\n    \"HKCU\":{\n        \"Software\":{\n            \"Velmora\":{\n"
                      "                \"Sonalto\":{\n                    \"InstalledDefault\":1,\n"
                      "                    \"Tagging\":{\n                        \"Mp3TagDefault\":3,\n"
                      "                        \"Mp3ID3v2UnicodeEncode\":1\n                    }\n"
                      "                }\n            }\n        }\n    }\n}");
    // Later starts leave the user's choices alone, also missing ones.
    const wchar_t* tagging = L"Software\\Velmora\\Sonalto\\Tagging";
    ASSERT_TRUE(XRegistry::SetDWORD(5, L"Mp3TagDefault", HKCU, tagging));
    XRegistry::DeleteValue(L"Mp3ID3v2UnicodeEncode", HKCU, tagging);
    // With the marker in place the call still reports success but changes nothing: 5 stays and the
    // deleted value stays away.
    ASSERT_TRUE(SetFirstRunDefaults());
    EXPECT_EQ(XRegistry::GetDWORD(L"Mp3TagDefault", HKCU, tagging), 5u);
    EXPECT_FALSE(XRegistry::ValueExists(L"Mp3ID3v2UnicodeEncode", HKCU, tagging));

    // Without the marker (an earlier start never finished) they are written again.
    XRegistry::DeleteValue(L"InstalledDefault", HKCU, L"Software\\Velmora\\Sonalto");
    // Without the marker all defaults are written again, over the user's 5 as well.
    ASSERT_TRUE(SetFirstRunDefaults());
    EXPECT_EQ(XRegistry::GetDWORD(L"Mp3TagDefault", HKCU, tagging), 3u);
    EXPECT_EQ(XRegistry::GetDWORD(L"Mp3ID3v2UnicodeEncode", HKCU, tagging), 1u);
}

// ---- transactions

TEST_F(Registry, TransactionAppliesInOrderInOneWrite)
{
    {
        XRegistryTransaction empty;
        EXPECT_TRUE(empty.Commit());
        EXPECT_FALSE(Exists(file));   // an empty commit never touches the file
    }
    ASSERT_TRUE(XRegistry::SetDWORD(10, L"file", HKCU, L"K"));
    XRegistryTransaction t;
    // Set, delete and set again under another spelling give 2 under the name V. Any other order
    // would leave a different value, spelling or no value at all.
    t.SetDWORD(1, L"v", HKCU, L"K");
    t.DeleteValue(L"v", HKCU, L"K");
    t.SetDWORD(2, L"V", HKCU, L"K");
    t.SetString(L"s", L"str", HKCU, L"K\\Sub");
    t.SetInt64(INT64_MIN, L"i64", HKCU, L"K");
    XStrList list{L"a", L"b"};
    t.SetStringList(list, L"list", HKCU, L"K");
    unsigned char bin[3] = {1, 2, 3};
    t.SetBinary(L"bin", bin, 3, HKCU, L"K");
    // The key doesn't exist; deleting it must not make the commit fail.
    t.DeleteKey(HKCU, L"K", L"Gone");

    // Reads through the transaction see the queued values; the store does not.
    EXPECT_EQ(t.GetDWORD(L"v", HKCU, L"K"), 2u);
    EXPECT_EQ(t.GetInt64(L"i64", HKCU, L"K"), INT64_MIN);
    EXPECT_TRUE(t.KeyExists(HKCU, L"K\\Sub"));
    EXPECT_TRUE(t.ValueExists(L"file", HKCU, L"K"));
    // The queued values are visible through t alone until the commit.
    EXPECT_EQ(XRegistry::GetDWORD(L"v", HKCU, L"K"), 0u);
    EXPECT_EQ(t.PendingCount(), 8u);   // reading keeps the operations

    // A value another process writes before the commit survives it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // This write comes after t has already been read. The commit must therefore apply its
    // operations to the file as it is then, not to the state t saw, or the 77 would be lost.
    if (pid == 0)
        _exit(XRegistry::SetDWORD(77, L"other", HKCU, L"K") ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);

    ASSERT_TRUE(t.Commit());
    EXPECT_EQ(t.PendingCount(), 0u);
    EXPECT_EQ(XRegistry::GetDWORD(L"v", HKCU, L"K"), 2u);
    EXPECT_EQ(XRegistry::GetDWORD(L"other", HKCU, L"K"), 77u);
    EXPECT_EQ(XRegistry::GetDWORD(L"file", HKCU, L"K"), 10u);
    EXPECT_EQ(XRegistry::GetInt64(L"i64", HKCU, L"K"), INT64_MIN);
    XStr s;
    EXPECT_TRUE(XRegistry::GetString(s, L"str", HKCU, L"K\\Sub"));
    unsigned char back[3] = {};
    EXPECT_TRUE(XRegistry::GetBinary(L"bin", back, 3, HKCU, L"K"));
    EXPECT_EQ(back[2], 3);
    XStrList got;
    EXPECT_TRUE(XRegistry::GetStringList(got, L"list", HKCU, L"K"));
    EXPECT_EQ(Items(got), (std::vector<std::wstring>{L"a", L"b"}));
    // The value deleted and set again keeps the spelling of its last creation.
    EXPECT_NE(Text().find("\"V\":2"), std::string::npos);
}

TEST_F(Registry, DiscardedTransactionLeavesTheFile)
{
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"v"));
    std::string before = Text();
    {
        // The destructor drops what is queued; without a call of Commit nothing reaches the file.
        XRegistryTransaction t;
        t.SetDWORD(2, L"v");
        t.DeleteKey(L"UNSPEC", L"", L"x");
    }
    EXPECT_EQ(Text(), before);
}

TEST_F(Registry, TransactionCopiesKeys)
{
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"a", HKCU, L"Src\\Inner"));
    ASSERT_TRUE(XRegistry::SetString(L"t", L"b", HKCU, L"Src\\Inner\\Deep"));
    XRegistryTransaction t;
    // The source is found without regard to case, the missing parent of the destination is
    // created, and the subkeys come along.
    t.CopyKey(HKCU, L"src\\INNER", L"Dst\\Copy");
    t.CopyKey(HKCU, L"Src\\Missing", L"Dst\\Nothing");
    ASSERT_TRUE(t.Commit());
    EXPECT_EQ(XRegistry::GetDWORD(L"a", HKCU, L"Dst\\Copy"), 1u);
    XStr s;
    EXPECT_TRUE(XRegistry::GetString(s, L"b", HKCU, L"Dst\\Copy\\Deep"));
    EXPECT_EQ(XRegistry::GetDWORD(L"a", HKCU, L"Src\\Inner"), 1u);   // the source stays
    // A missing source puts a JSON null under the destination name.
    EXPECT_NE(Text().find("\"Nothing\":null"), std::string::npos);
    // The null member is there in the text but counts as no value, so callers of the store don't
    // see it.
    EXPECT_FALSE(XRegistry::ValueExists(L"Nothing", HKCU, L"Dst"));
}

// ---- several processes and threads on one file

// Reads the file and the store continuously until told to stop (the pipe
// closes); exits with the number of reads that did not parse.
[[noreturn]] void ReaderLoop(const std::string& file, int stopFd)
{
    int failures = 0;
    for (;;) {
        struct pollfd p = {stopFd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0)
            break;
        // Takes no lock, so it can hit any moment of a write. It still has to find a whole
        // document, which holds when a new version is renamed into place but not when the file is
        // rewritten. Empty text is passed over, as the file may not exist yet.
        std::string t = ReadText(file);
        if (!t.empty()) {
            std::unique_ptr<XJSON::AnyType> d(XJSON::ParseUTF8(t.data(), t.size()));
            if (!d || d->Type() != XJSON::TypeObject)
                failures++;
        }
        // The result doesn't matter; the call makes the store's own reading compete with the
        // writers too.
        XRegistry::GetDWORD(L"w0-0", HKCU, L"Load");
    }
    // An exit status has 8 bits, so 256 failures would look like 0; the cap keeps a large count
    // from passing as success.
    _exit(failures > 100 ? 100 : failures);
}

TEST_F(Registry, ConcurrentWritersLoseNothing)
{
    const int kProcesses = 3, kThreads = 3, kWrites = 12;
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::vector<pid_t> readers, writers;
    for (int r = 0; r < 2; r++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must give up its copy of the write end, or it would keep the pipe open
            // itself and never see the parent close it.
            close(stop[1]);
            ReaderLoop(file, stop[0]);
        }
        readers.push_back(pid);
    }
    for (int w = 0; w < kProcesses; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kWrites; i++) {
                std::wstring name = L"p" + std::to_wstring(w) + L"-" + std::to_wstring(i);
                // Every third write, i = 2, 5, 8 and 11, goes through a transaction with two
                // values, so single writes and transactions compete for the same file.
                if (i % 3 == 2) {
                    XRegistryTransaction t;
                    t.SetDWORD(static_cast<uint32_t>(i), name.c_str(), HKCU, L"Load");
                    t.SetString(name.c_str(), (name + L"s").c_str(), HKCU, L"Load\\Tx");
                    // The commit stands first, so it runs even after an earlier failure.
                    ok = t.Commit() && ok;
                } else {
                    ok = XRegistry::SetDWORD(static_cast<uint32_t>(i), name.c_str(), HKCU, L"Load") && ok;
                }
            }
            _exit(ok ? 0 : 1);
        }
        writers.push_back(pid);
    }
    std::atomic<int> threadFailures{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; th++) {
        // The index is captured by value, since the loop variable moves on while the thread runs.
        // Threads start after the last fork, because a child would inherit any lock another thread
        // happened to hold.
        threads.emplace_back([&, th] {
            for (int i = 0; i < kWrites; i++) {
                std::wstring name = L"t" + std::to_wstring(th) + L"-" + std::to_wstring(i);
                if (!XRegistry::SetDWORD(static_cast<uint32_t>(i), name.c_str(), HKCU, L"Load"))
                    threadFailures++;
                XRegistry::GetDWORD(name.c_str(), HKCU, L"Load");
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (pid_t pid : writers) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Stops the readers. It comes after the writers have ended, so reading went on for as long as
    // anything was written.
    close(stop[1]);
    for (pid_t pid : readers) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "reads that did not parse";
    }
    close(stop[0]);
    EXPECT_EQ(threadFailures.load(), 0);

    // Every single value must be present. A writer that started from an old version of the file
    // would have erased the values others added meanwhile.
    for (int w = 0; w < kProcesses; w++) {
        for (int i = 0; i < kWrites; i++) {
            std::wstring name = L"p" + std::to_wstring(w) + L"-" + std::to_wstring(i);
            bool missing = true;
            EXPECT_EQ(XRegistry::GetDWORD(name.c_str(), HKCU, L"Load", &missing), static_cast<uint32_t>(i));
            EXPECT_FALSE(missing);
            if (i % 3 == 2) {
                XStr s;
                EXPECT_TRUE(XRegistry::GetString(s, (name + L"s").c_str(), HKCU, L"Load\\Tx"));
            }
        }
    }
    for (int th = 0; th < kThreads; th++)
        for (int i = 0; i < kWrites; i++)
            EXPECT_TRUE(XRegistry::ValueExists((L"t" + std::to_wstring(th) + L"-" + std::to_wstring(i)).c_str(),
                                               HKCU, L"Load"));
}

TEST_F(Registry, WritersKilledMidCycleLeaveAReadableFile)
{
    const int kWriters = 3;
    std::vector<pid_t> pids;
    std::vector<int> progress;
    for (int w = 0; w < kWriters; w++) {
        // One pipe per writer carries the number of each finished write, so the parent knows what
        // must be in the file after the kill.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            std::wstring name = L"k" + std::to_wstring(w);
            for (uint32_t i = 1;; i++) {
                // Odd numbers are written directly and even ones through a transaction of two
                // values, so the kill can strike in either path.
                bool ok = (i % 2) ? XRegistry::SetDWORD(i, name.c_str(), HKCU, L"Kill") : [&] {
                    XRegistryTransaction t;
                    t.SetDWORD(i, name.c_str(), HKCU, L"Kill");
                    t.SetDWORD(i, (name + L"b").c_str(), HKCU, L"Kill");
                    return t.Commit();
                }();
                if (!ok)
                    _exit(1);
                // Acknowledge the completed write.
                if (write(p[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i))
                    _exit(2);
            }
        }
        // Closed before the next fork, so no other writer inherits it and the read loop below gets
        // an end of file once this writer is dead.
        close(p[1]);
        pids.push_back(pid);
        progress.push_back(p[0]);
    }
    // Let every writer complete a few cycles, then kill them wherever they are.
    std::vector<uint32_t> acknowledged(kWriters, 0);
    for (int w = 0; w < kWriters; w++) {
        while (acknowledged[w] < 6) {
            uint32_t v;
            ASSERT_EQ(read(progress[w], &v, sizeof v), static_cast<ssize_t>(sizeof v));
            acknowledged[w] = v;
        }
    }
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
    for (int w = 0; w < kWriters; w++) {
        waitpid(pids[w], nullptr, 0);
        uint32_t v;
        // Collects acknowledgements still in the pipe from writes finished after the first loop
        // stopped reading. Without them the upper bound below would be too low.
        while (read(progress[w], &v, sizeof v) == static_cast<ssize_t>(sizeof v))
            acknowledged[w] = v;
        close(progress[w]);
    }
    auto doc = Doc();
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->Type(), XJSON::TypeObject);
    // A copy kept beside would mean that some writer had found the file unreadable.
    EXPECT_FALSE(Exists(file + ".corrupt"));
    for (int w = 0; w < kWriters; w++) {
        std::wstring name = L"k" + std::to_wstring(w);
        uint32_t stored = XRegistry::GetDWORD(name.c_str(), HKCU, L"Kill");
        EXPECT_GE(stored, acknowledged[w]) << w;   // every completed write is there
        // A writer may die after storing a number but before acknowledging it. With 8 acknowledged
        // the file may hold 8 or 9, but nothing else.
        EXPECT_LE(stored, acknowledged[w] + 1) << w;
    }
    // The store still works after the killed writers.
    EXPECT_TRUE(XRegistry::SetDWORD(1, L"after", HKCU, L"Kill"));
    // Also shows that a writer killed inside a cycle leaves no lock behind that would block the
    // next one.
    EXPECT_EQ(XRegistry::GetDWORD(L"after", HKCU, L"Kill"), 1u);
}

} // namespace

namespace {

TEST_F(Registry, FileStampNoticesReplacement)
{
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"v"));
    XStr path(file.c_str(), true);
    XFileStamp stamp;
    stamp.Set(path.p);
    EXPECT_NE(stamp.stamp, 0u);
    EXPECT_FALSE(stamp.HasChanged());
    ASSERT_TRUE(XRegistry::SetDWORD(2, L"v"));   // a new file, moments later
    // Modification times are at least as fine as the file system keeps them;
    // force a visibly different time so the check does not depend on it.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_TRUE(stamp.HasChanged());
    // HasChanged takes over the new time when it reports a change, so the same change is reported
    // once.
    EXPECT_FALSE(stamp.HasChanged());
    XFileStamp unread;
    // With false the file's time is not recorded and the stamp stays 0, so the first question
    // answers that the file has changed.
    unread.Set(path.p, false);
    EXPECT_EQ(unread.stamp, 0u);
    EXPECT_TRUE(unread.HasChanged());
}

} // namespace
