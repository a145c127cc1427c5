// The test driver's command-line set-up, for the test harness and for a person at a shell:
//   corvantel_testdev install <driver .sys path>
//   corvantel_testdev scenario <scenario text> [<log path>]
//   corvantel_testdev devices
// Exit status 0 on success; 3 with a message on standard error otherwise.
#include <stdio.h>
#include <string.h>

#include <string>

#include "testdev_setup.h"

int main(int argc, char** argv) {
    std::string error;
    int result = 1;
    if (argc == 3 && strcmp(argv[1], "install") == 0) {
        result = testdev::install(argv[2], &error);
    } else if ((argc == 3 || argc == 4) && strcmp(argv[1], "scenario") == 0) {
        result = testdev::set_scenario(argv[2], argc == 4 ? argv[3] : "", &error);
    } else if (argc == 2 && strcmp(argv[1], "devices") == 0) {
        printf("%u\n", testdev::present_devices());
        result = 0;
    } else {
        error = "usage: corvantel_testdev install <driver.sys> | scenario <text> [<log>] | devices";
    }
    if (result != 0) {
        fprintf(stderr, "corvantel_testdev: %s\n", error.c_str());
        return 3;
    }
    return 0;
}
