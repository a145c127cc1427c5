// The guest's table results as the guest wrote them (guest_table.sh), read back on the host:
// per case the program's output, standard error, exit status and time, and the device's log.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace guest {

// One line of the device's log: "MS WORD REST".
struct LogLine {
    long ms = 0;
    std::string word;
    std::string rest;
};

// A SETUP packet as the device received it, with what it did.
struct Setup {
    long ms = 0;
    std::string packet;   // "C0 01 0001 0000 0015": bmRequestType bRequest wValue wIndex wLength
    std::string outcome;  // "answered=21", "stalled", "unanswered", ...
};

struct CaseResult {
    bool present = false;
    int bus = 0;
    int stop_s = 0;
    int exit_status = -1;
    long elapsed_ms = -1;  // from the program's start to its end
    int holder_exit = -1;  // the case with a second program: the first one's status
    std::string out;
    std::string err;
    std::vector<LogLine> log;

    std::vector<const LogLine*> lines(const std::string& word) const;
    std::vector<Setup> vendor_setups() const;
    std::vector<Setup> standard_setups() const;
    // A number from the log's last line, "end KEY=N ..."; -1 when absent.
    long long total(const std::string& key) const;
};

// Every case of the results file; an unreadable file gives none.
std::map<std::string, CaseResult> read_results(const std::string& path);

}  // namespace guest
