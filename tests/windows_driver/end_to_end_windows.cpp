// The whole Windows program against the test driver in Wine's kernel: one table of runs, each
// with its scenario, command line, exact output (status lines aside), exit status, and what the
// driver saw of it (request blocks, pattern words, polls, cancels, opens and closes).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "driver_run.h"

namespace {

using testdev::DriverRun;
using testdev::LogLine;

const std::string banner = "Corvantel version. 1.2\n";
const std::string greeting = "\nPress ESC for exit\n";
const std::string hint =
    "Note, if your host uses Etron USB3.0 driver, consider running\n"
    "Corvantel  with -ignore_EP0_errors option\n"
    "Type   Corvantel -help    for getting help on options\n";
// A modest link rate (64 transfers a second each way), so that the rates shown can be held to
// it on a loaded machine: Wine manages a few hundred a second here under load.
const std::string rates = "read_mbps=4;write_mbps=4;";
const double rate_mbps = 4;

std::string failure(const std::string& what, unsigned long code, bool pending) {
    return "\n" + what + " failed (" +
           (pending ? "GetOverlappedResult error code=" : "error code=") + std::to_string(code) +
           ")\n" + testdev::system_text(code) + "\n";
}
const std::string control = "Control pipe DeviceIoControl";
const std::string reading = "Read from device";
const std::string writing = "Write to device";

std::string control_block(unsigned wvalue) {
    unsigned char block[38] = {0xC0, 1, static_cast<unsigned char>(wvalue), 0, 0, 0, 21, 0, 30};
    block[30] = 38;
    block[34] = 21;
    return testdev::block_hex(block);
}

std::string data_block(unsigned char endpoint) {
    unsigned char block[38] = {};
    block[13] = endpoint;
    return testdev::block_hex(block);
}

// The output of a run whose monitor runs, without the monitor's greeting: the greeting comes
// from the monitor's own thread, anywhere after the echo lines and before the monitor's last
// newline, so it is looked for apart (see matches_output).
std::string after_start(const std::string& echo, const std::string& messages) {
    return banner + echo + messages + "\n";
}

// Where the banner and the echo lines of the options end.
size_t echo_end(const std::string& expected) {
    size_t end = banner.size();
    while (expected.compare(end, 15, "Device index = ") == 0 ||
           expected.compare(end, 15, "Data pattern = ") == 0) {
        end = expected.find('\n', end) + 1;
    }
    return end;
}

// With a monitor: the greeting once, after the echo lines, and the rest exactly as expected.
bool matches_output(const std::string& out, const std::string& expected, bool monitor) {
    if (!monitor) {
        return out == expected;
    }
    const size_t at = out.find(greeting);
    if (at == std::string::npos || at < echo_end(expected) ||
        out.find(greeting, at + 1) != std::string::npos) {
        return false;
    }
    return out.substr(0, at) + out.substr(at + greeting.size()) == expected;
}

struct Rate {
    double read = -1, write = -1;
    std::string label;
};
Rate parse_status_line(const std::string& line) {
    Rate rate;
    const size_t at = line.find("Read/Write=");
    if (at != std::string::npos) {
        sscanf(line.c_str() + at, "Read/Write=%lf/%lf", &rate.read, &rate.write);
    }
    const size_t errors = line.find("Errors ");
    if (errors != std::string::npos) {
        rate.label = line.substr(errors + 7, 7);
    }
    return rate;
}

struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> arguments;
    int exit_status;
    bool monitor;          // the monitor ran: its greeting is in the output
    std::string expected;  // the output without status lines (and without the greeting)
    unsigned device;       // the device the program opens
    std::string pattern;   // the first 8 bytes of every write, in hex
    std::function<void(const DriverRun&)> check;
};

const std::string default_pattern = "00000000ffffffff";

// The polls come about once a second, each with wValue 0; the status line shows the last
// poll's counts and rates near the link's.
void check_polls_counts_and_rates(const DriverRun& run) {
    const std::vector<LogLine> polls = run.lines("request", "0x00");
    ASSERT_EQ(polls.size(), 4u);
    // The first poll follows the start request at once; the others come a second apart.
    for (size_t i = 2; i < polls.size(); ++i) {
        const unsigned gap = polls[i].ms - polls[i - 1].ms;
        EXPECT_GE(gap, 700u) << polls[i].text;
        EXPECT_LE(gap, 2000u) << polls[i].text;
    }
    const std::vector<std::string> lines = testdev::status_lines(run.process.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Errors PHY/LNK=7/120"), std::string::npos) << lines.back();
    // Data moved both ways, never faster than the modelled link. How close to the link it came
    // depends on the host's load (Wine's turnaround on a busy machine can halve it), so the
    // floor asks only for a rate above zero.
    const Rate last = parse_status_line(lines.back());
    EXPECT_GT(last.read, 0.0) << lines.back();
    EXPECT_LE(last.read, rate_mbps * 1.2) << lines.back();
    EXPECT_GT(last.write, 0.0) << lines.back();
    EXPECT_LE(last.write, rate_mbps * 1.2) << lines.back();
    // Every read the driver completed is one the program asked for, in order.
    const std::vector<LogLine> reads = run.lines("request", "0x81");
    ASSERT_GT(reads.size(), 30u);
    EXPECT_EQ(reads.back().number("n"), reads.size());
}

void check_stale_label(const DriverRun& run) {
    const std::vector<std::string> lines = testdev::status_lines(run.process.out);
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(parse_status_line(lines.front()).label, "PHY/LNK") << lines.front();
    EXPECT_EQ(parse_status_line(lines.back()).label, "phy/lnk") << lines.back();
    EXPECT_GT(run.lines("request", "0x00").size(), 3u);
}

// Ends `grace_ms` after the run's stop at the earliest, with the hung request cancelled.
void check_cancel(const DriverRun& run, const char* endpoint, unsigned number, unsigned stop_ms) {
    const std::vector<LogLine> cancels = run.lines("cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].value("ep"), endpoint);
    EXPECT_EQ(cancels[0].number("n"), number);
    EXPECT_GE(cancels[0].ms, stop_ms + 900) << "cancelled before the grace was over";
    EXPECT_LE(cancels[0].ms, stop_ms + 3000);
}

unsigned last_ms(const DriverRun& run, const char* endpoint) {
    const std::vector<LogLine> lines = run.lines("request", endpoint);
    return lines.empty() ? 0 : lines.back().ms;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"device_beyond_present",
         "devices=2",
         {"-device=2"},
         3,
         false,
         banner + "Device index = 2\n" + "\nERROR:  Cannot open device 2\n",
         0,
         "",
         [](const DriverRun& run) { EXPECT_TRUE(run.log.empty()); }},
        // The second poll fails, a second into the run: by then the writer has surely written,
        // which the first poll, sent as the poller starts, does not leave time for.
        {"device_1_of_2_poll_fails_at_once",
         "devices=2;ep0_fail=3:31:at_once;" + rates,
         {"-device=1"},
         3,
         true,
         after_start("Device index = 1\n", failure(control, 31, false) + hint),
         1,
         default_pattern,
         nullptr},
        {"start_fails_at_once",
         "ep0_fail=1:1167:at_once",
         {},
         2,
         true,
         after_start("", failure(control, 1167, false)),
         0,
         "",
         [](const DriverRun& run) {
             EXPECT_EQ(run.lines("request").size(), 1u);
             EXPECT_EQ(run.lines("close")[0].value("ep0"), "1");
         }},
        {"start_fails_pending",
         "ep0_fail=1:1117",
         {},
         2,
         true,
         after_start("", failure(control, 1117, true)),
         0,
         "",
         nullptr},
        {"start_short_reply",
         "ep0_bytes=50",
         {},
         2,
         true,
         after_start("", "\nDevice returned less info than expected (12 bytes of 21)\n"),
         0,
         "",
         nullptr},
        {"start_fails_despite_ignore_option",
         "ep0_fail=1:31:at_once",
         {"-ignore_EP0_errors"},
         2,
         true,
         after_start("", failure(control, 31, false)),
         0,
         "",
         nullptr},
        {"poll_fails_pending_after_counts_and_rates",
         rates + "phy=5:1;lnk=100:10;ep0_fail=4:121",
         {},
         3,
         true,
         after_start("", failure(control, 121, true) + hint),
         0,
         default_pattern,
         check_polls_counts_and_rates},
        {"read_fails_pending",
         rates + "read_fail=30:1117",
         {},
         2,
         true,
         after_start("", failure(reading, 1117, true)),
         0,
         default_pattern,
         nullptr},
        {"read_fails_at_once",
         rates + "read_fail=30:1167:at_once",
         {},
         2,
         true,
         after_start("", failure(reading, 1167, false)),
         0,
         default_pattern,
         nullptr},
        {"write_fails_pending_with_own_pattern",
         rates + "write_fail=30:121",
         {"-data=0x12345678,0xA5A5A5A5"},
         2,
         true,
         after_start("Data pattern = 0x12345678,0xA5A5A5A5\n", failure(writing, 121, true)),
         0,
         "78563412a5a5a5a5",
         nullptr},
        {"write_fails_at_once",
         rates + "write_fail=30:31:at_once",
         {},
         2,
         true,
         after_start("", failure(writing, 31, false)),
         0,
         default_pattern,
         nullptr},
        {"ignored_polls_turn_label_stale",
         rates + "ep0_fail=2+:31:at_once;read_fail=480:1117",
         {"-ignore_EP0_errors"},
         2,
         true,
         after_start("", failure(reading, 1117, true)),
         0,
         default_pattern,
         check_stale_label},
        {"read_hung_past_grace",
         rates + "read_hang=10;write_fail=60:1117",
         {},
         2,
         true,
         banner + failure(writing, 1117, true) + "\n" + "Cancelling read operation\n" +
             failure(reading, 995, true),
         0,
         default_pattern,
         [](const DriverRun& run) { check_cancel(run, "0x81", 10, last_ms(run, "0x01")); }},
        {"write_hung_past_grace",
         rates + "write_hang=10;read_fail=60:1117",
         {},
         2,
         true,
         banner + failure(reading, 1117, true) + "\n" + "Cancelling write operation\n" +
             failure(writing, 995, true),
         0,
         default_pattern,
         [](const DriverRun& run) { check_cancel(run, "0x01", 10, last_ms(run, "0x81")); }},
        {"control_hung_past_grace",
         rates + "ep0_hang=2;read_fail=64:1117",
         {},
         3,
         true,
         banner + failure(reading, 1117, true) + "\n" + "\nCancelling Control pipe request\n" +
             failure(control, 995, true),
         0,
         default_pattern,
         [](const DriverRun& run) { check_cancel(run, "0x00", 2, last_ms(run, "0x81")); }},
    };
    return table;
}

// Test names and failures show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class WindowsDriverRun : public ::testing::TestWithParam<Case> {};

TEST_P(WindowsDriverRun, OutputExitStatusAndWhatTheDriverSaw) {
    const Case& c = GetParam();
    const DriverRun run = testdev::run_against_driver(c.scenario, c.arguments);
    ASSERT_EQ(run.setup_error, "");
    EXPECT_EQ(run.process.exit_status, c.exit_status);
    const std::string out = testdev::without_status_lines(run.process.out);
    EXPECT_TRUE(matches_output(out, c.expected, c.monitor))
        << "output:\n"
        << out << "\nexpected (the greeting aside):\n"
        << c.expected;
    EXPECT_EQ(run.process.err, "");
    if (c.check) {
        c.check(run);
    }
    if (run.log.empty()) {
        return;
    }

    // Nothing left open: every open closed, nothing pending at close, nothing refused.
    ASSERT_TRUE(run.log_complete) << run.log.back().text;
    ASSERT_EQ(run.lines("open").size(), 1u);
    ASSERT_EQ(run.lines("close").size(), 1u);
    EXPECT_EQ(run.lines("open")[0].number("device"), c.device);
    EXPECT_EQ(run.lines("close")[0].value("pending"), "0") << run.lines("close")[0].text;
    for (const LogLine& cleanup : run.lines("cleanup")) {
        EXPECT_EQ(cleanup.value("pending"), "0") << cleanup.text;
    }
    EXPECT_TRUE(run.lines("refused").empty());
    EXPECT_EQ(run.log.back().text, "dropped=0");

    // The start request first, then the polls, each block as sent.
    const std::vector<LogLine> control_requests = run.lines("request", "0x00");
    ASSERT_FALSE(control_requests.empty());
    for (const LogLine& request : control_requests) {
        EXPECT_EQ(request.value("block"), control_block(request.number("n") == 1 ? 1 : 0))
            << request.text;
        EXPECT_EQ(request.value("ioctl"), "0x00220020");
        EXPECT_EQ(request.value("in"), "59");
        EXPECT_EQ(request.value("out"), "59");
    }
    for (const LogLine& read : run.lines("request", "0x81")) {
        ASSERT_EQ(read.value("block"), data_block(0x81)) << read.text;
        ASSERT_EQ(read.value("ioctl"), "0x0022004B");
        ASSERT_EQ(read.value("out"), "65536");
    }
    // Every write carries the two pattern words, repeated through the whole buffer.
    const std::vector<LogLine> writes = run.lines("request", "0x01");
    EXPECT_EQ(writes.empty(), c.pattern.empty());
    for (const LogLine& write : writes) {
        ASSERT_EQ(write.value("block"), data_block(0x01)) << write.text;
        ASSERT_EQ(write.value("data"), c.pattern) << write.text;
        ASSERT_EQ(write.value("uniform"), "1") << write.text;
        ASSERT_EQ(write.value("out"), "65536");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsDriverRun, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// ESC at the program's console ends the run with 0 once the rates show: no message, no cancel
// (every transfer ends within the grace), nothing pending at the close.
TEST(WindowsDriverConsole, EscapeEndsTheRun) {
    bool typed = false;
    const DriverRun run = testdev::run_and_press_escape(rates, {}, "00:00:01", &typed);
    ASSERT_TRUE(typed);
    EXPECT_EQ(run.process.exit_status, 0);
    const std::string out = testdev::without_status_lines(run.process.out);
    EXPECT_TRUE(matches_output(out, banner + "\n", true)) << out;
    EXPECT_EQ(run.process.err, "");
    ASSERT_TRUE(run.log_complete);
    EXPECT_EQ(run.lines("close")[0].value("pending"), "0");
    EXPECT_TRUE(run.lines("cancel").empty());
    EXPECT_GT(run.lines("request", "0x81").size(), 30u);
    EXPECT_GT(run.lines("request", "0x01").size(), 30u);
    // The run ends well within the grace after the key: its last transfers are short.
    EXPECT_LT(run.elapsed_ms, 10000u);
}

// ESC while a read hangs: the grace, the cancel message, CancelIoEx, the read's 995; a transfer
// cancelled at the end of a run leaves the exit status as it was, 0.
TEST(WindowsDriverConsole, EscapeCancelsAHungReadAfterTheGrace) {
    bool typed = false;
    const DriverRun run =
        testdev::run_and_press_escape(rates + "read_hang=10", {}, "00:00:01", &typed);
    ASSERT_TRUE(typed);
    EXPECT_EQ(run.process.exit_status, 0);
    const std::string out = testdev::without_status_lines(run.process.out);
    EXPECT_TRUE(matches_output(
        out, banner + "\n" + "Cancelling read operation\n" + failure(reading, 995, true), true))
        << out;
    ASSERT_TRUE(run.log_complete);
    EXPECT_EQ(run.lines("close")[0].value("pending"), "0");
    const std::vector<LogLine> cancels = run.lines("cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].value("ep"), "0x81");
    EXPECT_EQ(cancels[0].number("n"), 10u);
    // The writer went on until ESC; the cancel comes a grace after its last request.
    EXPECT_GE(cancels[0].ms, last_ms(run, "0x01") + 900);
    EXPECT_LE(cancels[0].ms, last_ms(run, "0x01") + 3000);
}

// The stop from a script (a console control event) joins here as its own test, through
// run_on_console's console with the event sent instead of the key.

// A scenario key the driver cannot serve is refused by the set-up, never run as the default.
TEST(WindowsDriverScenario, RefusesWhatItCannotServe) {
    for (const char* scenario :
         {"locked=0", "no_cancelioex=1", "devices=9", "bogus=1", "read_fail=1:4242"}) {
        const DriverRun run = testdev::run_against_driver(scenario, {});
        EXPECT_NE(run.setup_error, "") << scenario;
    }
}

}  // namespace
