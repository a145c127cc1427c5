// Every control request of a run as the device received it, through the real program and the
// emulator's trace: the start request alone carries wValue 1, every status poll after it 0,
// and all of them the same codes, lengths and block otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/emulator_trace.h"
#include "support/process.h"

namespace {

using testing_support::TraceFile;
using testing_support::TraceLine;

// C0 01 wValue(2) 00 00 15 00 1E 00 00 00 00 00, sixteen 00, then 26 00 00 00 15 00 00 00.
std::string control_block(const char* wvalue) {
    return std::string("c001") + wvalue + "000015001e0000000000" + std::string(32, '0') +
           "2600000015000000";
}

TEST(ControlRequests, TheStartRequestHasWValue1AndEveryPollAfterItWValue0) {
    // Without bulk transfers the run is the start request and the polls. The third control
    // request, the second poll, fails and ends the run; it still reaches the device, so the
    // trace holds the start request and two polls.
    TraceFile trace;
    const testing_support::ProcessResult result =
        testing_support::run_process(testing_support::program_path(), {"-no_read", "-no_write"},
                                     {"CORVANTEL_EMULATOR=ep0_fail=3;" + trace.item()}, 20000);
    EXPECT_EQ(result.exit_status, 3) << result.out;
    const std::vector<TraceLine> control = trace.lines_of("request", "0x00");
    ASSERT_EQ(control.size(), 3u);
    for (size_t i = 0; i < control.size(); ++i) {
        SCOPED_TRACE("control request " + std::to_string(i + 1));
        EXPECT_EQ(control[i].fields.at("ioctl"), "0x00220020");
        EXPECT_EQ(control[i].fields.at("in"), "59");
        EXPECT_EQ(control[i].fields.at("out"), "59");
        EXPECT_EQ(control[i].fields.at("block"), control_block(i == 0 ? "0100" : "0000"));
    }
}

}  // namespace
