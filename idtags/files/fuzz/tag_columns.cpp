// The ID tags file list keeps its columns as texts of the settings file
// ("id-Cols-*", "id-ColWidths-*", each list joined by CR) and takes the
// user's own tag fields from "Tag-CustomTags" (joined by ";"); any program
// may have written them.  The input is the custom fields, the names and the
// widths, separated by NUL bytes.  Every column read is one the list has,
// with a width of 0 (its own) or more; those columns, with a field of the
// user's own shown or hidden as the header menu does, read back the same
// once written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text/XStr.h"
#include "idtags/files/CZTagColumns.h"

namespace {

// A text as the settings store gives it back: UTF-8 through the program's
// wide strings, ending at the first NUL.
std::string Stored(const std::string& text)
{
    const XStr wide = XStr::FromUTF8Bytes(text.data(), text.size());
    return wide.IsEmpty() ? std::string() : std::string(wide.UTF8());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    std::vector<std::string> texts;
    size_t start = 0;
    for (size_t i = 0; i <= size && texts.size() < 3; ++i)
        if (i == size || data[i] == 0) {
            texts.push_back(Stored(std::string(reinterpret_cast<const char*>(data) + start, i - start)));
            start = i + 1;
        }
    texts.resize(3);
    const CZTagColumns columns(size % 2 == 0, texts[0]);
    for (const std::string& name : columns.allColumns())
        if (name.empty() || !columns.hasColumn(name))
            abort();
    std::vector<CZTagColumn> read = columns.columnsFromTexts(texts[1], texts[2]);
    for (const CZTagColumn& c : read)
        if (!columns.hasColumn(c.name) || c.width < 0)
            abort();
    // The header menu adds or takes away a column of the user's own.
    if (!columns.customColumns().empty())
        read = CZTagColumns::toggled(read, columns.customColumns()[size % columns.customColumns().size()]);
    // No columns at all is what no stored columns reads as: the defaults.
    if (read.empty())
        return 0;
    const CZTagColumns::ColumnTexts written = CZTagColumns::columnTexts(read);
    if (columns.columnsFromTexts(Stored(written.names), Stored(written.widths)) != read)
        abort();
    return 0;
}
