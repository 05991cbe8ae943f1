/*
 * Works on a copy: carriage return is looked for before line feed, then blanks, but not tabs, are
 * skipped at both ends.
 */
#include "verify/common/TagText.h"

XStr CleanTagText(const XStr& text)
{
    XStr out = text;
    const int cr = out.FindChar(L'\r');
    if (cr > 0)
        out = out.Left(cr - 1);
    const int lf = out.FindChar(L'\n');
    if (lf > 0)
        out = out.Left(lf - 1);
    int from = 0, to = out.Length();
    while (from < to && out.p[from] == L' ')
        ++from;
    while (to > from && out.p[to - 1] == L' ')
        --to;
    return out.Mid(from + 1, to);
}
