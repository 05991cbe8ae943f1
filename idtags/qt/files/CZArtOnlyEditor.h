// The tag editor's shell opened from the file list: the files it edits and
// the way back (Done, Escape) to the panel it came from, which then reads
// the files again. Its artwork page, and the full editor, are handed in
// through SetIDTagsEditTagsStarter where the program builds them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/host/SNCPanel.h"

SNCPanelPtr NewArtOnlyEditor(const std::vector<std::string>& paths, const SNCPanelPtr& returnTo, bool albumArtOnly);
