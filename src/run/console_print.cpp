// Formats a message into a buffer, then writes it once: the runtime's printf on an unbuffered
// stream may write each character on its own, which a slow console pays for per character.
#include "run/console_print.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

// Holds every message of the tool, the usage text included; a longer one borrows the heap.
enum { LOCAL_TEXT_SIZE = 2048 };

static int print_to(FILE* stream, const char* format, va_list arguments) {
    char local_text[LOCAL_TEXT_SIZE];
    va_list second_pass;
    va_copy(second_pass, arguments);
    int length = vsnprintf(local_text, sizeof local_text, format, arguments);
    if (length >= 0 && length < LOCAL_TEXT_SIZE) {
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
