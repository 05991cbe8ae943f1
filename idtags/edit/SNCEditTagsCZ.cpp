/*
 * Gathers tag edits for one file and hands them to a clFixTags queue as a single item. The delete
 * calls only record what to remove, so they must come before writeTags, which packs removals and
 * new values together. The delegate reads current tags and starts sessions, passing itself along
 * to supply the queue and undo setting.
 */
#include "idtags/edit/SNCEditTagsCZ.h"

#include "base/files/XPath.h"
#include "library/tagwrite/FixTags.h"

bool SNCEditTagsSessionCZ::deleteAllTags()
{
    // Single names are redundant once everything goes, and deleteTags ignores later ones.
    mDeleteMe.clear();
    mDeleteAll = true;
    return true;
}

bool SNCEditTagsSessionCZ::deleteTags(const std::vector<std::string>& names)
{
    if (!mDeleteAll)
        mDeleteMe.insert(mDeleteMe.end(), names.begin(), names.end());
    return true;
}

bool SNCEditTagsSessionCZ::writeTags(const SNTagRef& tags)
{
    // Removals travel beside the values, so a value is always written as
    // the text it is.
    FixTagsItem item;
    item.path = XStr(URL);
    // With null tags the item carries only removals.
    if (tags)
        item.changes = *tags->tag();
    item.removeAll = mDeleteAll;
    if (!mDeleteAll)
        for (const std::string& name : mDeleteMe)
            item.removals.Add(XStr(name));
    // Without an owner, no undo is requested and the shared queue is used.
    item.saveUndo = owner && owner->storeUndo;
    (owner ? owner->queue() : clFixTags::Instance()).AddNew(item);
    return true;
}

SNCEditTagsDelegateCZ::SNCEditTagsDelegateCZ(clFixTags* queue) : mQueue(queue ? queue : &clFixTags::Instance()) {}

SNMediaFileInfoRef SNCEditTagsDelegateCZ::getInfo(const XURL& url)
{
    auto tags = std::make_shared<SNTag>();
    auto props = std::make_shared<SNTag>();
    const XStr path(url);
    // A file that is gone is not offered as one without tags.
    if (PathIsGone(PathUtf8(path)))
        return SNMediaFileInfo::empty();
    ReadFileTagsAndProps(path.p, tags->tag(), props->tag());
    return SNMediaFileInfo::infoWithIDTag(tags, props, url);
}

SNCEditTagsSessionRef SNCEditTagsDelegateCZ::beginUpdate(const XURL& url)
{
    // shared_from_this requires the delegate to be already held by a shared_ptr.
    return std::make_shared<SNCEditTagsSessionCZ>(url, shared_from_this());
}
