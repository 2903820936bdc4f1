// The system log for texts that cannot travel to the host (start-up errors
// and connection events). Opened with LOG_PERROR so that a person starting
// the binary by hand sees the same text on stderr.
#pragma once

void SystemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
