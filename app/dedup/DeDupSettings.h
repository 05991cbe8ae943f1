// The three settings of the de-dup module that the duplicates list, the
// mass delete and the options panel share: how a duplicate goes (to the
// Trash, permanently, or into a folder of the user's choice) and whether a
// single deletion asks first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CZFileDeleter;

enum class CZDeDupDeleteOption : uint32_t { Trash = 0, Permanent = 1, UserFolder = 2 };

struct CZDeDupSettings {
    uint32_t deleteOption = 0;     // "DeDup-NoRecyle": 0, 1 or 2 as CZDeDupDeleteOption
    bool confirmDeletion = true;   // "DeDup-NoConfirmFileDelete" is 0
    std::string deleteUserFolder;  // "DeDup-DeleteUserFolder"

    static CZDeDupSettings Load();
    // The three values in one transaction.
    void Commit() const;
    // The option as it acts: an unknown number, or the folder option
    // without a folder that exists and can be written to, is refused
    // (reason set) rather than read as another way of deleting.
    bool Usable(std::string* reason = nullptr) const;
};

// The deleter of one file of the duplicates list.  Skipping the question
// only ever spares the Trash one: a permanent deletion is always
// confirmed, a move into the folder needs none.
std::shared_ptr<CZFileDeleter> MakeDeDupDeleter(const CZDeDupSettings& settings, const std::string& path);

// After a deletion: the user ticked "skip" on the deleter's question.
void RememberSkipConfirmation(const CZFileDeleter& deleter, bool promptedBefore);

// The hidden-group file of the library database folder.
std::string DeDupHiddenListPath();
