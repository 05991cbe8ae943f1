/*
 * Translates ID3v2 frames into a map of field names and values, and rebuilds the frames of a tag
 * from such a map. Both directions are driven by kRows: reading looks up the row by frame
 * identifier, writing walks the rows in order and puts what no row takes into user-defined frames.
 * Reading a whole tag is lenient and skips malformed frames. Writing first reads the old frames
 * strictly to find those whose content still agrees with the fields, and creates frames just for
 * the rest. That step relies on reading and writing mirroring each other, so a change to one
 * direction usually needs its counterpart in the other.
 */
#include "tags/id3v2/Id3Fields.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "tags/fields/FieldLists.h"
#include "tags/id3v2/Id3Limits.h"
#include "tags/id3v2/Id3Text.h"

namespace id3parser {

namespace {

// How a frame's body maps to values. It selects the case in frameToFields and in
// createTableFrames, so a new kind needs a branch in both switches.
enum class Kind : u8 {
    single,
    multi,
    number,
    url,
    date,          // TDRC, TDOR, TDRL: timestamps
    lyrics,
    genre,
    year,          // TYER
    dayMonth,      // TDAT
    originalYear,  // TORY
    rating,
    comment,
    userText,
    userUrl,
};

// Bits rather than plain numbers: createTableFrames tests them with "&", so inBoth (1 | 2 = 3)
// passes for either version.
enum : u8 { inV3 = 1, inV4 = 2, inBoth = 3 };

// Ties a frame identifier to its field. Two rows may share a field name, as TDRC and TYER share
// "Year"; `written` keeps them apart when frames are created. `overridable` tells whether a tag's
// own name table may rename the field.
struct Row {
    u32 id;
    const char* field;
    Kind kind;
    bool overridable;
    u8 written;   // the versions this frame is written in
};

// In the order in which new frames are created.
const Row kRows[] = {
    {fid("TIT1"), "Content Group", Kind::multi, true, inBoth},
    {fid("TIT2"), "Title", Kind::single, true, inBoth},
    {fid("TIT3"), "Subtitle", Kind::single, true, inBoth},
    {fid("TSST"), "Set subtitle", Kind::single, true, inBoth},
    {fid("TALB"), "Album", Kind::single, true, inBoth},
    {fid("TSRC"), "ISRC", Kind::single, true, inBoth},
    {fid("TENC"), "Encoded by", Kind::single, true, inBoth},
    {fid("TCOP"), "Copyright", Kind::single, true, inBoth},
    {fid("TPUB"), "Label", Kind::multi, true, inBoth},
    {fid("TOWN"), "File owner/licensee", Kind::single, true, inBoth},
    {fid("TRSN"), "Internet radio station name", Kind::single, true, inBoth},
    {fid("TRSO"), "Internet radio station owner", Kind::single, true, inBoth},
    {fid("TSSE"), "Encoder Settings", Kind::single, true, inBoth},
    {fid("TBPM"), "BPM", Kind::single, true, inBoth},
    {fid("TMED"), "Source", Kind::single, true, inBoth},
    {fid("TKEY"), "Initial key", Kind::single, true, inBoth},
    {fid("TSOT"), "Title Sort", Kind::single, true, inBoth},
    {fid("TSOP"), "Artist Sort", Kind::multi, true, inBoth},
    {fid("TSOA"), "Album Sort", Kind::single, true, inBoth},
    {fid("TSO2"), "Album Artist Sort", Kind::multi, true, inBoth},
    {fid("TSOC"), "ComposerSort", Kind::multi, true, inBoth},
    {fid("GRP1"), "iTunes Grouping", Kind::single, true, inBoth},
    {fid("TLEN"), "Length", Kind::single, true, inBoth},
    {fid("TLAN"), "Language(s)", Kind::multi, true, inBoth},
    {fid("USLT"), "Lyrics", Kind::lyrics, false, inBoth},
    {fid("TCON"), "Genre", Kind::genre, false, inBoth},
    {fid("WCOM"), "Commercial information", Kind::url, true, inBoth},
    {fid("WCOP"), "Copyright/Legal infromation", Kind::url, true, inBoth},
    {fid("WOAF"), "Official audio file webpage", Kind::url, true, inBoth},
    {fid("WOAR"), "Official artist/performer webpage", Kind::url, true, inBoth},
    {fid("WOAS"), "Official audio source webpage", Kind::url, true, inBoth},
    {fid("WORS"), "Official internet radio station homepage", Kind::url, true, inBoth},
    {fid("WPAY"), "Payment", Kind::url, true, inBoth},
    {fid("WPUB"), "Official publisher webpage", Kind::url, true, inBoth},
    {fid("TCMP"), "Compilation", Kind::single, true, inBoth},
    {fid("TDRC"), "Year", Kind::date, false, inV4},
    {fid("TDOR"), "Original release year", Kind::date, false, inV4},
    {fid("TIPL"), "Involved People", Kind::multi, true, inV4},
    {fid("TMCL"), "Musician Credits", Kind::multi, true, inV4},
    {fid("TYER"), "Year", Kind::year, false, inV3},
    {fid("TDAT"), "Year", Kind::dayMonth, false, inV3},
    {fid("TORY"), "Original release year", Kind::originalYear, false, inV3},
    {fid("TRDA"), "Recording dates", Kind::single, true, inV3},
    {fid("TDRL"), "Release date", Kind::date, false, inBoth},
    {fid("TRCK"), "Track", Kind::number, false, inBoth},
    {fid("TPOS"), "Disc", Kind::number, false, inBoth},
    {fid("TOPE"), "Original artist(s)/performer(s)", Kind::multi, true, inBoth},
    {fid("TOAL"), "Original album/movie/show title", Kind::multi, true, inBoth},
    {fid("TPE1"), "Artist", Kind::multi, true, inBoth},
    {fid("TPE2"), "Album Artist", Kind::multi, true, inBoth},
    {fid("TPE3"), "Conductor", Kind::multi, true, inBoth},
    {fid("TPE4"), "Interpreted, remixed, or otherwise modified by", Kind::multi, true, inBoth},
    {fid("TCOM"), "Composer", Kind::multi, true, inBoth},
    {fid("TEXT"), "Lyricist/Text writer", Kind::multi, true, inBoth},
    {fid("POPM"), "Rating", Kind::rating, false, inBoth},
    {fid("COMM"), "Comment", Kind::comment, false, inBoth},
    {fid("TXXX"), "", Kind::userText, false, inBoth},
    {fid("WXXX"), "User defined URL link", Kind::userUrl, false, inBoth},
};

const Row* findRow(u32 id)
{
    // Built on the first call and then shared. The stored pointers stay good because kRows is a
    // constant array that lives as long as the program.
    static const std::unordered_map<u32, const Row*> index = [] {
        std::unordered_map<u32, const Row*> m;
        for (const Row& r : kRows)
            m.emplace(r.id, &r);
        return m;
    }();
    const auto it = index.find(id);
    return it == index.end() ? nullptr : it->second;
}

// Frames a strict read refuses in the other version.
bool refusedStrictly(u32 id, u32 version)
{
    // Version 2 is treated like 3 here. A lenient read never asks this question, so it accepts a
    // TDRC frame in a 2.3 tag as well.
    if (version == 2 || version == 3)
        return id == fid("TDRC") || id == fid("TDOR") || id == fid("TIPL") || id == fid("TMCL");
    if (version == 4)
        return id == fid("TYER") || id == fid("TDAT") || id == fid("TORY") || id == fid("TRDA");
    return false;
}

// Folds ASCII letters only and ignores the locale: "A" (65) becomes "a" (97), while the bytes of
// multi-byte UTF-8 characters pass unchanged.
inline char foldChar(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

bool equalFold(const std::string& a, const char* b)
{
    const size_t n = strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (foldChar(a[i]) != foldChar(b[i]))
            return false;
    return true;
}

bool startsWithFold(const std::string& a, const char* prefix)
{
    const size_t n = strlen(prefix);
    if (a.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (foldChar(a[i]) != foldChar(prefix[i]))
            return false;
    return true;
}

// These four names get special treatment: their value must contain a digit when read, and their
// frames are always written anew in fieldsToFrames instead of being kept.
const char* const kReplayGainNames[] = {"replaygain_track_gain", "replaygain_track_peak",
                                         "replaygain_album_gain", "replaygain_album_peak"};

bool isReplayGainName(const std::string& name)
{
    for (const char* n : kReplayGainNames)
        if (equalFold(name, n))
            return true;
    return false;
}

// Indexed by the rating shown to the user, 0 to 10. The entries never decrease and end with 255,
// the largest byte value; the search in readRating depends on both.
const u8 kRatingTable[11] = {0, 0, 1, 32, 64, 96, 128, 160, 196, 228, 255};

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Each character a digit where the pattern has "#", else equal to it.
bool matches(const std::string& s, const char* pattern)
{
    const size_t n = strlen(pattern);
    if (s.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        // For "####-##", "1999-07" passes and "1999-7" already failed on length. Only the shape is
        // tested, not whether a month or day exists.
        if (pattern[i] == '#' ? !isDigit(s[i]) : s[i] != pattern[i])
            return false;
    }
    return true;
}

bool hasDigit(const std::string& s)
{
    for (char c : s)
        if (isDigit(c))
            return true;
    return false;
}

// Empty values are dropped before the map is touched, so they never create a field without values.
// Repeated calls with one name collect the values in call order.
void addValue(fieldMap& out, const std::string& name, const std::string& value)
{
    if (!value.empty())
        out[name].push_back(value);
}

// A genre reference of a "TCON" string: a number, a number in parentheses,
// a doubled "(", or the references of cover and remix.
std::string genreName(const std::string& part)
{
    // Looks up the number in digits[from, to). The bound is checked after each digit, which also
    // keeps `n` from overflowing on long input. On failure `out` is left as it was.
    auto builtIn = [](const std::string& digits, size_t from, size_t to, std::string& out) {
        unsigned n = 0;
        for (size_t i = from; i < to; ++i) {
            n = n * 10 + unsigned(digits[i] - '0');
            if (n >= unsigned(kBuiltInGenreCount))
                return false;
        }
        out = kBuiltInGenres[n];
        return true;
    };
    std::string name;
    if (part.empty())
        return name;
    size_t digits = 0;
    while (digits < part.size() && isDigit(part[digits]))
        ++digits;
    // Digits alone are a reference if the number is in the table; a larger number is kept as
    // literal text.
    if (digits == part.size())
        return builtIn(part, 0, digits, name) ? name : part;
    if (part[0] != '(')
        return part;
    // "(17)" and "(17)Some text" both give entry 17, because nothing after the digits is looked
    // at. A number outside the table gives an empty name, which addValue then drops.
    if (part.size() >= 2 && isDigit(part[1])) {
        size_t end = 1;
        while (end < part.size() && isDigit(part[end]))
            ++end;
        builtIn(part, 1, end, name);
        return name;
    }
    // "((Live)" stands for the literal name "(Live)". createTableFrames adds the extra "(" when it
    // writes such a name.
    if (part.size() >= 2 && part[1] == '(')
        return part.substr(1);
    // The third character decides between the two references: "(CR)" is the cover, "(RX)" the
    // remix. Other text with a single "(" falls through to an empty name.
    if (part.size() >= 3 && part[2] == 'R')
        return "Cover";
    if (part.size() >= 3 && part[2] == 'X')
        return "Remix";
    return name;
}

void addGenres(fieldMap& out, const std::string& text, u32 version)
{
    // Outside versions 2 and 3 each string of the frame is one genre. In those two versions a
    // single string may hold several genres separated by ";", so "Rock; Pop" gives "Rock" and
    // "Pop".
    if (version != 2 && version != 3) {
        addValue(out, "Genre", genreName(text));
        return;
    }
    size_t i = 0;
    for (;;) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        const size_t semi = text.find(';', i);
        if (semi == std::string::npos) {
            addValue(out, "Genre", genreName(text.substr(i)));
            return;
        }
        size_t end = semi;
        // Spaces before the ";" are trimmed, but never past the start of the piece, so a blank
        // piece gets length zero and adds no genre.
        while (end > i && text[end - 1] == ' ')
            --end;
        addValue(out, "Genre", genreName(text.substr(i, end - i)));
        i = semi + 1;
    }
}

// The first "Year" value that a four-digit "TYER" or "TDAT" text builds on
// (made empty when there is none). Any other text is a year value of its
// own when there is none yet (strict reading refuses it); then null.
std::string* yearToBuildOn(fieldMap& out, const std::string& text, bool strict)
{
    // The entry is created before the text is checked, so a strict refusal can leave an empty
    // "Year" behind. fieldsToFrames does not use a map whose reading threw.
    std::vector<std::string>& year = out["Year"];
    if (!matches(text, "####")) {
        if (strict)
            throw parseError();
        if (year.empty())
            year.push_back(text);
        return nullptr;
    }
    if (year.empty())
        year.emplace_back();
    // The pointer leads into the vector inside `out`, so the caller must use it before adding
    // values to "Year".
    return &year.front();
}

void readYear(fieldMap& out, const std::string& text, bool strict)
{
    // TYER and TDAT may come in either order. If TDAT "1507" came first, the value is
    // "0000-07-15", and "1999" then turns it into "1999-07-15".
    std::string* first = yearToBuildOn(out, text, strict);
    if (!first)
        return;
    // A date already read from "TDAT" (or a month alone) keeps its month
    // and day; only the year part is replaced.
    if (matches(*first, "####-##-##") || matches(*first, "####-##"))
        first->replace(0, 4, text);
    else
        *first = text;
}

void readDayMonth(fieldMap& out, const std::string& text, bool strict)
{
    std::string* value = yearToBuildOn(out, text, strict);
    if (!value)
        return;
    std::string& first = *value;
    // Stands in for the year until a TYER frame supplies it; readYear overwrites these four
    // characters.
    std::string yearPart = "0000";
    if (matches(first, "####"))
        yearPart = first;
    else if (matches(first, "####-##-##"))
        yearPart = first.substr(0, 4);
    // The text is day then month, the value month then day: "1507" after the year "1999" becomes
    // "1999-07-15".
    const std::string day = text.substr(0, 2);
    first = yearPart + "-" + text.substr(2, 2);
    // Day "00" means that only the month is known, so "0007" gives "1999-07". createTableFrames
    // writes a year with a month in just this form.
    if (day != "00")
        first += "-" + day;
}

void readRating(const frame& f, fieldMap& out)
{
    const std::vector<u8>& b = f.data;
    // The rating byte follows the zero that ends the leading string. Empty data is handled apart
    // so that memchr never gets a null pointer.
    const void* z = b.empty() ? nullptr : memchr(b.data(), 0, b.size());
    if (!z)
        throw parseError();
    const size_t at = size_t(static_cast<const u8*>(z) - b.data()) + 1;
    if (at >= b.size())
        throw parseError();
    const u8 rating = b[at];
    // A zero rating counts as unrated: the field is not created, and a rating from an earlier
    // frame stays.
    if (rating == 0)
        return;
    // Takes the first index whose entry is not below the byte: 128 gives 6, and 200 gives 9
    // because 196 is too small and 228 is not. The last entry, 255, ends the loop for any byte.
    unsigned i = 0;
    while (kRatingTable[i] < rating)
        ++i;
    // Assigned, not appended: with several rating frames the last nonzero one wins. Steps 6 and 7
    // of fieldsToFrames count on this.
    out["Rating"] = {std::to_string(i)};
}

// "Mood[2]" is the name "Mood".
bool cutIndexSuffix(std::string& name)
{
    if (name.size() < 3 || name.back() != ']')
        return false;
    size_t i = name.size() - 1;
    while (i > 0 && isDigit(name[i - 1]))
        --i;
    // At least one digit, and a name left in front of the "[".
    if (i == name.size() - 1 || i < 2 || name[i - 1] != '[')
        return false;
    // `i` is the index of the first digit, so i - 1 is that of the "[". For "Mood[2]", i is 5 and
    // the name is cut to 4 characters.
    name.resize(i - 1);
    return true;
}

}  // namespace

// Orders names without regard to ASCII case, so "ARTIST" and "Artist" are equivalent keys. A name
// that is a prefix of another sorts first.
bool fieldNameLess::operator()(const std::string& a, const std::string& b) const
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Compared as signed values whatever the platform's plain char is, so bytes from 0x80 up
        // sort before ASCII everywhere.
        const signed char x = static_cast<signed char>(foldChar(a[i]));
        const signed char y = static_cast<signed char>(foldChar(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// Returns the name the tag assigns to this frame, or the default. The name table is optional, and
// a null pointer means there are no overrides.
std::string fieldNameFor(const mappingContext& context, u32 id, const char* defaultName)
{
    if (context.fieldNames) {
        const auto it = context.fieldNames->find(id);
        if (it != context.fieldNames->end())
            return it->second;
    }
    return defaultName;
}

// Adds the fields of one frame to `out` and throws parseError on a malformed one. A frame without
// a row adds nothing and does not fail, even in strict mode; that is how fieldsToFrames comes to
// keep unknown frames.
void frameToFields(const frame& f, const mappingContext& context, fieldMap& out)
{
    const Row* row = findRow(f.id);
    if (!row)
        return;
    const bool strict = context.strict;
    if (strict && refusedStrictly(f.id, context.version))
        throw parseError();
    const std::string name = row->overridable ? fieldNameFor(context, f.id, row->field) : row->field;
    std::string s;
    stringCursor cursor;
    switch (row->kind) {
    case Kind::single:
    case Kind::number:
    case Kind::date:
    case Kind::originalYear:
        getString(f, strict, s, 0);
        addValue(out, name, s);
        return;
    case Kind::multi: {
        // Each string is one value, in every version: a "/" is part of the
        // text ("AC/DC"), never taken for a separator, so that no value read
        // is split or joined by writing it back.
        const u64 n = countStrings(f);
        for (u64 i = 0; i < n; ++i) {
            getString(f, strict, s, i, cursor);
            addValue(out, name, s);
        }
        return;
    }
    case Kind::url:
        getUrl(f, s);
        addValue(out, name, s);
        return;
    case Kind::lyrics:
        // String 0 is the description, which does not reach the field. createTableFrames writes an
        // empty one in its place.
        getString(f, strict, s, 1);
        addValue(out, name, s);
        return;
    case Kind::comment: {
        std::string description;
        getString(f, strict, description, 0, cursor);
        getString(f, strict, s, 1, cursor);
        // A comment described as "iTunNORM" becomes the field "Comment iTunNORM". createUserFrames
        // splits the name at the same place.
        addValue(out, description.empty() ? name : name + " " + description, s);
        return;
    }
    case Kind::genre: {
        const u64 n = countStrings(f);
        for (u64 i = 0; i < n; ++i) {
            getString(f, strict, s, i, cursor);
            addGenres(out, s, context.version);
        }
        return;
    }
    case Kind::year:
        getString(f, strict, s, 0);
        readYear(out, s, strict);
        return;
    case Kind::dayMonth:
        getString(f, strict, s, 0);
        readDayMonth(out, s, strict);
        return;
    case Kind::rating:
        readRating(f, out);
        return;
    case Kind::userText: {
        const u64 n = countStrings(f);
        if (n < 2) {
            if (strict)
                throw parseError();
            return;
        }
        std::string field;
        getString(f, strict, field, 0, cursor);
        // Without a description there is no name to file the values under. The frame reads as
        // having no fields, in strict mode too.
        if (field.empty())
            return;
        if (isReplayGainName(field)) {
            getString(f, strict, s, 1, cursor);
            if (hasDigit(s))
                addValue(out, field, s);
            else if (strict)
                throw parseError();
            return;
        }
        // "Mood" and "Mood[2]" gather their values under the one name "Mood". Step 5 of
        // fieldsToFrames makes sure that the suffixed frames are not kept.
        cutIndexSuffix(field);
        for (u64 i = 1; i < n; ++i) {
            getString(f, strict, s, i, cursor);
            addValue(out, field, s);
        }
        return;
    }
    case Kind::userUrl: {
        // The URL is single-byte text whatever the encoding of the
        // description: counted as strings of that encoding, a one-character
        // URL after a UTF-16 description was half a unit, no string, and the
        // link was lost. A frame without a terminated description throws.
        std::string description;
        getString(f, strict, description, 0);
        getUserUrl(f, s);
        if (s.empty()) {
            if (strict)
                throw parseError();
            return;
        }
        addValue(out, description.empty() ? name : name + " " + description, s);
        return;
    }
    }
}

void framesToFields(const tag& t, fieldMap& out)
{
    mappingContext context;
    context.fieldNames = &t.fieldNames;
    context.version = t.version;
    context.strict = false;
    for (const frame& f : t.frames) {
        // Values go straight into `out`, so those a frame gave before it failed remain there.
        try {
            frameToFields(f, context, out);
        } catch (const parseError&) {
            // One malformed frame does not spoil the others.
        }
    }
}

// ---- rebuilding frames from fields ----

namespace {

// Accepts one timestamp, cut off at any precision from year to second, or two of them joined by
// "/", such as "2001/2003-05". A second "/" fails because no form contains one.
bool isTimestamp(const std::string& s)
{
    static const char* const forms[] = {"####", "####-##", "####-##-##", "####-##-##T##", "####-##-##T##:##",
                                        "####-##-##T##:##:##"};
    auto one = [](const std::string& t) {
        for (const char* form : forms)
            if (matches(t, form))
                return true;
        return false;
    };
    const size_t slash = s.find('/');
    if (slash == std::string::npos)
        return one(s);
    return one(s.substr(0, slash)) && one(s.substr(slash + 1));
}

// An empty text passes, since no character speaks against it.
bool isHexText(const std::string& s)
{
    for (char c : s) {
        if (!(c == ' ' || isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// The leading decimal number after optional spaces and a sign; false when
// there are no digits.
bool leadingNumber(const std::string& s, long long& n)
{
    // Text after the digits is ignored: " 7 stars" gives 7. `n` is not touched when the function
    // returns false.
    size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        negative = s[i++] == '-';
    if (i == s.size() || !isDigit(s[i]))
        return false;
    n = 0;
    // Once `n` exceeds 1000000, further digits are consumed without being added, so no length of
    // input can overflow it.
    for (; i < s.size() && isDigit(s[i]); ++i)
        n = n > 1000000 ? n : n * 10 + (s[i] - '0');
    if (negative)
        n = -n;
    return true;
}

std::string join(const std::vector<std::string>& values, const char* separator)
{
    std::string s;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            s += separator;
        s += values[i];
    }
    return s;
}

// Every field of `read` is in `fields` with the same values in order.
bool sameFields(const fieldMap& read, const fieldMap& fields)
{
    // The test goes one way: `fields` may hold more than was read. An empty `read` therefore
    // always passes, which is what lets frames without fields through.
    for (const auto& [name, values] : read) {
        const auto it = fields.find(name);
        if (it == fields.end() || it->second != values)
            return false;
    }
    return true;
}

// Marks the fields as covered by a kept frame. A second frame with the same fields then no longer
// matches, and no new frame is created for them.
void eraseFields(const fieldMap& read, fieldMap& fields)
{
    for (const auto& entry : read)
        fields.erase(entry.first);
}

// Converts there and back: a character that Windows-1252 lacks does not survive the trip, so the
// result differs from the input.
bool fitsCp1252(const std::string& text)
{
    const std::string bytes = utf8ToCp1252(text.data(), text.size());
    return cp1252ToUtf8(bytes.data(), bytes.size()) == text;
}

// Single-byte text is Windows-1252: text it cannot hold goes into UTF-16
// rather than becoming "?".
u8 encodingFor(const std::vector<std::string>& values, u8 encoding)
{
    if (encoding != encLatin1)
        return encoding;
    for (const std::string& v : values)
        if (!fitsCp1252(v))
            return encUtf16;
    return encoding;
}

frame textFrame(u32 id, const std::vector<std::string>& values, u8 encoding)
{
    // A frame with more strings than the parser takes would lose them all.
    if (values.size() > kMaxStringsInFrame)
        throw writeError();
    // One encoding holds for the whole frame, so it is chosen from all the strings before the
    // first is set; a single value that does not fit moves them all to UTF-16.
    encoding = encodingFor(values, encoding);
    frame f;
    f.id = id;
    setText(f, values.empty() ? "" : values[0].c_str(), encoding);
    for (size_t i = 1; i < values.size(); ++i)
        appendText(f, values[i].c_str());
    return f;
}

// Single-byte text where Windows-1252 holds it (dates and numbers), else
// text in the tag's encoding rather than "?".
frame latinFrame(u32 id, const std::string& text, u8 encoding)
{
    if (!fitsCp1252(text))
        return textFrame(id, {text}, encoding);
    frame f;
    f.id = id;
    setLatinText(f, text.c_str());
    return f;
}

// Text after `length` characters of the name and the spaces that follow.
std::string restAfter(const std::string& name, size_t length)
{
    // `length` must not exceed the size of the name; both callers have matched that many
    // characters first. "Comment  mix" with length 7 gives "mix".
    size_t i = length;
    while (i < name.size() && name[i] == ' ')
        ++i;
    return name.substr(i);
}

// Step 9: the frames of the table rows, in row order.
void createTableFrames(std::vector<frame>& out, fieldMap& copy, const mappingContext& context, u8 encoding,
                       bool yearAsGiven)
{
    const u32 version = context.version;
    for (const Row& row : kRows) {
        // Of the rows that share a name, such as TDRC and TYER for "Year", this picks those that
        // belong to the version being written.
        if (!(row.written & (version == 4 ? inV4 : inV3)))
            continue;
        const std::string name = row.overridable ? fieldNameFor(context, row.id, row.field) : row.field;
        const auto it = copy.find(name);
        if (it == copy.end())
            continue;
        // A reference into `copy`, so the entry may be erased only after the frame has been built
        // from it.
        const std::vector<std::string>& values = it->second;
        const bool one = values.size() == 1;
        // A field that is taken is erased from `copy`. One that is not stays there and ends up in
        // a user frame: a title with two values, for example, becomes TXXX frames.
        bool taken = true;
        switch (row.kind) {
        case Kind::single:
            if (one)
                out.push_back(textFrame(row.id, values, encoding));
            else
                taken = false;
            break;
        case Kind::multi:
            if (values.empty())
                taken = false;
            else
                out.push_back(textFrame(row.id, values, encoding));
            break;
        case Kind::url:
            if (one) {
                frame f;
                f.id = row.id;
                setUrl(f, values[0].c_str());
                out.push_back(std::move(f));
            } else {
                taken = false;
            }
            break;
        case Kind::lyrics:
            if (one)
                out.push_back(textFrame(row.id, {"", values[0]}, encoding));
            else
                taken = false;
            break;
        case Kind::genre: {
            if (values.empty()) {
                taken = false;
                break;
            }
            // A name that starts with "(" would read as a reference.
            std::vector<std::string> names;
            for (const std::string& v : values)
                names.push_back(!v.empty() && v[0] == '(' ? "(" + v : v);
            // Version 2.4 gets one string per genre; 2.3 gets a single string such as "Rock;Pop",
            // which addGenres splits again.
            out.push_back(textFrame(row.id, version == 4 ? names : std::vector<std::string>{join(names, ";")},
                                    encoding));
            break;
        }
        case Kind::date:
            // Text that is no timestamp stays in `copy` and is written as user text under the
            // field's name.
            if (one && isTimestamp(values[0]))
                out.push_back(latinFrame(row.id, values[0], encoding));
            else
                taken = false;
            break;
        case Kind::year: {
            if (!one) {
                taken = false;
                break;
            }
            const std::string& v = values[0];
            // With yearAsGiven the text goes into TYER unchanged, whatever its form, and no TDAT
            // is written.
            if (yearAsGiven || matches(v, "####")) {
                out.push_back(latinFrame(fid("TYER"), v, encoding));
            } else if (matches(v, "####-##-##") || matches(v, "#### ## ##")) {
                out.push_back(latinFrame(fid("TYER"), v.substr(0, 4), encoding));
                // Month and day sit at the same positions in both forms. "1999-07-15" gives
                // characters 8-9 "15" and 5-6 "07", thus TDAT "1507".
                out.push_back(latinFrame(fid("TDAT"), v.substr(8, 2) + v.substr(5, 2), encoding));
            } else if (matches(v, "####-##")) {
                out.push_back(latinFrame(fid("TYER"), v.substr(0, 4), encoding));
                out.push_back(latinFrame(fid("TDAT"), "00" + v.substr(5, 2), encoding));
            }
            // Any other text fits neither frame and is dropped.
            break;
        }
        case Kind::dayMonth:
            // This continues the loop over the rows, not just the switch, and so skips the erase
            // below.
            continue;   // written with the year
        case Kind::originalYear:
            if (one && matches(values[0], "####"))
                out.push_back(latinFrame(row.id, values[0], encoding));
            else
                taken = false;
            break;
        case Kind::number:
            if (values.empty())
                taken = false;
            else
                out.push_back(latinFrame(row.id, values[0], encoding));
            break;
        case Kind::rating: {
            long long n = 0;
            // The range check also keeps the index into kRatingTable within its 11 entries.
            // Ratings that fail it are left for a user-text frame.
            if (one && leadingNumber(values[0], n) && n >= 1 && n <= 10) {
                frame f;
                f.id = row.id;
                static const char kEmail[] = "Windows Media Player 9 Series";
                // sizeof counts the terminating zero, which readRating needs to find the rating
                // byte behind it. Four zero bytes follow as the play counter.
                f.data.assign(kEmail, kEmail + sizeof kEmail);
                f.data.push_back(kRatingTable[n]);
                f.data.insert(f.data.end(), 4, 0);
                out.push_back(std::move(f));
            } else {
                taken = false;
            }
            break;
        }
        case Kind::comment:
        case Kind::userText:
        case Kind::userUrl:
            continue;   // step 10
        }
        if (taken)
            copy.erase(it);
    }
}

// Step 10: what is left goes into comment, user-URL and user-text frames.
void createUserFrames(std::vector<frame>& out, const fieldMap& copy, u32 version, u8 encoding)
{
    static const char kUrlPrefix[] = "User defined URL link";
    // The order of the tests matters: URL and comment names are recognized by how they begin, then
    // the four ReplayGain names, and what remains becomes user text.
    for (const auto& [name, values] : copy) {
        if (values.empty())
            continue;
        if (startsWithFold(name, kUrlPrefix)) {
            const std::string description = restAfter(name, sizeof kUrlPrefix - 1);
            for (const std::string& v : values) {
                frame f;
                f.id = fid("WXXX");
                // Only the description decides the encoding, because the URL itself is single-byte
                // text in any case.
                setUserUrl(f, description.c_str(), v.c_str(), encodingFor({description}, encoding));
                out.push_back(std::move(f));
            }
            continue;
        }
        // The space is part of the prefix, so a field named "Commentary" is not taken for a
        // comment.
        if (equalFold(name, "Comment") || startsWithFold(name, "Comment ")) {
            std::string description = restAfter(name, 7);
            // Field names ignore case, so the description may arrive in another spelling. It is
            // restored first because the "iTun" test below is case-sensitive.
            if (equalFold(description, "iTunNORM"))
                description = "iTunNORM";
            // Players look for their hexadecimal "iTun" comments in single-byte text.
            u8 commentEncoding = encoding;
            if (description.compare(0, 4, "iTun") == 0) {
                bool hex = true;
                for (const std::string& v : values)
                    hex = hex && isHexText(v);
                if (hex)
                    commentEncoding = encLatin1;
            }
            for (const std::string& v : values)
                out.push_back(textFrame(fid("COMM"), {description, v}, commentEncoding));
            continue;
        }
        if (isReplayGainName(name)) {
            out.push_back(textFrame(fid("TXXX"), {name, values[0]}, encLatin1));
            continue;
        }
        // Version 2.4 puts all values into one frame after the name, while 2.3 gets one frame per
        // value. frameToFields reads either form back as the same list.
        if (version == 4) {
            std::vector<std::string> strings{name};
            strings.insert(strings.end(), values.begin(), values.end());
            out.push_back(textFrame(fid("TXXX"), strings, encoding));
        } else {
            for (const std::string& v : values)
                out.push_back(textFrame(fid("TXXX"), {name, v}, encoding));
        }
    }
}

}  // namespace

void fieldsToFrames(tag& t, const fieldMap& fields, const writeOptions& options)
{
    // 1. A version 2.2 tag becomes 2.3. Its frames' bodies read the same in
    // version 2.3 (the picture was converted when it was read), so they go
    // through the steps below like those of any tag: kept where their fields
    // did not change. Comments and lyrics are recoded where needed.
    if (t.version != 3 && t.version != 4) {
        // Set before the mapping context is made, so the strict reading below judges the frames by
        // the rules of 2.3.
        t.version = 3;
        std::vector<frame> kept;
        for (frame& f : t.frames) {
            if (f.id == fid("COMM") || f.id == fid("USLT")) {
                // A comment or lyrics frame that cannot be recoded is dropped; its text is written
                // anew if it is still among the fields.
                try {
                    recodeForV23(f);
                    kept.push_back(std::move(f));
                } catch (const parseError&) {
                }
            } else if (f.id != 0) {
                kept.push_back(std::move(f));
            }
        }
        t.frames.swap(kept);
    }
    // 2. Version 2.3 has no UTF-8.
    u8 encoding = options.encoding;
    if ((t.version == 3 && encoding >= 2) || encoding == 2)
        encoding = encUtf16;

    mappingContext context;
    context.fieldNames = &t.fieldNames;
    context.version = t.version;
    context.strict = true;

    // The fields still to be written. Each step below erases what it has covered, and
    // createUserFrames gets the remainder, so the steps cannot be reordered freely.
    fieldMap copy = fields;
    std::vector<frame> old;
    old.swap(t.frames);
    std::vector<frame> kept;

    // 5. User-text frames with an index suffix, or whose description cannot
    // be read strictly, are written anew under their plain names. Frames
    // without an identifier go too: written back, their zero identifier
    // would read as padding and hide every frame after it.
    std::erase_if(old, [](const frame& f) {
        if (f.id == 0)
            return true;
        if (f.id != fid("TXXX"))
            return false;
        try {
            std::string description;
            getString(f, true, description, 0);
            return cutIndexSuffix(description);
        } catch (const parseError&) {
            return true;
        }
    });

    // 6. A frame whose strict reading matches the fields is kept as it is.
    // The rating is the last of the ratings of several players: the frames
    // of the others are kept with it, as a group (7).
    const bool ratings = std::count_if(old.begin(), old.end(), [](const frame& f) { return f.id == fid("POPM"); }) > 1;
    std::vector<frame> remaining;
    for (frame& f : old) {
        fieldMap read;
        try {
            frameToFields(f, context, read);
        } catch (const parseError&) {
            // A frame that fails the strict read goes into neither list and is lost, but fields it
            // shares with `copy` are written below as new frames.
            continue;
        }
        bool replayGain = false;
        for (const auto& entry : read)
            replayGain = replayGain || isReplayGainName(entry.first);
        // Not kept even when the values agree: createUserFrames writes these fields again as
        // single-byte text.
        if (replayGain)
            continue;
        // With several rating frames, even a matching one waits for step 7. Kept here, it would
        // erase "Rating", and the frames of the other players could no longer match.
        if (ratings && f.id == fid("POPM") && !read.empty()) {
            remaining.push_back(std::move(f));
            continue;
        }
        // Of two frames that give the same field, the first that matches takes it; the second then
        // finds it gone and goes to `remaining`.
        if (sameFields(read, copy)) {
            eraseFields(read, copy);
            kept.push_back(std::move(f));
        } else {
            remaining.push_back(std::move(f));
        }
    }
    old.swap(remaining);

    // 7. Frames whose values only make sense together (several comments,
    // several user texts, the ratings of several players, year and date)
    // are kept as a group.
    const FIDFilterAny any;
    const FIDFilterOne comments(fid("COMM"));
    const FIDFilterOne lyrics(fid("USLT"));
    const FIDFilterOne userTexts(fid("TXXX"));
    const FIDFilterOne popm(fid("POPM"));
    const FIDFilter23date dates;
    // The widest filter is tried first, then the narrower ones on whatever frames are left.
    const FIDFilter* const groups[] = {&any, &comments, &lyrics, &userTexts, &popm, &dates};
    for (const FIDFilter* filter : groups) {
        // Collects the fields of the whole group. Two comments "a" and "b" each fail alone against
        // the field {"a", "b"}, but together they read as exactly that list, provided the order is
        // the same.
        fieldMap read;
        bool matched = false;
        bool failed = false;
        for (const frame& f : old) {
            if (!filter->matches(f.id))
                continue;
            matched = true;
            try {
                frameToFields(f, context, read);
            } catch (const parseError&) {
                failed = true;
                break;
            }
        }
        // `matched` is needed because a group without frames reads as empty, and sameFields would
        // accept that.
        if (!matched || failed || !sameFields(read, copy))
            continue;
        eraseFields(read, copy);
        std::vector<frame> rest;
        for (frame& f : old) {
            if (filter->matches(f.id))
                kept.push_back(std::move(f));
            else
                rest.push_back(std::move(f));
        }
        old.swap(rest);
    }
    // 8. Frames not kept are gone; their fields are written below.

    // 9-10. New frames, then 11. the kept ones.
    std::vector<frame> frames;
    // Must run before createUserFrames: it erases the fields it writes, and anything still in
    // `copy` would be written a second time as user text.
    createTableFrames(frames, copy, context, encoding, options.yearAsGiven != 0);
    createUserFrames(frames, copy, t.version, encoding);
    for (frame& f : kept)
        frames.push_back(std::move(f));
    t.frames.swap(frames);
}

// Writes with UTF-8 as the wanted encoding and four-digit years split from dates. For a 2.3 tag,
// step 2 of fieldsToFrames still turns UTF-8 into UTF-16.
void fieldsToFramesUtf8(tag& t, const fieldMap& fields)
{
    writeOptions options;
    options.encoding = encUtf8;
    options.yearAsGiven = 0;
    fieldsToFrames(t, fields, options);
}

}  // namespace id3parser
