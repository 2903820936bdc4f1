/*
 * Writes one printf-style line to syslog at info level, opening the log on first use.
 */
#include "SystemLog.h"

#include <cstdarg>
#include <mutex>
#include <syslog.h>

void SystemLog(const char* format, ...) {
    static std::once_flag opened;
    // call_once makes concurrent first calls open the log exactly once.
    std::call_once(opened, [] { openlog("tonekey", LOG_PERROR | LOG_PID, LOG_USER); });
    va_list args;
    va_start(args, format);
    vsyslog(LOG_INFO, format, args);
    va_end(args);
}
