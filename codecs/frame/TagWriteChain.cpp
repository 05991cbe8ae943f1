/*
 * Carries one open file through a series of tag writers. The chain holds the current descriptor; a
 * writer is attached to it, makes its change, and is then followed, so that the next one attaches
 * to whatever file now stands at the path. The two functions at the end drive this for APEv2,
 * ID3v2 and ID3v1, in that order: one deletes named fields or whole tags on a chain its caller
 * opened, the other opens its own chain and applies a change set. Both end in Finish, or in
 * Abandon when a step fails.
 */
#include "codecs/frame/TagWriteChain.h"

#include <sys/stat.h>

#include "decode/chunk/ChunkFile.h"
#include "decode/chunk/ContainerModule.h"
#include "tags/ape/TagAPEv2.h"
#include "tags/id3v1/TagID3v1.h"
#include "tags/id3v2/TagID3v2.h"

bool TagWriteChain::Open(const wchar_t* p, const STNStdReport* report, const char* context)
{
    path = XStr(p ? p : L"");
    return OpenFileForTagWrite(current, p, report, true, context);
}

bool TagWriteChain::Attach(BaseTag& tag)
{
    // Shared, the tag writes into the pending replacement, which nobody
    // sees yet; otherwise its own descriptor changes the file in place as
    // part of the chain's one edit (one journal for every tag).
    if (shared)
        tag.File.Attach(current.fd);
    else if (!tag.File.AttachCopy(current) || !tag.File.JoinEdit(current))
        return false;
    // Assigned through the XStr part alone, so the descriptor attached above stays in place while
    // the writer learns the path.
    static_cast<XStr&>(tag.File) = path;
    return true;
}

// True does not mean shared: when the update begins without a pending replacement, the flag stays
// false, and Attach then gives each writer a copy of the descriptor joined to the chain's edit.
bool TagWriteChain::Share(uint64_t growth)
{
    if (!BeginSharedUpdate(current, growth))
        return false;
    shared = current.HasPendingMove();
    return true;
}

bool TagWriteChain::Finish()
{
    // Each writer's own commit made what it did final (a replacement flushed
    // and renamed into the file's place). Left to end is what the chain
    // holds: the shared replacement, or the one edit in place. Committing
    // the file again would only flush it again, and a failure of that flush
    // would answer failure for a file that is already the new one.
    if (!current.HasPendingMove() && !current.HasPendingEdit())
        return true;
    return current.Commit();
}

void TagWriteChain::Abandon()
{
    current.AbandonEdit();
}

bool TagWriteChain::Follow(BaseTag& tag)
{
    // Shared writers worked on the chain's own descriptor, so there is no other file to go over
    // to.
    if (shared)
        return true;
    struct stat was{}, now{};
    if (tag.File.fd == -1 || fstat(current.fd, &was) != 0 || fstat(tag.File.fd, &now) != 0)
        return false;
    // A replacement renamed into place is another inode, while a change in place keeps device and
    // inode. Equal numbers therefore mean the chain already holds the right file.
    if (was.st_dev == now.st_dev && was.st_ino == now.st_ino)
        return true;
    // A copy, because the writer may be destroyed before the next one attaches, as in the scoped
    // blocks of DeleteFromEachKind.
    return current.AttachCopy(tag.File);
}

// The result is false on every path, so that a caller can report and fail in one return statement.
bool TagWriteFailed(const wchar_t* kind, const STNStdReport* report, const char* context, const XFile* file)
{
    if (file)
        LogJournalRefusal(*file, report, context);
    XStr e(L"Error writing the ");
    e.Append(kind);
    e.Append(L" tag, disk full? Tags not written.");
    LogError(e.p, report, context);
    return false;
}

namespace {

// Gives 1 when every kind went through and 0 at the first failure. It neither finishes nor
// abandons the chain; that is left to the caller.
uint32_t DeleteFromEachKind(TagWriteChain& chain, const XStrList& list, bool all,
                            const std::function<void(BaseTag&)>& id3v2Options, const STNStdReport* report,
                            const char* context)
{
    // APEv2: each named field, checked by reading the tag again.
    {
        TagAPEv2 ape(-1);
        if (!chain.Attach(ape))
            return 0;
        if (ape.HasTag()) {
            if (all) {
                if (!ape.RemoveTag())
                    return TagWriteFailed(L"APEv2", report, context) ? 1 : 0;
            } else {
                for (int64_t i = 0; i < list.Count(); ++i) {
                    const wchar_t* name = list.GetAt(i)->p;
                    // The tag is read afresh for each name. A name listed twice is removed the
                    // first time and skipped the second, since the new read no longer finds it.
                    // Success is judged by the read after the removal, not by what RemoveField
                    // answers.
                    NTag before, after;
                    if (!ape.Read(before, 0))
                        return TagWriteFailed(L"APEv2", report, context) ? 1 : 0;
                    if (before.IndexOf(name) < 0)
                        continue;
                    ape.RemoveField(name);
                    if (!ape.Read(after, 0) || after.IndexOf(name) >= 0)
                        return TagWriteFailed(L"APEv2", report, context) ? 1 : 0;
                }
            }
        }
        if (!chain.Follow(ape))
            return 0;
    }
    // ID3v2: the named fields in one write.
    {
        TagID3v2 id3v2(-1, 0);
        if (!chain.Attach(id3v2))
            return 0;
        // Calling an empty std::function throws, so the options are optional only through this
        // test.
        if (id3v2Options)
            id3v2Options(id3v2);
        if (id3v2.HasTag()) {
            bool ok = true;
            if (all) {
                ok = id3v2.RemoveTag();
            } else {
                NTag named = NamedTagsToDelete(list);
                ok = id3v2.Write(named, 1);
            }
            if (!ok)
                return TagWriteFailed(L"ID3v2", report, context) ? 1 : 0;
        }
        if (!chain.Follow(id3v2))
            return 0;
    }
    // ID3v1.
    {
        // No writer is attached after this one, so the chain does not follow it.
        TagID3v1 id3v1(-1);
        if (!chain.Attach(id3v1))
            return 0;
        if (id3v1.HasTag()) {
            bool ok = true;
            if (all) {
                ok = id3v1.RemoveTag();
            } else {
                NTag present;
                ok = id3v1.Read(present, 0);
                bool removed = false;
                // RemoveAll stands left of the || so that it runs for every name; the other way
                // round, the first hit would short-circuit the rest. Without a hit the tag is not
                // rewritten.
                for (int64_t i = 0; ok && i < list.Count(); ++i)
                    removed = present.RemoveAll(list.GetAt(i)->p) || removed;
                if (ok && removed)
                    ok = id3v1.Write(present, 0);
            }
            if (!ok)
                return TagWriteFailed(L"ID3v1", report, context) ? 1 : 0;
        }
    }
    return 1;
}

}  // namespace

uint32_t DeleteAPEv2AndID3Tags(TagWriteChain& chain, const XStrList& list, bool all,
                               const std::function<void(BaseTag&)>& id3v2Options, const STNStdReport* report,
                               const char* context)
{
    // One edit over every kind: a failure anywhere leaves every tag as it was.
    const uint32_t done = DeleteFromEachKind(chain, list, all, id3v2Options, report, context);
    if (done != 1) {
        chain.Abandon();
        return done;
    }
    if (!chain.Finish()) {
        LogError(L"Error writing to file, disk full? Tags not written.", report, context);
        chain.Abandon();
        return 0;
    }
    return 1;
}

// how.check and how.configure may be empty, but how.kinds must be callable whenever edit.set holds
// fields.
bool EditAPEv2AndID3Tags(const wchar_t* path, const STTagEdit& edit, const STAPEv2AndID3Edit& how,
                         const STNStdReport* report, const char* context)
{
    TagWriteChain chain;
    if (!chain.Open(path, report, context) || (how.check && !how.check(chain.current)))
        return false;
    STTagKinds present;
    {
        // These three only look at which tags exist, and are gone before the writers below are
        // attached.
        TagAPEv2 ape(chain.current.fd);
        TagID3v2 id3v2(chain.current.fd, 0);
        TagID3v1 id3v1(chain.current.fd);
        present.ape = ape.HasTag();
        present.id3v2 = id3v2.HasTag();
        present.id3v1 = id3v1.HasTag();
    }
    const STTagKinds written = edit.set.Count() ? how.kinds(present, edit.set) : STTagKinds{};
    // What each kind gets: the fields (with the removals), the removals
    // alone, or removed whole.
    enum class Step { None, Fields, Removals, Remove };
    // A chosen kind is written even if the file lacks it. Example: removeAll with fields, kinds
    // choosing APEv2 alone, a file with APEv2 and ID3v1: APEv2 gets Fields, ID3v1 Remove, ID3v2
    // None, so steps is 2 and the chain is shared.
    auto stepOf = [&](bool write, bool has) {
        if (write)
            return Step::Fields;
        if (!has)
            return Step::None;
        if (edit.removeAll)
            return Step::Remove;
        return edit.removals.Count() ? Step::Removals : Step::None;
    };
    const Step apeStep = stepOf(written.ape, present.ape);
    const Step id3v2Step = stepOf(written.id3v2, present.id3v2);
    const Step id3v1Step = stepOf(written.id3v1, present.id3v1);
    const int steps = (apeStep != Step::None) + (id3v2Step != Step::None) + (id3v1Step != Step::None);
    if (steps == 0)
        return true;
    if (steps > 1 && !chain.Share(TagGrowthBound(edit.set))) {
        LogError(L"Error writing to file, disk full? Tags not written.", report, context);
        return false;
    }

    // In one update (shared, or one edit in place), a failure anywhere
    // leaves every tag as it was.
    struct Undo {
        // Every return from here on abandons the update unless done was set, so the failure paths
        // below need no cleanup of their own.
        TagWriteChain& chain;
        bool done = false;
        ~Undo()
        {
            if (!done)
                chain.Abandon();
        }
    } undo{chain};
    auto failed = [&](const wchar_t* kind) {
        XStr e(L"Error writing the ");
        e.Append(kind);
        e.Append(L" tag, disk full? Tags not written.");
        LogError(e.p, report, context);
        return false;
    };
    // With removeAll the set alone is the new content; otherwise the removals are folded into the
    // fields, as the ID3v2 Write takes one list for both.
    NTag fields = edit.removeAll ? edit.set : TagEditAsFields(edit);
    NTag removals = TagEditAsFields(STTagEdit{false, edit.removals, NTag()});
    TagAPEv2 ape(-1);
    TagID3v2 id3v2(-1, 0);
    TagID3v1 id3v1(-1);
    auto attachAll = [&] { return chain.Attach(ape) && chain.Attach(id3v2) && chain.Attach(id3v1); };
    if (!attachAll())
        return false;
    if (how.configure)
        how.configure(ape, id3v2, id3v1);

    if (apeStep != Step::None) {
        bool ok;
        if (apeStep == Step::Remove)
            ok = ape.RemoveTag();
        else if (apeStep == Step::Removals)
            ok = ape.RemoveFields(edit.removals);
        else {
            NTag set(edit.set);
            ok = ape.Edit(edit.removals, set, edit.removeAll);
        }
        if (!ok)
            return failed(L"APEv2");
        // The writers still to come were attached before this change and may hold the file it
        // replaced, so they are attached again after Follow.
        if (!chain.Follow(ape) || !chain.Attach(id3v2) || !chain.Attach(id3v1))
            return false;
    }
    if (id3v2Step != Step::None) {
        // Alone in the update, the tag's write is its last change.
        id3v2.LastChange = steps == 1;
        bool ok;
        if (id3v2Step == Step::Remove)
            ok = id3v2.RemoveTag();
        else if (id3v2Step == Step::Removals)
            ok = id3v2.Write(removals, 0);
        else
            ok = id3v2.Write(fields, edit.removeAll ? 2 : 0);
        if (!ok)
            return failed(L"ID3v2");
        if (!chain.Follow(id3v2) || !chain.Attach(id3v1))
            return false;
    }
    if (id3v1Step != Step::None) {
        bool ok;
        if (id3v1Step == Step::Remove) {
            ok = id3v1.RemoveTag();
        } else {
            NTag now;
            ok = id3v1.Read(now, 0);
            if (ok) {
                // A kind that was not chosen gets an edit with an empty set; passing the whole
                // edit would add the new fields to it too.
                NTag after = TagsAfterEdit(now, id3v1Step == Step::Removals ? STTagEdit{false, edit.removals, NTag()}
                                                                            : edit);
                ok = id3v1.Write(after, 0);
            }
        }
        if (!ok)
            return failed(L"ID3v1");
    }
    if (!chain.Finish()) {
        LogError(L"Error writing to file, disk full? Tags not written.", report, context);
        return false;
    }
    // Set only once Finish has succeeded, so a failed Finish is still abandoned.
    undo.done = true;
    return true;
}
