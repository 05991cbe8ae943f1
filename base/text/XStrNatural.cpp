// Accent folding table and the natural sort order.
#include "base/text/XStr.h"

namespace {

// Accented Latin letters of U+00C0..U+017E and their unaccented ASCII letter.
// Letters without a decomposition to an ASCII letter are listed where a
// reader would still take them for one (stroke, middle dot, dotless i, eng,
// small eth); ligatures, thorn, sharp s and the like are left out.
const wchar_t kAccentTable[173][2] = {
    {0x00C0, L'A'}, {0x00C1, L'A'}, {0x00C2, L'A'}, {0x00C3, L'A'}, {0x00C4, L'A'}, {0x00C5, L'A'},
    {0x00C7, L'C'}, {0x00C8, L'E'}, {0x00C9, L'E'}, {0x00CA, L'E'}, {0x00CB, L'E'}, {0x00CC, L'I'},
    {0x00CD, L'I'}, {0x00CE, L'I'}, {0x00CF, L'I'}, {0x00D1, L'N'}, {0x00D2, L'O'}, {0x00D3, L'O'},
    {0x00D4, L'O'}, {0x00D5, L'O'}, {0x00D6, L'O'}, {0x00D8, L'O'}, {0x00D9, L'U'}, {0x00DA, L'U'},
    {0x00DB, L'U'}, {0x00DC, L'U'}, {0x00DD, L'Y'}, {0x00E0, L'a'}, {0x00E1, L'a'}, {0x00E2, L'a'},
    {0x00E3, L'a'}, {0x00E4, L'a'}, {0x00E5, L'a'}, {0x00E7, L'c'}, {0x00E8, L'e'}, {0x00E9, L'e'},
    {0x00EA, L'e'}, {0x00EB, L'e'}, {0x00EC, L'i'}, {0x00ED, L'i'}, {0x00EE, L'i'}, {0x00EF, L'i'},
    {0x00F0, L'o'}, {0x00F1, L'n'}, {0x00F2, L'o'}, {0x00F3, L'o'}, {0x00F4, L'o'}, {0x00F5, L'o'},
    {0x00F6, L'o'}, {0x00F8, L'o'}, {0x00F9, L'u'}, {0x00FA, L'u'}, {0x00FB, L'u'}, {0x00FC, L'u'},
    {0x00FD, L'y'}, {0x0100, L'A'}, {0x0101, L'a'}, {0x0102, L'A'}, {0x0103, L'a'}, {0x0104, L'A'},
    {0x0105, L'a'}, {0x0106, L'C'}, {0x0107, L'c'}, {0x0108, L'C'}, {0x0109, L'c'}, {0x010A, L'C'},
    {0x010B, L'c'}, {0x010C, L'C'}, {0x010D, L'c'}, {0x010E, L'D'}, {0x010F, L'd'}, {0x0110, L'D'},
    {0x0111, L'd'}, {0x0112, L'E'}, {0x0113, L'e'}, {0x0114, L'E'}, {0x0115, L'e'}, {0x0116, L'E'},
    {0x0117, L'e'}, {0x0118, L'E'}, {0x0119, L'e'}, {0x011A, L'E'}, {0x011B, L'e'}, {0x011C, L'G'},
    {0x011D, L'g'}, {0x011E, L'G'}, {0x011F, L'g'}, {0x0120, L'G'}, {0x0121, L'g'}, {0x0122, L'G'},
    {0x0123, L'g'}, {0x0128, L'I'}, {0x0129, L'i'}, {0x012A, L'I'}, {0x012B, L'i'}, {0x012C, L'I'},
    {0x012D, L'i'}, {0x012E, L'I'}, {0x012F, L'i'}, {0x0130, L'I'}, {0x0131, L'i'}, {0x0134, L'J'},
    {0x0135, L'j'}, {0x0136, L'K'}, {0x0137, L'k'}, {0x0139, L'L'}, {0x013A, L'l'}, {0x013B, L'L'},
    {0x013C, L'l'}, {0x013D, L'L'}, {0x013E, L'l'}, {0x013F, L'L'}, {0x0140, L'l'}, {0x0141, L'L'},
    {0x0142, L'l'}, {0x0143, L'N'}, {0x0144, L'n'}, {0x0145, L'N'}, {0x0146, L'n'}, {0x0147, L'N'},
    {0x0148, L'n'}, {0x0149, L'n'}, {0x014A, L'N'}, {0x014B, L'n'}, {0x014C, L'O'}, {0x014D, L'o'},
    {0x014E, L'O'}, {0x014F, L'o'}, {0x0150, L'O'}, {0x0151, L'o'}, {0x0154, L'R'}, {0x0155, L'r'},
    {0x0156, L'R'}, {0x0157, L'r'}, {0x0158, L'R'}, {0x0159, L'r'}, {0x015A, L'S'}, {0x015B, L's'},
    {0x015C, L'S'}, {0x015D, L's'}, {0x015E, L'S'}, {0x015F, L's'}, {0x0160, L'S'}, {0x0161, L's'},
    {0x0162, L'T'}, {0x0163, L't'}, {0x0164, L'T'}, {0x0165, L't'}, {0x0166, L'T'}, {0x0167, L't'},
    {0x0168, L'U'}, {0x0169, L'u'}, {0x016A, L'U'}, {0x016B, L'u'}, {0x016C, L'U'}, {0x016D, L'u'},
    {0x016E, L'U'}, {0x016F, L'u'}, {0x0170, L'U'}, {0x0171, L'u'}, {0x0172, L'U'}, {0x0173, L'u'},
    {0x0174, L'W'}, {0x0175, L'w'}, {0x0176, L'Y'}, {0x0177, L'y'}, {0x0178, L'Y'}, {0x0179, L'Z'},
    {0x017A, L'z'}, {0x017B, L'Z'}, {0x017C, L'z'}, {0x017D, L'Z'}, {0x017E, L'z'},
};

inline bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

// Returns the unaccented letter, or def when c has none, so the caller picks the fallback:
// FoldAccents passes L'_', while SortFoldChar passes 0 to learn that nothing was found. Case is
// kept: U+00C9 gives L'E' and U+00E9 gives L'e'.
wchar_t FoldAccentChar(wchar_t c, wchar_t def)
{
    // The lower bound matters where wchar_t is signed: a negative unit must not pass for ASCII.
    if (c >= 0 && c < 128)
        return c;
    // These bounds are the first and last codes of the table and have to move with it, or new
    // entries would not be reached. A code between them can still be absent, such as U+00D7, and
    // falls through to def after the scan.
    if (c < 0xC0 || c > 0x17E)
        return def;
    for (const auto& pair : kAccentTable)
        if (pair[0] == c)
            return pair[1];
    return def;
}

XStr XStr::FoldAccents(const wchar_t* text)
{
    XStr r(text);
    // NumChars counts the terminator, so the loop stops one short of it. One unit replaces one
    // unit and the length stays the same: U+00E9 U+20AC becomes "e_".
    for (int i = 0; i < r.NumChars - 1; ++i) {
        wchar_t c = r.p[i];
        if (c < 0 || c >= 128)
            r.p[i] = FoldAccentChar(c, L'_');
    }
    return r;
}

// The sort key of one character, with accent and case removed: U+00C9 folds to 'E' (69) and then
// to 'e' (101). A character without an ASCII letter keeps its own code and so sorts after the
// ASCII ones.
wchar_t SortFoldChar(wchar_t c)
{
    if (c >= L'A' && c <= L'Z')
        return c + 32;
    if (c >= 0 && c < 128)
        return c;
    wchar_t f = FoldAccentChar(c, 0);
    if (!f)
        return c;
    return (f >= L'A' && f <= L'Z') ? f + 32 : f;
}

int XStrNaturalCompare(const wchar_t* a, const wchar_t* b)
{
    // A null pointer sorts before any string, even an empty one, and two nulls are equal.
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    for (;;) {
        wchar_t ca = *a, cb = *b;
        if (IsDigit(ca) && IsDigit(cb)) {
            const wchar_t* ea = a;
            const wchar_t* eb = b;
            while (IsDigit(*ea))
                ++ea;
            while (IsDigit(*eb))
                ++eb;
            // The runs are compared as text and not converted to numbers, so their length cannot
            // overflow an integer.
            long la = ea - a, lb = eb - b;
            long width = la > lb ? la : lb;
            // Right-aligned digit by digit, the shorter run padded with zeros.
            for (long i = 0; i < width; ++i) {
                // For "9" against "10" the width is 2: the first step compares the padding '0'
                // with '1' and returns -1. Equal values with different zero padding, such as "01"
                // and "1", pass through as equal.
                wchar_t da = i < width - la ? L'0' : a[i - (width - la)];
                wchar_t db = i < width - lb ? L'0' : b[i - (width - lb)];
                if (da != db)
                    return da < db ? -1 : 1;
            }
            a = ea;
            b = eb;
            continue;
        }
        wchar_t ka = SortFoldChar(ca), kb = SortFoldChar(cb);
        if (ka != kb)
            return static_cast<int32_t>(ka) < static_cast<int32_t>(kb) ? -1 : 1;
        // Same key but different characters: the code decides here, before later characters are
        // looked at, so "Ab" comes before "aa".
        if (ca != cb)
            return static_cast<int32_t>(ca) < static_cast<int32_t>(cb) ? -1 : 1;
        // Both strings end here, since ca equals cb. Had one ended earlier, its 0 would have given
        // the smaller key and put the shorter string first.
        if (ca == 0)
            return 0;
        ++a;
        ++b;
    }
}
