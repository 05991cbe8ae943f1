// The album editor's rules without a toolkit: the eight album-wide boxes
// combined from the selected files ("<different>" where they differ), the
// cover shown when every file holds the same pictures, which files an
// edited box changes (only those whose value differs; an untouched box or
// one left at "<different>" changes nothing), and the change sets of a
// box and of a new cover.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "library/tagwrite/FixTags.h"
#include "tags/ui/SNTag.h"

struct CZAlbumField {
    const char* display;  // "Album Artist"
    const char* field;    // "album artist": the box's name and the tag field
};

class CZAlbumEdit {
public:
    static constexpr size_t kFieldCount = 8;
    // Edits of this many files or more are confirmed first.
    static constexpr size_t kPromptFrom = 100;

    static const std::array<CZAlbumField, kFieldCount>& fields();
    static std::optional<size_t> fieldIndex(const std::string& field);

    struct Combined {
        std::array<std::string, kFieldCount> texts;  // what each box shows
        std::optional<std::string> cover;            // the cover's bytes
        bool picturesDiffer = false;
    };
    // The boxes and cover of the selected files' tags (loaded ones only).
    static Combined combine(const std::vector<SNTagRef>& tags);
    // A field's box text of a combined value: several values joined by
    // "; ", the compilation as "Yes" or "No".
    static std::string editValue(const std::string& field, const std::string& combinedValue);

    // What an edited box changes: the stored form of the text and the
    // indexes (into tags) of the files whose value differs. Nothing for a
    // box left at "<different>" or "<loading>".
    struct Plan {
        std::string stored;
        std::vector<size_t> changes;
    };
    static std::optional<Plan> planEdit(const std::string& field, const std::string& text,
                                        const std::vector<SNTagRef>& tags);
    static bool needsPrompt(size_t count) { return count >= kPromptFrom; }
    // "Change artist for these 12 files?"
    static std::string promptText(const std::string& field, size_t count);

    // Every picture entry's name among the tags, once (letter case ignored).
    static std::vector<std::string> pictureNames(const std::vector<SNTagRef>& tags);
    // The change of a dropped cover: the named pictures go, the new front
    // cover comes.
    static FixTagsItem coverChange(const std::string& path, const std::vector<std::string>& removePictures,
                                   const std::string& bytes, bool saveUndo);
};
