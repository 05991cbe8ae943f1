// The ID tags module's alerts about files: tag writes that failed, each
// file with why, and files that are no longer where the program found them.
#pragma once

#include <string>
#include <vector>

#include "library/tagwrite/FixTags.h"
#include "platform/ui/UiDialogs.h"

// "The tags of N files could not be written." with a line per file: its
// path and why.
czui::UiAlert TagWriteFailuresAlert(const std::vector<FixTagsError>& errors);
// A file (paths: the bytes the file system names it by) moved or deleted
// behind the program: named, with where it was.
czui::UiAlert FilesGoneAlert(const std::vector<std::string>& paths);
