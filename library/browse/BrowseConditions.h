// The conditions of browse nodes. A node's where text is SQL made by the
// engine alone: column names that passed the column checks (in double
// quotes), fixed operators and functions, and value tokens. A value that
// came from a tag or the user never stands in the text as SQL: it is a
// token, "{n:<decimal>}" for a number or "{s:<hex of its UTF-8>}" for a
// text, and becomes a bound parameter when the statement runs
// (WhereToSql). Tokens hold no "=", "{_DSQL_}" or quote, so where texts can
// be kept inside Dynamic Browsing's filter texts and taken apart again.
#pragma once

#include <cstdint>
#include <vector>

#include "base/text/XStr.h"
#include "library/query/MediaLibDatabase.h"

// Separator of the components of a Dynamic Browsing filter text, and the
// component that makes the next one an exclusion.
inline constexpr const wchar_t* kDsqlSeparator = L"{_DSQL_}";
inline constexpr const wchar_t* kDsqlExclude = L"EXCLUDE";

// Value tokens.
XStr WhereNumber(int64_t value);
XStr WhereText(const XStr& value);

// a when b is empty; "(b)" when a is empty; otherwise "(a AND (b))".
XStr CombineWhere(const XStr& a, const XStr& b);

// The SQL of a where text: every token replaced by "?" and its value
// appended to values. False (sql empty) when the text holds anything but
// the engine's own forms: a quote, a ";", a comment, a broken token.
bool WhereToSql(const XStr& where, XStr& sql, std::vector<clMediaLibDatabase::BoundValue>& values);

// The SQL condition of a Dynamic Browsing filter text: components of one
// field are ORed, fields are ANDed, excluded fields negated. With dropLast
// the last component is left out; components beginning with skipPrefix
// are left out. Components without a condition (a field chosen without a
// value, an "EXCLUDE" with nothing after it) add nothing.
XStr DsqlToWhere(const XStr& text, bool dropLast, const wchar_t* skipPrefix);

// The letter filter of a node: 0 or '*' passes everything, '.' passes texts
// that do not begin with an ASCII letter, 'a'..'z' texts beginning with that
// letter in either case.
bool LetterFilterPasses(uint32_t filter, const XStr& text);
