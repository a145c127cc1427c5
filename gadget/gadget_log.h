// The device's log: one line per event, each written whole at once and beginning with the
// milliseconds since the device started, so that a device ended by a signal leaves it complete.
#pragma once

#include <string>

namespace gadget {

// An empty path logs to standard output.
bool open_log(const std::string& path);
// Milliseconds since the device started, as the log's lines begin.
long long log_ms();
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gadget
