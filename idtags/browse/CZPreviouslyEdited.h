// "Previously Edited" without its widgets: the files the tag-write queue
// keeps an undo record of, read from its journal (under the journal's
// lock, retried while the queue holds it, so only on a background thread),
// and the undo of several files that stops when asked and says which
// restores failed.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

class XEvent;

struct STFileNameNID {
    uint32_t undoIndex = 0;
    std::string path;
};

struct CZPreviouslyEditedList {
    bool opened = false;                 // false: the journal stayed locked or could not be made
    std::vector<uint32_t> ids;           // unused records' indices, each once, in journal order
    std::vector<STFileNameNID> files;    // newest first edit first (or sorted by path)
};

class CZPreviouslyEdited {
public:
    static constexpr int kJournalAttempts = 20;
    static constexpr int kJournalPauseMs = 500;

    // Reads the journal (created when missing): up to `attempts` tries at
    // its exclusive lock, `pauseMs` apart; a set cancel event ends the wait.
    // alphabetic sorts the files by path (ASCII case ignored).
    static CZPreviouslyEditedList Read(bool alphabetic, int attempts = kJournalAttempts,
                                       int pauseMs = kJournalPauseMs, XEvent* cancel = nullptr);

    // "1 Previously Edited File" / "%lu Previously Edited Files".
    static std::string HeaderText(size_t count);
    // The file's name without folder and extension, its folder up to and
    // including the last "/", and its extension with the dot ("." for none).
    static std::string NamePart(const std::string& path);
    static std::string FolderPart(const std::string& path);
    static std::string ExtensionPart(const std::string& path);

    struct UndoResult {
        std::set<uint32_t> restored;
        std::vector<uint32_t> failed;
        bool cancelled = false;
    };
    // Restores the files in order through undo (the queue's Undo) until the
    // cancel event is set; progress gets k * 100 / count before file k.
    static UndoResult UndoMany(const std::vector<uint32_t>& ids, XEvent* cancel,
                               const std::function<void(int percent)>& progress,
                               const std::function<bool(uint32_t)>& undo);
    // Takes the restored files out of the list; the others stay.
    static void RemoveRestored(CZPreviouslyEditedList& list, const std::set<uint32_t>& restored);
};
