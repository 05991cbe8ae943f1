// The program's own command line and the files that ship with it.
#pragma once

#include "base/text/XStr.h"

// The process's command line after the program path, trimmed of spaces.
XStr GetCommandLineArguments();
// One argument for a worker command line: backslashes doubled, double quotes
// escaped, the whole wrapped in double quotes.  XStrList::AddCommandLine
// gives back the text exactly.
XStr QuoteArgument(const wchar_t* text);
// A file that ships with the program: beside the executable when it is there,
// else in "../share/cadenzio/" when that folder exists, else the path beside
// the executable.
XStr BundleResourcePath(const wchar_t* name);
