// The exception family of the KZ namespace. Every failure inside KZ is one of
// these; callers outside catch them as std::exception and show what(). The
// classes carry no data beyond the message, so copying one is cheap and a
// caught exception can be kept and rethrown later.
#pragma once

#include <stdexcept>
#include <string>

namespace KZ {

#define KZ_EXCEPTION_CLASS(name, base)                                     \
    class name : public base {                                             \
    public:                                                                \
        explicit name(const char* message) : base(message) {}              \
    };

KZ_EXCEPTION_CLASS(invalid_input, std::runtime_error)
KZ_EXCEPTION_CLASS(invalid_url, invalid_input)
KZ_EXCEPTION_CLASS(invalid_proxy_url, invalid_url)
KZ_EXCEPTION_CLASS(overflow, std::overflow_error)
KZ_EXCEPTION_CLASS(bug_check, std::runtime_error)
KZ_EXCEPTION_CLASS(not_implemented, std::runtime_error)
KZ_EXCEPTION_CLASS(file_access_error, std::runtime_error)
KZ_EXCEPTION_CLASS(file_not_found, file_access_error)
KZ_EXCEPTION_CLASS(file_already_exists, file_access_error)
KZ_EXCEPTION_CLASS(directory_not_empty, file_access_error)
KZ_EXCEPTION_CLASS(network_error, std::runtime_error)
KZ_EXCEPTION_CLASS(network_error_connect, network_error)
KZ_EXCEPTION_CLASS(network_error_timeout, network_error)
KZ_EXCEPTION_CLASS(exception_network_authentication, std::runtime_error)
KZ_EXCEPTION_CLASS(user_abort, std::runtime_error)
KZ_EXCEPTION_CLASS(function_interrupted, std::runtime_error)

#undef KZ_EXCEPTION_CLASS

// Refusal by the server (HTTP 403); its text is composed by the request.
class denied : public std::runtime_error {
public:
    explicit denied(const char* message) : std::runtime_error(message) {}
    explicit denied(const std::string& message) : std::runtime_error(message) {}
};

// The standard texts every thrower passes.
namespace text {
inline constexpr const char* invalidInput = "invalid input";
inline constexpr const char* invalidUrl = "invalid URL";
inline constexpr const char* invalidProxyUrl = "invalid proxy URL";
inline constexpr const char* overflow = "overflow";
inline constexpr const char* bugCheck = "bug check";
inline constexpr const char* notImplemented = "not implemented";
inline constexpr const char* fileAccessError = "file access error";
inline constexpr const char* fileNotFound = "file not found";
inline constexpr const char* fileAlreadyExists = "file already exists";
inline constexpr const char* directoryNotEmpty = "directory not empty";
inline constexpr const char* networkError = "network error";
inline constexpr const char* couldNotConnect = "could not connect";
inline constexpr const char* networkTimeout = "network timeout";
inline constexpr const char* networkAuthentication = "Network authentication error";
inline constexpr const char* userAbort = "user abort";
inline constexpr const char* functionInterrupted = "function interrupted";
} // namespace text

// Throwers that use the standard text; they keep the call sites short and the
// texts in one place.
[[noreturn]] inline void throwInvalidInput() { throw invalid_input(text::invalidInput); }
[[noreturn]] inline void throwOverflow() { throw overflow(text::overflow); }
[[noreturn]] inline void throwBugCheck() { throw bug_check(text::bugCheck); }
[[noreturn]] inline void throwUserAbort() { throw user_abort(text::userAbort); }
[[noreturn]] inline void throwNetworkError() { throw network_error(text::networkError); }

} // namespace KZ
