// Command-line parsing and random text of the KZ namespace.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace KZ {

// Splits argc/argv into the program name, options ("-name value", the name
// without its leading '-') and plain arguments. Every option takes exactly
// one value: the next argument, even when it starts with '-'.
struct commandLine {
    std::map<std::string, std::string> options;
    std::string program;
    std::vector<std::string> arguments;

    void parse(int argc, const char* const* argv);
};

// 128 lower-case hexadecimal digits from 64 random bytes of the system's
// generator; file_access_error when it cannot deliver them.
std::string randomHex();

} // namespace KZ
