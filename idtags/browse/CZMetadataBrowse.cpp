/*
 * Answers one level of the metadata tree and keeps the trail of levels visited.
 * BrowseMetadataLevel runs the browse, lets ChooseMetadataSubView pick the view from the result,
 * and then gathers just the extras that view needs, covers or file paths. The stack drops levels
 * when the user goes back and uses its ticket to turn away late arrivals.
 */
#include "idtags/browse/CZMetadataBrowse.h"

#include "idtags/browse/CZLibraryTags.h"
#include "library/browse/MediaLibBrowser.h"

// The album class is tested first, so it gives a grid even when the level holds tracks; a music
// album without tracks falls through to the table.
CZMetadataSubView ChooseMetadataSubView(const std::wstring& objClass, bool hasItems)
{
    const std::wstring lower = AsciiLower(objClass);
    if (lower == AsciiLower(kObjAlbum))
        return CZMetadataSubView::Grid;
    if (hasItems)
        return lower == AsciiLower(kObjMusicAlbum) ? CZMetadataSubView::AlbumEditor : CZMetadataSubView::FileList;
    return CZMetadataSubView::Table;
}

std::shared_ptr<CZMetadataLevel> BrowseMetadataLevel(MediaLibBrowser& browser, uint32_t containerId,
                                                     const std::wstring& objClass, const std::string& title,
                                                     bool useSortTags)
{
    auto level = std::make_shared<CZMetadataLevel>();
    level->containerId = containerId;
    level->objClass = objClass;
    level->title = title;
    level->results = std::make_shared<STBrowseResults>();
    STBrowseResults& r = *level->results;
    browser.Browse(r, containerId, useSortTags);
    // Needs the finished browse, since the item count decides the view, and the loops below depend
    // on the kind.
    level->kind = ChooseMetadataSubView(objClass, r.Items.Count() > 0);
    for (int64_t i = 0; i < r.Containers.Count(); ++i) {
        const STBrowseContainer* c = r.Containers.GetAt(i);
        level->names.push_back(r.Containers.lstObjNames[i].UTF8());
        level->containerIds.push_back(c->NodeIndex);
        level->containerClasses.push_back(c->ObjClass.p);
        if (level->kind == CZMetadataSubView::Grid) {
            // A container without art still gets an empty entry, so covers[i] keeps matching
            // names[i] and containerIds[i].
            level->covers.emplace_back();
            if (c->ArtIndex)
                browser.GetArtBlob(level->covers.back(), c->ArtIndex);
        }
    }
    if (level->kind == CZMetadataSubView::AlbumEditor || level->kind == CZMetadataSubView::FileList) {
        XStrList paths;
        browser.CollectFilePaths(paths, r);
        for (int64_t i = 0; i < paths.Count(); ++i)
            level->filePaths.push_back(paths[i].UTF8());
    }
    return level;
}

// With three levels, segment 1 keeps two of them; segment 2 is already on top and returns false,
// leaving the ticket alone too.
bool CZMetadataBrowseStack::backTo(size_t segment)
{
    if (segment + 1 >= mLevels.size())
        return false;
    mLevels.resize(segment + 1);
    ++mTicket;  // a level still on its way belongs to the stack left behind
    return true;
}

std::vector<std::string> CZMetadataBrowseStack::titles() const
{
    std::vector<std::string> out;
    for (const auto& level : mLevels)
        out.push_back(level->title);
    return out;
}
