// The real program at a terminal against a device faked with umockdev: it finds the device
// through libusb, streams, polls, and ends as the user and the device make it end. The faked
// device lives in this process; the program reaches it through umockdev's preload library.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_usb.h"
#include "support/process.h"
#include "support/pty_session.h"

namespace {

using testing_support::PtyExit;
using testing_support::PtySession;
using Clock = std::chrono::steady_clock;

const char greeting[] = "Press ESC for exit";
const char status_line[] =
    "\r\\d\\d:\\d\\d:\\d\\d  Read/Write=( *\\d+\\.\\d)/( *\\d+\\.\\d)MB/s  Errors "
    "(PHY/LNK|phy/lnk)=(\\d+)/(\\d+)\r";
const char device_path[] = "\\\\?\\usb#bus_001&port_1#{ae18aa60-7f6a-11d4-97dd-00010229b959}";

// The program's environment: umockdev's preload library and the testbed, no emulated device.
std::vector<std::string> usb_environment(const fakeusb::Bus& bus) {
    std::vector<std::string> set = {"LD_PRELOAD=libumockdev-preload.so.0",
                                    "UMOCKDEV_DIR=" + bus.root_dir()};
    // An instrumented program has its sanitizer runtime linked in; the preload library comes
    // first all the same.
    const char* asan = getenv("ASAN_OPTIONS");
    set.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
    return set;
}

struct ProgramRun {
    PtySession session;
    bool started = false;
};

void start(ProgramRun* run, const fakeusb::Bus& bus,
           const std::vector<std::string>& arguments = {}) {
    run->started = run->session.start(testing_support::program_path(), arguments,
                                      usb_environment(bus), {"CORVANTEL_EMULATOR"});
}

std::vector<std::smatch> status_lines(const std::string& screen) {
    static const std::regex pattern(status_line);
    std::vector<std::smatch> lines;
    for (std::sregex_iterator it(screen.begin(), screen.end(), pattern), end; it != end; ++it) {
        lines.push_back(*it);
    }
    return lines;
}

fakeusb::Fault fault(fakeusb::Fault::Kind kind, unsigned nth, int errno_value = 0) {
    fakeusb::Fault f;
    f.kind = kind;
    f.nth = nth;
    f.errno_value = errno_value;
    return f;
}

struct PatternCase {
    const char* name;
    std::vector<std::string> arguments;
    uint8_t words[8];
};

class Streams : public ::testing::TestWithParam<PatternCase> {};

// A run of three seconds: the start request's SETUP, about one poll a second, every OUT buffer
// the pattern words repeated, both rates and the counts on the status line, ESC ends it with 0.
TEST_P(Streams, StartRequestPollsPatternAndRatesThenEscEndsWithZero) {
    fakeusb::Bus bus;
    const int index = bus.add(fakeusb::DeviceShape());
    bus.set_counts(index, 7, 0, 9, 0);
    bus.set_rate(index, fakeusb::ep_in, 8 << 20);
    bus.set_rate(index, fakeusb::ep_out, 4 << 20);
    ProgramRun run;
    start(&run, bus, GetParam().arguments);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.session.wait_for(greeting, 20000)) << run.session.screen();
    const auto greeted = Clock::now();
    run.session.read_for(3500);
    const double seconds = std::chrono::duration<double>(Clock::now() - greeted).count();
    ASSERT_TRUE(run.session.send("\x1b"));
    const PtyExit end = run.session.wait_exit(15000);
    ASSERT_TRUE(end.exited) << run.session.screen();
    EXPECT_EQ(end.exit_status, 0) << run.session.screen();

    const fakeusb::Record record = bus.record(index);
    ASSERT_GE(record.controls.size(), 2u);
    const uint8_t start_setup[8] = {0xC0, 0x01, 0x01, 0x00, 0x00, 0x00, 0x15, 0x00};
    const uint8_t poll_setup[8] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00};
    EXPECT_EQ(memcmp(record.controls[0].setup, start_setup, 8), 0);
    for (size_t i = 1; i < record.controls.size(); ++i) {
        EXPECT_EQ(memcmp(record.controls[i].setup, poll_setup, 8), 0) << "control " << i;
    }
    const double polls = static_cast<double>(record.controls.size() - 1);
    EXPECT_GE(polls, seconds - 2) << "about one poll a second";
    EXPECT_LE(polls, seconds + 2) << "about one poll a second";
    EXPECT_GT(record.urbs[fakeusb::ep_out], 3u);
    EXPECT_GT(record.urbs[fakeusb::ep_in], 3u);
    EXPECT_EQ(record.out_not_uniform, 0u);
    EXPECT_EQ(memcmp(record.first_out_words, GetParam().words, 8), 0);

    const std::vector<std::smatch> lines = status_lines(run.session.screen());
    ASSERT_FALSE(lines.empty()) << run.session.screen();
    const std::smatch& last = lines.back();
    // Paced at 8 and 4 MiB/s: the line shows both directions moving, the read the faster.
    EXPECT_GT(std::stod(last[1].str()), 0.5) << last[0].str();
    EXPECT_GT(std::stod(last[2].str()), 0.5) << last[0].str();
    EXPECT_LT(std::stod(last[1].str()), 9.0) << last[0].str();
    EXPECT_LT(std::stod(last[2].str()), 4.6) << last[0].str();
    EXPECT_EQ(last[4].str(), "7");
    EXPECT_EQ(last[5].str(), "9");
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, Streams,
    ::testing::Values(PatternCase{"default", {}, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
                      PatternCase{"data_option",
                                  {"-data=0x12345678,0xA5A5A5A5"},
                                  {0x78, 0x56, 0x34, 0x12, 0xA5, 0xA5, 0xA5, 0xA5}}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    fakeusb::Endpoint endpoint;
    fakeusb::Fault fault;
    int unplug_errno;  // unplugged once the run is going, the URBs in flight ending so; 0: not
    int exit_status;
    const char* message;
};

class EndsOnFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EndsOnFailure, WithItsMessageAndStatus) {
    const FailureCase& c = GetParam();
    fakeusb::Bus bus;
    const int index = bus.add(fakeusb::DeviceShape());
    bus.set_rate(index, fakeusb::ep_in, 8 << 20);
    bus.set_rate(index, fakeusb::ep_out, 8 << 20);
    if (c.unplug_errno == 0) {
        bus.add_fault(index, c.endpoint, c.fault);
    }
    ProgramRun run;
    start(&run, bus);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.session.wait_for(greeting, 20000)) << run.session.screen();
    if (c.unplug_errno == ENODEV) {
        run.session.read_for(700);
        bus.unplug(index);
    } else if (c.unplug_errno != 0) {
        run.session.read_for(700);
        bus.unplug_late_notice(index, c.unplug_errno, 150);
    }
    const PtyExit end = run.session.wait_exit(15000);
    ASSERT_TRUE(end.exited) << run.session.screen();
    EXPECT_EQ(end.exit_status, c.exit_status) << run.session.screen();
    EXPECT_NE(run.session.screen().find(c.message), std::string::npos) << run.session.screen();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EndsOnFailure,
    ::testing::Values(
        FailureCase{"stalled_read", fakeusb::ep_in, fault(fakeusb::Fault::status, 3, EPIPE), 0, 2,
                    "Read from device failed (GetOverlappedResult error code=31)"},
        FailureCase{"write_error", fakeusb::ep_out, fault(fakeusb::Fault::status, 2, EPROTO), 0, 2,
                    "Write to device failed (GetOverlappedResult error code=1117)"},
        FailureCase{"unplugged", fakeusb::ep_in, fakeusb::Fault(), ENODEV, 2,
                    "error code=1167)\r\nThe device is not connected."},
        FailureCase{"unplugged_transaction_errors_first", fakeusb::ep_in, fakeusb::Fault(), EPROTO,
                    2, "error code=1167)\r\nThe device is not connected."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ESC while a read hangs: the grace passes, the read is cancelled, and the run still ends 0.
TEST(HungRead, EscCancelsItAfterTheGraceAndEndsWithZero) {
    fakeusb::Bus bus;
    const int index = bus.add(fakeusb::DeviceShape());
    bus.set_rate(index, fakeusb::ep_out, 8 << 20);
    bus.add_fault(index, fakeusb::ep_in, fault(fakeusb::Fault::hang, 2));
    ProgramRun run;
    start(&run, bus);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.session.wait_for(greeting, 20000)) << run.session.screen();
    run.session.read_for(500);
    const auto pressed = Clock::now();
    ASSERT_TRUE(run.session.send("\x1b"));
    const PtyExit end = run.session.wait_exit(15000);
    const double took = std::chrono::duration<double>(Clock::now() - pressed).count();
    ASSERT_TRUE(end.exited) << run.session.screen();
    EXPECT_EQ(end.exit_status, 0) << run.session.screen();
    EXPECT_NE(run.session.screen().find("Cancelling read operation"), std::string::npos)
        << run.session.screen();
    EXPECT_GE(took, 0.9) << "the grace of one second comes first";
    EXPECT_LT(took, 8.0);
    EXPECT_GE(bus.record(index).discards, 1u);
}

struct OpenFailureCase {
    const char* name;
    bool matching;
    bool held_elsewhere;
    bool no_permission;   // run without root's power over file permissions, the node mode 0
    unsigned open_error;  // shown on standard error with the path; 0: no line
    // 0x0210: a USB 3 device on a USB 2 port, whose SuperSpeed capability can be read only
    // from a device the user may open.
    uint16_t bcd_usb;
};

class OpenFails : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(OpenFails, CannotOpenDeviceWithStatusThree) {
    const OpenFailureCase& c = GetParam();
    fakeusb::Bus bus;
    fakeusb::DeviceShape shape;
    shape.held_elsewhere = c.held_elsewhere;
    shape.bcd_usb = c.bcd_usb;
    if (!c.matching) {
        shape.interface_class = 0x08;
    }
    const int index = bus.add(shape);
    std::vector<std::string> environment = usb_environment(bus);
    std::string program = testing_support::program_path();
    std::vector<std::string> arguments;
    if (c.no_permission) {
        ASSERT_EQ(chmod(bus.node_path(index).c_str(), 0), 0);
        arguments = {"--bounding-set", "-dac_override,-dac_read_search,-fowner", program};
        program = "/usr/bin/setpriv";
    }
    const testing_support::ProcessResult result =
        testing_support::run_process(program, arguments, environment, 20000);
    EXPECT_EQ(result.exit_status, 3) << result.out << result.err;
    EXPECT_NE(result.out.find("Cannot open device 0"), std::string::npos) << result.out;
    const std::string error_line = c.open_error == 0
                                       ? std::string()
                                       : std::string("FAILED to open ") + device_path +
                                             ", error=" + std::to_string(c.open_error) + "\n";
    EXPECT_EQ(result.err, error_line);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, OpenFails,
    ::testing::Values(OpenFailureCase{"no_matching_device", false, false, false, 0, 0x0300},
                      OpenFailureCase{"held_by_another_process", true, true, false, 32, 0x0300},
                      OpenFailureCase{"no_permission", true, false, true, 5, 0x0300},
                      // Kept in the list although its capability cannot be read, so that its
                      // open says why rather than the device silently missing.
                      OpenFailureCase{"usb3_device_on_usb2_port_no_permission", true, false, true,
                                      5, 0x0210}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace

namespace {

// A value of CORVANTEL_USB that names no device: one message on standard error, nothing listed,
// and the run cannot open device 0.
struct FilterCase {
    const char* name;
    const char* value;
    const char* message;
};

class FilterNamesNothing : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterNamesNothing, OneMessageAndNothingListed) {
    const FilterCase& c = GetParam();
    fakeusb::Bus bus;
    const int index = bus.add(fakeusb::DeviceShape());
    std::vector<std::string> environment = usb_environment(bus);
    environment.push_back(std::string("CORVANTEL_USB=") + c.value);
    const testing_support::ProcessResult result =
        testing_support::run_process(testing_support::program_path(), {}, environment, 20000);
    EXPECT_EQ(result.exit_status, 3) << result.out << result.err;
    EXPECT_NE(result.out.find("Cannot open device 0"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(bus.record(index).claims, 0u) << "the device was not to be touched";
}

INSTANTIATE_TEST_SUITE_P(
    Values, FilterNamesNothing,
    ::testing::Values(FilterCase{"set_but_empty", "",
                                 "CORVANTEL_USB is set but empty: it names no device\n"},
                      FilterCase{"unreadable", "1d50-6150",
                                 "CORVANTEL_USB=1d50-6150 cannot be read: give "
                                 "VID:PID[,VID:PID...] in hexadecimal\n"}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// The status request's time limit is 30 seconds: a device that takes a few hundred milliseconds
// over each answer slows the polls down and nothing more.
TEST(SlowStatusAnswers, KeepTheRunGoingAndEscEndsItWithZero) {
    fakeusb::Bus bus;
    const int index = bus.add(fakeusb::DeviceShape());
    bus.set_rate(index, fakeusb::ep0, 21 / 0.3);  // each 21-byte answer after 300 ms
    bus.set_rate(index, fakeusb::ep_in, 8 << 20);
    bus.set_rate(index, fakeusb::ep_out, 8 << 20);
    ProgramRun run;
    start(&run, bus);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.session.wait_for(greeting, 20000)) << run.session.screen();
    run.session.read_for(2500);
    ASSERT_TRUE(run.session.running()) << run.session.screen();
    ASSERT_TRUE(run.session.send("\x1b"));
    const PtyExit end = run.session.wait_exit(15000);
    ASSERT_TRUE(end.exited) << run.session.screen();
    EXPECT_EQ(end.exit_status, 0) << run.session.screen();
    EXPECT_EQ(run.session.screen().find("code=121"), std::string::npos) << run.session.screen();
    EXPECT_GE(bus.record(index).controls.size(), 2u) << "the start request and a poll";
}

// Standard descriptors closed at start (a shell's `>&-`): each is /dev/null while the program
// runs, so that neither libusb's own descriptors nor the device node take its number and
// messages meant for standard output are never written into them.
struct ClosedCase {
    const char* name;
    const char* redirections;
    bool closed[3];
};

class ClosedStandardDescriptors : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStandardDescriptors, AreNullWhileTheDeviceIsDriven) {
    const ClosedCase& c = GetParam();
    fakeusb::Bus bus;
    const int index = bus.add(fakeusb::DeviceShape());
    bus.set_rate(index, fakeusb::ep_in, 8 << 20);
    bus.set_rate(index, fakeusb::ep_out, 8 << 20);
    ProgramRun run;
    // The shell closes the descriptors and then becomes the program: the same process.
    run.started = run.session.start(
        "/bin/sh",
        {"-c", std::string("exec \"$0\" ") + c.redirections, testing_support::program_path()},
        usb_environment(bus), {"CORVANTEL_EMULATOR"});
    ASSERT_TRUE(run.started);
    // Not reading the terminal meanwhile: with all three closed, no descriptor of the program's
    // holds it until the program opens it for the keys, and a read in that gap would block.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (bus.record(index).urbs[fakeusb::ep_in] < 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(bus.record(index).urbs[fakeusb::ep_in], 2u) << run.session.screen();
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        const std::string link =
            "/proc/" + std::to_string(run.session.pid()) + "/fd/" + std::to_string(descriptor);
        char target[256] = {};
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        ASSERT_GT(length, 0) << link;
        const std::string what(target, static_cast<size_t>(length));
        if (c.closed[descriptor]) {
            EXPECT_EQ(what, "/dev/null") << "descriptor " << descriptor;
        } else {
            EXPECT_EQ(what.rfind("/dev/pts/", 0), 0u)
                << "descriptor " << descriptor << ": " << what;
        }
    }
    ASSERT_TRUE(run.session.send("\x1b"));
    const PtyExit end = run.session.wait_exit(15000);
    ASSERT_TRUE(end.exited) << run.session.screen();
    EXPECT_EQ(end.exit_status, 0) << run.session.screen();
}

INSTANTIATE_TEST_SUITE_P(
    Redirections, ClosedStandardDescriptors,
    ::testing::Values(ClosedCase{"output", ">&-", {false, true, false}},
                      ClosedCase{"input", "<&-", {true, false, false}},
                      ClosedCase{"error", "2>&-", {false, false, true}},
                      ClosedCase{"output_and_error", ">&- 2>&-", {false, true, true}},
                      ClosedCase{"all_three", "<&- >&- 2>&-", {true, true, true}}),
    [](const ::testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

}  // namespace
