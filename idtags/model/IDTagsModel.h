// The ID tags module's model: the library's browse engine with its
// in-memory query database, and two readers of the library's database
// files through which the views look up cached tags, audio information and
// covers. The views' background loaders call it from their own threads at
// once: the readers are opened and read under the browse engine's lock,
// which a build of the query database holds too (a look-up made meanwhile
// reads the file itself instead of waiting for the build).
#pragma once

#include <mutex>

#include "decode/format/WaveFormat.h"
#include "library/browse/MediaLibBrowser.h"
#include "library/database/DatabaseFiles.h"
#include "tags/model/NTag.h"

class IDTagsModel : public MediaLibBrowser {
public:
    // Builds the browse engine (no query database yet), readers closed,
    // the undo option read.
    IDTagsModel();

    // Re-reads "Tag-NoUndo".
    void ReloadOptions();
    // Opens the art reader (withArt) and the properties reader where not
    // open yet; false when one could not be opened.
    bool OpenReaders(bool withArt);
    // One file's current tags, properties and audio information: from the
    // library when its record is up to date with the file, else from the
    // file itself; the multi-value delimiter becomes CR. False when neither
    // yields the file's data.
    bool LookupFileTags(const XStr& path, NTag& tags, STSnAudioInfo& info, NTag& props);
    // Holds the browse engine's lock: the library's file list and records
    // stay as they are (no build replaces them) while it is held.
    std::unique_lock<std::recursive_mutex> HoldLibrary() { return std::unique_lock<std::recursive_mutex>(browseLock); }

    // Every tag write of the module keeps an undo record when true.
    bool storeUndo = true;

    DatabaseFileReader artReader;
    DatabaseFileReader propsReader;

private:
    bool OpenReadersLocked(bool withArt);
    bool LookupInLibrary(const XStr& path, NTag& tags, STSnAudioInfo& info, NTag& props);

    bool artOpen = false;
    bool propsOpen = false;
};
