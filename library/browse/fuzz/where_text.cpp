// Where texts and the values in them: a value of any bytes comes back out of
// the SQL as the same bound value, and whatever text is given, what passes
// holds no quote, statement end or comment of its own and exactly one "?"
// per bound value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library/browse/BrowseConditions.h"

namespace {

void CheckSql(const XStr& sql, const std::vector<clMediaLibDatabase::BoundValue>& values)
{
    const std::string s = sql.UTF8();
    if (s.find('\'') != std::string::npos || s.find(';') != std::string::npos || s.find("--") != std::string::npos ||
        s.find("/*") != std::string::npos || s.find('{') != std::string::npos)
        abort();
    if (size_t(std::count(s.begin(), s.end(), '?')) != values.size())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const XStr text = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    XStr sql;
    std::vector<clMediaLibDatabase::BoundValue> values;
    if (data[0] & 1) {
        int64_t number = 0;
        std::memcpy(&number, data + 1, std::min(size - 1, sizeof number));
        const XStr where = CombineWhere(XStr(XStr(L"\"mood\" = ", WhereText(text).p).p),
                                        XStr(XStr(L"\"t_genre\"=", WhereNumber(number).p).p));
        if (!WhereToSql(where, sql, values) || values.size() != 2 || !values[0].IsText ||
            values[0].Text != std::string(text.UTF8()) || values[1].IsText || values[1].Number != number)
            abort();
        CheckSql(sql, values);
        // The same value inside a Dynamic Browsing filter text survives it.
        const XStr filter = XStr(XStr(L"Mood=", where.p).p, L"{_DSQL_}EXCLUDE{_DSQL_}Genre=(\"t_genre\"={n:1})");
        values.clear();
        if (!WhereToSql(DsqlToWhere(filter, false, nullptr), sql, values) || values.size() != 3 ||
            values[1].Text != std::string(text.UTF8()))
            abort();
        return 0;
    }
    if (WhereToSql(text, sql, values))
        CheckSql(sql, values);
    else if (!sql.IsEmpty() || !values.empty())
        abort();
    return 0;
}
