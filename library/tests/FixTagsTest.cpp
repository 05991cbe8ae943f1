// The tag-write queue through the FLAC, WAVE and MPEG-in-WAVE modules, read
// back by metaflac and mutagen; the undo journal and its kept pictures; a
// write that fails (read-only file, full disk) leaving the old tags.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/tests/ReadOnlyPath.h"
#include "library/database/DatabaseFiles.h"
#include "library/tagwrite/FixTags.h"
#include "library/tagwrite/UndoTagJournal.h"
#include "library/tests/LibraryTestSupport.h"

namespace {

using cztest::Q;

// What a command printed on its standard output.
std::string Shell(const std::string& command)
{
    return cztest::Output(command);
}

// mutagen's view of a file: "NAME=value" lines of the text fields (the ID3
// frame ids or Vorbis comment names, upper case, several values joined by
// '|'), then "PIC=<md5>" per picture, sorted.
const char* kDump = R"PY(
import sys, hashlib, mutagen
f = mutagen.File(sys.argv[1])
lines = []
tags = f.tags or {}
if hasattr(f, 'pictures'):
    for p in f.pictures:
        lines.append('PIC=' + hashlib.md5(p.data).hexdigest())
for k in tags.keys():
    v = tags[k] if not hasattr(tags, 'getall') else tags.getall(k)
    if k.startswith('APIC'):
        for fr in tags.getall(k):
            lines.append('PIC=' + hashlib.md5(fr.data).hexdigest())
        continue
    if hasattr(tags, 'getall'):
        texts = []
        for fr in v:
            texts += [str(t) for t in getattr(fr, 'text', [])]
        lines.append(k[:4] + '=' + '|'.join(texts))
    else:
        lines.append(k.upper() + '=' + '|'.join(v))
print('\n'.join(sorted(set(lines))))
)PY";

const char* kTagWave = R"PY(
import sys
from mutagen.wave import WAVE
from mutagen.id3 import TIT2, TPE1, APIC
f = WAVE(sys.argv[1])
f.add_tags()
f.tags.add(TIT2(encoding=3, text='Old Title'))
f.tags.add(TPE1(encoding=3, text='Old Artist'))
f.tags.add(APIC(encoding=0, mime='image/png', type=3, desc='front', data=open(sys.argv[2], 'rb').read()))
f.save()
)PY";

struct Fixtures {
    cztest::ScratchDir dir;
    bool ok = false;
    std::string picMd5;
    Fixtures()
    {
        const std::string d = dir.path + "/";
        cztest::WriteFile(d + "dump.py", kDump);
        cztest::WriteFile(d + "tagwave.py", kTagWave);
        ok = libtest::Run("cd " + Q(d) +
                          " && convert -size 16x16 xc:red pic.png && convert -size 400x400 plasma:fractal big.png"
                          " && sox -q -n -r 44100 -c 2 -b 16 tone.wav synth 0.3 sine 440"
                          " && flac -s -f tone.wav -o tone.flac"
                          " && metaflac --set-tag=TITLE='Old Title' --set-tag=ARTIST='Old Artist'"
                          "    --import-picture-from='3||front||pic.png' tone.flac"
                          " && cp tone.wav plain.wav && /usr/bin/python3 tagwave.py plain.wav pic.png"
                          " && ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.5 -ac 1 -c:a libmp3lame"
                          "    -b:a 64k -f wav mp3.wav && /usr/bin/python3 tagwave.py mp3.wav pic.png"
                          " >/dev/null 2>&1");
        picMd5 = Shell("md5sum " + Q(d + "pic.png") + " | cut -c1-32");
        while (!picMd5.empty() && picMd5.back() == '\n')
            picMd5.pop_back();
    }
};

Fixtures& Files()
{
    static Fixtures f;
    return f;
}

// NAME=value lines as NAME -> values joined by ','.
std::map<std::string, std::string> NameValueLines(const std::string& text)
{
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            std::string& v = out[line.substr(0, eq)];
            v += (v.empty() ? "" : ",") + line.substr(eq + 1);
        }
        at = end + 1;
    }
    return out;
}

std::map<std::string, std::string> Dump(const std::string& path)
{
    return NameValueLines(Shell("/usr/bin/python3 " + Q(Files().dir.path + "/dump.py") + " " + Q(path)));
}

// metaflac's view of a FLAC file's comments: NAME -> values joined by ','.
std::map<std::string, std::string> Metaflac(const std::string& path)
{
    return NameValueLines(Shell("metaflac --export-tags-to=- " + Q(path)));
}

// The field names of each format's title and artist as mutagen lists them.
struct Format {
    const char* file;
    const char* title;
    const char* artist;
};
const Format kFormats[] = {
    {"tone.flac", "TITLE", "ARTIST"},
    {"plain.wav", "TIT2", "TPE1"},
    {"mp3.wav", "TIT2", "TPE1"},
};

NTag Set(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> fields)
{
    NTag t;
    for (const auto& [n, v] : fields)
        t.Add(n, v);
    return t;
}

// Records what listeners are told.
struct Recorder : clFixTagsNotify {
    std::mutex m;
    std::vector<bool> told;
    std::function<void(bool)> also;
    void SetWritingTags(bool writing) override
    {
        {
            std::lock_guard<std::mutex> hold(m);
            told.push_back(writing);
        }
        if (also)
            also(writing);
    }
};

class FixTagsTest : public ::testing::Test {
protected:
    // The fixtures are made once, outside the scratch folder of any test.
    static void SetUpTestSuite() { Files(); }
    libtest::Profile profile;
    void SetUp() override
    {
        ASSERT_TRUE(Files().ok) << "fixtures could not be made";
        UndoFileIndexForget();
        ASSERT_TRUE(libtest::Run("mkdir -p " + Q(profile.Folder())));
    }
    void TearDown() override { UndoFileIndexForget(); }
    std::string Copy(const std::string& name)
    {
        const std::string to = profile.dir.path + "/" + name;
        EXPECT_TRUE(libtest::Run("cp " + Q(Files().dir.path + "/" + name) + " " + Q(to)));
        return to;
    }
    static std::vector<std::string> UpdatedPaths()
    {
        const std::string bytes = cztest::ReadFile(XStr(OnlyUpdateTagsInFileNamesPath().p).UTF8());
        std::vector<std::string> out;
        std::string line;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const char c = bytes[i];
            if (c == '\r')
                continue;
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }
};

// Three items for one file, the second and third queued from inside the
// busy notification (the queue's lock is recursive): written in order, the
// listener told busy once before and drained once after; the journal keeps
// the state before the first, and undo brings back tags and picture.
TEST_F(FixTagsTest, QueueWritesInOrderAndUndoRestoresTagsAndPictures)
{
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.file);
        const std::string path = Copy(f.file);
        const XStr wpath(path.c_str());
        const auto before = Dump(path);
        ASSERT_EQ(before.at(f.title), "Old Title");
        ASSERT_EQ(before.at("PIC"), Files().picMd5);

        clFixTags queue;
        Recorder listener;
        bool queuedMore = false;
        listener.also = [&](bool writing) {
            if (writing && !queuedMore) {
                queuedMore = true;
                queue.AddNew(wpath.p, Set({{L"TITLE", L"Second"}, {L"ARTIST", L"New Artist"}}), true);
                // the picture goes with the third change
                FixTagsItem third;
                third.path = wpath;
                third.changes = Set({{L"TITLE", L"Third"}});
                third.removeAll = true;
                third.saveUndo = true;
                queue.AddNew(third);
            }
        };
        queue.AddNotify(&listener);
        queue.AddNotify(&listener);  // one entry
        queue.AddNew(wpath.p, Set({{L"TITLE", L"First"}}), true);
        ASSERT_TRUE(queue.WaitUntilIdle(30000));
        EXPECT_EQ(queue.GetQueueCount(), 0u);
        EXPECT_EQ(listener.told, (std::vector<bool>{true, false}));

        auto after = Dump(path);
        EXPECT_EQ(after[f.title], "Third");
        EXPECT_EQ(after.count(f.artist), 0u);
        EXPECT_EQ(after.count("PIC"), 0u);
        XStrList errors;
        queue.TakeErrors(errors);
        EXPECT_EQ(errors.Count(), 0);
        EXPECT_EQ(UpdatedPaths(), std::vector<std::string>(3, path));

        const auto records = ReadUndoTagJournal(UndoTagPath().p);
        ASSERT_EQ(records.size(), 1u);
        const uint32_t index = records[0].undoIndex;
        ASSERT_TRUE(queue.Undo(index));
        after = Dump(path);
        EXPECT_EQ(after[f.title], "Old Title");
        EXPECT_EQ(after[f.artist], "Old Artist");
        EXPECT_EQ(after["PIC"], Files().picMd5);
        if (std::string(f.file) == "tone.flac") {
            EXPECT_NE(Shell("metaflac --export-tags-to=- " + Q(path)).find("TITLE=Old Title"), std::string::npos);
            EXPECT_NE(Shell("metaflac --list --block-type=PICTURE " + Q(path)).find("MIME type: image/png"),
                      std::string::npos);
        }
        // The record is marked undone; undoing again fails and is reported.
        EXPECT_EQ(ReadUndoTagJournal(UndoTagPath().p)[0].undoIndex, kUndoTagUndone);
        EXPECT_FALSE(queue.Undo(index));
        queue.TakeErrors(errors);
        EXPECT_EQ(errors.Count(), 1);
        queue.RemoveNotify(&listener);
        queue.RemoveNotify(&listener);
        ClearUndoFiles();
        DeleteFile(OnlyUpdateTagsInFileNamesPath());
    }
}

// Journal life: two journalled writes keep the state before the first; a
// set equal to the file writes nothing yet counts (the path is listed);
// after an undo the next journalled write records the state after it.
TEST_F(FixTagsTest, JournalKeepsFirstStateUntilUndone)
{
    const std::string path = Copy("tone.flac");
    const XStr wpath(path.c_str());
    clFixTags queue;
    FixTagsItem item;
    item.path = wpath;
    item.saveUndo = true;
    item.changes = Set({{L"TITLE", L"One"}});
    ASSERT_TRUE(queue.WriteItem(item));
    item.changes = Set({{L"TITLE", L"Two"}});
    ASSERT_TRUE(queue.WriteItem(item));

    const std::string bytes = cztest::ReadFile(path);
    item.changes = Set({{L"TITLE", L"Two"}, {L"ARTIST", L"Old Artist"}});
    EXPECT_TRUE(queue.WriteItem(item));
    EXPECT_TRUE(cztest::ReadFile(path) == bytes);

    auto records = ReadUndoTagJournal(UndoTagPath().p);
    ASSERT_EQ(records.size(), 1u);
    NTag kept;
    ASSERT_TRUE(kept.FromRaw(records[0].payload.ptr, int64_t(records[0].payload.size)));
    EXPECT_STREQ(XStr(kept.GetValue(L"TITLE").p).UTF8(), "Old Title");
    const uint32_t index = records[0].undoIndex;
    ASSERT_TRUE(queue.Undo(index));

    item.changes = Set({{L"TITLE", L"Three"}});
    ASSERT_TRUE(queue.WriteItem(item));
    records = ReadUndoTagJournal(UndoTagPath().p);
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(kept.FromRaw(records[1].payload.ptr, int64_t(records[1].payload.size)));
    EXPECT_STREQ(XStr(kept.GetValue(L"TITLE").p).UTF8(), "Old Title");
    EXPECT_EQ(records[0].undoIndex, kUndoTagUndone);
    EXPECT_EQ(records[1].undoIndex, index);
    EXPECT_EQ(Metaflac(path)["TITLE"], "Three");
}

// What a change does besides setting fields travels in flags: removals,
// removing everything first and replacing a text inside a value. Values
// that read like the old marker texts are written as the texts they are.
TEST_F(FixTagsTest, ChangeSetFlags)
{
    struct Case {
        const char* name;
        NTag changes;
        bool removeAll;
        std::vector<const wchar_t*> removals;
        const wchar_t* replaceOld;  // null: no replacement
        const char* title;   // expected TITLE afterwards
        const char* artist;  // expected ARTIST ("" = absent)
        bool unchanged;      // the file's bytes stay as they were
    };
    const std::vector<Case> cases = {
        {"replace inside the value", Set({{L"TITLE", L"B"}}), false, {}, L"l", "OBd TitBe", "Old Artist", false},
        {"replace in a missing field", Set({{L"GENRE", L"B"}}), false, {}, L"b", "Old Title", "Old Artist", true},
        {"remove one field", Set({{L"TITLE", L"T"}}), false, {L"ARTIST"}, nullptr, "T", "", false},
        {"remove all, same fields", Set({{L"TITLE", L"Old Title"}}), true, {L"TITLE"}, nullptr, "Old Title", "",
         false},
        {"marker texts are values", Set({{L"ARTIST", L"_RemoveTagValue_"}, {L"TITLE", L"B__{replaceold}__l"}}),
         false, {}, nullptr, "B__{replaceold}__l", "_RemoveTagValue_", false},
        {"a field named like the remove-all marker", Set({{L"_removealltags_", L""}, {L"TITLE", L"New"}}), false,
         {}, nullptr, "New", "Old Artist", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Copy("tone.flac");
        const std::string bytes = cztest::ReadFile(path);
        clFixTags queue;
        FixTagsItem item;
        item.path = XStr(path.c_str());
        item.changes = c.changes;
        item.removeAll = c.removeAll;
        for (const wchar_t* r : c.removals)
            item.removals.Add(r);
        item.replace = c.replaceOld != nullptr;
        item.replaceOld = c.replaceOld ? c.replaceOld : L"";
        EXPECT_TRUE(queue.WriteItem(item));
        auto tags = Metaflac(path);
        EXPECT_EQ(tags["TITLE"], c.title);
        EXPECT_EQ(tags["ARTIST"], c.artist);
        EXPECT_EQ(cztest::ReadFile(path) == bytes, c.unchanged);
    }
}

// Several values are written joined by the configured delimiter and read
// back joined by CR; the file's times are kept when asked.
TEST_F(FixTagsTest, DelimiterAndModificationTime)
{
    ASSERT_TRUE(XRegistry::SetString(L";", L"Tag-MultiValDelimiter"));
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"Tag-WritePreserveModDate"));
    for (const char* name : {"tone.flac", "plain.wav"}) {
        SCOPED_TRACE(name);
        const std::string path = Copy(name);
        ASSERT_TRUE(libtest::Run("touch -d '2001-02-03 04:05:06' " + Q(path)));
        struct stat before{}, after{};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        clFixTags queue;
        queue.AddNew(XStr(path.c_str()).p, Set({{L"ARTIST", L"A\rB"}}), false);
        ASSERT_TRUE(queue.WaitUntilIdle(30000));
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
        const auto tags = Dump(path);
        EXPECT_EQ(tags.count("ARTIST") ? tags.at("ARTIST") : tags.at("TPE1"), "A;B");
        NTag read;
        ASSERT_TRUE(ReadFileTags(XStr(path.c_str()).p, read));
        EXPECT_STREQ(XStr(read.GetValue(L"ARTIST").p).UTF8(), "A\rB");
    }
}

// A file whose header is damaged: the write fails and is reported, the
// file keeps its bytes, and nothing is journalled (the file could not be
// read, and an empty record would make its undo remove every tag).
TEST_F(FixTagsTest, DamagedFileIsReportedAndNotJournalled)
{
    for (const Format& f : kFormats) {
        for (const bool undo : {true, false}) {
            SCOPED_TRACE(std::string(f.file) + (undo ? " with undo" : " without undo"));
            const std::string path = Copy(f.file);
            const XStr wpath(path.c_str());
            std::string bytes = cztest::ReadFile(path);
            bytes.replace(0, 4, "XXXX");
            cztest::WriteFile(path, bytes);
            clFixTags queue;
            FixTagsItem item;
            item.path = wpath;
            item.changes = Set({{L"TITLE", L"New"}});
            item.removeAll = true;
            item.saveUndo = undo;
            queue.AddNew(item);
            ASSERT_TRUE(queue.WaitUntilIdle(30000));
            XStrList errors;
            queue.TakeErrors(errors);
            ASSERT_EQ(errors.Count(), 1);
            EXPECT_STREQ(errors[0].UTF8(), path.c_str());
            EXPECT_TRUE(cztest::ReadFile(path) == bytes);
            EXPECT_TRUE(UpdatedPaths().empty());
            EXPECT_TRUE(ReadUndoTagJournal(UndoTagPath().p).empty());
        }
    }
}

// Queued writes that fail are taken out with why: a file that is gone
// says so, a read-only file in a read-only folder says what the system
// refuses (and keeps no undo record, its tags being as they were); a
// failed undo stays in the error list for TakeErrors alone, its caller
// having heard of it.
TEST_F(FixTagsTest, FailedWritesAreTakenWithWhy)
{
    const std::string folder = profile.dir.path + "/locked";
    const std::string locked = folder + "/tone.flac";
    const std::string gone = profile.dir.path + "/gone.flac";
    ASSERT_TRUE(libtest::Run("mkdir -p " + Q(folder) + " && cp " + Q(Files().dir.path + "/tone.flac") + " " +
                             Q(locked)));
    const std::string bytes = cztest::ReadFile(locked);
    cztest::ReadOnlyPath lockedFile(locked);
    cztest::ReadOnlyPath lockedFolder(folder);
    if (!lockedFile.held() || !lockedFolder.held())
        GTEST_SKIP() << cztest::ReadOnlyPath::why();
    // What the system answers anyone who would write the file.
    const int fd = open(locked.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_LT(fd, 0);
    const std::string refused = ErrnoText(errno).UTF8();

    clFixTags queue;
    queue.AddNew(XStr(locked.c_str()).p, Set({{L"TITLE", L"New"}}), true);
    queue.AddNew(XStr(gone.c_str()).p, Set({{L"TITLE", L"New"}}), true);
    ASSERT_TRUE(queue.WaitUntilIdle(30000));
    EXPECT_FALSE(queue.Undo(UndoFileIndexAdd(XStr(gone.c_str()).p)));

    std::vector<FixTagsError> failed;
    queue.TakeWriteErrors(failed);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_STREQ(failed[0].path.UTF8(), locked.c_str());
    EXPECT_STREQ(failed[0].reason.UTF8(), refused.c_str());
    EXPECT_STREQ(failed[1].path.UTF8(), gone.c_str());
    EXPECT_STREQ(failed[1].reason.UTF8(), ErrnoText(ENOENT).UTF8());
    EXPECT_TRUE(cztest::ReadFile(locked) == bytes);
    EXPECT_EQ(libtest::LiveUndoRecords(), 0u) << "an undo record stands for a write that failed";
    XStrList rest;
    queue.TakeErrors(rest);
    ASSERT_EQ(rest.Count(), 1) << "the failed undo stays";
    EXPECT_STREQ(rest[0].UTF8(), gone.c_str());
    queue.TakeWriteErrors(failed);
    EXPECT_TRUE(failed.empty());
    ClearUndoFiles();
}

// Removing every tag and writing a larger set is one write: on a full disk
// the new set does not fit and the file keeps all of its old tags (two
// writes would leave it bare).
TEST_F(FixTagsTest, FullDiskDuringRemoveAllKeepsOldTags)
{
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.file);
        const std::string path = Copy(f.file);
        const std::string bytes = cztest::ReadFile(path);
        const std::string big = cztest::ReadFile(Files().dir.path + "/big.png");
        ASSERT_GT(big.size(), 100000u);
        const int status = cztest::InChildOnFullDisk(bytes.size(), [&] {
            clFixTags queue;
            NTag set = Set({{L"TITLE", L"New"}});
            XMem data;
            data.Set(big.data(), big.size());
            set.AddData(L"_albumart_1_Cover (front)", data);
            FixTagsItem item;
            item.path = XStr(path.c_str());
            item.changes = set;
            item.removeAll = true;
            item.saveUndo = true;
            return queue.WriteItem(item) ? 1 : 0;
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(cztest::ReadFile(path) == bytes);
        // The record journalled before the write goes with the write: no
        // undo stands for tags the file never lost.
        EXPECT_EQ(libtest::LiveUndoRecords(), 0u);
        const auto tags = Dump(path);
        EXPECT_EQ(tags.at(f.title), "Old Title");
        EXPECT_EQ(tags.at(f.artist), "Old Artist");
        EXPECT_EQ(tags.at("PIC"), Files().picMd5);
        ClearUndoFiles();
    }
}

// Removing every tag outside the queue journals them first; undo brings
// them back, pictures included.
TEST_F(FixTagsTest, RemoveAllTagsAndUndo)
{
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.file);
        const std::string path = Copy(f.file);
        clFixTags queue;
        ASSERT_TRUE(queue.RemoveAllTags(XStr(path.c_str()).p, true));
        auto tags = Dump(path);
        EXPECT_EQ(tags.count(f.title), 0u);
        EXPECT_EQ(tags.count("PIC"), 0u);
        const auto records = ReadUndoTagJournal(UndoTagPath().p);
        ASSERT_EQ(records.size(), 1u);
        ASSERT_TRUE(queue.Undo(records[0].undoIndex));
        tags = Dump(path);
        EXPECT_EQ(tags[f.title], "Old Title");
        EXPECT_EQ(tags["PIC"], Files().picMd5);
        ClearUndoFiles();
    }
}

// The journal's reader stops at damage; records before it stay readable.
TEST(UndoTagJournal, ReaderStopsAtDamage)
{
    XMem payload;
    payload.Set("abcd", 4);
    XMem journal;
    AppendUndoTagRecord(journal, 7, payload);
    AppendUndoTagRecord(journal, kUndoTagUndone, payload);
    const size_t whole = size_t(journal.size);
    struct Case {
        const char* name;
        size_t keep;       // bytes of the journal kept
        int corruptAt;     // byte set to 0 (-1 none)
        size_t records;
    };
    const Case cases[] = {
        {"whole", whole, -1, 2},
        {"cut in the second payload", whole - 1, -1, 1},
        {"cut in the second head", 16 + 6, -1, 1},
        {"second magic damaged", whole, 16, 1},
        {"first magic damaged", whole, 0, 0},
        {"empty", 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes(reinterpret_cast<const char*>(journal.ptr), c.keep);
        if (c.corruptAt >= 0)
            bytes[size_t(c.corruptAt)] = 0;
        const auto records = ParseUndoTagRecords(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ASSERT_EQ(records.size(), c.records);
        if (c.records) {
            EXPECT_EQ(records[0].undoIndex, 7u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[0].payload.ptr), 4), "abcd");
        }
        if (c.records == 2) {
            EXPECT_EQ(records[1].offset, 16u);
            EXPECT_EQ(records[1].undoIndex, kUndoTagUndone);
        }
    }
}

} // namespace
