/*
 * Writes timestamped log lines to standard output or to a truncated file, timing them from the
 * call to open_log, which must come first.
 */
#include "gadget_log.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace gadget {

namespace {

int log_fd = STDOUT_FILENO;
timespec started = {};

}  // namespace

bool open_log(const std::string& path) {
    clock_gettime(CLOCK_MONOTONIC, &started);
    if (path.empty()) {
        return true;
    }
    log_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    return log_fd >= 0;
}

long long log_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds are subtracted apart, and a negative nanosecond part still sums
    // right: from 1.9 s to 2.1 s gives 1000 − 800 = 200 ms.
    return (now.tv_sec - started.tv_sec) * 1000LL + (now.tv_nsec - started.tv_nsec) / 1000000;
}

void log_line(const char* format, ...) {
    const long long ms = log_ms();
    char line[512];
    int length = snprintf(line, sizeof line, "%lld ", ms);
    va_list arguments;
    va_start(arguments, format);
    length +=
        vsnprintf(line + length, sizeof line - static_cast<size_t>(length) - 1, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length it wanted, so a long line is cut to 510 characters, leaving
    // index 510 for the newline.
    if (length > static_cast<int>(sizeof line) - 2) {
        length = static_cast<int>(sizeof line) - 2;
    }
    line[length++] = '\n';
    if (write(log_fd, line, static_cast<size_t>(length)) < 0) {
        return;  // nowhere left to say so
    }
}

}  // namespace gadget
