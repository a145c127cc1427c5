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

// The longest message that is formatted in place and so goes out in one write; a longer one is
// formatted on the heap and may reach the stream in pieces.
enum { CONSOLE_MESSAGE_SIZE = 2048 };
// Each standard stream's buffer: larger than the longest message, so that a message waits whole
// in it until the flush that ends its print.
enum { CONSOLE_STREAM_BUFFER_SIZE = 2 * CONSOLE_MESSAGE_SIZE };

// Makes standard output and standard error fully buffered, each with a buffer of
// CONSOLE_STREAM_BUFFER_SIZE bytes. Called at start, before anything is printed: an unbuffered
// stream is written as the runtime pleases (the Windows runtime may write a text in two pieces).
void start_console_streams(void);

// printf's formats and arguments, on standard output or standard error. The text goes into the
// stream and is flushed, all under the stream's lock, so it reaches the console at once in one
// write and another thread's print never splits it. Returns the count of characters formatted,
// or -1 when the format fails. Any thread may call them.
int print_out(const char* format, ...) PRINT_FORMAT(1, 2);
int print_err(const char* format, ...) PRINT_FORMAT(1, 2);
