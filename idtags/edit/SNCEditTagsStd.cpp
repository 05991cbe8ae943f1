/*
 * Passes session calls on to the tag updater; without one, each write or delete reports failure,
 * close does nothing and readBack gives null, so a session can be used without first checking that
 * its file has an updater.
 */
#include "idtags/edit/SNCEditTagsStd.h"

bool SNCEditTagsSessionStd::writeTags(const SNTagRef& tags)
{
    return update && update->writeTags(tags);
}

bool SNCEditTagsSessionStd::deleteTags(const std::vector<std::string>& names)
{
    return update && update->deleteTags(names);
}

bool SNCEditTagsSessionStd::deleteAllTags()
{
    return update && update->deleteAllTags();
}

void SNCEditTagsSessionStd::close()
{
    if (update)
        update->close();
}

SNTagRef SNCEditTagsSessionStd::readBack()
{
    return update ? update->readBack() : nullptr;
}

SNMediaFileInfoRef SNCEditTagsDelegateStd::getInfo(const XURL& url)
{
    return SNMediaFileInfo::infoForFile(url);
}

SNCEditTagsSessionRef SNCEditTagsDelegateStd::beginUpdate(const XURL& url)
{
    return std::make_shared<SNCEditTagsSessionStd>(SNTagUpdate::withFile(url));
}
