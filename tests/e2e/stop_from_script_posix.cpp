// Stopping a run from outside, as a lab script does: SIGINT (or Ctrl+C), SIGTERM and SIGHUP end
// a run as ESC does, with its messages and the exit status it stored, after the grace of a hung
// transfer; a second signal ends the program at once; the terminal is given back each time.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/emulator_trace.h"
#include "e2e/terminal_screen.h"
#include "support/emulated_run.h"
#include "support/process.h"
#include "support/pty_session.h"

namespace {

using testing_support::PtyExit;
using testing_support::PtySession;
using testing_support::TraceFile;
using Clock = std::chrono::steady_clock;

// How a stop reaches the program: a signal sent to it, or Ctrl+C typed at its terminal.
struct StopSignal {
    const char* name;
    int signal_number;
    bool typed;
};

void PrintTo(const StopSignal& stop, std::ostream* out) {
    *out << stop.name;
}

const StopSignal stop_signals[] = {
    {"CtrlC", SIGINT, true},
    {"SIGINT", SIGINT, false},
    {"SIGTERM", SIGTERM, false},
    {"SIGHUP", SIGHUP, false},
};

std::string stop_name(const testing::TestParamInfo<StopSignal>& info) {
    return info.param.name;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class StoppedRun : public testing::Test {
  protected:
    void start(const std::string& scenario) {
        const std::string items = scenario.empty() ? trace_.item() : scenario + ";" + trace_.item();
        ASSERT_TRUE(
            session_.start(testing_support::program_path(), {}, {"CORVANTEL_EMULATOR=" + items}));
        ASSERT_TRUE(session_.initial_mode(&before_));
        ASSERT_TRUE(session_.wait_for("MB/s  Errors ", 20000)) << session_.screen();
    }

    void send_stop(const StopSignal& stop) {
        if (stop.typed) {
            ASSERT_TRUE(session_.send(std::string(1, static_cast<char>(before_.c_cc[VINTR]))));
        } else {
            ASSERT_TRUE(session_.signal(stop.signal_number));
        }
    }

    std::string screen() const {
        return testing_support::without_terminal_newlines(session_.screen());
    }

    void expect_mode_restored() {
        termios after;
        ASSERT_TRUE(session_.mode(&after));
        EXPECT_TRUE(testing_support::same_user_mode(after, before_));
    }

    void expect_nothing_left_open() {
        const testing_support::LeftOpen left = testing_support::left_open(trace_);
        ASSERT_TRUE(left.line_found);
        EXPECT_EQ(left.devices, 0);
        EXPECT_EQ(left.threads, 0);
        EXPECT_EQ(left.events, 1);
    }

    // The run ends by itself, exits 0 with the screen of a run stopped in order, gives the
    // terminal its mode back and leaves nothing open.
    void expect_orderly_stop() {
        const PtyExit end = session_.wait_exit(20000);
        ASSERT_TRUE(end.ended) << screen();
        EXPECT_TRUE(end.exited) << "ended by signal " << end.signal_number;
        EXPECT_EQ(end.exit_status, 0) << screen();
        EXPECT_TRUE(testing_support::screen_of_stopped_run(screen()));
        expect_mode_restored();
        expect_nothing_left_open();
    }

    TraceFile trace_;
    PtySession session_;
    termios before_;
};

struct StopWhileStreaming : StoppedRun, testing::WithParamInterface<StopSignal> {};

TEST_P(StopWhileStreaming, EndsAsEscDoesWithStatusZero) {
    start("");
    ASSERT_TRUE(session_.wait_for("MB/s  Errors ", 20000, 3)) << session_.screen();
    send_stop(GetParam());
    expect_orderly_stop();
    // It was streaming: both directions had moved data, and no transfer had to be cancelled.
    EXPECT_GE(trace_.lines_of("request", "0x81").size(), 3u);
    EXPECT_GE(trace_.lines_of("request", "0x01").size(), 3u);
    EXPECT_EQ(trace_.lines_of("cancel").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileStreaming, testing::ValuesIn(stop_signals), stop_name);

std::string cancelled(const char* what) {
    return std::string("\n") + what + " failed (GetOverlappedResult error code=995)\n" +
           testing_support::error_text(995) + "\n";
}

struct HungStop {
    const char* name;
    const char* scenario;
    StopSignal stop;
    const char* ep;    // the endpoint of the hung request
    std::string tail;  // the shutdown's messages after the monitor's newline
    int exit_status;   // as the run stored it
};

void PrintTo(const HungStop& hung, std::ostream* out) {
    *out << hung.name;
}

struct StopWithTransferHung : StoppedRun, testing::WithParamInterface<HungStop> {};

TEST_P(StopWithTransferHung, WaitsTheGraceCancelsAndKeepsTheStoredStatus) {
    const HungStop& hung = GetParam();
    start(hung.scenario);
    const auto sent = Clock::now();
    send_stop(hung.stop);
    const PtyExit end = session_.wait_exit(20000);
    const double seconds = seconds_since(sent);
    ASSERT_TRUE(end.ended) << screen();
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal_number;
    EXPECT_EQ(end.exit_status, hung.exit_status) << screen();
    EXPECT_TRUE(testing_support::screen_of_stopped_run(screen(), hung.tail));
    // The grace runs from the stop; the cancelled request ends at once after it.
    EXPECT_GE(seconds, 0.95);
    EXPECT_LE(seconds, 2.5);
    expect_mode_restored();
    expect_nothing_left_open();
    EXPECT_EQ(trace_.lines_of("cancel").size(), 1u);
    EXPECT_EQ(trace_.lines_of("cancel", hung.ep).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Hung, StopWithTransferHung,
    testing::Values(
        // A bulk transfer cancelled after a stop leaves the exit status as it was.
        HungStop{"ReadBySIGTERM", "read_hang=3", stop_signals[2], "0x81",
                 "Cancelling read operation\n" + cancelled("Read from device"), 0},
        // A failed poll stores 3 even during a stop; a failed start request 2.
        HungStop{"FirstPollBySIGINT", "ep0_hang=2", stop_signals[1], "0x00",
                 "\nCancelling Control pipe request\n" + cancelled("Control pipe DeviceIoControl"),
                 3},
        HungStop{"StartRequestBySIGHUP", "ep0_hang=1", stop_signals[3], "0x00",
                 "\nCancelling Control pipe request\n" + cancelled("Control pipe DeviceIoControl"),
                 2}),
    [](const testing::TestParamInfo<HungStop>& info) { return std::string(info.param.name); });

struct SecondStop : StoppedRun, testing::WithParamInterface<StopSignal> {};

TEST_P(SecondStop, EndsTheProgramAtOnceDuringTheGrace) {
    start("read_hang=3");
    send_stop(GetParam());
    // Well inside the grace of the hung read, and well after the span in which a signal repeats
    // the same request, even when the program takes the first one late on a loaded machine.
    session_.read_for(600);
    const auto second = Clock::now();
    send_stop(GetParam());
    const PtyExit end = session_.wait_exit(20000);
    const double seconds = seconds_since(second);
    ASSERT_TRUE(end.ended) << screen();
    EXPECT_FALSE(end.exited) << "exit status " << end.exit_status;
    EXPECT_EQ(end.signal_number, GetParam().signal_number);
    EXPECT_LT(seconds, 0.5);
    // Ended before the grace was through: nothing was cancelled.
    EXPECT_EQ(screen().find("Cancelling"), std::string::npos) << screen();
    EXPECT_EQ(trace_.lines_of("cancel").size(), 0u);
    expect_mode_restored();
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondStop, testing::ValuesIn(stop_signals), stop_name);

TEST_F(StoppedRun, TimeoutFromAScriptStopsItAsEsc) {
    // timeout(1) sends its signal to the program and then to its own process group, the program
    // included: the program gets it twice at once and must take it as one request.
    const std::string items = trace_.item();
    ASSERT_TRUE(
        session_.start("/usr/bin/timeout",
                       {"--preserve-status", "-s", "INT", "3", testing_support::program_path()},
                       {"CORVANTEL_EMULATOR=" + items}));
    ASSERT_TRUE(session_.initial_mode(&before_));
    expect_orderly_stop();
}

TEST_F(StoppedRun, CtrlCUnderTimeoutInTheForegroundIsOneStop) {
    // The terminal's SIGINT reaches the program and timeout, and timeout passes its own on: one
    // key press, two signals from two senders.
    const std::string items = trace_.item();
    ASSERT_TRUE(session_.start("/usr/bin/timeout",
                               {"--foreground", "60", testing_support::program_path()},
                               {"CORVANTEL_EMULATOR=" + items}));
    ASSERT_TRUE(session_.initial_mode(&before_));
    ASSERT_TRUE(session_.wait_for("MB/s  Errors ", 20000, 3)) << session_.screen();
    send_stop(stop_signals[0]);
    expect_orderly_stop();
}

// A file for a shell to write an exit status into.
class StatusFile {
  public:
    StatusFile() {
        char name[] = "/tmp/corvantel-e2e-status-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            path_ = name;
        }
    }
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;
    ~StatusFile() {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    const std::string& path() const { return path_; }

    // Waits until a whole line is in the file; returns it, or "" after the time limit.
    std::string wait_for_line(int time_limit_ms) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
        do {
            std::ifstream file(path_);
            std::string text((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
            if (!text.empty() && text.back() == '\n') {
                return text;
            }
            usleep(20000);
        } while (Clock::now() < deadline);
        return "";
    }

  private:
    std::string path_;
};

TEST_F(StoppedRun, HangUpUnderAnInteractiveShellIsOneStop) {
    // Closing the terminal sends the interactive shell SIGHUP; it passes SIGHUP on to its job
    // and exits, and the kernel then sends SIGHUP to the job that was in the foreground. A small
    // shell that outlives the hang-up writes down the program's exit status.
    StatusFile status;
    ASSERT_FALSE(status.path().empty());
    const std::string job = "sh -c 'trap : HUP; \"$0\"; echo $? >\"$1\"' \"$0\" \"$1\"; :";
    ASSERT_TRUE(session_.start(
        "/bin/bash",
        {"--norc", "--noprofile", "-i", "-c", job, testing_support::program_path(), status.path()},
        {"CORVANTEL_EMULATOR=" + trace_.item()}));
    ASSERT_TRUE(session_.wait_for("MB/s  Errors ", 20000, 3)) << session_.screen();
    session_.hang_up();
    EXPECT_EQ(status.wait_for_line(20000), "0\n");
    expect_nothing_left_open();
    EXPECT_EQ(trace_.lines_of("cancel").size(), 0u);
}

// A signal the program was started with ignored stays ignored: SIGHUP under nohup, SIGINT in a
// job that a shell without job control runs in the background.
struct IgnoredAtStart {
    const char* name;
    int signal_number;
};

void PrintTo(const IgnoredAtStart& ignored, std::ostream* out) {
    *out << ignored.name;
}

struct SignalIgnoredAtStart : StoppedRun, testing::WithParamInterface<IgnoredAtStart> {};

TEST_P(SignalIgnoredAtStart, DoesNotStopTheRun) {
    const std::string trap = std::string("trap '' ") + GetParam().name + "; exec \"$0\"";
    ASSERT_TRUE(session_.start("/bin/sh", {"-c", trap, testing_support::program_path()},
                               {"CORVANTEL_EMULATOR=" + trace_.item()}));
    ASSERT_TRUE(session_.initial_mode(&before_));
    ASSERT_TRUE(session_.wait_for("MB/s  Errors ", 20000, 2)) << session_.screen();
    ASSERT_TRUE(session_.signal(GetParam().signal_number));
    // Two status lines later it is still running, and ESC still ends it.
    const size_t from = session_.screen().size();
    EXPECT_TRUE(session_.wait_for("MB/s  Errors ", 20000, 2, from)) << screen();
    EXPECT_TRUE(session_.running()) << screen();
    ASSERT_TRUE(session_.send("\x1b"));
    expect_orderly_stop();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalIgnoredAtStart,
                         testing::Values(IgnoredAtStart{"HUP", SIGHUP},
                                         IgnoredAtStart{"INT", SIGINT}),
                         [](const testing::TestParamInfo<IgnoredAtStart>& info) {
                             return std::string("SIG") + info.param.name;
                         });

// A run that was stopped by a signal it cannot catch and continued in the background with bg:
// it ends there without touching the terminal's mode (the shell owns the terminal now), the
// shell's wait sees its status, and a second stop ends it at once.
struct BackgroundEnd {
    const char* name;
    const char* scenario;
    int second_after_ms;  // 0: one stop only
    const char* status;   // as the shell's wait reports it
};

void PrintTo(const BackgroundEnd& end, std::ostream* out) {
    *out << end.name;
}

struct StoppedAndContinuedInTheBackground : StoppedRun,
                                            testing::WithParamInterface<BackgroundEnd> {};

TEST_P(StoppedAndContinuedInTheBackground, EndsWithoutStoppingAgain) {
    const std::string items = std::string(GetParam().scenario) + trace_.item();
    ASSERT_TRUE(session_.start(
        "/bin/bash",
        {"-m", "-c",
         "\"$0\" & echo \"pid=$!.\"; fg >/dev/null; echo stopped; bg; wait %1; echo \"status=$?.\"",
         testing_support::program_path()},
        {"CORVANTEL_EMULATOR=" + items}));
    ASSERT_TRUE(session_.wait_for("MB/s  Errors ", 20000, 3)) << session_.screen();
    const size_t at = session_.screen().find("pid=");
    ASSERT_NE(at, std::string::npos);
    const pid_t pid = static_cast<pid_t>(atoi(session_.screen().c_str() + at + 4));
    ASSERT_GT(pid, 0);
    // Taken for keys in the foreground, then stopped where it cannot give the terminal back.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(session_.wait_for("stopped", 10000)) << session_.screen();
    const size_t before_bg = session_.screen().size();
    ASSERT_TRUE(session_.wait_for("MB/s  Errors ", 20000, 2, before_bg)) << session_.screen();
    termios meanwhile;
    ASSERT_TRUE(session_.mode(&meanwhile));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    if (GetParam().second_after_ms > 0) {
        session_.read_for(GetParam().second_after_ms);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    EXPECT_TRUE(session_.wait_for(GetParam().status, 20000)) << screen();
    const PtyExit end = session_.wait_exit(20000);
    ASSERT_TRUE(end.ended) << screen();
    EXPECT_TRUE(end.exited);
    termios after;
    ASSERT_TRUE(session_.mode(&after));
    EXPECT_TRUE(testing_support::same_user_mode(after, meanwhile));
    if (GetParam().second_after_ms > 0) {
        EXPECT_EQ(screen().find("Cancelling"), std::string::npos) << screen();
    } else {
        expect_nothing_left_open();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StoppedAndContinuedInTheBackground,
    testing::Values(BackgroundEnd{"StopsAsEsc", "", 0, "status=0."},
                    // A second SIGTERM inside the grace of a hung read.
                    BackgroundEnd{"SecondStopEndsItAtOnce", "read_hang=3;", 600, "status=143."}),
    [](const testing::TestParamInfo<BackgroundEnd>& info) { return std::string(info.param.name); });

}  // namespace
