// Transfers that end inside DeviceIoControl (at_once=1) through the real program: each run ends
// by its own failure with its own message and status, however the threads interleave. A request
// completed after its call returned would write into a finished stack frame (AddressSanitizer's
// stack-use-after-return detection, on in the asan preset, reports it) or corrupt the run.
#include <gtest/gtest.h>

#include <string>

#include "support/emulated_run.h"
#include "support/process.h"

namespace {

struct InCallCase {
    const char* scenario;
    const char* message;  // the failure's message, without the system text behind it
    int exit_status;
};

const InCallCase in_call_cases[] = {
    {"at_once=1;read_fail=1", "\nRead from device failed (error code=31)\n", 2},
    {"at_once=1;write_fail=2000", "\nWrite to device failed (error code=31)\n", 2},
    // Control requests pend even under at_once: the third one, the second poll, fails pending.
    {"at_once=1;ep0_fail=3",
     "\nControl pipe DeviceIoControl failed (GetOverlappedResult error code=31)\n", 3},
};

TEST(InCallCompletion, EveryRunEndsByItsOwnFailure) {
    for (const InCallCase& c : in_call_cases) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            SCOPED_TRACE(std::string(c.scenario) + " attempt " + std::to_string(attempt));
            const testing_support::ProcessResult result = testing_support::run_process(
                testing_support::program_path(), {},
                {std::string("CORVANTEL_EMULATOR=") + c.scenario + ";read_mbps=0;write_mbps=0"},
                30000, true);
            EXPECT_EQ(result.exit_status, c.exit_status) << result.out;
            EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find("_beginthreadex"), std::string::npos) << result.out;
        }
    }
}

}  // namespace
