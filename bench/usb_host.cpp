// Hosts one faked USB device for a bench run: starts COMMAND with umockdev's preload library
// and the testbed in its environment, lets it stream for SECONDS, then unplugs the device so
// that the program ends on its own, and passes on its exit status.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fake_usb.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: usb_host SECONDS COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const double seconds = atof(argv[1]);
    fakeusb::Bus bus;
    const int index = bus.add(fakeusb::DeviceShape());
    const std::string root = bus.root_dir();
    const pid_t child = fork();
    if (child == 0) {
        setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
        setenv("UMOCKDEV_DIR", root.c_str(), 1);
        unsetenv("CORVANTEL_EMULATOR");
        execv(argv[2], argv + 2);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    bus.unplug(index);
    int status = 0;
    for (int waited = 0; waited < 100; ++waited) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    fprintf(stderr, "usb_host: the command did not end after the unplug\n");
    return 124;
}
