// The JSON reader takes the settings file and web-service replies: any bytes
// must parse or be refused, and what parses must write out and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/settings/XJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<XJSON::AnyType> v(XJSON::ParseUTF8(reinterpret_cast<const char*>(data), size));
    if (!v)
        return 0;
    std::string text = XJSON::ToUTF8(v.get());
    std::unique_ptr<XJSON::AnyType> again(XJSON::ParseUTF8(text.data(), text.size()));
    if (!again)
        abort();   // our own output must always read back
    if (XJSON::ToUTF8(again.get()) != text)
        abort();
    return 0;
}
