// JSON documents come from outside (files of other programs, web replies):
// whatever the bytes, the bridge's value written out and read back through
// the bridge is the same value, and no nesting runs it out of stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ui/json/JSONBridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<XJSON::AnyType> tree(XJSON::ParseUTF8(reinterpret_cast<const char*>(data), size));
    const std::optional<JSONValue> value = JSON::fromXJSON(tree.get());
    if (!value)
        return 0;
    std::unique_ptr<XJSON::AnyType> back(JSON::toXJSON(*value));
    if (!back)
        abort();
    const std::string text = XJSON::ToUTF8(back.get());
    std::unique_ptr<XJSON::AnyType> again(XJSON::ParseUTF8(text.data(), text.size()));
    const std::optional<JSONValue> reread = JSON::fromXJSON(again.get());
    // NaN never equals itself and is written as null: values holding one
    // cannot come from a parsed document.
    if (!reread || !(*reread == *value))
        abort();
    return 0;
}
