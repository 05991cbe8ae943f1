// JSON documents come from outside (files of other programs, web replies):
// whatever the bytes, a value the bridge reads converts back to a tree
// (never deeper than the bound, so no nesting runs it out of stack), and
// once written it reads and writes again unchanged: saving a document the
// program read never drifts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ui/json/JSONBridge.h"

namespace {

std::string Write(const JSONValue& value)
{
    std::unique_ptr<XJSON::AnyType> tree(JSON::toXJSON(value));
    if (!tree)
        abort();
    return XJSON::ToUTF8(tree.get());
}

std::optional<JSONValue> Read(const std::string& text)
{
    std::unique_ptr<XJSON::AnyType> tree(XJSON::ParseUTF8(text.data(), text.size()));
    return JSON::fromXJSON(tree.get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::optional<JSONValue> value = Read(std::string(reinterpret_cast<const char*>(data), size));
    if (!value)
        return 0;
    const std::string first = Write(*value);
    const std::optional<JSONValue> reread = Read(first);
    if (!reread)
        abort();
    if (Write(*reread) != first)
        abort();
    return 0;
}
