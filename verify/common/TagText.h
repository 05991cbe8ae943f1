#pragma once

#include "base/text/XStr.h"

// A tag value as the album and duplicate lists show and compare it: its
// first line, without the spaces around it.
XStr CleanTagText(const XStr& text);
