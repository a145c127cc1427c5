// The flags of the command line as the device sees them, through the real program: which
// endpoints get transfers under each spelling of "-no_read" and "-no_write", and whether a
// failing status poll ends the run under "-ignore_EP0_errors". Each run ends by a failure the
// scenario plants, so no key is needed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/emulator_trace.h"
#include "support/process.h"

namespace {

using testing_support::TraceFile;

struct Case {
    std::vector<std::string> arguments;
    std::string scenario;
    int exit_status;
    int reads;   // read requests that reached the device; -1: any number
    int writes;  // likewise for writes
    int control_at_least;
};

// A slow read link gives the status poller time for a second poll before the 20th read fails;
// a write, which none of these runs should make, fails at once.
const char polls_fail[] = "ep0_fail=2+;read_mbps=1;read_fail=20;write_fail=1";

const Case cases[] = {
    // The third write, or read, ends the run; the other direction never gets a transfer (and
    // would end the run at its first, should it get one).
    {{"-no_read"}, "write_fail=3;read_fail=1", 2, 0, 3, 1},
    {{"-no-read"}, "write_fail=3;read_fail=1", 2, 0, 3, 1},
    {{"-NO-READ"}, "write_fail=3;read_fail=1", 2, 0, 3, 1},
    {{"-no_write"}, "read_fail=3;write_fail=1", 2, 3, 0, 1},
    {{"-no-write"}, "read_fail=3;write_fail=1", 2, 3, 0, 1},
    {{"-No-Write"}, "read_fail=3;write_fail=1", 2, 3, 0, 1},
    // The first poll fails: without the flag the run ends there with 3; with it the polls go
    // on failing and the run ends with the 20th read, with 2.
    {{"-no_write"}, polls_fail, 3, -1, 0, 2},
    {{"-no_write", "-ignore_EP0_errors"}, polls_fail, 2, 20, 0, 2},
};

int count_on(const TraceFile& trace, const char* ep) {
    return static_cast<int>(trace.lines_of("request", ep).size());
}

TEST(RunFlags, EachSpellingLeavesOutItsDirectionOrHoldsBackPollFailures) {
    for (const Case& c : cases) {
        std::string described = c.scenario;
        for (const std::string& argument : c.arguments) {
            described += " " + argument;
        }
        SCOPED_TRACE(described);
        TraceFile trace;
        const testing_support::ProcessResult result = testing_support::run_process(
            testing_support::program_path(), c.arguments,
            {"CORVANTEL_EMULATOR=" + c.scenario + ";" + trace.item()}, 15000);
        EXPECT_EQ(result.exit_status, c.exit_status) << result.out;
        if (c.reads >= 0) {
            EXPECT_EQ(count_on(trace, "0x81"), c.reads);
        }
        if (c.writes >= 0) {
            EXPECT_EQ(count_on(trace, "0x01"), c.writes);
        }
        EXPECT_GE(count_on(trace, "0x00"), c.control_at_least);
    }
}

}  // namespace
