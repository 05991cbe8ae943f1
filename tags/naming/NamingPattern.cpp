/*
 * Turns a pattern of bracketed tokens and function calls into a path, with values taken from a
 * tag. It works on a copy of the tag in which commas and opening brackets of values are replaced
 * by marks; tokens go in first, then value spans, then calls from the innermost outwards, and at
 * the end the marks are turned back and the path components cleaned. That order keeps values from
 * being read as pattern syntax. The other functions add date, origin, counter and length fields
 * that patterns can name, and report which tokens a pattern uses.
 */
#include "tags/naming/NamingPattern.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/files/XPath.h"
#include "base/settings/XRegistry.h"
#include "base/process/XMutex.h"
#include "base/system/XTime.h"
#include "base/text/DisplayText.h"

namespace {

// While a pattern is expanded, commas and brackets of values stand as marks
// so that values can neither split arguments nor be taken for tokens.
constexpr const wchar_t* kCommaMark = L"<comma_>";
// The opening bracket is enough: tokens, calls and the closing "[]" all need one, so a "]" left in
// a value cannot form any of them.
constexpr const wchar_t* kBracketMark = L"<brackets_>";
// Written in a pattern where a real comma would end the argument; the functions that accept it
// turn it back themselves.
constexpr const wchar_t* kLiteralComma = L"_COMMA_";

// Path components whose shape the pattern itself (or the source folder)
// gives: noncharacters, which no value keeps, stand for an empty, "." and
// ".." component until the result is cleaned.
constexpr wchar_t kShapeEmpty = 0xFDD0;
constexpr wchar_t kShapeDot = 0xFDD1;
constexpr wchar_t kShapeDotDot = 0xFDD2;

// Bounds that only a runaway pattern reaches: function results (and
// "[SETLEN]" padding) stop at kMaxText characters, twice the longest path
// the system opens, and a pattern stops expanding after kMaxSteps calls or
// value spans.
constexpr int kMaxText = 8192;
// Counted afresh in each run of ReplaceValueSpans and EvaluateFunctions. What has not been
// expanded by then stays in the text as it is.
constexpr int kMaxSteps = 4096;
// The usual limit of Linux file systems for one name, measured in UTF-8 bytes and not in
// characters.
constexpr size_t kMaxComponentBytes = 255;

// The kinds other than Plain share the fields "track" and "disc"; they differ in taking the number
// or the total and in how leading zeros are treated.
enum class TokenKind { Plain, Track, TrackUnpad, TrackTotal, TrackTotalUnpad, Disc, DiscTotal };

// Each token reads the field named by it without brackets, except the track
// and disc forms.
const wchar_t* const kTokens[] = {
    L"[artist]", L"[album]", L"[album artist]", L"[composer]", L"[conductor]", L"[title]", L"[genre]", L"[year]",
    L"[track]", L"[track_unpad]", L"[track_total]", L"[track_total_unpad]", L"[disc]", L"[disc_total]", L"[band]",
    L"[rating]", L"[tempo]", L"[label]", L"[isrc]", L"[upc]", L"[compilation]", L"[mood]", L"[style]",
    L"[copyright]", L"[subtitle]", L"[orchestra]", L"[soloists]", L"[instrument]", L"[period]", L"[chorus]",
    L"[catalog #]", L"[work]", L"[movement name]", L"[movement count]", L"[movement number]", L"[title sort]",
    L"[artist sort]", L"[album artist sort]", L"[album sort]", L"[soloistssort]", L"[composersort]",
    L"[conductorsort]", L"[unique]", L"[discunique]", L"[length]", L"[length_seconds]", L"[length_mmss]",
    L"[length_hhmmss]", L"[encoder]", L"[encoder+]", L"[extension]", L"[cddb_id]", L"[origdrive]", L"[origpath]",
    L"[subpath]", L"[origfilename]", L"[protected]", L"[id_tag]", L"[audio_quality]", L"[gapless]", L"[date]",
    L"[time]", L"[day_of_week]", L"[now_year]", L"[frequency]", L"[channels]", L"[channels_subone]",
    L"[bits_per_sample]", L"[bytes_per_sample]", L"[bitrate]", L"[k_bitrate]",
};
// Guards against a row lost or doubled by accident; a deliberate change of the table has to change
// the number too.
static_assert(std::size(kTokens) == 71);

struct TokenField {
    TokenKind kind;
    XStr field;
};

// Maps a token to its field. The number tokens are looked up first, because "[track_total]" would
// otherwise read a field called "track_total" instead of the second half of "track".
TokenField FieldOfToken(const wchar_t* token)
{
    static const std::pair<const wchar_t*, TokenKind> kNumbers[] = {
        {L"[track]", TokenKind::Track}, {L"[track_unpad]", TokenKind::TrackUnpad},
        {L"[track_total]", TokenKind::TrackTotal}, {L"[track_total_unpad]", TokenKind::TrackTotalUnpad},
        {L"[disc]", TokenKind::Disc}, {L"[disc_total]", TokenKind::DiscTotal},
    };
    for (const auto& number : kNumbers) {
        if (XStrEqualExact(token, number.first))
            return {number.second, XStr(number.second == TokenKind::Disc || number.second == TokenKind::DiscTotal
                                            ? L"disc" : L"track")};
    }
    // Drops the opening bracket and then the closing one: "[album artist]" becomes "album artist".
    XStr field(token + 1);
    field.SetLength(field.Length() - 1);
    return {TokenKind::Plain, field};
}

enum class Fn {
    Upper, Lower, Right, Grab, Trim, Del, SetLen, IfComp, IfNotComp, IfMulti, IfNotMulti, IfEquals,
    IfNotEquals, If, IfValue, TrimFirstFolder, TrimLastFolder, MaxLength, FrontFolder, BackFolder, Replace,
    Word, Group, Split, SourceDate,
};

// With args 3, "[GRAB]2,5,a,b[]" gives "2", "5" and "a,b", so a comma in the last argument needs
// no escape.
struct FnRow {
    const wchar_t* name;
    Fn fn;
    int args;   // the last one takes the rest, commas included
};

// The names carry their closing bracket, so "[IF]" cannot match the start of "[IFVALUE]" and the
// order of the rows does not matter.
const FnRow kFunctions[] = {
    {L"[UPPER]", Fn::Upper, 1},
    {L"[LOWER]", Fn::Lower, 1},
    {L"[RIGHT]", Fn::Right, 2},
    {L"[GRAB]", Fn::Grab, 3},
    {L"[TRIM]", Fn::Trim, 1},
    {L"[DEL]", Fn::Del, 3},
    {L"[SETLEN]", Fn::SetLen, 4},
    {L"[IFCOMP]", Fn::IfComp, 1},
    {L"[IF!COMP]", Fn::IfNotComp, 1},
    {L"[IFMULTI]", Fn::IfMulti, 1},
    {L"[IF!MULTI]", Fn::IfNotMulti, 1},
    {L"[IFEQUALS]", Fn::IfEquals, 3},
    {L"[IF!EQUALS]", Fn::IfNotEquals, 3},
    {L"[IF]", Fn::If, 5},
    {L"[IFVALUE]", Fn::IfValue, 3},
    {L"[TRIMFIRSTFOLDER]", Fn::TrimFirstFolder, 1},
    {L"[TRIMLASTFOLDER]", Fn::TrimLastFolder, 1},
    {L"[MAXLENGTH]", Fn::MaxLength, 2},
    {L"[FRONTFOLDER]", Fn::FrontFolder, 1},
    {L"[BACKFOLDER]", Fn::BackFolder, 1},
    {L"[REPLACE]", Fn::Replace, 3},
    {L"[WORD]", Fn::Word, 2},
    {L"[GROUP]", Fn::Group, 2},
    {L"[SPLIT]", Fn::Split, 3},
    {L"[SOURCE_DATE]", Fn::SourceDate, 1},
};
static_assert(std::size(kFunctions) == 25);

// Fields whose values are paths by design and keep their "/" in file-name mode.
const wchar_t* const kPathFields[] = {L"origpath", L"origfilename", L"origdrive", L"subpath"};
// Of those, the ones that hold the source's absolute folder.
const wchar_t* const kSourceFolderFields[] = {L"origpath", L"origdrive"};

// Positions and counts far beyond any text all mean the same.
int Clamp(int64_t v)
{
    return int(std::clamp<int64_t>(v, -1000000000, 1000000000));
}

int64_t Number(const XStr& text)
{
    return text.ToInt64();
}

bool IsShapeMark(wchar_t c)
{
    return c == kShapeEmpty || c == kShapeDot || c == kShapeDotDot;
}

// ---------------------------------------------------------------- small helpers

// The text up to the first CR: the first of several values.
XStr NamingFirstValue(const XStr& value)
{
    // XStr positions start at 1 and 0 means not found. For "Rock\rPop" the CR is at 5, and the
    // four characters before it are kept.
    int cr = value.FindChar(L'\r');
    return cr ? value.Left(cr - 1) : value;
}

// The number or the total of "3/12" (or "3-12", as file-name mode leaves it).
XStr NamingNumberPart(const XStr& value, bool total)
{
    // "03/12" has its slash at 3: the two characters before it are the number, the text from 4 on
    // the total. Without a separator the whole value is the number and the total is empty.
    int sep = value.FindChar(L'/');
    if (!sep)
        sep = value.FindChar(L'-');
    XStr part;
    if (sep)
        part = total ? value.Mid(sep + 1) : value.Left(sep - 1);
    else if (!total)
        part = value;
    part.TrimLeft();
    part.TrimRight();
    return part;
}

// out takes the text before the first comma (which args then loses with the
// comma), or with rest, or without a comma, everything.
void NamingNextArg(XStr& out, XStr& args, bool rest)
{
    // Treating the last argument as having no comma makes it take everything that is left.
    int comma = rest ? 0 : args.FindChar(L',');
    if (!comma) {
        out = args;
        args.Empty();
        return;
    }
    // The argument has to be copied out before args is cut, since both come from the same text.
    out = args.Left(comma - 1);
    args = args.Mid(comma + 1);
}

// "[IFVALUE][tag]genre[],a,b[]" and "[IFVALUE][genre],a,b[]" both become
// "[IFVALUE]genre,a,b[]": the first argument of these functions is a name.
void NamingUnwrapTagArg(XStr& text, const wchar_t* name)
{
    // Positions start at 1, so at + nameLength is the first character after the name, and p[after
    // - 1] is that same character in the plain array.
    int nameLength = int(std::wcslen(name));
    for (int at = text.Find(name, 1, true); at; at = text.Find(name, at + 1, true)) {
        int after = at + nameLength;
        if (!XStrEqual(text.p + after - 1, L"[tag]", -1, true))
            continue;
        // Both ends of the range are included, so this removes the five characters of "[tag]".
        text.Delete(after, after + 4);
        // The first "[]" after the name is the one that closed the "[tag]" just removed; the
        // function's own comes later.
        int close = text.Find(L"[]", at);
        if (close)
            text.Delete(close, close + 1);
    }
}

void NamingUnwrapBracketArg(XStr& text, const wchar_t* name)
{
    int nameLength = int(std::wcslen(name));
    for (int at = text.Find(name, 1, true); at; at = text.Find(name, at + 1, true)) {
        int after = at + nameLength;
        // If the name ends the text, this reads the terminator and nothing is unwrapped.
        if (text.p[after - 1] != L'[')
            continue;
        text.Delete(after, after);
        // The first "]" after the removed bracket belongs to the field name, so "[genre],a,b[]"
        // turns into "genre,a,b[]".
        int close = text.FindChar(L']', after);
        if (close)
            text.Delete(close, close);
    }
}

void Escape(XStr& text)
{
    text.Replace(L",", kCommaMark);
    text.Replace(L"[", kBracketMark);
}

// Case is ignored because "[UPPER]" may have changed a mark to "<COMMA_>" on its way through.
void Unescape(XStr& text)
{
    text.Replace(kCommaMark, L",", true);
    text.Replace(kBracketMark, L"[", true);
}

// Functions that count characters see a value's commas and brackets as one
// character each, not as the marks that stand for them.
template <class F>
XStr OnUnescaped(XStr text, F f)
{
    // For the last three characters of "a,b", the marked text "a<comma_>b" would give "_>b". The
    // result is marked again, so an enclosing call does not split at its commas.
    Unescape(text);
    XStr out = f(text);
    Escape(out);
    return out;
}

// Replaces every span from opener (found ignoring case) to the first "[]"
// after it by make(text between), from the start again after each one.
template <class F>
void ReplaceValueSpans(XStr& result, const wchar_t* opener, F make)
{
    // Spares patterns without this opener the conversion to std::wstring and the scan.
    if (!result.Find(opener, 1, true))
        return;
    std::wstring text(result.p);
    const size_t openerLength = std::wcslen(opener);
    // The text before a span holds no opener, so each search resumes where
    // one could begin that ends in the value just put in.
    size_t from = 0;
    for (int step = 0; step < kMaxSteps; ++step) {
        size_t start = from;
        while (start < text.size() && !XStrEqual(text.c_str() + start, opener, -1, true))
            ++start;
        if (start >= text.size())
            break;
        size_t inner = start + openerLength;
        size_t close = text.find(L"[]", inner);
        // An opener without a closing "[]" ends the work and stays in the result as text.
        if (close == std::wstring::npos)
            break;
        XStr value = make(XStr(text.substr(inner, close - inner).c_str()));
        // The 2 takes the closing "[]" along with the span.
        text.replace(start, close + 2 - start, value.p);
        // Steps back by one less than the opener's length, so an opener whose first part stands
        // before the value is still found. With "[tag]" replaced at 10 the search resumes at 11 -
        // 5 = 6, or at 0 near the start of the text.
        from = start + 1 > openerLength ? start + 1 - openerLength : 0;
    }
    result = text.c_str();
}

// Every occurrence of token in the lower-cased text, left to right, becomes
// value; inserted values are not searched again.
void ReplaceToken(XStr& result, const wchar_t* token, const XStr& value)
{
    // The lower-cased text is used for finding alone, and its positions are applied to the
    // original, so lower-casing has to keep the length. The token is compared exactly and
    // therefore has to be in lower case itself, as those in kTokens are.
    XStr lower = result.ToLower();
    int at = lower.Find(token);
    if (!at)
        return;
    int tokenLength = int(std::wcslen(token));
    std::wstring out;
    int from = 1;
    while (at) {
        // Copies from the original, so the pattern's own text keeps its case. Collecting into a
        // separate string is what keeps an inserted value from being searched.
        out.append(result.p + from - 1, size_t(at - from));
        out.append(value.p);
        from = at + tokenLength;
        at = lower.Find(token, from);
    }
    out.append(result.p + from - 1);
    result = out.c_str();
}

// The value of a field of the caller's tag as it stands (names ignore case).
XStr CallerValue(const NTag& tag, const wchar_t* name)
{
    // Reads the tag as the caller gave it, without the marks. SourceDate and the folder list split
    // on real commas and slashes, which the working copy would not offer.
    int64_t at = tag.IndexOf(name);
    return at < 0 ? XStr() : tag.GetAt(at)->Value;
}

bool NameIn(const wchar_t* name, const wchar_t* const* names, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (XStrEqualNoCase(name, names[i]))
            return true;
    return false;
}

// ---------------------------------------------------------------- path shape

// The pattern's own empty, "." and ".." components keep their meaning
// through the cleaning of the result.
void MarkPatternShape(XStr& text)
{
    // Runs while the text is still the bare pattern. A ".." that comes from a value later has no
    // mark, and CleanPath turns it into "_".
    std::wstring in(text.p), out;
    size_t start = 0;
    for (;;) {
        size_t slash = in.find(L'/', start);
        std::wstring part = in.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
        // The source folder ends with "/": "[origpath]../x" climbs from it.
        std::wstring folder;
        for (const wchar_t* token : {L"[origpath]", L"[origdrive]"}) {
            size_t n = std::wcslen(token);
            // The component has to be longer than the token: a token standing alone leaves nothing
            // to mark and is copied unchanged.
            if (part.size() > n && XStrEqual(part.c_str(), token, int(n), true)) {
                folder = part.substr(0, n);
                part.erase(0, n);
                break;
            }
        }
        out += folder;
        // An empty component of the pattern is kept, and with it a leading "/": "/music/[artist]"
        // starts with such a component and so stays absolute.
        if (part.empty() && folder.empty())
            out += kShapeEmpty;
        else if (part == L".")
            out += kShapeDot;
        else if (part == L"..")
            out += kShapeDotDot;
        else
            out += part;
        if (slash == std::wstring::npos)
            break;
        out += L'/';
        start = slash + 1;
    }
    text = out.c_str();
}

bool IsControl(wchar_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Bytes the character takes in UTF-8, so that names can be measured as the file system does: 1 for
// "a", 2 for U+00E9, 4 for U+1F3B5.
size_t Utf8Bytes(wchar_t c)
{
    uint32_t u = uint32_t(c);
    if (u < 0x80)
        return 1;
    if (u < 0x800)
        return 2;
    if (u < 0x10000 || u > 0x10FFFF)
        return 3;   // beyond Unicode it is written as U+FFFD
    return 4;
}

// Cleans every component of the expanded path (see the header).
void CleanPath(XStr& result)
{
    std::vector<std::wstring> parts;
    std::wstring text(result.p);
    size_t start = 0;
    // Splits at "/" and keeps empty components. A text without a slash still gives one part, so an
    // empty result reaches the cleaning as one empty component.
    for (;;) {
        size_t slash = text.find(L'/', start);
        parts.push_back(text.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start));
        if (slash == std::wstring::npos)
            break;
        start = slash + 1;
    }
    std::wstring out;
    bool first = true;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::wstring& part = parts[i];
        std::wstring clean;
        // A component counts as shaped when it consists of marks alone. One with other text beside
        // a mark is cleaned like an ordinary name and loses the mark.
        bool shaped = !part.empty() && std::all_of(part.begin(), part.end(), IsShapeMark);
        if (shaped && part == std::wstring(1, kShapeDot)) {
            clean = L".";
        } else if (shaped && part == std::wstring(1, kShapeDotDot)) {
            clean = L"..";
        } else if (shaped && std::all_of(part.begin(), part.end(), [](wchar_t c) { return c == kShapeEmpty; })) {
            clean.clear();
        } else {
            // The cut falls between characters: 127 letters of two bytes make 254, and another
            // would make 256, so it is dropped whole.
            size_t bytes = 0;
            for (wchar_t c : part) {
                if (IsShapeMark(c) || IsControl(c))
                    continue;
                bytes += Utf8Bytes(c);
                if (bytes > kMaxComponentBytes)
                    break;
                clean += c;
            }
            // The position matters for an empty component: at the end it is a trailing slash, in
            // the middle it is skipped, and at the front it becomes "_".
            bool last = i + 1 == parts.size();
            if (part.empty() && last && parts.size() > 1) {
                // A trailing "/": the path names a folder.
            } else if (part.empty() && i > 0 && !last) {
                // This happens when a value is missing: "[artist]/[album]/[title]" without an
                // album expands to "a//t" and ends as "a/t".
                continue;   // "a//b" is "a/b" to the file system
            } else if (clean.empty() || clean == L"." || clean == L"..") {
                // A value cannot climb out of its folder with "..". An empty value at the front
                // gives "_/x", not "/x", so it cannot make the path absolute either.
                clean = L"_";
            }
        }
        if (!first)
            out += L'/';
        out += clean;
        first = false;
    }
    result = out.c_str();
}

// ---------------------------------------------------------------- functions

struct Expansion {
    // Filled by BuildWorkTag before the first token is replaced. Tokens, spans and the conditions
    // of functions read their values here.
    NTag work;          // one element per name, values escaped
    const NTag& caller;
    XStrList folders;   // the caller's "origpath" split at "/"
};

XStr WorkValue(Expansion& x, const wchar_t* name)
{
    // A missing field and an empty one look alike to the callers, so "[IFVALUE]" takes its second
    // text for both.
    STInternalTag* element = x.work.Find(name);
    return element ? element->Value : XStr();
}

bool CompilationSet(Expansion& x)
{
    // The first value decides. A text other than "no", "false" or "0" counts as set, so "true"
    // does as well as "1".
    XStr value = NamingFirstValue(WorkValue(x, L"compilation"));
    return !value.IsEmpty() && !XStrEqualNoCase(value.p, L"no") && !XStrEqualNoCase(value.p, L"false") &&
           !XStrEqualNoCase(value.p, L"0");
}

int64_t DiscTotal(Expansion& x)
{
    // "1/2" gives 2, and so does "1-2", the form the value has once BuildWorkTag has replaced its
    // slash.
    return Number(NamingNumberPart(NamingFirstValue(WorkValue(x, L"disc")), true));
}

bool MatchesField(Expansion& x, const XStr& name, const XStr& value)
{
    // The first argument may itself be the text to compare, for example a token that was already
    // expanded; failing that, it names a field.
    if (XStrEqualNoCase(name.p, value.p))
        return true;
    XStrList values;
    // One match among several values is enough. Both sides still carry marks, so a value with a
    // comma can match.
    values.Split(WorkValue(x, name.p).p, L"\r");
    return values.Find(value.p, true);
}

// "[TRIMFIRSTFOLDER]": the components that repeated SplitLastPathComponent
// calls take off the end, joined in order; what those calls leave over is the
// first component, which goes. Done in one pass so a long path costs no more
// than its length.
XStr TrimFirstFolder(const XStr& path)
{
    std::wstring p(path.p);
    size_t lead = 0;
    // Leading slashes are counted first, because they form a component of their own: "/music/b/c"
    // loses just the slash and gives "music/b/c", while "a/b/c" gives "b/c".
    while (lead < p.size() && p[lead] == L'/')
        ++lead;
    std::vector<std::wstring> parts;
    size_t end = p.size();
    for (;;) {
        size_t leading = std::min(lead, end);
        // Stops when nothing is left, when just the leading slashes are left, or when a single
        // character follows them.
        if (end == 0 || leading == end || end == leading + 1)
            break;
        size_t e = end;
        // Cannot run off the front: the check above leaves the loop unless a character other than
        // "/" stands before end.
        while (p[e - 1] == L'/')
            --e;
        size_t slash = p.rfind(L'/', e - 1);
        if (slash == std::wstring::npos)
            break;
        parts.push_back(p.substr(slash + 1, e - slash - 1));
        end = slash + 1;
    }
    std::wstring out;
    // The parts were collected from the end of the path, so they are joined backwards, with a
    // slash after each but the last.
    for (size_t i = parts.size(); i-- > 0;) {
        out += parts[i];
        if (i)
            out += L'/';
    }
    return XStr(out.c_str());
}

XStr Word(const XStr& text, int64_t n)
{
    // Below 1 there is no word limit and the text comes back whole, as it does at the end when it
    // has fewer than n gaps.
    if (n < 1)
        return text;
    int length = text.Length();
    int64_t separators = 0;
    for (int i = 0; i < length;) {
        if (text.p[i] != L' ') {
            ++i;
            continue;
        }
        // The n-th gap ends the n-th word: with n = 2, "One Two Three" is cut at its second gap
        // and gives "One Two".
        if (++separators == n) {
            XStr out = text.Left(i);
            // A separator left hanging at the cut goes, so the first word of "Rock; Pop" is "Rock"
            // and not "Rock;".
            if (out.Length() && out.p[out.Length() - 1] == L';')
                out.DeleteChar(XStr::kEnd);
            // A comma of a value is still a mark here and has to be taken off as a whole: "Smith,
            // John" cut to one word gives "Smith".
            if (out.EndsWith(kCommaMark, true))
                out.SetLength(out.Length() - int(std::wcslen(kCommaMark)));
            return out;
        }
        // A run of blanks is one gap, so double blanks do not use up words.
        while (i < length && text.p[i] == L' ')
            ++i;
    }
    return text;
}

XStr Group(int64_t n, XStr text)
{
    int64_t g = std::max<int64_t>(n, 1);
    text = text.ToLower();
    text.TrimLeft();
    wchar_t c = text.p[0];
    if (c >= L'a' && c <= L'z') {
        // Letters are cut into blocks of g. With n = 3, "Genesis" has index 6 / 3 = 2, so its
        // block starts at "g" and ends at "i", giving "g-i".
        int64_t index = (c - L'a') / g;
        wchar_t firstLetter = wchar_t(L'a' + index * g);
        // The last block stops at "z". Sizes of 26 and more are settled first, which also keeps
        // the addition from overflowing for a huge n.
        wchar_t lastLetter = g >= 26 ? L'z' : wchar_t(std::min<int64_t>(firstLetter + g - 1, L'z'));
        XStr out;
        out.AppendChar(firstLetter);
        // Blocks of one letter show that letter alone, and an n below 1 is treated the same way.
        if (n >= 2) {
            out.AppendChar(L'-');
            out.AppendChar(lastLetter);
        }
        return out;
    }
    if (c >= L'0' && c <= L'9')
        return XStr(L"0-9");
    // Everything else shares one group: an empty text, punctuation and letters outside a to z.
    return XStr(L"@");
}

XStr SetLength(const XStr& lengthArg, const XStr& frontArg, const XStr& backArg, XStr text)
{
    int64_t length = Number(lengthArg);
    // A negative length means leave the text alone; 0 is a length like others.
    if (length < 0)
        return text;
    length = std::min<int64_t>(length, kMaxText);
    // The padding characters are given by code: "[SETLEN]3,48,0,7[]" pads with character 48, the
    // digit 0, and gives "007". A code outside 1 to 0x10FFFF counts as not given.
    auto character = [](int64_t code) { return code > 0 && code <= 0x10FFFF ? wchar_t(code) : wchar_t(0); };
    wchar_t front = character(Number(frontArg));
    wchar_t back = character(Number(backArg));
    if (text.Length() < length) {
        // Padding in front has priority; the back character, or a blank without one, is used when
        // no front character is given.
        if (front) {
            std::wstring pad(size_t(length - text.Length()), front);
            text.Insert(1, pad.c_str());
        } else {
            text.SetLength(int(length), true, back ? back : L' ');
        }
    } else {
        text.SetLength(int(length));
    }
    return text;
}

XStr SourceDate(Expansion& x, const XStr& format)
{
    XStrList pieces;
    pieces.Split(CallerValue(x.caller, L"SOURCE_DATE").p, L",");
    // The field has to hold the seven numbers that AddSourceDateField writes; without them the
    // call gives nothing.
    if (pieces.Count() != 7)
        return XStr();
    auto padded = [](XStr text, int digits) {
        while (text.Length() < digits)
            text.InsertChar(1, L'0');
        return text;
    };
    const XStr &year = pieces[0], &month = pieces[1], &day = pieces[2], &hour = pieces[3], &minute = pieces[4],
               &second = pieces[5], &ms = pieces[6];
    XStr out = format;
    // The longer forms go before their own beginnings, or "yy" would break up "yyyy". "ms" has to
    // go before both "m" and "s". Minutes are "x" because "m" is the month.
    out.Replace(L"ms", padded(ms, 3).p);
    out.Replace(L"yyyy", year.p);
    // From the third character on: "2024" gives "24".
    out.Replace(L"yy", year.Mid(3).p);
    out.Replace(L"mm", padded(month, 2).p);
    out.Replace(L"m", month.p);
    out.Replace(L"dd", padded(day, 2).p);
    out.Replace(L"d", day.p);
    out.Replace(L"hh", padded(hour, 2).p);
    out.Replace(L"h", hour.p);
    out.Replace(L"xx", padded(minute, 2).p);
    out.Replace(L"x", minute.p);
    out.Replace(L"ss", padded(second, 2).p);
    out.Replace(L"s", second.p);
    return out;
}

XStr Evaluate(Expansion& x, const FnRow& row, XStr args)
{
    XStr a[5];
    if (row.fn == Fn::SourceDate) {
        NamingNextArg(a[0], args, false);   // only the first argument counts
    } else {
        // Arguments the call does not have stay empty, so the cases below can read the whole array
        // without checking the count.
        for (int i = 0; i < row.args; ++i)
            NamingNextArg(a[i], args, i + 1 == row.args);
    }
    switch (row.fn) {
    case Fn::Upper:
        return a[0].ToUpper();
    case Fn::Lower:
        return a[0].ToLower();
    case Fn::Right:
        // The number is clamped before the conversion to int, so a huge count means the whole text
        // instead of a wrapped value.
        return OnUnescaped(a[1], [&](const XStr& t) { return t.Right(Clamp(Number(a[0]))); });
    case Fn::Grab:
        return OnUnescaped(a[2], [&](const XStr& t) {
            // Both positions count from 1 and are included: "[GRAB]2,4,abcdef[]" gives "bcd". An
            // end below 1 means the end of the text.
            int64_t from = Number(a[0]), to = Number(a[1]);
            if (from < 1)
                return XStr();
            return t.Mid(Clamp(from), to < 1 ? t.Length() : Clamp(to));
        });
    case Fn::Trim:
        a[0].TrimLeft();
        a[0].TrimRight();
        return a[0];
    case Fn::Del:
        return OnUnescaped(a[2], [&](XStr t) {
            int64_t from = Number(a[0]), to = Number(a[1]);
            // An end below 1 or past the text means its end. A start outside the text, or after
            // the end, deletes nothing: "[DEL]2,3,abcd[]" gives "ad".
            if (to < 1 || to > t.Length())
                to = t.Length();
            if (from >= 1 && from <= t.Length() && to >= from)
                t.Delete(int(from), int(to));
            return t;
        });
    case Fn::SetLen:
        return OnUnescaped(a[3], [&](const XStr& t) { return SetLength(a[0], a[1], a[2], t); });
    case Fn::IfComp:
        return CompilationSet(x) ? a[0] : XStr();
    case Fn::IfNotComp:
        return CompilationSet(x) ? XStr() : a[0];
    case Fn::IfMulti:
        // The total decides, not the disc number. This and the next case split at 2, so for a
        // given tag just one of them shows its text.
        return DiscTotal(x) >= 2 ? a[0] : XStr();
    case Fn::IfNotMulti:
        return DiscTotal(x) <= 1 ? a[0] : XStr();
    case Fn::IfEquals:
    case Fn::IfNotEquals: {
        a[2].Replace(kLiteralComma, L",");
        bool match = MatchesField(x, a[0], a[1]);
        // One comparison serves both functions: the text is shown when the match is what the
        // function asks for.
        return match == (row.fn == Fn::IfEquals) ? a[2] : XStr();
    }
    case Fn::If: {
        // This argument is not the last, so a plain comma in it would end it; "_COMMA_" is how a
        // pattern writes one here.
        a[3].Replace(kLiteralComma, L",");
        a[4].Replace(kLiteralComma, L",");
        const XStr& op = a[1];
        // An operator other than the four below leaves this false, so the call gives its last
        // argument.
        bool pass = false;
        if (XStrEqualExact(op.p, L"="))
            pass = XStrEqualNoCase(a[0].p, a[2].p);
        else if (XStrEqualExact(op.p, L"len<"))
            pass = a[0].Length() < Number(a[2]);
        else if (XStrEqualExact(op.p, L"len>"))
            pass = a[0].Length() > Number(a[2]);
        else if (XStrEqualExact(op.p, L"len="))
            pass = a[0].Length() == Number(a[2]);
        return pass ? a[3] : a[4];
    }
    case Fn::IfValue:
        // The first argument is a field name, not a value. ExpandNamingPattern has removed the
        // brackets around it before the tokens were replaced.
        return WorkValue(x, a[0].p).IsEmpty() ? a[2] : a[1];
    case Fn::TrimFirstFolder:
        return TrimFirstFolder(a[0]);
    case Fn::TrimLastFolder: {
        XStr component;
        // The last component is cut off a[0] itself, so what remains there is the result and
        // component is dropped.
        SplitLastPathComponent(component, a[0], true);
        return a[0];
    }
    case Fn::MaxLength:
        return OnUnescaped(a[1], [&](XStr t) {
            int64_t n = Number(a[0]);
            if (n >= 0 && t.Length() > n)
                t.SetLength(int(n));
            return t;
        });
    case Fn::FrontFolder: {
        // Counts from 1 at the front of the source folder; a number outside the list gives an
        // empty text.
        int64_t n = Number(a[0]);
        return n >= 1 && n <= x.folders.Count() ? x.folders[n - 1] : XStr();
    }
    case Fn::BackFolder: {
        // Counts from the end: 1 is the last folder. 0 gives an index equal to the count, which is
        // out of range and yields nothing.
        int64_t index = x.folders.Count() - Number(a[0]);
        return index >= 0 && index < x.folders.Count() ? x.folders[index] : XStr();
    }
    case Fn::Replace: {
        // The third argument is searched with its real commas, so commas in the searched and the
        // new text have to be turned back too.
        a[0].Replace(kCommaMark, L",", true);
        a[1].Replace(kCommaMark, L",", true);
        return OnUnescaped(a[2], [&](XStr t) {
            t.Replace(a[0].p, a[1].p, true);
            return t;
        });
    }
    case Fn::Word:
        return Word(a[0], Number(a[1]));
    case Fn::Group:
        return Group(Number(a[0]), a[1]);
    case Fn::Split: {
        // With its commas turned back, a value can be split at ",". The separator is turned back
        // as well, as it may have come from a value.
        a[0].Replace(kCommaMark, L",", true);
        Unescape(a[1]);
        XStrList pieces;
        pieces.Split(a[0].p, a[1].p);
        // Pieces count from 1 and a number below 1 means the first; one past the end gives an
        // empty text.
        int64_t index = std::max<int64_t>(Number(a[2]), 1) - 1;
        return index < pieces.Count() ? pieces[index] : XStr();
    }
    case Fn::SourceDate:
        return SourceDate(x, a[0]);
    }
    return XStr();
}

// The call that starts furthest right at or before `from`; it is always the
// innermost.
const FnRow* LastCall(const std::wstring& text, size_t from, size_t& position)
{
    // Going from right to left, the first call met has no other call after it. The first "[]"
    // behind its name is therefore its own.
    for (size_t i = std::min(from + 1, text.size()); i-- > 0;) {
        if (text[i] != L'[')
            continue;
        for (const FnRow& row : kFunctions) {
            if (XStrEqual(text.c_str() + i, row.name, -1, true)) {
                position = i;
                return &row;
            }
        }
    }
    return nullptr;
}

void EvaluateFunctions(Expansion& x, XStr& result)
{
    std::wstring text(result.p);
    // No call starts to the right of the last result: that text held none
    // before and is unchanged, so each search resumes at the end of the
    // result just put in.
    size_t from = text.size();
    for (int step = 0; step < kMaxSteps; ++step) {
        size_t at = 0;
        const FnRow* row = LastCall(text, from, at);
        if (!row)
            break;
        size_t argsStart = at + std::wcslen(row->name);
        size_t close = text.find(L"[]", argsStart);
        // A call without its "[]" ends the evaluation, and it and the calls to its left stay as
        // text.
        if (close == std::wstring::npos)
            break;
        // In "[UPPER][LOWER]Ab[][]" the inner call goes first and leaves "[UPPER]ab[]", so an
        // outer function gets finished text as its argument.
        XStr value = Evaluate(x, *row, XStr(text.substr(argsStart, close - argsStart).c_str()));
        // Keeps nested calls that repeat their argument from growing the text without bound.
        if (value.Length() > kMaxText)
            value.SetLength(kMaxText);
        text.replace(at, close + 2 - at, value.p);
        from = at + size_t(value.Length());
    }
    result = text.c_str();
}

// The first value of the row's field as the token shows it.
XStr TokenValue(Expansion& x, const TokenField& token)
{
    XStr value = NamingFirstValue(WorkValue(x, token.field.p));
    // Pads a single character: "3" becomes "03", while "12" and an empty value stay as they are.
    auto padOne = [](XStr v) {
        if (v.Length() == 1)
            v.InsertChar(1, L'0');
        return v;
    };
    // Takes off one zero at most: "03" becomes "3". For an empty value p[0] is the terminator and
    // nothing happens.
    auto dropZero = [](XStr v) {
        if (v.p[0] == L'0')
            v.DeleteChar(1);
        return v;
    };
    switch (token.kind) {
    case TokenKind::Plain:
        return value;
    case TokenKind::Track:
        return padOne(NamingNumberPart(value, false));
    case TokenKind::TrackUnpad:
        return dropZero(NamingNumberPart(value, false));
    case TokenKind::TrackTotal:
        return padOne(NamingNumberPart(value, true));
    case TokenKind::TrackTotalUnpad:
        return dropZero(NamingNumberPart(value, true));
    case TokenKind::Disc:
        return NamingNumberPart(value, false);
    case TokenKind::DiscTotal:
        return NamingNumberPart(value, true);
    }
    return value;
}

// A value without zero units and shape marks, which nothing may forge.
XStr Sanitized(const XStr& value)
{
    // NumChars counts the terminator. Going by it and not by the first zero means that a zero unit
    // inside the value is dropped and the text behind it is kept.
    std::wstring out;
    for (int i = 0; i + 1 < value.NumChars; ++i) {
        wchar_t c = value.p[i];
        if (c && !IsShapeMark(c))
            out += c;
    }
    return XStr(out.c_str());
}

void BuildWorkTag(Expansion& x, const XStrList* extraFields, bool fileNameMode)
{
    // Merging into an empty tag without overwriting keeps the first element of each name, so later
    // duplicates have no effect on the path.
    x.work.Merge(x.caller, false);
    for (int64_t i = 0; i < x.work.Count(); ++i) {
        STInternalTag& element = *x.work.GetAt(i);
        XStr value = Sanitized(element.Value);
        // From here on the values carry marks, and whatever needs the real characters has to use
        // OnUnescaped or CallerValue.
        Escape(value);
        const wchar_t* name = element.Name.p;
        bool pathField = NameIn(name, kPathFields, std::size(kPathFields)) ||
                         (extraFields && extraFields->Find(name, true));
        // A slash in a value would open a new folder: "AC/DC" becomes "AC-DC". A track "3/12"
        // becomes "3-12", which NamingNumberPart can still split.
        if (fileNameMode && !pathField) {
            value.Replace(L"\\", L"-");
            value.Replace(L"/", L"-");
        }
        // The source folder is absolute by nature: its leading "/" keeps
        // the result absolute.
        if (NameIn(name, kSourceFolderFields, std::size(kSourceFolderFields)) && value.p[0] == L'/')
            value.InsertChar(1, kShapeEmpty);
        element.Value = value;
    }
    // "yes" and nonzero numbers are written as "1", so the token shows one spelling for them;
    // other texts stay as they are.
    XStr compilation = WorkValue(x, L"compilation");
    if (x.work.Find(L"compilation") && (compilation.ToInt64() != 0 || XStrEqualNoCase(compilation.p, L"yes"))) {
        x.work.RemoveAll(L"compilation");
        x.work.Add(L"compilation", L"1");
    }
}

} // namespace

void ExpandNamingPattern(XStr& result, const wchar_t* pattern, const NTag& tag, const XStrList* extraFields,
                         bool fileNameMode)
{
    // A null pattern counts as an empty one. Shape marks are taken out of the pattern here, so
    // those present later were set by this code.
    result = Sanitized(XStr(pattern ? pattern : L""));
    if (result.IsEmpty())
        return;
    // Backslashes have to become slashes before the shape is marked, since the components are
    // found by "/".
    result.Replace(L"\\", L"/");
    MarkPatternShape(result);

    Expansion x{NTag(), tag, XStrList()};
    BuildWorkTag(x, extraFields, fileNameMode);

    // Has to come before the tokens are replaced: "[IFVALUE][genre]" needs the name "genre", and
    // would otherwise get the value.
    for (const wchar_t* name : {L"[IFVALUE]", L"[IFEQUALS]", L"[IF!EQUALS]"}) {
        // The tag form goes first. The bracket form would see the "[" of "[tag]genre[]", strip the
        // brackets around "tag" and leave the name "taggenre".
        NamingUnwrapTagArg(result, name);
        NamingUnwrapBracketArg(result, name);
    }

    for (const wchar_t* token : kTokens) {
        // The search first spares the lookup for tokens that the pattern does not use.
        if (result.Find(token, 1, true))
            ReplaceToken(result, token, TokenValue(x, FieldOfToken(token)));
    }
    // The name of an extra field is both the name in the tag and the text looked for in the
    // pattern, brackets included if it has them.
    for (int64_t i = 0; extraFields && i < extraFields->Count(); ++i) {
        const XStr& name = (*extraFields)[i];
        if (!name.IsEmpty())
            ReplaceToken(result, name.p, NamingFirstValue(WorkValue(x, name.p)));
    }

    ReplaceValueSpans(result, L"[tag]", [&](const XStr& name) { return NamingFirstValue(WorkValue(x, name.p)); });
    ReplaceValueSpans(result, L"[multitag]", [&](const XStr& name) {
        XStr value = WorkValue(x, name.p);
        // Values are joined with "; ", and "[WORD]" drops a semicolon left at its cut.
        value.Replace(L"\r", L"; ");
        return value;
    });
    ReplaceValueSpans(result, L"[tags]", [&](const XStr& inner) {
        XStrList pieces;
        pieces.Split(inner.p, L",");
        // The span needs a field name and a separator, divided by one comma; otherwise it gives
        // nothing.
        if (pieces.Count() != 2)
            return XStr();
        XStr separator = pieces[1];
        // The separator's comma goes in as a mark, so a function around the span does not split at
        // it. The Unescape near the end makes it a comma again.
        separator.Replace(kLiteralComma, kCommaMark);
        XStr value = WorkValue(x, pieces[0].p);
        value.Replace(L"\r", separator.p);
        return value;
    });

    // Filled just before the calls run, since "[FRONTFOLDER]" and "[BACKFOLDER]" are what read it.
    x.folders.Split(CallerValue(tag, L"origpath").p, L"/");
    EvaluateFunctions(x, result);
    // Has to wait until the last call is done, as the commas and brackets of values would
    // otherwise act as syntax.
    Unescape(result);
    // Comes last so that the length limit applies to the real characters and not to the longer
    // marks.
    CleanPath(result);
}

// ---------------------------------------------------------------- help and list

void NamingTokenHelp(XStr& out, const wchar_t* pattern)
{
    static const wchar_t* const kFieldLabels[][2] = {
        {L"[origdrive]", L"Source Drive:\\"}, {L"[origpath]", L"Source Path"}, {L"[subpath]", L"Sub Path"},
        {L"[origfilename]", L"Source Filename"}, {L"[extension]", L"Encoder Extension"}, {L"[artist]", L"Artist"},
        {L"[album]", L"Album"}, {L"[album artist]", L"Album Artist"}, {L"[composer]", L"Composer"},
        {L"[conductor]", L"Conductor"}, {L"[title]", L"Title"}, {L"[genre]", L"Genre"}, {L"[year]", L"Year"},
        {L"[track]", L"TrackNum"}, {L"[track_unpad]", L"TrackNum Unpaddded"}, {L"[track_total]", L"Track Total"},
        {L"[track_total_unpad]", L"Track Total  Unpaddded"}, {L"[disc]", L"Disc"}, {L"[disc_total]", L"Disc Total"},
        {L"[band]", L"Band"}, {L"[rating]", L"Rating"}, {L"[tempo]", L"Tempo"}, {L"[label]", L"Label"},
        {L"[isrc]", L"ISRC"}, {L"[upc]", L"UPC"}, {L"[compilation]", L"Compilation"}, {L"[mood]", L"Mood"},
        {L"[style]", L"Style"}, {L"[copyright]", L"Copyright"}, {L"[subtitle]", L"Subtitle"}, {L"[unique]", L"Unique"},
        {L"[discunique]", L"Disc Unique"}, {L"[length]", L"Length MS"}, {L"[length_seconds]", L"Length Seconds"},
        {L"[length_mmss]", L"Length mm:ss"}, {L"[length_hhmmss]", L"Length hh:mm:ss"}, {L"[encoder]", L"Encoder"},
        {L"[encoder+]", L"Encoder Extra"}, {L"[extension]", L"Extension"}, {L"[cddb_id]", L"CDDB ID"},
        {L"[protected]", L"Protected"}, {L"[id_tag]", L"ID Tag"}, {L"[audio_quality]", L"Audio Quality"},
        {L"[gapless]", L"Gapless"}, {L"[date]", L"Date"}, {L"[time]", L"Now Time"},
        {L"[day_of_week]", L"Now Day of Week"}, {L"[now_year]", L"Now Year"}, {L"[frequency]", L"Frequency"},
        {L"[channels]", L"Channels"}, {L"[channels_subone]", L"Channels -1"},
        {L"[bits_per_sample]", L"Bits Per Sample"}, {L"[bytes_per_sample]", L"Bytes Per Sample"},
        {L"[bitrate]", L"Bitrate"}, {L"[k_bitrate]", L"Kbps"}, {L"[orchestra]", L"Orchestra"},
        {L"[soloists]", L"Soloists"}, {L"[instrument]", L"Instrument"}, {L"[period]", L"Period"},
        {L"[Chorus]", L"Chorus"}, {L"[catalog #]", L"Catalog #"}, {L"[work]", L"work"},
        {L"[movement name]", L"Movement Name"}, {L"[movement count]", L"Movement Count"},
        {L"[movement number]", L"Movement Number"}, {L"[title sort]", L"Title Sort"},
        {L"[artist sort]", L"Artist Sort"}, {L"[album artist sort]", L"Album Artist Sort"},
        {L"[album sort]", L"Album Sort"}, {L"[soloistssort]", L"Soloists Sort"},
        {L"[composersort]", L"Composer Sort"}, {L"[conductorsort]", L"Conductor Sort"},
    };
    static const wchar_t* const kFunctionNames[] = {
        L"[]", L"[IFVALUE]", L"[IFEQUALS]", L"[IF!EQUALS]", L"[TAG]", L"[TAGS]", L"[IF]", L"[UPPER]", L"[LOWER]",
        L"[RIGHT]", L"[GRAB]", L"[TRIM]", L"[SETLEN]", L"[IFCOMP]", L"[IF!COMP]", L"[IFMULTI]", L"[IF!MULTI]",
        L"[TRIMFIRSTFOLDER]", L"[TRIMLASTFOLDER]", L"[MAXLENGTH]", L"[FRONTFOLDER]", L"[BACKFOLDER]", L"[REPLACE]",
        L"[WORD]", L"[GROUP]", L"[SPLIT]", L"[DEL]", L"[SOURCE_DATE]",
    };
    constexpr const wchar_t* kFieldColour = L"_RGB_-RGB-000-000-120";
    constexpr const wchar_t* kFunctionColour = L"_RGB_-RGB-000-120-000";
    constexpr const wchar_t* kPlainColour = L"_RGB_-RGB-000-000-000";
    // Puts the text in its colour and goes back to the plain one, so that what follows in the
    // pattern is not coloured too.
    auto coloured = [&](const wchar_t* colour, const wchar_t* text) {
        XStr run(colour, text);
        run += kPlainColour;
        return run;
    };
    out = XStr(pattern ? pattern : L"");
    for (const auto& label : kFieldLabels) {
        if (out.Find(label[0], 1, true))
            out.Replace(label[0], coloured(kFieldColour, label[1]).p, true);
    }
    // The function names stay visible with their brackets and just gain colour, while the field
    // tokens above are replaced by a readable label.
    for (const wchar_t* name : kFunctionNames) {
        if (out.Find(name, 1, true))
            out.Replace(name, coloured(kFunctionColour, name).p, true);
    }
    out.Replace(L"{_._}", L"");
}

// Tells whether a pattern needs something from the file's own tag. "[title]" gives true, while
// "[unique] [date]" gives false, because those values are supplied from elsewhere.
bool NamingTokenList(const wchar_t* pattern)
{
    static const wchar_t* const kNotFromFile[] = {
        L"[title sort]", L"[artist sort]", L"[album artist sort]", L"[album sort]", L"[soloistssort]",
        L"[composersort]", L"[conductorsort]", L"[unique]", L"[discunique]", L"[length_seconds]", L"[encoder]",
        L"[encoder+]", L"[extension]", L"[cddb_id]", L"[origdrive]", L"[origpath]", L"[subpath]",
        L"[origfilename]", L"[protected]", L"[date]", L"[time]", L"[day_of_week]", L"[now_year]",
    };
    // Spans and conditions that read fields by name. Functions that just work on the text they are
    // given, such as "[UPPER]", are not listed.
    static const wchar_t* const kFromFile[] = {
        L"[tag]", L"[ifequals]", L"[IFVALUE]", L"[IF!EQUALS]", L"[TAGS]", L"[IFCOMP]", L"[IF!COMP]", L"[IFMULTI]",
        L"[IF!MULTI]",
    };
    XStr text(pattern ? pattern : L"");
    for (const wchar_t* token : kTokens) {
        // A token counts as read from the file unless it is listed above, so a token added to
        // kTokens makes the answer true until it is listed.
        if (!NameIn(token, kNotFromFile, std::size(kNotFromFile)) && text.Find(token, 1, true))
            return true;
    }
    for (const wchar_t* name : kFromFile)
        if (text.Find(name, 1, true))
            return true;
    return false;
}

// ---------------------------------------------------------------- preparing

void AddNowFields(NTag& tag)
{
    tm now = GetLocalTimeNow();
    // The C library counts years from 1900 and, in the next line, months from 0.
    unsigned year = unsigned(now.tm_year + 1900);
    tag.Add(L"date", XStrFormat(L"%04u-%02u-%02u", year, unsigned(now.tm_mon + 1), unsigned(now.tm_mday)).p);
    tag.Add(L"time", XStrFormat(L"%02u:%02u:%02u", unsigned(now.tm_hour), unsigned(now.tm_min),
                                unsigned(now.tm_sec)).p);
    // 0 is Sunday, as in the C library.
    tag.Add(L"day_of_week", XStr::FromInt64(now.tm_wday).p);
    tag.Add(L"now_year", XStr::FromInt64(year).p);
}

void AddSourceDateField(NTag& tag, const STSystemTime& t)
{
    // The order and the number of parts are what SourceDate expects. They are written without
    // padding, which the format adds where it asks for two or three digits.
    tag.Add(L"source_date", XStrFormat(L"%d,%d,%d,%d,%d,%d,%d", int(t.wYear), int(t.wMonth), int(t.wDay),
                                       int(t.wHour), int(t.wMinute), int(t.wSecond), int(t.wMilliseconds)).p);
}

void AddDateFields(NTag& tag, const STSystemTime& time)
{
    AddNowFields(tag);
    AddSourceDateField(tag, time);
}

void AddFileDateFields(NTag& tag, const XStr& path)
{
    AddNowFields(tag);
    // Without a file to look at, the tag gets the fields of the present moment and no source date.
    if (path.IsEmpty() || XStrEqualExact(path.p, L"-"))
        return;
    bool error = false;
    uint64_t created = FileCreationTime(path, &error);
    // When the time cannot be read, the source date is left out and no made-up date is added.
    if (error)
        return;
    STSystemTime local;
    FileTimeToSystemTime(&created, &local);
    AddSourceDateField(tag, local);
}

void AddOriginFields(NTag& tag, const XStr& path)
{
    // These fields decide where files go: a file's own tag may not supply them.
    tag.RemoveAll(L"origpath");
    // Removed even when nothing replaces it: for a path without a folder "origpath" stays absent.
    tag.RemoveAll(L"origfilename");
    if (path.FindChar(L'/'))
        tag.Add(L"origpath", GetFolderPath(path).p);
    tag.Add(L"origfilename", GetFileTitle(path).p);
}

void AddUniqueField(NTag& tag)
{
    // Made once, on the first call. The inner mutex is static too, so the pointer stays valid for
    // the life of the process. The mutex orders the threads of one process, and the write cycle
    // below the processes.
    static pthread_mutex_t* lock = [] {
        static pthread_mutex_t m;
        return InitRecursiveMutex(&m);
    }();
    pthread_mutex_lock(lock);
    // Read and raise in one write cycle of the settings store, so worker
    // processes naming files at the same time never get the same number.
    uint32_t value = 0;
    bool written = XRegistry::WriteCycle([&](XRegistry& settings) {
        value = XRegistry::ValueAsDWORD(settings.FindValue(nullptr, nullptr, L"Unique"), nullptr) + 1;
        settings.SetValue(nullptr, nullptr, L"Unique", new XJSON::Number(value));
    });
    // If the store cannot be written, the tag still gets a number, one above the stored value,
    // which itself is not raised.
    if (!written)
        value = XRegistry::GetDWORD(L"Unique") + 1;
    // Removing comes first because the expansion uses the first element of a name; an older one
    // would hide the new number.
    tag.RemoveAll(L"unique");
    tag.Add(L"unique", XStr::FromUInt32(value).p);
    pthread_mutex_unlock(lock);
}

void AddLengthFields(NTag& tag, int64_t milliseconds)
{
    // A length that is zero or negative counts as unknown, and none of the four fields is added.
    if (milliseconds < 1)
        return;
    // A string of one character, as Replace takes a text.
    const wchar_t separator[2] = {InitNumberFormat().timeSeparator, 0};
    auto clock = [&](int style) {
        XStr text = FormatDuration(uint64_t(milliseconds), style);
        // The system's separator, such as ":", is changed to a dot, so "3:05" is written "3.05"; a
        // dot needs no change.
        if (separator[0] != L'.')
            text.Replace(separator, L".");
        return text;
    };
    tag.Add(L"length", XStr::FromInt64(milliseconds).p);
    // Whole seconds, rounded down: 185999 gives 185.
    tag.Add(L"length_seconds", XStr::FromInt64(milliseconds / 1000).p);
    tag.Add(L"length_mmss", clock(1).p);
    tag.Add(L"length_hhmmss", clock(2).p);
}
