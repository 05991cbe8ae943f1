#include "ui/qt/harness/FixtureLibrary.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/files/XPath.h"
#include "base/tests/TestSupport.h"
#include "library/database/DatabaseFiles.h"
#include "library/tagwrite/FixTags.h"
#include "library/tests/WatchTestSupport.h"
#include "verify/dedup/tests/DeDupTestSupport.h"

namespace czuitest {

using cztest::Q;

// Every location the program derives from the environment, inside the
// scratch folder, for the library's lifetime.
struct FixtureLibrary::Env {
    cztest::ScratchDir dir;
    cztest::EnvScope appdata{"_APPDATA_OVERRIDE", dir.path + "/appdata"};
    cztest::EnvScope home{"HOME", dir.path + "/home"};
    cztest::EnvScope data{"XDG_DATA_HOME", dir.path + "/data"};
    cztest::EnvScope registry{"VORODO_XREGISTRY_LOCATION", dir.path + "/XRegistry"};
};

namespace {

// How a track is made from "tone.wav" (the album's tone) in its folder.
struct Maker {
    const char* extension;
    const char* command;  // $in the WAV, $out the track
};
const Maker kFlac{".flac", "flac -s -f -o \"$out\" \"$in\""};
const Maker kMp3{".mp3", "lame --quiet -b 128 \"$in\" \"$out\""};
const Maker kOgg{".ogg", "oggenc -Q -o \"$out\" \"$in\""};
const Maker kOpus{".opus", "opusenc --quiet \"$in\" \"$out\""};
const Maker kWavPack{".wv", "wavpack -q -y \"$in\" -o \"$out\""};
const Maker kWave{".wav", "cp \"$in\" \"$out\""};

// Runs a command line with $in and $out set; false (and the line in *error)
// when it failed.
bool Run(const std::string& command, std::string* error, const std::string& in = "", const std::string& out = "")
{
    if (cztest::Shell("in=" + Q(in) + " out=" + Q(out) + "; " + command + " </dev/null >/dev/null 2>&1"))
        return true;
    if (error->empty())
        *error = "failed: " + command + " (in=" + in + ", out=" + out + ")";
    return false;
}

}  // namespace

FixtureLibrary::FixtureLibrary() : mEnv(std::make_unique<Env>())
{
    mRoot = mEnv->dir.path;
    mHome = mRoot + "/home";
    mMusic = mHome + "/Music/";
    mTrash = mRoot + "/data/Trash";
    if (mRoot.empty()) {
        mError = "no scratch folder";
        return;
    }
    // Making the files takes seconds; every test program and test process
    // of this build copies one made master instead.  Its name changes with
    // each build of this file, so a changed library is made afresh.
    const std::string masters = std::string(CZ_BUILD_ROOT) + "/fixtures";
    const std::string master = masters + "/library-" + std::to_string(std::hash<std::string>{}(__DATE__ __TIME__));
    std::string* error = &mError;
    if (!Run("mkdir -p \"$in\"", error, masters))
        return;
    const int lock = open((masters + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        mError = "the fixture folder cannot be locked";
        if (lock >= 0)
            close(lock);
        return;
    }
    if (!cztest::Exists(master + "/done")) {
        // Made beside it, then renamed whole: a test killed while making it
        // leaves no master behind that looks complete.  Older masters go.
        const std::string making = master + ".making";
        const std::string music = mMusic;
        mMusic = making + "/";
        Run("rm -rf \"$in\"/library-*", error, masters);
        if (Make())
            Run("touch \"$in/done\" && mv \"$in\" \"$out\"", error, making, master);
        mMusic = music;
    }
    flock(lock, LOCK_UN);
    close(lock);
    if (!mError.empty())
        return;
    if (Run("mkdir -p \"$(dirname \"$out\")\" && cp -a \"$in\" \"$out\" && rm \"$out/done\"", error, master,
            mMusic.substr(0, mMusic.size() - 1))) {
        Describe(mMusic);
        cztest::WatchOnly(mMusic);
    }
}

FixtureLibrary::~FixtureLibrary() = default;

const FixtureLibrary::Album& FixtureLibrary::album(const std::string& title) const
{
    for (const Album& a : mAlbums)
        if (a.title == title)
            return a;
    static const Album none;
    return none;
}

size_t FixtureLibrary::AlbumsWith(Album::Art art) const
{
    size_t n = 0;
    for (const Album& a : mAlbums)
        n += a.art == art;
    return n;
}

std::vector<std::string> FixtureLibrary::AllTracks() const
{
    std::vector<std::string> all;
    for (const Album& a : mAlbums)
        all.insert(all.end(), a.tracks.begin(), a.tracks.end());
    return all;
}

namespace {

// One album as it is made.
struct Plan {
    const char* artist;
    const char* title;
    const char* folder;
    const Maker* maker;
    std::vector<const char*> names;  // file names without extension
    FixtureLibrary::Album::Art art;
    const char* melody;  // a de-dup recording instead of a tone
};

using Art = FixtureLibrary::Album::Art;
const std::vector<Plan> kPlans = {
    {"Ann Lee", "Blue Harbour", "Ann Lee/Blue Harbour", &kFlac, {"01 Tide", "02 Gulls", "03 Pier"}, Art::None, nullptr},
    {"Bo Ray", "Small Hours", "Bo Ray/Small Hours", &kMp3, {"01 Dusk", "02 Dawn"}, Art::Small, nullptr},
    {"Cy Wu", "Night Tides", "Cy Wu/Night Tides", &kFlac, {"01 Moon", "02 Ebb"}, Art::Good, nullptr},
    // A 200 px "folder.jpg" (lower case) is its art.
    {"Di Fox", "Opus Mix", "Di Fox/Opus Mix", &kOpus, {"01 One", "02 Two"}, Art::Small, nullptr},
    {"Ed Kim", "Packed", "Ed Kim/Packed", &kWavPack, {"01 Box", "02 Crate"}, Art::None, nullptr},
    {"Hal Ito", "Evening", "Hal Ito/Evening", &kOgg, {"01 Six", "02 Seven", "03 Eight", "04 Nine"}, Art::None, nullptr},
    {"Ünïcödé Bänd", "Café Album", "Ünïcödé Bänd/Café Album", &kOgg, {"01 – Smörgåsbord", "02 – Ça va"}, Art::None, nullptr},
    {"Gus Park", "Wave Demo", "Gus Park/Wave Demo", &kWave, {"01 Sine", "02 Square"}, Art::None, nullptr},
    {"Jo Ne", "Latin", "Latin1", &kFlac, {"\xe9t\xe9"}, Art::None, nullptr},
    {"Kai Ro", "Broken", "Kai Ro/Broken", &kFlac, {"01 Cut"}, Art::None, nullptr},
    {"Lu Ma", "Twins", "Duplicates/a", &kFlac, {"twin"}, Art::None, "1"},
    {"Mo Ng", "Echo", "Duplicates/echo", &kFlac, {"echo"}, Art::None, "2"},
    {"Ny Oh", "Lone", "Duplicates/lone", &kFlac, {"lone"}, Art::None, "3"},
};

// Sets the text tags by the program's own writer.
bool Tag(clFixTags& writer, const std::string& path, const Plan& s, const char* title, int number, std::string* error)
{
    FixTagsItem item;
    item.path = PathFromBytes(path.c_str());
    item.changes.Add(L"ARTIST", XStr(s.artist).p);
    item.changes.Add(L"ALBUM", XStr(s.title).p);
    item.changes.Add(L"TITLE", XStr(title).p);
    if (number)
        item.changes.Add(L"TRACKNUMBER", XStr(std::to_string(number).c_str()).p);
    if (writer.WriteItem(item))
        return true;
    *error = "the tags of " + path + " could not be written";
    return false;
}

}  // namespace

void FixtureLibrary::Describe(const std::string& music)
{
    mAlbums.clear();
    for (const Plan& s : kPlans) {
        Album a;
        a.artist = s.artist;
        a.title = s.title;
        a.folder = music + s.folder + "/";
        a.art = s.art;
        for (const char* name : s.names)
            a.tracks.push_back(a.folder + name + s.maker->extension);
        mAlbums.push_back(a);
    }
    twinA = album("Twins").tracks[0];
    twinB = music + "Duplicates/b/twin.flac";
    sameFlac = album("Echo").tracks[0];
    sameMp3 = music + "Duplicates/echo/echo.mp3";
    unrelated = album("Lone").tracks[0];
    truncatedFlac = album("Broken").tracks[0];
    latin1Name = album("Latin").tracks[0];
    // The second of the pair is an album of its own folder; the MP3 is
    // beside its FLAC.
    mAlbums.push_back({"Lu Ma", "Twins", music + "Duplicates/b/", {twinB}, Album::Art::None});
    for (Album& a : mAlbums)
        if (a.title == "Echo")
            a.tracks.push_back(sameMp3);
}

bool FixtureLibrary::Make()
{
    std::string* error = &mError;
    Describe(mMusic);
    const std::string work = mRoot + "/work/";
    if (!Run("mkdir -p \"$in\" \"$out\"", error, mMusic, work))
        return false;
    // Covers: under 400 pixels, good, and a small one kept as "folder.jpg".
    const std::string small = work + "small.jpg", good = work + "good.jpg", tiny = work + "tiny.jpg";
    if (!Run("convert -size 300x300 gradient:red-yellow \"$in\" && convert -size 600x600 gradient:navy-teal \"$out\" "
             "&& convert -size 200x200 xc:orange " + Q(tiny),
             error, small, good))
        return false;
    // The recordings of the de-dup material, long enough to be fingerprinted.
    cztest::WriteFile(work + "melody.py", duptest::kMelody);
    for (int seed : {1, 2, 3})
        if (!Run("/usr/bin/python3 \"$in\" " + std::to_string(seed) + " " + std::to_string(28 + seed) + " \"$out\"",
                 error, work + "melody.py", work + "melody" + std::to_string(seed) + ".wav"))
            return false;
    clFixTags writer;
    int tone = 0;
    for (size_t i = 0; i < kPlans.size(); ++i) {
        const Plan& s = kPlans[i];
        const Album& a = mAlbums[i];
        if (!Run("mkdir -p \"$in\"", error, a.folder))
            return false;
        for (size_t t = 0; t < s.names.size(); ++t) {
            // Each track its own pitch, so that none is a duplicate of
            // another; the cut FLAC longer, so that its cut is in the audio.
            ++tone;
            const std::string wav = s.melody ? work + "melody" + s.melody + ".wav" : work + "tone.wav";
            const char* seconds = a.tracks[t] == truncatedFlac ? "3" : "0.4";
            if (!s.melody && !Run("sox -q -R -n -r 44100 -c 2 -b 16 \"$out\" synth " + std::string(seconds) +
                                      " sine " + std::to_string(200 + 37 * tone) + " gain -8",
                                  error, "", wav))
                return false;
            if (!Run(s.maker->command, error, wav, a.tracks[t]))
                return false;
            // lame writes the small cover before the text tags are set.
            if (a.title == "Small Hours" &&
                !Run("lame --quiet -b 128 --ti \"$in\" \"$out\" \"$out.mp3\" && mv \"$out.mp3\" \"$out\"", error, small,
                     a.tracks[t]))
                return false;
            if (!Tag(writer, a.tracks[t], s, s.names[t], int(t + 1), error))
                return false;
        }
    }
    // Covers: the good one embedded and as "Folder.jpg", the small one as
    // "folder.jpg".
    const Album& tides = album("Night Tides");
    for (const std::string& t : tides.tracks)
        if (!Run("metaflac --import-picture-from=\"3||||$in\" \"$out\"", error, good, t))
            return false;
    if (!Run("cp \"$in\" \"$out\"", error, good, tides.folder + "Folder.jpg") ||
        !Run("cp \"$in\" \"$out\"", error, tiny, album("Opus Mix").folder + "folder.jpg"))
        return false;
    // The byte-identical pair, the same recording as MP3, the FLAC cut at
    // 60 % of its length.
    if (!Run("mkdir -p \"$(dirname \"$out\")\" && cp -p \"$in\" \"$out\"", error, twinA, twinB) ||
        !Run(kMp3.command, error, work + "melody2.wav", sameMp3) ||
        !Tag(writer, sameMp3, kPlans[11], "echo", 1, error) ||
        !Run("truncate -s $(( $(stat -c %s \"$in\") * 6 / 10 )) \"$in\"", error, truncatedFlac))
        return false;
    // The writes listed their files for a scan of tags only; the first scan
    // reads everything anyway.
    unlink(PathUtf8(OnlyUpdateTagsInFileNamesPath()).c_str());
    return Run("rm -rf \"$in\"", error, work);
}

}  // namespace czuitest
