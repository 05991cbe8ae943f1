// The library's text lists ("FileNameList.bin", "WatchFolderList.bin",
// "OnlyUpdateTagsInFileNames.bin", ...): 16-bit little-endian units, every
// line ended by CR LF, no byte-order mark. Characters beyond U+FFFF travel
// as surrogate pairs and are joined again on reading; the units that stand
// for bytes of a file name that is not UTF-8 (U+DC80..U+DCFF, lone low
// surrogates) are written and read as they are, so every name the file
// system gives comes back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text/XList.h"
#include "base/text/XStr.h"

// Whether a text can stand on one line of a list: no CR, no LF, no NUL.
bool FitsOnText16Line(const wchar_t* text);

// Appends the text's units, then CR LF.
void AppendText16Line(std::string& out, const wchar_t* text);

// The number of units a list holds for the text (without a line end), and
// those units written at `out` (2 bytes each); the end of what was written.
size_t Text16Units(const wchar_t* text);
char* PutText16Units(char* out, const wchar_t* text);

// Appends the text as UTF-16 little-endian for other programs to read (an
// export): unlike the lists, no lone surrogate is written, so the units that
// stand for a name's bytes that are not UTF-8 become U+FFFD.
void AppendUTF16Text(std::string& out, const wchar_t* text);

// Calls line(const wchar_t* text, size_t length) for every line of 16-bit
// text that arrives in pieces (a file read block by block): each piece is
// fed in order, then Finish. A line ends at LF, CR or CR LF; 0 units are
// dropped, as is a U+FEFF at the start of a line; a last line without its
// end counts when it is not empty. Empty lines are handed on too. The
// lines are the same however the text is cut into pieces.
template <class Line>
class Text16LineReader
{
public:
    explicit Text16LineReader(Line line) : line(line) {}

    void Feed(const void* bytes, size_t size)
    {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        const uint8_t* end = p + size;
        if (haveOdd && p < end) {
            Unit(uint32_t(odd) | (uint32_t(*p++) << 8));
            haveOdd = false;
        }
        while (end - p >= 2) {
            // A run of units that need no care (no line end, 0, BOM or low
            // surrogate) goes in at once: most of a list is such runs.
            const uint8_t* run = p;
            for (; end - run >= 2; run += 2) {
                const uint32_t u = uint32_t(run[0]) | (uint32_t(run[1]) << 8);
                if (u <= L'\r' || (u >= 0xDC00 && u <= 0xDFFF) || u == 0xFEFF)
                    break;
            }
            if (run != p) {
                afterCR = false;
                const size_t at = text.size(), n = size_t(run - p) / 2;
                text.resize(at + n);
                wchar_t* out = text.data() + at;
                for (size_t i = 0; i < n; ++i, p += 2)
                    out[i] = wchar_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8));
                continue;
            }
            Unit(uint32_t(p[0]) | (uint32_t(p[1]) << 8));
            p += 2;
        }
        if (p < end) {
            odd = *p;
            haveOdd = true;
        }
    }

    void Finish()
    {
        if (!text.empty())
            line(text.c_str(), text.size());
        text.clear();
        afterCR = haveOdd = false;
    }

private:
    void Unit(uint32_t u)
    {
        const bool lineFeedOfCR = afterCR && u == L'\n';
        afterCR = false;
        if (lineFeedOfCR)
            return;
        if (u == L'\n' || u == L'\r') {
            afterCR = u == L'\r';
            line(text.c_str(), text.size());
            text.clear();
            return;
        }
        if (u == 0 || (u == 0xFEFF && text.empty()))
            return;
        // A low surrogate after a high one completes a pair (dropped 0
        // units between them do not part them).
        if (u >= 0xDC00 && u <= 0xDFFF && !text.empty() && uint32_t(text.back()) >= 0xD800 &&
            uint32_t(text.back()) <= 0xDBFF) {
            text.back() = wchar_t(0x10000 + ((uint32_t(text.back()) - 0xD800) << 10) + (u - 0xDC00));
            return;
        }
        text.push_back(wchar_t(u));
    }

    Line line;
    std::wstring text;
    bool afterCR = false;  // the last unit ended a line with CR: an LF now belongs to it
    bool haveOdd = false;  // a piece ended inside a unit
    uint8_t odd = 0;
};

// The same over the whole text at once.
template <class Line>
void ForEachText16Line(const void* bytes, size_t size, Line line)
{
    Text16LineReader<Line&> reader(line);
    reader.Feed(bytes, size);
    reader.Finish();
}

// The non-empty lines of a whole list, in order.
void ParseText16List(const void* bytes, size_t size, XStrList& lines);
// The list in its file form.
std::string BuildText16List(const XStrList& lines);
