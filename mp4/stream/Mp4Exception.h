// The MP4 library's errors.  Every failure of lib4pm is one of these; callers
// tell a file that merely ends early (exception_truncation) from one that is
// damaged or unsupported (every other class).
#pragma once

#include <stdexcept>
#include <string>

namespace lib4pm {

class exception : public std::runtime_error {
public:
    explicit exception(const char* text) : std::runtime_error(text) {}
    explicit exception(const std::string& text) : std::runtime_error(text) {}
};

class exception_truncation : public exception {
public:
    explicit exception_truncation(const char* text = "invalid or incomplete data") : exception(text) {}
};

class exception_out_of_range : public exception {
public:
    explicit exception_out_of_range(const char* text = "array access out of range") : exception(text) {}
};

class exception_overflow : public exception {
public:
    explicit exception_overflow(const char* text = "overflow") : exception(text) {}
};

class exception_invalid_timescale : public exception {
public:
    explicit exception_invalid_timescale(const char* text = "invalid time scale value") : exception(text) {}
};

class exception_assert : public exception {
public:
    explicit exception_assert(const char* text = "assert failure") : exception(text) {}
};

} // namespace lib4pm
