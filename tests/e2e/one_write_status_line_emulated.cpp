// A whole test run of the real program seen write by write: the greeting, every status line and
// the failure that ends the run each arrive in one write of their own, never in pieces and never
// two together.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/emulated_run.h"
#include "support/process.h"
#include "support/write_records.h"

namespace {

TEST(OneWritePerMessage, GreetingStatusLinesAndTheFailureThatEndsTheRun) {
    // A slow read link, so that the 200th read, which fails, comes after a few status lines.
    const testing_support::RecordedRun run = testing_support::run_recording_writes(
        testing_support::program_path(), {},
        {"CORVANTEL_EMULATOR=read_mbps=8;write_mbps=8;read_fail=200:1117"});
    EXPECT_EQ(run.exit_status, 2);
    ASSERT_GE(run.writes.size(), 5u);
    EXPECT_EQ(run.writes[0], "Corvantel version. 1.2\n");
    EXPECT_EQ(run.writes[1], "\nPress ESC for exit\n");
    // The monitor's newline below the last status line ends the output.
    EXPECT_EQ(run.writes.back(), "\n");
    const std::regex status_line(
        "\r[0-9]{2}:[0-9]{2}:[0-9]{2}  Read/Write= *[0-9]+\\.[0-9]/ *[0-9]+\\.[0-9]MB/s  "
        "Errors PHY/LNK=0/0\r");
    const std::string failure =
        "\nRead from device failed (GetOverlappedResult error code=1117)\n" +
        testing_support::error_text(1117) + "\n";
    size_t lines = 0;
    size_t failures = 0;
    for (size_t i = 2; i + 1 < run.writes.size(); ++i) {
        if (run.writes[i] == failure) {
            ++failures;
        } else if (std::regex_match(run.writes[i], status_line)) {
            ++lines;
        } else {
            ADD_FAILURE() << "write " << i << " is neither a status line nor the failure: ["
                          << run.writes[i] << "]";
        }
    }
    EXPECT_GE(lines, 1u);
    EXPECT_EQ(failures, 1u);
}

}  // namespace
