// One run of the Windows program against the test driver: the scenario handed to the driver,
// the program's output and exit status, and the driver's log of what it saw, parsed.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace testdev {

// One line of the driver's log: "<ms> <word> key=value ...".
struct LogLine {
    unsigned ms = 0;
    std::string word;  // open, request, refused, cancel, cleanup, close, dropped
    std::string text;  // the whole line
    // The value of `key`, or "" when the line has none.
    std::string value(const std::string& key) const;
    unsigned long number(const std::string& key) const;
};

struct DriverRun {
    testing_support::ProcessResult process;
    unsigned elapsed_ms = 0;    // from the program's start to its end
    std::vector<LogLine> log;   // empty when the program never opened a device
    bool log_complete = false;  // the log ends with every handle closed
    std::string setup_error;    // the scenario was refused
    std::vector<LogLine> lines(const std::string& word, const std::string& ep = "") const;
};

// Hands `scenario` to the driver, runs the program with `arguments` (time limit in ms) and
// collects the driver's log once every handle is closed.
DriverRun run_against_driver(const std::string& scenario, const std::vector<std::string>& arguments,
                             int time_limit_ms = 20000);

// The same, with the program on a console of its own, and ESC typed at that console once its
// output holds `shown`. *key_typed tells whether that happened.
DriverRun run_and_press_escape(const std::string& scenario,
                               const std::vector<std::string>& arguments, const std::string& shown,
                               bool* key_typed, int time_limit_ms = 20000);

// Hands `scenario` to the driver, opens device 0 (overlapped) for `body`, closes it, and returns
// the driver's log of the handle once it is closed (empty on a set-up or open failure, with
// the reason in *error).
std::vector<LogLine> with_device(const std::string& scenario, void (*body)(void* device),
                                 std::string* error);

// The program's standard output without its status lines ("\r...\r"), and the status lines.
std::string without_status_lines(const std::string& out);
std::vector<std::string> status_lines(const std::string& out);

// The system's text for an error code, as the program gets it ("" when there is none).
std::string system_text(unsigned long code);

// A request block in the log's lower-case hex.
std::string block_hex(const unsigned char block[38]);

}  // namespace testdev
