// The queue pair: the file's current tags read for the editor, and each
// file's whole change (new values, fields to remove, everything removed
// first) handed to the tag-write queue as one change, which the queue's
// thread writes later, keeping an undo record when asked. Sessions only
// queue, so the writer runs them on the main thread.
#pragma once

#include <vector>

#include "idtags/edit/SNCEditTagsSession.h"

class clFixTags;
class SNCEditTagsDelegateCZ;

class SNCEditTagsSessionCZ : public SNCEditTagsSession {
public:
    SNCEditTagsSessionCZ(XURL url, std::shared_ptr<SNCEditTagsDelegateCZ> owner)
        : URL(std::move(url)), owner(std::move(owner)) {}

    // Forgets the fields to remove: everything goes.
    bool deleteAllTags() override;
    // Remembered for the change (nothing after deleteAllTags).
    bool deleteTags(const std::vector<std::string>& names) override;
    // Queues the tag set with what was removed: one change per file.
    bool writeTags(const SNTagRef& tags) override;
    void close() override {}
    // The queue writes later: nothing to read back yet.
    SNTagRef readBack() override { return nullptr; }

    bool mDeleteAll = false;
    std::vector<std::string> mDeleteMe;
    XURL URL;
    std::shared_ptr<SNCEditTagsDelegateCZ> owner;
};

class SNCEditTagsDelegateCZ : public SNCEditTagsDelegate, public std::enable_shared_from_this<SNCEditTagsDelegateCZ> {
public:
    // queue: null for the process-wide one.
    explicit SNCEditTagsDelegateCZ(clFixTags* queue = nullptr);

    // Every input file that is there is kept, with empty tags when it
    // cannot be read.
    SNMediaFileInfoRef getInfo(const XURL& url) override;
    SNCEditTagsSessionRef beginUpdate(const XURL& url) override;
    bool albumArtOnly() override { return mAlbumArtOnly; }
    bool synchronousTagUpdate() override { return true; }

    clFixTags& queue() const { return *mQueue; }

    bool mAlbumArtOnly = false;
    // Passed to the queue with every change.
    bool storeUndo = false;

private:
    clFixTags* mQueue;
};
