// The direct pair: files read through the decoder host and written at
// once, through the tag updater, on the writer's thread. No undo record is
// kept. The editor's default when the caller brings no delegate (the
// desktop's "Edit Tags" action).
#pragma once

#include "decode/ui/SNMediaFileInfo.h"
#include "idtags/edit/SNCEditTagsSession.h"

class SNCEditTagsSessionStd : public SNCEditTagsSession {
public:
    // update: null when no module takes the file (every call then fails).
    explicit SNCEditTagsSessionStd(SNTagUpdateRef update) : update(std::move(update)) {}

    bool writeTags(const SNTagRef& tags) override;
    bool deleteTags(const std::vector<std::string>& names) override;
    bool deleteAllTags() override;
    void close() override;
    SNTagRef readBack() override;

    SNTagUpdateRef update;
};

class SNCEditTagsDelegateStd : public SNCEditTagsDelegate {
public:
    // Files no module takes come back without url and are left out.
    SNMediaFileInfoRef getInfo(const XURL& url) override;
    SNCEditTagsSessionRef beginUpdate(const XURL& url) override;
    bool albumArtOnly() override { return false; }
};
