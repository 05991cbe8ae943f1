// The ID tags module's alerts about files: tag writes that failed, each
// file with why.
#pragma once

#include <string>
#include <vector>

#include "library/tagwrite/FixTags.h"
#include "platform/ui/UiDialogs.h"

// "The tags of N files could not be written." with a line per file: its
// path and why.
czui::UiAlert TagWriteFailuresAlert(const std::vector<FixTagsError>& errors);
