/*
 * Turns the conditions of browse nodes into text and that text back into SQL. Values are written
 * as tokens, the texts are joined and nested while nodes are made, and before a statement runs
 * WhereToSql swaps the tokens for "?" and hands their values over for binding. Dynamic Browsing
 * filter texts take one step more: DsqlToWhere first reduces them to an ordinary where text, with
 * the tokens left untouched. The functions share no state and agree through the token form alone,
 * so a change to what WhereNumber or WhereText writes needs the same change in WhereToSql.
 */
#include "library/browse/BrowseConditions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Takes lower case only, the form WhereText writes, so the "A" of "4A" gives -1 and the token is
// refused.
int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return int(c - L'0');
    if (c >= L'a' && c <= L'f')
        return int(c - L'a') + 10;
    return -1;
}

// What the SQL between tokens may hold: identifiers in double quotes,
// numbers, blanks, parentheses, comparisons and arithmetic.
bool AllowedOutsideToken(wchar_t c)
{
    // A bare "?" is not in the set, which keeps the placeholders in the SQL equal in number to the
    // values collected from tokens.
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
           std::wcschr(L" _\"()=<>*/.,-+", c) != nullptr;
}

} // namespace

XStr WhereNumber(int64_t value)
{
    return XStr(XStr(L"{n:", XStr::FromInt64(value).p).p, L"}");
}

XStr WhereText(const XStr& value)
{
    const char* utf8 = value.UTF8();
    std::wstring out = L"{s:";
    static const wchar_t kHex[] = L"0123456789abcdef";
    // "Az" becomes "{s:417a}". The bytes are read as unsigned, so that the shift stays within 0 to
    // 15 for bytes above 127.
    for (const unsigned char* b = reinterpret_cast<const unsigned char*>(utf8); *b; ++b) {
        out.push_back(kHex[*b >> 4]);
        out.push_back(kHex[*b & 15]);
    }
    out.push_back(L'}');
    return XStr(out.c_str());
}

XStr CombineWhere(const XStr& a, const XStr& b)
{
    if (b.IsEmpty())
        return a;
    if (a.IsEmpty())
        return XStr(XStr(L"(", b.p).p, L")");
    // Only b is bracketed here. A text passed as a must not have an OR at its top level, or the
    // AND would bind to its last part alone.
    return XStrFormat(L"(%s AND (%s))", a.p, b.p);
}

bool WhereToSql(const XStr& where, XStr& sql, std::vector<clMediaLibDatabase::BoundValue>& values)
{
    sql.Empty();
    std::wstring out;
    std::vector<clMediaLibDatabase::BoundValue> found;
    const wchar_t* p = where.p;
    while (*p) {
        if (*p == L'{') {
            const wchar_t kind = p[1];
            // The tests run left to right, so a text ending right after "{" fails on kind and p[2]
            // is not read.
            if ((kind != L'n' && kind != L's') || p[2] != L':')
                return false;
            const wchar_t* end = std::wcschr(p + 3, L'}');
            if (!end)
                return false;
            clMediaLibDatabase::BoundValue v;
            if (kind == L'n') {
                const wchar_t* d = p + 3;
                const bool negative = d < end && *d == L'-';
                if (negative)
                    ++d;
                // INT64_MAX has 19 digits, so a longer run cannot fit; "{n:}" and "{n:-}" are
                // refused as well.
                if (d == end || end - d > 19)
                    return false;
                // Digits past the 64-bit range are no number of the engine's
                // (and must not throw): the text is refused like any other
                // broken token. The magnitude is summed negative, whose range
                // reaches one further.
                int64_t value = 0;
                for (const wchar_t* q = d; q < end; ++q) {
                    if (*q < L'0' || *q > L'9')
                        return false;
                    const int digit = int(*q - L'0');
                    if (value < (INT64_MIN + digit) / 10)
                        return false;
                    value = value * 10 - digit;
                }
                // 9223372036854775808 without a sign ends up as INT64_MIN here, and negating that
                // would overflow.
                if (!negative && value == INT64_MIN)
                    return false;
                v.Number = negative ? value : -value;
            } else {
                // Each byte takes two digits. "{s:}" is valid and binds an empty text.
                if ((end - (p + 3)) % 2 != 0)
                    return false;
                v.IsText = true;
                for (const wchar_t* q = p + 3; q < end; q += 2) {
                    const int hi = HexDigit(q[0]), lo = HexDigit(q[1]);
                    if (hi < 0 || lo < 0)
                        return false;
                    v.Text.push_back(char(hi * 16 + lo));
                }
            }
            found.push_back(std::move(v));
            out.push_back(L'?');
            p = end + 1;
            continue;
        }
        if (!AllowedOutsideToken(*p) || (p[0] == L'-' && p[1] == L'-') || (p[0] == L'/' && p[1] == L'*'))
            return false;
        out.push_back(*p++);
    }
    // An odd count means an identifier is left open and would swallow the SQL that follows.
    if (std::count(out.begin(), out.end(), L'"') % 2 != 0)
        return false;
    sql = out.c_str();
    // Reached only when the whole text was accepted, so a refusal leaves the caller's values as
    // they were.
    values.insert(values.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return true;
}

XStr DsqlToWhere(const XStr& text, bool dropLast, const wchar_t* skipPrefix)
{
    std::wstring t(text.p);
    const std::wstring excludeNext = std::wstring(kDsqlExclude) + kDsqlSeparator;
    // Ties the exclusion mark to the component after it, so that splitting, dropping the last
    // piece and sorting cannot part the two.
    for (size_t at = t.find(excludeNext); at != std::wstring::npos; at = t.find(excludeNext, at + 1))
        t.replace(at, excludeNext.size(), L"EXCLUDE:");

    std::vector<std::wstring> pieces;
    const std::wstring separator(kDsqlSeparator);
    for (size_t start = 0;;) {
        const size_t at = t.find(separator, start);
        pieces.push_back(t.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
        if (at == std::wstring::npos)
            break;
        start = at + separator.size();
    }
    // Must come before the sort, since "last" means the last one in the filter text.
    if (dropLast && !pieces.empty())
        pieces.pop_back();
    // The same components chosen in another order give the same where text.
    std::sort(pieces.begin(), pieces.end());

    struct Group {
        std::wstring name;
        bool negated;
        std::vector<std::wstring> conditions;
    };
    std::vector<Group> groups;
    const std::wstring skip = skipPrefix ? skipPrefix : L"";
    for (const std::wstring& piece : pieces) {
        if (!skip.empty() && piece.compare(0, skip.size(), skip) == 0)
            continue;
        // Only the first "=" splits: "Genre=("t_genre"={n:5})" has the name "Genre", and its
        // condition keeps its own "=".
        const size_t equals = piece.find(L'=');
        std::wstring name = piece.substr(0, equals);
        const std::wstring condition = equals == std::wstring::npos ? std::wstring() : piece.substr(equals + 1);
        bool negated = false;
        if (name.compare(0, 8, L"EXCLUDE:") == 0) {
            name.erase(0, 8);
            negated = true;
        }
        // A field chosen without a value, or an exclusion with nothing after
        // it, selects nothing yet: it must not become "()".
        if (name.empty() || condition.empty())
            continue;
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const Group& g) { return g.name == name && g.negated == negated; });
        if (it == groups.end())
            it = groups.insert(groups.end(), Group{name, negated, {}});
        it->conditions.push_back(condition);
    }

    std::wstring out;
    for (const Group& g : groups) {
        if (!out.empty())
            out += L" AND ";
        if (g.negated)
            out += L" NOT ";
        out += L"(";
        for (size_t i = 0; i < g.conditions.size(); ++i) {
            if (i)
                out += L" OR ";
            out += g.conditions[i];
        }
        out += L")";
    }
    return XStr(out.c_str());
}

bool LetterFilterPasses(uint32_t filter, const XStr& text)
{
    if (filter == 0 || filter == L'*')
        return true;
    // An empty text counts as not beginning with a letter, so '.' passes it and 'a' to 'z' do not.
    const wchar_t c = text.IsEmpty() ? 0 : text.p[0];
    const bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
    if (filter == L'.')
        return !letter;
    const wchar_t lower = (c >= L'A' && c <= L'Z') ? wchar_t(c + 32) : c;
    return uint32_t(lower) == filter;
}
