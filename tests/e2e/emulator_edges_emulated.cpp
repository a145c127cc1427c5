// Edges of the emulated device as the real program meets them: a device index near the top of
// the 32-bit range opens as fast as device 0, and the device's own files never take the place of
// a closed standard stream.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/emulator_trace.h"
#include "support/process.h"

namespace {

TEST(EmulatorEdges, TheTopDeviceIndexOpensAtOnce) {
    const auto before = std::chrono::steady_clock::now();
    // The start request fails at once, so the run ends right after the open.
    const testing_support::ProcessResult result = testing_support::run_process(
        testing_support::program_path(), {"-device=4294967294"},
        {"CORVANTEL_EMULATOR=devices=4294967295;ep0_fail=1:31:at_once"}, 30000);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before)
            .count();
    EXPECT_EQ(result.exit_status, 2) << result.out;
    EXPECT_NE(result.out.find("\nControl pipe DeviceIoControl failed (error code=31)\n"),
              std::string::npos)
        << result.out;
    EXPECT_LT(seconds, 20);
}

TEST(EmulatorEdges, TheTraceFileNeverTakesAClosedStandardStreamsPlace) {
    testing_support::TraceFile trace;
    // Standard output closed: the program's own messages go nowhere, and the trace holds the
    // device's lines alone.
    const testing_support::ProcessResult result = testing_support::run_process(
        "/bin/sh", {"-c", "exec \"$0\" >&-", testing_support::program_path()},
        {"CORVANTEL_EMULATOR=devices=0;" + trace.item()}, 30000);
    EXPECT_EQ(result.exit_status, 3);
    bool exit_line = false;
    for (const testing_support::TraceLine& line : trace.lines()) {
        EXPECT_TRUE(line.word == "exit" || line.word == "stats") << line.word;
        exit_line = exit_line || line.word == "exit";
    }
    EXPECT_TRUE(exit_line);
}

}  // namespace
