// The columns of the query database: what "IDTagDatabaseFields.txt" says
// (one "name,count,type" per line), the checks every spec passes before it
// reaches SQL, the CREATE statement made from the specs and the small text
// functions that take multi-value tag texts apart.
//
// A name whose text begins with "t_" holds value-table indexes; count is the
// number of extra columns for further values of a multi-value field (count 3
// gives four columns); type is the SQL type of the columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/text/XList.h"
#include "base/text/XStr.h"

// The built-in specs, ";" standing for a line end.
inline constexpr const wchar_t* kBuiltInColumnSpecs =
    L"title,0,NVARCHAR(150);t_artist,3,INTEGER;t_album artist,3,INTEGER;t_album,0,INTEGER;t_genre,3,INTEGER;"
    L"year,0,INTEGER;track,0,NVARCHAR(10);disc,0,NVARCHAR(10);t_composer,3,INTEGER;t_conductor,0,INTEGER;"
    L"compilation,0,INTEGER;t_style,3,INTEGER";

// The file name as messages show it.
inline constexpr const wchar_t* kColumnSpecsFileName = L"IDTagDatabaseFields.txt";

// Largest count of one spec, and of columns in the whole table.
inline constexpr uint32_t kMaxExtraValueColumns = 99;
inline constexpr uint32_t kMaxTableColumns = 1000;

// The five columns every table starts with.
inline constexpr const wchar_t* kFixedColumns[] = {L"iId", L"FileIndexIDX", L"FileModTime", L"FileCreateTime",
                                                    L"ArtIndex"};

struct ColumnSpec {
    XStr Name;        // as written, "t_" prefix included
    uint32_t Count = 0;
    XStr Type;        // as written
    bool IsValueTable() const { return Name.Length() >= 2 && Name.p[0] == L't' && Name.p[1] == L'_'; }
    // The tag field the column holds: the name without "t_".
    XStr FieldName() const { return IsValueTable() ? Name.Mid(3) : Name; }
};

// A name made of ASCII letters, digits, spaces and "_" only (not empty).
bool IsValidColumnName(const XStr& name);
// One of INTEGER, INT, TEXT, REAL, NUMERIC, BLOB, or VARCHAR, NVARCHAR, CHAR,
// NCHAR with a length of one to five digits in parentheses (ASCII case
// ignored).
bool IsValidColumnType(const XStr& type);

// The SQL column name of a spec name: every space becomes "_s_", then value
// number k is appended in decimal (nothing for k = 0).
XStr SqlColumnName(const XStr& name, uint32_t k = 0);
// The column name in double quotes for SQL text; empty when the name is not
// a valid column name (spaces then are "_s_", so a valid name of a spec
// gives a valid column name).
XStr SqlQuotedColumn(const XStr& columnName);

// Splits a spec at its first two commas; false when it has fewer.
bool SplitColumnSpec(const XStr& spec, XStr& name, XStr& count, XStr& type);
// A text up to its first CR.
XStr FirstValue(const XStr& text);
// The k-th (0-based) piece between CRs; empty when there are fewer.
XStr NthValue(const XStr& text, uint32_t k);

// Result rows as SQLite hands them to a row callback: `columns` values and
// names, a value null for SQL NULL.
// The position of the column of that name, -1 when the row has none.
int32_t FindColumnIndex(int columns, char** names, const XStr& name);
// The value at a position as text; empty for NULL or a position outside the row.
XStr GetColumnText(int32_t position, char** values, int columns);
// The value of the column of that name, "{arg_no_exist}" when the row has
// no such column.
XStr LookupNamedArg(const XStr& name, char** values, char** names, int columns);

// Reads the specs of the file's bytes: one per line up to the first empty
// line, each part trimmed of spaces. True with the specs (none for an empty
// file) and their lines ("name,count,type"); false, with a message that
// names the file, the line and what is wrong, when any spec fails its checks
// or two columns would have the same name.
bool ParseColumnSpecs(const void* bytes, size_t size, std::vector<ColumnSpec>& specs, XStrList& lines,
                      XStr& error);
// The built-in specs (which pass every check).
void BuiltInColumnSpecs(std::vector<ColumnSpec>& specs, XStrList& lines);
// The file form of the built-in specs: CR LF between the lines, none after
// the last.
std::string BuiltInColumnSpecsText();

// The CREATE statement of "uMediaTable" for specs that passed the checks.
XStr CreateTableSql(const std::vector<ColumnSpec>& specs);
// The number of columns of that table.
uint32_t TableColumnCount(const std::vector<ColumnSpec>& specs);
