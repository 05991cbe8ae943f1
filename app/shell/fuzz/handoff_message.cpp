// A hand-off message comes from whatever connects to the program's socket.
// Whatever the bytes, what is read is one of the two commands, with a list
// of absolute paths without NUL bytes for editing tags and none for the
// launcher, and the message that request makes reads back as the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/shell/HandOffMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<HandOffRequest> request = ParseHandOffMessage(bytes);
    if (!request)
        return 0;
    if (request->command == HandOffRequest::Command::ShowLauncher && !request->paths.empty())
        abort();
    for (const std::string& p : request->paths)
        if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos)
            abort();
    const std::string again = HandOffMessage(*request);
    if (again.size() > bytes.size() || ParseHandOffMessage(again) != request)
        abort();
    // Cut anywhere, the message is not one yet.
    if (ParseHandOffMessage(again.substr(0, again.size() - 1 - size % again.size())))
        abort();
    return 0;
}
