// Descriptors 0 to 2 held by something from the very start. A program started with one of them
// closed would otherwise hand that number to the first file anything opens (libusb's eventfd,
// a device node), and every message meant for standard output would be written into it.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace standin {

namespace {

// Before every ordinary static initializer of the program and its libraries, so before anything
// of ours opens a file. A closed standard descriptor becomes /dev/null, as a shell would give it.
__attribute__((constructor(101))) void fill_closed_standard_descriptors() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) >= 0) {
            continue;
        }
        // The system call itself, not open(3): a library interposed on open (a preload) may open
        // a descriptor of its own inside that call, which would take this very number.
        const long opened = syscall(SYS_openat, AT_FDCWD, "/dev/null",
                                    descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // The lowest free number is this one; anything else is not ours to keep.
        if (opened >= 0 && opened != descriptor) {
            close(static_cast<int>(opened));
        }
    }
}

}  // namespace

}  // namespace standin
