// Private descriptors: above the standard streams and closed across exec.
#include "portable/private_files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace standin {

int open_private_descriptor(const char* path, int flags, unsigned mode) {
    const int descriptor = open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (descriptor < 0 || descriptor > STDERR_FILENO) {
        return descriptor;
    }
    // A standard stream was closed and its number came free: take another above them.
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved_errno = errno;
    close(descriptor);
    errno = saved_errno;
    return moved;
}

FILE* open_private_append(const char* path) {
    const int descriptor = open_private_descriptor(path, O_WRONLY | O_APPEND | O_CREAT);
    if (descriptor < 0) {
        return nullptr;
    }
    FILE* file = fdopen(descriptor, "a");
    if (file == nullptr) {
        const int saved_errno = errno;
        close(descriptor);
        errno = saved_errno;
    }
    return file;
}

}  // namespace standin
