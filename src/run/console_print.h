// The one way the tool's messages reach standard output and standard error: each print is
// formatted whole and handed to the stream in a single write.
#pragma once

#include "platform/platform.h"

// Lets the compiler check each call's arguments against its format, as it does for printf.
#if defined(__MINGW_PRINTF_FORMAT)
#define PRINT_FORMAT(format_index, first_argument) \
    __attribute__((format(__MINGW_PRINTF_FORMAT, format_index, first_argument)))
#elif defined(__GNUC__)
#define PRINT_FORMAT(format_index, first_argument) \
    __attribute__((format(printf, format_index, first_argument)))
#else
#define PRINT_FORMAT(format_index, first_argument)
#endif

// printf's formats and arguments, on standard output or standard error. The text goes out in one
// write of the stream, under the stream's lock, so another thread's print never splits it and an
// unbuffered stream shows it at once. Returns the count of characters formatted, or -1 when the
// format fails. Any thread may call them.
int print_out(const char* format, ...) PRINT_FORMAT(1, 2);
int print_err(const char* format, ...) PRINT_FORMAT(1, 2);
