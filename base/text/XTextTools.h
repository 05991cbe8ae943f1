// Small text, path and scrambling helpers: tag values as one-line text,
// home-relative paths, Unicode space clean-up, word separation of
// run-together names and a repeating-key XOR scrambler.
#pragma once

#include <cstddef>

#include "base/text/XMem.h"
#include "base/text/XStr.h"

// Converts a tag value between its stored form and one line of text.
// direction 0: from text to the stored form; 1: from the stored form to text.
// Free-text fields (contact, copyright, title, comment, description, lyrics,
// album) keep line breaks as {CR}/{LF} (to text only with escapeLineBreaks);
// every other field holds several values joined by CR, shown as "; ".
void ConvertTagValueText(const wchar_t* fieldName, XStr& value, int direction, bool escapeLineBreaks);

// The path with the home folder left out ("Music/a.mp3" for ~/Music/a.mp3);
// paths outside the home folder come back unchanged.
XStr HomeRelativePath(const XStr& path);

// The absolute path of a home-relative one: a path not starting with '/' or
// '~' is taken as below the home folder; "~" is expanded.
XStr PathFromHomeRelative(const XStr& path);

// Turns the Unicode space characters (no-break, en/em ... ideographic
// space) into plain spaces, then trims plain spaces at both ends.
void NormalizeSpaces(XStr& text);

// A copy with spaces between the words of a run-together name:
// "trackName2Live" gives "track Name 2 Live", "HTMLParser" "HTML Parser".
XStr SeparateWords(const XStr& text);

// Repeating-key XOR over bytes (applying it twice restores the data).
class XXorScrambler {
public:
    void SetKey(const char* ansiKey);
    void Apply(void* bytes, size_t n) const;
    // Scrambles the file in place; false for a missing or empty file or
    // when it cannot be read or written completely.
    bool ScrambleFile(const wchar_t* path) const;
    // Reads the file and unscrambles it into out (plus two zero bytes when
    // asked); false when the whole file could not be read.
    bool LoadFile(const wchar_t* path, XMem& out, bool addTwoZeros) const;

private:
    XStr mKey;
};
