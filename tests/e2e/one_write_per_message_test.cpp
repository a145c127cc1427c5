// The real program's standard output seen write by write: the banner, the echo lines, the usage
// text and the open failure each arrive in one write of their own. Built for every platform, so
// under Wine it is the Windows runtime's writes that are counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/program_texts.h"
#include "support/process.h"
#include "support/write_records.h"

namespace {

using testing_support::without_carriage_returns_before_newlines;

using testing_support::banner;
using testing_support::usage;

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> writes;  // as written, each "\r\n" read as "\n"
};

TEST(OneWritePerMessage, BannerEchoLinesUsageAndOpenFailure) {
    const Case cases[] = {
        {"a rejected argument", {"-help"}, {banner, usage}},
        {"an accepted argument, then a rejected one",
         {"-device=2", "-bogus"},
         {banner, "Device index = 2\n", usage}},
        // No device is present, so an accepted command line ends at the device open.
        {"echo lines, then no device",
         {"-device=0x1f", "-data=1,0xA5A5A5A5"},
         {banner, "Device index = 31\n", "Data pattern = 0x00000001,0xA5A5A5A5\n",
          "\nERROR:  Cannot open device 31\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::RecordedRun run = testing_support::run_recording_writes(
            testing_support::program_path(), c.arguments, {"CORVANTEL_EMULATOR=devices=0"});
        EXPECT_EQ(run.exit_status, 3);
        std::vector<std::string> writes;
        for (const std::string& write : run.writes) {
            writes.push_back(without_carriage_returns_before_newlines(write));
        }
        EXPECT_EQ(writes, c.writes);
    }
}

}  // namespace
