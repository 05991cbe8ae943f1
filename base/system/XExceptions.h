// Exceptions the engines throw across the base library's users.
#pragma once

#include <stdexcept>

// Cancellation: thrown by a task that notices its cancel event.
class exception_user_abort : public std::runtime_error {
public:
    exception_user_abort() : std::runtime_error("User Abort") {}
};
