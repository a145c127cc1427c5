// The C runtime's lock of one stdio stream, held across several calls on it (Windows names it
// _lock_file; POSIX hosts flockfile). Recursive: the stream's own calls take it again inside.
#pragma once

#include <stdio.h>

inline void _lock_file(FILE* stream) {
    flockfile(stream);
}
inline void _unlock_file(FILE* stream) {
    funlockfile(stream);
}
