/*
 * Sorts program arguments into options and plain arguments in one pass, holding an option's name
 * until the next argument supplies its value, and draws random bytes from the kernel as
 * hexadecimal text.
 */
#include "kz/core/KZCommandLine.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZString.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace KZ {

void commandLine::parse(int argc, const char* const* argv)
{
    options.clear();
    program.clear();
    arguments.clear();
    if (argc <= 0)
        return;
    program = argv[0];
    std::string pending;
    bool havePending = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (havePending) {
            options[pending] = a;
            havePending = false;
        } else if (a.size() >= 2 && a[0] == '-') {
            // A lone "-" is too short to name an option and stays a plain argument.
            pending = a.substr(1);
            havePending = true;
        } else {
            arguments.push_back(a);
        }
    }
}

std::string randomHex()
{
    std::uint8_t bytes[64];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0) {
            // A signal may interrupt the call, which is then simply repeated.
            if (errno == EINTR)
                continue;
            throw file_access_error(text::fileAccessError);
        }
        got += static_cast<std::size_t>(r);
    }
    std::string hex = bytesToHex(bytes, sizeof bytes);
    zeroMemory(bytes, sizeof bytes);
    return hex;
}

} // namespace KZ
