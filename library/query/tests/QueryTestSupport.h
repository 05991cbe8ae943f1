// Helpers of the query database's tests: rows of a statement as text, the
// sqlite3 command-line tool as an independent peer, and CSV text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/process/ChildProcess.h"
#include "library/query/MediaLibDatabase.h"
#include "library/tests/LibraryTestSupport.h"

namespace querytest {

using Rows = std::vector<std::vector<std::string>>;

// The rows of one statement ("<null>" for NULL), and its error text.
inline Rows Query(clMediaLibDatabase& db, const wchar_t* sql, std::string* error = nullptr)
{
    Rows rows;
    XStr message;
    db.Exec(
        sql, message,
        [](void* context, int columns, char** values, char** /*names*/) {
            auto* out = static_cast<Rows*>(context);
            out->emplace_back();
            for (int c = 0; c < columns; ++c)
                out->back().push_back(values[c] ? values[c] : "<null>");
            return 0;
        },
        &rows);
    if (error)
        *error = message.UTF8();
    else
        EXPECT_TRUE(message.IsEmpty()) << message.UTF8() << " in " << XStr(sql).UTF8();
    return rows;
}

// One value of the first row.
inline std::string Value(clMediaLibDatabase& db, const wchar_t* sql)
{
    const Rows rows = Query(db, sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

inline std::string Utf8(const XStr& s)
{
    return s.UTF8();
}

// One CSV field, quoted as RFC 4180 asks.
inline std::string CsvField(const std::string& v)
{
    std::string out = "\"";
    for (char c : v) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Runs `sqlite3 -batch -bail :memory:` on the script, returns what it printed
// (empty, with the test failed, when it did not exit 0).
inline std::string Sqlite3Cli(const std::string& folder, const std::string& script)
{
    const std::string scriptPath = folder + "/script.sql", outPath = folder + "/cli.out";
    cztest::WriteFile(scriptPath, script);
    const std::string cmd = "sqlite3 -batch -bail :memory: < '" + scriptPath + "' > '" + outPath + "' 2>&1";
    const bool ok = libtest::Run(cmd);
    const std::string out = cztest::ReadFile(outPath);
    EXPECT_TRUE(ok) << out;
    return ok ? out : std::string();
}

} // namespace querytest
