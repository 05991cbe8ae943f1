// Cleaning a list of folders so that no folder is listed twice and none
// lies inside another listed folder (so a scan never walks files twice).
#pragma once

#include "base/text/XList.h"
#include "base/text/XStr.h"

// The folder with "~" expanded and trailing '/' removed ("/" stays "/").
XStr NormaliseFolderPath(const XStr& folder);

// Removes repeated and nested folders, keeping the first way each surviving
// folder was written, in list order. True when the list was changed.
bool NormaliseFolderList(XStrList& folders);
