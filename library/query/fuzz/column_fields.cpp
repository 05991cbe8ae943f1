// "IDTagDatabaseFields.txt" is a file the user may edit: whatever it holds,
// a spec file the parser accepts must give a CREATE statement that SQLite
// takes as one statement and that makes exactly the columns the specs
// describe; the accepted specs, written out again, read back the same; a
// refused file gives a message and no specs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "library/query/ColumnFields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<ColumnSpec> specs;
    XStrList lines;
    XStr error;
    if (!ParseColumnSpecs(data, size, specs, lines, error)) {
        if (error.IsEmpty() || !specs.empty() || lines.Count() != 0)
            abort();
        return 0;
    }
    if (!error.IsEmpty() || lines.Count() != int64_t(specs.size()))
        abort();
    for (const ColumnSpec& spec : specs)
        if (!IsValidColumnName(spec.Name) || !IsValidColumnType(spec.Type) || spec.Count > kMaxExtraValueColumns)
            abort();

    // Round trip through the normalised lines.
    std::string again;
    for (int64_t i = 0; i < lines.Count(); ++i)
        again += std::string(lines[i].UTF8()) + "\r\n";
    std::vector<ColumnSpec> specs2;
    XStrList lines2;
    if (!ParseColumnSpecs(again.data(), again.size(), specs2, lines2, error) || specs2.size() != specs.size())
        abort();
    for (size_t i = 0; i < specs.size(); ++i)
        if (std::wcscmp(specs[i].Name.p, specs2[i].Name.p) != 0 || specs[i].Count != specs2[i].Count ||
            std::wcscmp(specs[i].Type.p, specs2[i].Type.p) != 0)
            abort();

    // SQLite takes the statement whole and makes exactly these columns.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        abort();
    const std::string create = CreateTableSql(specs).UTF8();
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, create.c_str(), int(create.size()) + 1, &statement, &tail) != SQLITE_OK ||
        !statement || std::strlen(tail) != 0 || sqlite3_step(statement) != SQLITE_DONE)
        abort();
    sqlite3_finalize(statement);
    if (sqlite3_prepare_v2(db, "SELECT * FROM uMediaTable", -1, &statement, nullptr) != SQLITE_OK)
        abort();
    if (uint32_t(sqlite3_column_count(statement)) != TableColumnCount(specs))
        abort();
    int column = int(std::size(kFixedColumns));
    for (const ColumnSpec& spec : specs)
        for (uint32_t k = 0; k <= spec.Count; ++k)
            if (std::strcmp(sqlite3_column_name(statement, column++), SqlColumnName(spec.Name, k).UTF8()) != 0)
                abort();
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return 0;
}
