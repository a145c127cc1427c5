// Files that the stand-in and its drivers open for themselves (a trace, a terminal, a device
// node): never on descriptors 0 to 2, which belong to the program's standard streams even when
// those are closed, and never inherited by a program started from this one.
#pragma once

#include <stdio.h>

namespace standin {

// open(2) with O_CLOEXEC added; a descriptor below 3 is moved above them. -1 with errno set on
// failure.
int open_private_descriptor(const char* path, int flags, unsigned mode = 0666);

// A stdio stream for appending to `path` (made when missing), on a private descriptor; null
// with errno set on failure.
FILE* open_private_append(const char* path);

}  // namespace standin
