/*
 * Formats each message once into a fixed buffer and sends that text to both outputs.
 */
#include "platform/SystemLog.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace czplatform {

void LogToSystem(const char* format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    // Text beyond 2047 characters is cut off.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "Cadenzio: %s\n", line);
    // Passed as an argument, so that percent signs in the text are not read as a format.
    syslog(LOG_NOTICE, "%s", line);
}

} // namespace czplatform
