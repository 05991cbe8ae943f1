// A hand-off message comes from whatever connects to the program's socket.
// Whatever the bytes, what is read is a list of absolute paths without NUL
// bytes, and the message those paths make reads back as the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/shell/HandOffMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<std::vector<std::string>> paths = ParseHandOffMessage(bytes);
    if (!paths)
        return 0;
    for (const std::string& p : *paths)
        if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos)
            abort();
    const std::string again = HandOffMessage(*paths);
    if (again.size() > bytes.size() || ParseHandOffMessage(again) != paths)
        abort();
    // Cut anywhere, the message is not one yet.
    if (ParseHandOffMessage(again.substr(0, again.size() - 1 - size % again.size())))
        abort();
    return 0;
}
