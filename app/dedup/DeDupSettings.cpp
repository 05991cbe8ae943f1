/*
 * Carries the de-dup choices between the registry and one file's deletion. Load reads the stored
 * values, Usable judges whether the chosen way can be carried out, and MakeDeDupDeleter turns them
 * into a deleter ready to start. Once that deleter has run, RememberSkipConfirmation writes a
 * newly skipped question back, so the next Load sees it.
 */
#include "app/dedup/DeDupSettings.h"

#include "base/settings/XRegistry.h"
#include "base/settings/XRegistryTransaction.h"
#include "base/text/XStr.h"
#include "library/database/DatabaseFiles.h"
#include "ui/files/CZFileDeleter.h"

CZDeDupSettings CZDeDupSettings::Load()
{
    CZDeDupSettings s;
    s.deleteOption = XRegistry::GetDWORD(L"DeDup-NoRecyle");
    // The registry holds the opposite sense: a stored 0 means ask, and Commit turns it round again
    // when writing.
    s.confirmDeletion = XRegistry::GetDWORD(L"DeDup-NoConfirmFileDelete") == 0;
    XStr folder;
    if (XRegistry::GetString(folder, L"DeDup-DeleteUserFolder"))
        s.deleteUserFolder = folder.UTF8();
    return s;
}

void CZDeDupSettings::Commit() const
{
    XRegistryTransaction t;
    t.SetDWORD(deleteOption, L"DeDup-NoRecyle");
    t.SetDWORD(confirmDeletion ? 0 : 1, L"DeDup-NoConfirmFileDelete");
    t.SetString(XStr(deleteUserFolder.c_str(), true).p, L"DeDup-DeleteUserFolder");
    t.Commit();
}

bool CZDeDupSettings::Usable(std::string* reason) const
{
    // An empty text means usable. The reason is written on success too, which clears whatever the
    // caller's string held before.
    std::string why;
    if (deleteOption > uint32_t(CZDeDupDeleteOption::UserFolder))
        why = "Unknown way of deleting a duplicate.";
    else if (deleteOption == uint32_t(CZDeDupDeleteOption::UserFolder))
        why = CZFileDeleter::folderRefusal(deleteUserFolder);
    if (reason)
        *reason = why;
    return why.empty();
}

std::shared_ptr<CZFileDeleter> MakeDeDupDeleter(const CZDeDupSettings& settings, const std::string& path)
{
    auto deleter = CZFileDeleter::Make();
    deleter->URL = path;
    deleter->prompt = settings.confirmDeletion;
    switch (CZDeDupDeleteOption(settings.deleteOption)) {
    case CZDeDupDeleteOption::Trash:
        break;
    case CZDeDupDeleteOption::Permanent:
        // The deleter asks before every permanent deletion whatever prompt
        // says; prompt is kept on so that no later change of it can turn
        // that off.
        deleter->recycle = false;
        deleter->prompt = true;
        break;
    case CZDeDupDeleteOption::UserFolder:
        deleter->folderMoveTo = settings.deleteUserFolder;
        break;
    default:
        // An option this program does not know: the safest one.
        deleter->prompt = true;
        break;
    }
    return deleter;
}

void RememberSkipConfirmation(const CZFileDeleter& deleter, bool promptedBefore)
{
    // Only a change from asking to not asking is stored; a deletion that began without the
    // question leaves the registry as it was.
    if (promptedBefore && !deleter.prompt)
        XRegistry::SetDWORD(1, L"DeDup-NoConfirmFileDelete");
}

std::string DeDupHiddenListPath()
{
    return DatabaseFilePath(L"DeDupHidden.bin").UTF8();
}
