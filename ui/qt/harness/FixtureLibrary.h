// The music library every window test can start from, made afresh in a
// scratch folder: a private profile, HOME, XDG_DATA_HOME and settings file,
// and a music folder (the library's only watched folder) of about thirty
// small tracks made by sox, flac, lame, oggenc, opusenc and wavpack and
// tagged by the program's own tag writers.  It holds what the modules meet
// in a real collection: albums without art, with art under 400 pixels and
// with good art, a cover as "Folder.jpg" and one as "folder.jpg", a
// byte-identical pair, the same recording as FLAC and MP3, a truncated FLAC,
// non-ASCII names and a name that is not UTF-8.
//
// The codec modules must be registered (the test program's main does it).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace czuitest {

class FixtureLibrary {
public:
    // One album of the library, as its tracks are tagged.
    struct Album {
        std::string artist, title;
        std::string folder;               // ends with '/'
        std::vector<std::string> tracks;  // full paths, in track order
        enum class Art { None, Small, Good } art = Art::None;
    };

    // Makes everything; error() says what failed (empty when all is well).
    FixtureLibrary();
    ~FixtureLibrary();
    FixtureLibrary(const FixtureLibrary&) = delete;
    FixtureLibrary& operator=(const FixtureLibrary&) = delete;

    const std::string& error() const { return mError; }
    const std::string& root() const { return mRoot; }    // the scratch folder
    const std::string& home() const { return mHome; }    // HOME
    const std::string& music() const { return mMusic; }  // the watched folder, ends with '/'
    const std::string& trash() const { return mTrash; }  // $XDG_DATA_HOME/Trash
    const std::vector<Album>& albums() const { return mAlbums; }
    const Album& album(const std::string& title) const;
    // Albums by what their art is, and every track of the library.
    size_t AlbumsWith(Album::Art art) const;
    std::vector<std::string> AllTracks() const;

    // The de-dup material, 28 to 31 s tracks: the byte-identical pair, the
    // same recording as FLAC and MP3, and an unrelated recording.
    std::string twinA, twinB, sameFlac, sameMp3, unrelated;
    // A FLAC file cut short in its audio.
    std::string truncatedFlac;
    // A track whose file name is not valid UTF-8 (bytes of Latin-1).
    std::string latin1Name;

private:
    struct Env;
    std::unique_ptr<Env> mEnv;
    std::string mError, mRoot, mHome, mMusic, mTrash;
    std::vector<Album> mAlbums;
    void Describe(const std::string& music);
    bool Make();
};

}  // namespace czuitest
