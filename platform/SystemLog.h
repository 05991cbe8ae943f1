// The desktop's system log, for messages no window shows: each line goes to
// standard error and to syslog.
#pragma once

namespace czplatform {

// printf-style; one line (no newline needed).
void LogToSystem(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace czplatform
