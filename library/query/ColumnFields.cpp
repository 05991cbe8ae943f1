/*
 * Turns a text of column definitions, one "name,count,type" per line, into checked specs and into
 * the SQL that creates the table, and reads cells back by column name or position.
 * ParseColumnSpecs is the gate: it splits each line, checks name, count and type, and refuses
 * columns that clash or are too many. CreateTableSql and TableColumnCount then rely on specs that
 * passed it. SqlColumnName gives the expanded names to both the clash check and the SQL, so the
 * two can't disagree. The functions share no state; results go back through return values and
 * reference parameters.
 */
#include "library/query/ColumnFields.h"

#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <unordered_set>

namespace {

bool IsAsciiLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool IsAsciiDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// Changes a to z only, whatever the locale, which matches how SQLite compares column names:
// non-ASCII letters keep their case.
wchar_t UpperAscii(wchar_t c)
{
    return c >= L'a' && c <= L'z' ? wchar_t(c - 32) : c;
}

std::wstring UpperAscii(const wchar_t* text)
{
    std::wstring s(text);
    for (wchar_t& c : s)
        c = UpperAscii(c);
    return s;
}

// Strips spaces and tabs at both ends and nothing else; a text made only of these gives an empty
// string, since the second loop stops at a.
XStr Trimmed(const std::wstring& text)
{
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == L' ' || text[a] == L'\t'))
        ++a;
    while (b > a && (text[b - 1] == L' ' || text[b - 1] == L'\t'))
        --b;
    return XStr(text.substr(a, b - a).c_str());
}

// What a message shows of a text from the file: at most 60 characters.
XStr Shown(const XStr& text)
{
    XStr s = text.Length() > 60 ? XStr(text.Left(60).p, L"...") : text;
    return XStr(XStr(L"\"", s.p).p, L"\"");
}

XStr LineMessage(size_t line, const XStr& what)
{
    XStr m;
    m.Format(L"\"%ls\" line %u: %ls", kColumnSpecsFileName, unsigned(line), what.p);
    return m;
}

// Splits the bytes into lines at LF, CR or CR LF (a UTF-8 byte-order mark at
// the start is passed over); each line decoded as UTF-8, bytes that start no
// valid sequence becoming U+FFFD.
template <class Line>
void ForEachLine(const void* bytes, size_t size, Line line)
{
    const char* p = static_cast<const char*>(bytes);
    size_t i = 0;
    if (size >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
        static_cast<unsigned char>(p[2]) == 0xBF)
        i = 3;
    std::string raw;
    std::wstring decoded;
    while (i < size) {
        size_t end = i;
        while (end < size && p[end] != '\n' && p[end] != '\r')
            ++end;
        // A NUL byte would end the decoded text early, hiding the rest of
        // the line from the checks; it is decoded as U+FFFD like any other
        // byte that starts no character.
        raw.assign(p + i, end - i);
        for (char& c : raw)
            if (c == '\0')
                c = char(0x80);
        // A UTF-8 byte never yields more than one wide character, so the byte count plus one for
        // the terminator is enough room.
        decoded.assign(raw.size() + 1, L'\0');
        const size_t n = Utf8ToWideReplacing(raw.data(), raw.size(), decoded.data());
        // The returned count includes the terminator, which must not stay in the string.
        decoded.resize(n ? n - 1 : 0);
        if (!line(decoded))
            return;
        // CR LF has to be passed over as one ending. Taken as two it would add an empty line, and
        // ParseColumnSpecs stops at the first blank line.
        if (end < size && p[end] == '\r' && end + 1 < size && p[end + 1] == '\n')
            ++end;
        i = end + 1;
    }
}

// Takes one or two digits, so the sum can't overflow; "07" gives 7, while an empty text, a sign or
// a third digit is refused. The count may already be changed when false is returned.
bool ParseCount(const XStr& text, uint32_t& count)
{
    if (text.IsEmpty() || text.Length() > 2)
        return false;
    count = 0;
    for (int i = 0; i < text.Length(); ++i) {
        if (!IsAsciiDigit(text.p[i]))
            return false;
        count = count * 10 + uint32_t(text.p[i] - L'0');
    }
    return count <= kMaxExtraValueColumns;
}

} // namespace

bool IsValidColumnName(const XStr& name)
{
    if (name.IsEmpty())
        return false;
    for (const wchar_t* c = name.p; *c; ++c)
        if (!IsAsciiLetter(*c) && !IsAsciiDigit(*c) && *c != L' ' && *c != L'_')
            return false;
    return true;
}

// CreateTableSql writes the type into the statement unquoted, so only these spellings pass, in
// either case and without inner spaces.
bool IsValidColumnType(const XStr& type)
{
    const std::wstring t = UpperAscii(type.p);
    for (const wchar_t* plain : {L"INTEGER", L"INT", L"TEXT", L"REAL", L"NUMERIC", L"BLOB"})
        if (t == plain)
            return true;
    for (const wchar_t* sized : {L"NVARCHAR(", L"VARCHAR(", L"NCHAR(", L"CHAR("}) {
        const size_t n = std::wcslen(sized);
        // At least one digit and the closing bracket must follow the prefix. For "VARCHAR(40)" n
        // is 8 and the size 11, which leaves 2 digits; "VARCHAR()" is too short.
        if (t.size() < n + 2 || t.compare(0, n, sized) != 0 || t.back() != L')')
            continue;
        const size_t digits = t.size() - n - 1;
        if (digits > 5)
            return false;
        for (size_t i = n; i < t.size() - 1; ++i)
            if (!IsAsciiDigit(t[i]))
                return false;
        return true;
    }
    return false;
}

// Column k of a spec: "Album Artist" gives "Album_s_Artist" for k = 0 and "Album_s_Artist2" for k
// = 2. Distinct specs can meet here, as "A B" and "A_s_B" do, so clashes must be looked for on
// this result and not on the spec's name.
XStr SqlColumnName(const XStr& name, uint32_t k)
{
    XStr column(name);
    column.Replace(L" ", L"_s_");
    if (k > 0)
        column.Append(XStr::FromUInt32(k).p);
    return column;
}

// Expects a name already passed through SqlColumnName: one that still holds a space gives an empty
// string, as does any invalid name. No quote character can get past the check, so none needs
// escaping.
XStr SqlQuotedColumn(const XStr& columnName)
{
    if (!IsValidColumnName(columnName) || columnName.Find(L" "))
        return XStr();
    XStr quoted(L"\"");
    quoted.Append(columnName.p);
    quoted.AppendChar(L'"');
    return quoted;
}

// Cuts at the first two commas only; further commas stay in the type, where IsValidColumnType
// refuses them. With fewer than two, the whole spec becomes the name and the other parts are
// emptied.
bool SplitColumnSpec(const XStr& spec, XStr& name, XStr& count, XStr& type)
{
    const std::wstring s(spec.p);
    const size_t first = s.find(L',');
    const size_t second = first == std::wstring::npos ? first : s.find(L',', first + 1);
    if (second == std::wstring::npos) {
        name = spec;
        count.Empty();
        type.Empty();
        return false;
    }
    name = XStr(s.substr(0, first).c_str());
    count = XStr(s.substr(first + 1, second - first - 1).c_str());
    type = XStr(s.substr(second + 1).c_str());
    return true;
}

// Values in one text are separated by CR. FindChar counts from 1 and gives 0 for none, hence the
// minus one.
XStr FirstValue(const XStr& text)
{
    const int cr = text.FindChar(L'\r');
    return cr ? text.Left(cr - 1) : text;
}

// Counts from 0: in "Rock\rPop", k = 1 gives "Pop" and k = 2 an empty string, which can't be told
// from a value that is itself empty.
XStr NthValue(const XStr& text, uint32_t k)
{
    const wchar_t* p = text.p;
    for (uint32_t i = 0; i < k; ++i) {
        p = std::wcschr(p, L'\r');
        if (!p)
            return XStr();
        ++p;
    }
    const wchar_t* end = std::wcschr(p, L'\r');
    if (!end)
        return XStr(p);
    XStr piece;
    piece.Assign(p, int(end - p) + 1);
    return piece;
}

// Compares exact UTF-8 bytes, case included, unlike the clash check in ParseColumnSpecs. The first
// match wins, and -1 means none.
int32_t FindColumnIndex(int columns, char** names, const XStr& name)
{
    const char* wanted = name.UTF8();
    for (int c = 0; c < columns; ++c)
        if (names[c] && std::strcmp(names[c], wanted) == 0)
            return c;
    return -1;
}

XStr GetColumnText(int32_t position, char** values, int columns)
{
    if (position < 0 || position >= columns || !values[position])
        return XStr();
    return XStr::FromUTF8(values[position]);
}

// The marker text tells a column that is absent from one whose value is null or empty; those two
// both give an empty string.
XStr LookupNamedArg(const XStr& name, char** values, char** names, int columns)
{
    const int32_t at = FindColumnIndex(columns, names, name);
    return at < 0 ? XStr(L"{arg_no_exist}") : GetColumnText(at, values, columns);
}

bool ParseColumnSpecs(const void* bytes, size_t size, std::vector<ColumnSpec>& specs, XStrList& lines, XStr& error)
{
    specs.clear();
    lines.Clear();
    error.Empty();
    size_t lineNumber = 0;
    uint32_t columns = uint32_t(std::size(kFixedColumns));
    std::unordered_set<std::wstring> seen;
    // The fixed columns take their names first, so a spec that repeats one is refused like any
    // other duplicate.
    for (const wchar_t* fixed : kFixedColumns)
        seen.insert(UpperAscii(fixed));
    ForEachLine(bytes, size, [&](const std::wstring& text) {
        ++lineNumber;
        // A blank line ends the definitions without an error: whatever follows is never looked at,
        // and an empty text succeeds with no specs.
        if (Trimmed(text).IsEmpty())
            return false;
        const XStr line(text.c_str());
        XStr name, count, type;
        if (!SplitColumnSpec(line, name, count, type)) {
            error = LineMessage(lineNumber, XStr(XStr(L"a column needs a name, a value count and a type, separated "
                                                      L"by commas: ",
                                                      Shown(line).p)
                                                     .p));
            return false;
        }
        ColumnSpec spec;
        spec.Name = Trimmed(name.p);
        spec.Type = Trimmed(type.p);
        if (!IsValidColumnName(spec.Name)) {
            error = LineMessage(lineNumber, XStr(XStr(L"the column name ", Shown(spec.Name).p).p,
                                                 L" may hold only ASCII letters, digits, spaces and \"_\""));
            return false;
        }
        if (!ParseCount(Trimmed(count.p), spec.Count)) {
            error = LineMessage(lineNumber, XStr(XStr(L"the value count ", Shown(Trimmed(count.p)).p).p,
                                                 L" is not a number from 0 to 99"));
            return false;
        }
        if (!IsValidColumnType(spec.Type)) {
            error = LineMessage(lineNumber,
                                XStr(XStr(L"the column type ", Shown(spec.Type).p).p,
                                     L" is not one of INTEGER, INT, TEXT, REAL, NUMERIC, BLOB, VARCHAR(n), "
                                     L"NVARCHAR(n), CHAR(n) and NCHAR(n)"));
            return false;
        }
        // A spec claims Count + 1 names. "Artist,2,TEXT" takes Artist, Artist1 and Artist2, so a
        // later spec named "artist1" is refused.
        for (uint32_t k = 0; k <= spec.Count; ++k) {
            const XStr column = SqlColumnName(spec.Name, k);
            if (!seen.insert(UpperAscii(column.p)).second) {
                error = LineMessage(lineNumber, XStr(XStr(L"the column ", Shown(column).p).p,
                                                     L" is already defined (names are compared ignoring case)"));
                return false;
            }
        }
        columns += spec.Count + 1;
        if (columns > kMaxTableColumns) {
            error = LineMessage(lineNumber, XStr(L"the table would have more than 1000 columns"));
            return false;
        }
        // The line is rebuilt from the checked parts, so " Artist , 07 , text " is stored as
        // "Artist,7,text"; the type keeps its case. This must come before spec is moved from.
        XStr normal(spec.Name);
        normal.AppendChar(L',');
        normal.Append(XStr::FromUInt32(spec.Count).p);
        normal.AppendChar(L',');
        normal.Append(spec.Type.p);
        lines.Add(normal);
        specs.push_back(std::move(spec));
        return true;
    });
    // A non-empty message is the only sign of failure that leaves the callback. Lines accepted
    // before the bad one are dropped too, so callers get all the specs or none.
    if (!error.IsEmpty()) {
        specs.clear();
        lines.Clear();
        return false;
    }
    return true;
}

std::string BuiltInColumnSpecsText()
{
    XStr text(kBuiltInColumnSpecs);
    text.Replace(L";", L"\r\n");
    return std::string(text.UTF8());
}

// Goes through the same parser as a text from a file, so the built-in specs meet the same checks
// and come out in the same normal form.
void BuiltInColumnSpecs(std::vector<ColumnSpec>& specs, XStrList& lines)
{
    const std::string text = BuiltInColumnSpecsText();
    XStr unused;
    ParseColumnSpecs(text.data(), text.size(), specs, lines, unused);
}

// Columns follow the order of the specs, each with its numbered ones right after it. The fixed
// columns are spelled out here but counted from kFixedColumns elsewhere, so a change to them must
// be made in both places.
XStr CreateTableSql(const std::vector<ColumnSpec>& specs)
{
    XStr sql(L"CREATE TABLE uMediaTable( iId INTEGER PRIMARY KEY AUTOINCREMENT, FileIndexIDX INTEGER, "
             L"FileModTime INTEGER, FileCreateTime INTEGER, ArtIndex INTEGER");
    for (const ColumnSpec& spec : specs)
        for (uint32_t k = 0; k <= spec.Count; ++k) {
            sql.Append(L", ");
            sql.Append(SqlQuotedColumn(SqlColumnName(spec.Name, k)).p);
            sql.AppendChar(L' ');
            sql.Append(spec.Type.p);
        }
    sql.Append(L");");
    return sql;
}

// Must add up the same way as the running total in ParseColumnSpecs: the fixed columns plus Count
// + 1 for each spec.
uint32_t TableColumnCount(const std::vector<ColumnSpec>& specs)
{
    uint32_t n = uint32_t(std::size(kFixedColumns));
    for (const ColumnSpec& spec : specs)
        n += spec.Count + 1;
    return n;
}
