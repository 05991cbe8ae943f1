/*
 * Formats printf-style wide arguments into a string and prints it through PrintW.
 */
#include "base/text/XStr.h"
#include "base/system/XSystem.h"

#include <cstdarg>

void DebugPrintF(const wchar_t* format, ...)
{
    XStr s;
    va_list args;
    va_start(args, format);
    XStr::FormatV(s, format, args);
    va_end(args);
    PrintW(s.p);
}
