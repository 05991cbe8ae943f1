/*
 * Finds the tags, properties and audio info of a file, from the library database if it can and
 * otherwise by opening the file with a decoder. LookupFileTags clears the outputs, tries
 * LookupInLibrary and falls back to the decoder when that returns false. browseLock guards the
 * database and its two readers, which stay open once opened.
 */
#include "idtags/model/IDTagsModel.h"

#include <mutex>

#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "decode/host/SnDecoder.h"
#include "library/tagwrite/MultiValDelimiter.h"

IDTagsModel::IDTagsModel()
{
    ReloadOptions();
}

void IDTagsModel::ReloadOptions()
{
    storeUndo = XRegistry::GetDWORD(L"Tag-NoUndo") == 0;
}

bool IDTagsModel::OpenReaders(bool withArt)
{
    std::lock_guard<std::recursive_mutex> hold(browseLock);
    return OpenReadersLocked(withArt);
}

// The caller must hold browseLock. A reader already open is left alone, so repeated calls cost
// little.
bool IDTagsModel::OpenReadersLocked(bool withArt)
{
    if (withArt && !artOpen) {
        if (!artReader.Open(AlbumArtsPath().p))
            return false;
        artOpen = true;
    }
    if (!propsOpen)
        propsOpen = propsReader.Open(InfPropsNTagsPath().p);
    return propsOpen;
}

bool IDTagsModel::LookupInLibrary(const XStr& path, NTag& tags, STSnAudioInfo& info, NTag& props)
{
    // A build of the query database holds the lock while it replaces what
    // is read here: the file itself answers meanwhile.
    std::unique_lock<std::recursive_mutex> hold(browseLock, std::try_to_lock);
    if (!hold.owns_lock())
        return false;
    clMediaLibDatabase& db = Database();
    const uint32_t at = db.FindFile(path);
    if (at == clMediaLibDatabase::kNone || at >= db._FileNameToDB.Count())
        return false;
    const uint32_t recordIndex = db._FileNameToDB.GetSorted(at)->FileIndexIDX;
    if (recordIndex >= db.FileIndex.Count())
        return false;
    if (!artOpen || !propsOpen)
        OpenReadersLocked(true);
    const FileIndexRecord record = *db.FileIndex.GetAt(recordIndex);
    bool error = false;
    const uint64_t stamp = FileModificationTime(path, &error);
    // A file changed since the library read it has another time stamp, so the stored record is out
    // of date and the file is read instead.
    if (error || stamp != record.FileStamp)
        return false;
    uint32_t artIndex = clMediaLibDatabase::kNone;
    if (!db.ReadFileRecord(record, artReader, propsReader, artIndex, tags, props, info)) {
        // A failed read may have filled part of the outputs; they are emptied so that nothing of
        // it mixes with what the decoder delivers.
        tags.Clear();
        props.Clear();
        info = STSnAudioInfo{};
        return false;
    }
    if (artIndex != clMediaLibDatabase::kNone && artIndex < db.ArtCacheCount()) {
        XMem cover;
        if (db.CopyArt(artIndex, cover))
            tags.AddData(L"_albumart_1_Front Album Cover", cover);
    }
    return true;
}

bool IDTagsModel::LookupFileTags(const XStr& path, NTag& tags, STSnAudioInfo& info, NTag& props)
{
    tags.Clear();
    props.Clear();
    info = STSnAudioInfo{};
    bool ok = LookupInLibrary(path, tags, info, props);
    if (!ok) {
        clSnDecoder host;
        const STNStdReport quiet{0, 0, 0};
        if (host.LoadFor(path.p, &quiet)) {
            STDecoderOpen request{};
            request.Path = path.p;
            request.Flags = kOpenInfo | kOpenTags | kOpenProperties;
            ok = host.Open(&request) != 0;
            if (ok) {
                // The raw blocks are taken over before DeleteInstance ends the decoder that
                // supplied them.
                if (request.TagData && request.TagSize)
                    tags.FromRaw(request.TagData, request.TagSize);
                if (request.PropData && request.PropSize)
                    props.FromRaw(request.PropData, request.PropSize);
                info = request.Info;
            }
            host.DeleteInstance();
        }
    }
    ConvertMultiValDelimiterToCR(tags);
    return ok;
}
