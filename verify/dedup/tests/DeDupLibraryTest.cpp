// A labelled library: a few sox-made recordings, each encoded by flac, lame
// (128 and 320 kbps), opusenc, oggenc and ffmpeg (AAC), plus recordings held
// once, scanned into a private database with fingerprints. The finder must
// group exactly the copies of each recording with the lossless copy first.
// fpcalc's raw fingerprints, compared by a plain bit-error rate, give an
// independent view of which files hold the same sound; precision and recall
// of both are printed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/XPath.h"
#include "base/tests/TestSupport.h"
#include "library/database/DatabaseFiles.h"
#include "library/scan/ScanEngine.h"
#include "library/watch/WatchedFolderList.h"
#include "verify/dedup/DeDup.h"
#include "verify/dedup/tests/DeDupTestSupport.h"

namespace {

using cztest::Q;
using cztest::Output;
using cztest::Shell;

struct Source {
    const char* name;
    int seed;
    int seconds;
    bool copies;  // encoded in every format, or held once
};
const Source kSources[] = {
    {"river", 11, 28, true}, {"ember", 12, 29, true}, {"stone", 14, 30, false}, {"cloud", 15, 31, false},
};

// The encodings of a recording, the lossless one first: the shell command
// from the levelled WAVE file $w to the output $o.
struct Encoding {
    const char* name;
    const char* extension;
    const char* command;
};
const Encoding kEncodings[] = {
    {"flac", "flac", "flac -s -f -o \"$o\" \"$w\""},
    {"mp3-128", "mp3", "lame --quiet -b 128 \"$w\" \"$o\""},
    {"mp3-320", "mp3", "lame --quiet -b 320 \"$w\" \"$o\""},
    {"opus", "opus", "opusenc --quiet \"$w\" \"$o\""},
    {"ogg", "ogg", "oggenc -Q -o \"$o\" \"$w\""},
    {"aac", "m4a", "ffmpeg -nostdin -loglevel error -y -i \"$w\" -c:a aac -b:a 160k \"$o\""},
};

struct Fixture {
    cztest::IsolatedEnv env;
    std::string music;
    bool made = false;
    std::map<std::string, std::string> labelOf;  // path -> recording
    std::vector<std::string> files;
    std::string failure;
};

Fixture* g_fixture = nullptr;

class DeDupLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_fixture = new Fixture;
        Fixture& f = *g_fixture;
        f.music = f.env.dir.path + "/home/music";
        const std::string scratch = f.env.dir.path;
        cztest::WriteFile(scratch + "/melody.py", duptest::kMelody);
        // Formats this build's decoders do not read stay out of the library.
        const std::vector<std::string> readable = ReadableExtensions();
        // One shell script makes every file, the recordings side by side.
        std::string script = "set -e\n";
        for (const Source& s : kSources) {
            const std::string folder = f.music + "/" + s.name;
            const std::string raw = scratch + "/" + s.name + "-raw.wav", wav = scratch + "/" + s.name + ".wav";
            script += "(w=" + Q(wav) + "; mkdir -p " + Q(folder) + "; /usr/bin/python3 " + Q(scratch + "/melody.py") +
                      " " + std::to_string(s.seed) + " " + std::to_string(s.seconds) + " " + Q(raw) + "; sox -q " + Q(raw) + " \"$w\" norm -3";
            for (const Encoding& e : kEncodings) {
                if (!s.copies && std::string(e.name) != "mp3-320")
                    continue;
                if (std::find(readable.begin(), readable.end(), std::string(".") + e.extension) == readable.end()) {
                    std::printf("left out: .%s files (no decoder in this build)\n", e.extension);
                    continue;
                }
                const std::string out = folder + "/" + s.name + "-" + e.name + "." + e.extension;
                script += "; o=" + Q(out) + "; " + e.command;
                f.labelOf[out] = s.name;
                f.files.push_back(out);
            }
            script += ") &\n";
        }
        script += "wait\n";
        cztest::WriteFile(scratch + "/make.sh", script);
        if (!Shell("bash " + Q(scratch + "/make.sh"))) {
            f.failure = "the music files could not be made";
            return;
        }
        for (const std::string& path : f.files)
            if (!cztest::Exists(path)) {
                f.failure = "missing " + path;
                return;
            }
        WatchedFolderList folders(false);
        XStrList list;
        list.Add(PathFromBytes(f.music.c_str()));
        folders.SetFolders(list);
        clsFingerPrintDatabase engine;
        engine.FinalPauseMs = 0;
        engine.StartScan();
        if (!engine.WaitForScanEnd(300000)) {
            f.failure = "the scan did not end";
            engine.Stop();
            return;
        }
        engine.Stop();
        f.made = true;
    }
    static void TearDownTestSuite()
    {
        delete g_fixture;
        g_fixture = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(g_fixture->made) << g_fixture->failure; }
};

// Pairs of files (a < b) that share a group.
using Pairs = std::set<std::pair<std::string, std::string>>;

void AddPairs(Pairs& pairs, std::vector<std::string> members)
{
    std::sort(members.begin(), members.end());
    for (size_t i = 0; i < members.size(); ++i)
        for (size_t j = i + 1; j < members.size(); ++j)
            pairs.insert({members[i], members[j]});
}

void PrintScore(const char* what, const Pairs& found, const Pairs& truth)
{
    size_t hit = 0;
    for (const auto& p : found)
        hit += truth.count(p);
    const double precision = found.empty() ? 1.0 : double(hit) / double(found.size());
    const double recall = truth.empty() ? 1.0 : double(hit) / double(truth.size());
    std::printf("%s: %zu pairs found, %zu labelled, precision %.3f, recall %.3f\n", what, found.size(), truth.size(),
                precision, recall);
}

// fpcalc's raw fingerprints of the files (the first 15 s), two at a time.
std::map<std::string, std::vector<uint32_t>> RawPrints(const std::vector<std::string>& files)
{
    std::string command = "printf '%s\\0'";
    for (const std::string& f : files)
        command += " " + Q(f);
    // One line per file ("path TAB FINGERPRINT=..."), written whole.
    command += " | xargs -0 -n 1 -P 2 sh -c 'printf \"%s\\t%s\\n\" \"$0\" \"$(fpcalc -raw -length 15 \"$0\" | "
               "grep FINGERPRINT=)\"' 2>/dev/null";
    std::map<std::string, std::vector<uint32_t>> out;
    std::stringstream lines(Output(command));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find("\tFINGERPRINT=");
        if (tab == std::string::npos)
            continue;
        std::stringstream items(line.substr(tab + 13));
        std::string item;
        while (std::getline(items, item, ','))
            out[line.substr(0, tab)].push_back(uint32_t(std::stoul(item)));
    }
    return out;
}

// The lowest bit-error rate of two raw prints over small shifts.
double BitErrorRate(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
{
    double best = 1.0;
    for (int shift = -4; shift <= 4; ++shift) {
        size_t bits = 0, errors = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            const long j = long(i) + shift;
            if (j < 0 || size_t(j) >= b.size())
                continue;
            errors += size_t(std::popcount(a[i] ^ b[size_t(j)]));
            bits += 32;
        }
        if (bits >= 32 * 20)
            best = std::min(best, double(errors) / double(bits));
    }
    return best;
}

TEST_F(DeDupLibrary, CopiesOfEachRecordingFormOneGroupLosslessFirst)
{
    Fixture& f = *g_fixture;
    XEvent cancel;
    clDeDupCommon engine;
    engine.FindDuplicates(80, cancel);

    Pairs truth, ours;
    std::map<std::string, std::vector<std::string>> byLabel;
    for (const auto& [path, label] : f.labelOf)
        byLabel[label].push_back(path);
    for (const auto& [label, members] : byLabel)
        AddPairs(truth, members);
    std::set<std::string> grouped;
    for (int64_t g = 0; g < engine.Groups.Count(); ++g) {
        const STADupGroup& group = *engine.Groups.GetAt(g);
        std::vector<std::string> members;
        for (int64_t e = 0; e < group.Entries.Count(); ++e)
            members.push_back(PathUtf8(group.Entries.GetAt(e)->Path));
        AddPairs(ours, members);
        grouped.insert(members.begin(), members.end());
        const std::string kept = PathUtf8(group.Kept()->Path);
        EXPECT_EQ(kept.substr(kept.size() - 5), ".flac") << "group " << g << " keeps " << kept;
        EXPECT_EQ(size_t(group.Entries.Count()), byLabel[f.labelOf[kept]].size()) << "group " << g;
    }
    EXPECT_EQ(engine.Groups.Count(), 2);
    for (const auto& p : truth)
        EXPECT_TRUE(ours.count(p)) << "not grouped: " << p.first << " and " << p.second;
    for (const auto& p : ours)
        EXPECT_TRUE(truth.count(p)) << "grouped wrongly: " << p.first << " and " << p.second;
    PrintScore("duplicate finder", ours, truth);

    // The independent view.
    const std::map<std::string, std::vector<uint32_t>> raw = RawPrints(f.files);
    EXPECT_EQ(raw.size(), f.files.size()) << "fpcalc did not read every file";
    Pairs theirs;
    for (auto a = raw.begin(); a != raw.end(); ++a)
        for (auto b = std::next(a); b != raw.end(); ++b)
            if (!a->second.empty() && !b->second.empty() && BitErrorRate(a->second, b->second) < 0.25)
                theirs.insert({a->first, b->first});
    PrintScore("fpcalc bit errors", theirs, truth);
    PrintScore("duplicate finder against fpcalc", ours, theirs);

    // Hidden in this run, hidden in the next.
    XList identical, possible;
    engine.BuildVisibleGroups(identical, possible, cancel);
    EXPECT_EQ(identical.Count() + possible.Count(), 2);
    ASSERT_GE(engine.Groups.Count(), 1);
    engine.HideGroup(0);
    engine.SaveHiddenList();
    clDeDupCommon next;
    next.FindDuplicates(80, cancel);
    XList i2, p2;
    next.BuildVisibleGroups(i2, p2, cancel);
    EXPECT_EQ(i2.Count() + p2.Count(), 1);
}

} // namespace
