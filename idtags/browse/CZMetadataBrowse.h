// "Browse by Metadata" without its widgets: one level of the browse tree
// answered off the main thread (the browse call, the names, the covers'
// bytes of a cover grid and the paths of a level of tracks), the choice of
// the view that shows it, and the stack of levels the breadcrumb shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/text/XMem.h"
#include "library/browse/BrowseResults.h"

class MediaLibBrowser;

enum class CZMetadataSubView {
    Table,        // a list of sub-containers
    Grid,         // album covers
    AlbumEditor,  // one music album's tracks
    FileList,     // the tracks of any other level
};

// The view for a level: by the class of the container opened (ASCII case
// ignored; the root's is empty) and whether the level holds tracks.
CZMetadataSubView ChooseMetadataSubView(const std::wstring& objClass, bool hasItems);

struct CZMetadataLevel {
    uint32_t containerId = 0;
    std::wstring objClass;
    std::string title;
    CZMetadataSubView kind = CZMetadataSubView::Table;
    std::shared_ptr<STBrowseResults> results;
    std::vector<std::string> names;       // of the containers, in order
    std::vector<uint32_t> containerIds;
    std::vector<std::wstring> containerClasses;
    std::vector<XMem> covers;             // Grid: each container's cover bytes (empty: none)
    std::vector<std::string> filePaths;   // AlbumEditor, FileList: the tracks' files
};

// Any thread: browses one level through the engine (which takes its own
// lock) and gathers what its view shows.
std::shared_ptr<CZMetadataLevel> BrowseMetadataLevel(MediaLibBrowser& browser, uint32_t containerId,
                                                     const std::wstring& objClass, const std::string& title,
                                                     bool useSortTags);

// The levels visited, root first. Main thread.
class CZMetadataBrowseStack {
public:
    static constexpr const char* kRootTitle = "Browse by Metadata";

    void clear() { mLevels.clear(); }
    void push(std::shared_ptr<CZMetadataLevel> level) { mLevels.push_back(std::move(level)); }
    // Going back to a segment: the levels above it go; false (nothing
    // changes) for the last segment or one past the stack.
    bool backTo(size_t segment);
    size_t size() const { return mLevels.size(); }
    const std::shared_ptr<CZMetadataLevel>& top() const { return mLevels.back(); }
    const std::shared_ptr<CZMetadataLevel>& at(size_t i) const { return mLevels[i]; }
    std::vector<std::string> titles() const;

    // Each navigation gets a ticket; only the newest one's level is pushed
    // when it arrives.
    uint64_t nextTicket() { return ++mTicket; }
    bool isCurrent(uint64_t ticket) const { return ticket == mTicket; }

private:
    std::vector<std::shared_ptr<CZMetadataLevel>> mLevels;
    uint64_t mTicket = 0;
};
