// Formats a message into a buffer, then writes it once: the runtime's printf may write a text in
// pieces, and an unbuffered stream may too (the Windows runtime writes an odd-length text as two
// writes), which a slow console pays for per piece and a reader may see split.
#include "run/console_print.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static char output_buffer[CONSOLE_STREAM_BUFFER_SIZE];
static char error_buffer[CONSOLE_STREAM_BUFFER_SIZE];

void start_console_streams(void) {
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    setvbuf(stderr, error_buffer, _IOFBF, sizeof error_buffer);
}

static int print_to(FILE* stream, const char* format, va_list arguments) {
    char local_text[CONSOLE_MESSAGE_SIZE];
    va_list second_pass;
    va_copy(second_pass, arguments);
    int length = vsnprintf(local_text, sizeof local_text, format, arguments);
    _lock_file(stream);
    if (length >= 0 && length < CONSOLE_MESSAGE_SIZE) {
        fwrite(local_text, 1, static_cast<size_t>(length), stream);
    } else if (length >= 0) {
        char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
        if (text != NULL) {
            vsnprintf(text, static_cast<size_t>(length) + 1, format, second_pass);
            fwrite(text, 1, static_cast<size_t>(length), stream);
            free(text);
        } else {
            // Without memory the message still goes out, if in pieces.
            length = vfprintf(stream, format, second_pass);
        }
    }
    // The status line has no newline and must show at once; every message is one write.
    fflush(stream);
    _unlock_file(stream);
    va_end(second_pass);
    return length;
}

int print_out(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = print_to(stdout, format, arguments);
    va_end(arguments);
    return length;
}

int print_err(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = print_to(stderr, format, arguments);
    va_end(arguments);
    return length;
}
