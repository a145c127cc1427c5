// Keys come from the controlling terminal whatever standard input is, and only while the
// program is in the terminal's foreground: Ctrl+Z gives the terminal back to the shell as it
// was, and the program takes it again when it is brought back with fg, also when it was started
// in the background.
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/terminal_screen.h"
#include "support/process.h"
#include "support/pty_session.h"

namespace {

using testing_support::PtyExit;
using testing_support::PtySession;
using Clock = std::chrono::steady_clock;

const char status_line_end[] = "MB/s  Errors ";

// A job-control shell at the terminal, as a user has one.
const char shell[] = "/bin/bash";

class KeysAtTerminal : public testing::Test {
  protected:
    bool raw(const termios& mode) { return (mode.c_lflag & (ICANON | ECHO)) == 0; }

    // Waits until the terminal's mode is raw (`want_raw`) or the one the terminal was made with.
    bool wait_for_mode(bool want_raw, int limit_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        do {
            termios now;
            if (session_.mode(&now) &&
                (want_raw ? raw(now) : testing_support::same_user_mode(now, before_))) {
                return true;
            }
            session_.read_for(20);
        } while (Clock::now() < deadline);
        return false;
    }

    void press_esc_and_expect_status_zero() { press_and_expect_status_zero("\x1b"); }

    void press_and_expect_status_zero(const std::string& keys) {
        ASSERT_TRUE(session_.send(keys));
        const PtyExit end = session_.wait_exit(10000);
        ASSERT_TRUE(end.ended) << "ESC was not seen\n" << session_.screen();
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.exit_status, 0) << session_.screen();
        termios after;
        ASSERT_TRUE(session_.mode(&after));
        EXPECT_TRUE(testing_support::same_user_mode(after, before_));
    }

    PtySession session_;
    termios before_;
};

TEST_F(KeysAtTerminal, EscIsReadFromTheTerminalWhenStandardInputIsNull) {
    session_.input_from_null();
    ASSERT_TRUE(session_.start(testing_support::program_path(), {}, {"CORVANTEL_EMULATOR="}));
    ASSERT_TRUE(session_.initial_mode(&before_));
    ASSERT_TRUE(session_.wait_for(status_line_end, 20000)) << session_.screen();
    EXPECT_TRUE(wait_for_mode(true, 5000)) << "the terminal was not taken for keys";
    press_esc_and_expect_status_zero();
}

TEST_F(KeysAtTerminal, TheTerminalOpenedForKeysNeverTakesStandardOutputsPlace) {
    // With standard output closed, the terminal opened for the keys would get its descriptor,
    // and every print meant for standard output would land on the terminal.
    session_.output_closed();
    ASSERT_TRUE(session_.start(testing_support::program_path(), {}, {"CORVANTEL_EMULATOR="}));
    ASSERT_TRUE(session_.initial_mode(&before_));
    ASSERT_TRUE(wait_for_mode(true, 10000)) << "the terminal was not taken for keys";
    session_.read_for(1500);
    EXPECT_EQ(session_.screen().find("Press ESC for exit"), std::string::npos) << session_.screen();
    EXPECT_EQ(session_.screen().find(status_line_end), std::string::npos) << session_.screen();
    press_esc_and_expect_status_zero();
}

TEST_F(KeysAtTerminal, CtrlZGivesTheTerminalBackAndFgTakesItAgain) {
    // The shell runs the program in the foreground and, once it has stopped, reads a line
    // before it brings the program back with fg.
    ASSERT_TRUE(session_.start(
        shell, {"-m", "-c", "\"$0\"; echo stopped; read; fg", testing_support::program_path()},
        {"CORVANTEL_EMULATOR="}));
    ASSERT_TRUE(session_.initial_mode(&before_));
    ASSERT_TRUE(session_.wait_for(status_line_end, 20000)) << session_.screen();
    ASSERT_TRUE(wait_for_mode(true, 5000));

    ASSERT_TRUE(session_.send(std::string(1, static_cast<char>(before_.c_cc[VSUSP]))));
    ASSERT_TRUE(session_.wait_for("stopped", 10000)) << session_.screen();
    // The shell now reads a line from the terminal: it must find the mode it had.
    EXPECT_TRUE(wait_for_mode(false, 2000)) << "the terminal was left in raw mode";

    const size_t before_fg = session_.screen().size();
    ASSERT_TRUE(session_.send("\n"));
    ASSERT_TRUE(session_.wait_for(status_line_end, 20000, 2, before_fg)) << session_.screen();
    EXPECT_TRUE(wait_for_mode(true, 5000)) << "the terminal was not taken again after fg";
    press_esc_and_expect_status_zero();
}

TEST_F(KeysAtTerminal, StartedInTheBackgroundTakesTheTerminalOnceInFront) {
    ASSERT_TRUE(
        session_.start(shell, {"-m", "-c", "\"$0\" & read; fg %1", testing_support::program_path()},
                       {"CORVANTEL_EMULATOR="}));
    ASSERT_TRUE(session_.initial_mode(&before_));
    ASSERT_TRUE(session_.wait_for(status_line_end, 20000, 2)) << session_.screen();
    // In the background it leaves the terminal to the shell.
    termios meanwhile;
    ASSERT_TRUE(session_.mode(&meanwhile));
    EXPECT_TRUE(testing_support::same_user_mode(meanwhile, before_));

    const size_t before_fg = session_.screen().size();
    ASSERT_TRUE(session_.send("\n"));
    ASSERT_TRUE(session_.wait_for(status_line_end, 20000, 2, before_fg)) << session_.screen();
    EXPECT_TRUE(wait_for_mode(true, 5000)) << "the terminal was not taken once in front";
    press_esc_and_expect_status_zero();
}

TEST_F(KeysAtTerminal, AfterAStopItCannotCatchTheTerminalIsTakenAgain) {
    // SIGSTOP leaves the program no moment to give the terminal back; meanwhile the terminal
    // gets its line mode back, as a shell gives it when a job stops. After SIGCONT the keyboard
    // takes the terminal again, or ESC would wait in a line that never ends.
    ASSERT_TRUE(session_.start(testing_support::program_path(), {}, {"CORVANTEL_EMULATOR="}));
    ASSERT_TRUE(session_.initial_mode(&before_));
    ASSERT_TRUE(session_.wait_for(status_line_end, 20000)) << session_.screen();
    ASSERT_TRUE(wait_for_mode(true, 5000)) << "the terminal was not taken for keys";
    ASSERT_TRUE(session_.signal(SIGSTOP));
    // Stopped for certain before the mode changes under it.
    const size_t stopped_at = session_.screen().size();
    session_.read_for(1500);
    ASSERT_EQ(session_.screen().find(status_line_end, stopped_at + 1), std::string::npos)
        << "still writing status lines: not stopped";
    ASSERT_TRUE(session_.set_mode(before_));
    ASSERT_TRUE(session_.signal(SIGCONT));
    EXPECT_TRUE(wait_for_mode(true, 5000)) << "the terminal was not taken again after SIGCONT";
    press_esc_and_expect_status_zero();
}

// Keys that reach the program in one read are all decoded, the ESC after them included.
struct Burst {
    const char* name;
    std::string bytes;
};

void PrintTo(const Burst& burst, std::ostream* out) {
    *out << burst.name;
}

struct KeysInOneRead : KeysAtTerminal, testing::WithParamInterface<Burst> {};

TEST_P(KeysInOneRead, EndWithTheEscAmongThem) {
    ASSERT_TRUE(session_.start(testing_support::program_path(), {}, {"CORVANTEL_EMULATOR="}));
    ASSERT_TRUE(session_.initial_mode(&before_));
    ASSERT_TRUE(session_.wait_for(status_line_end, 20000)) << session_.screen();
    ASSERT_TRUE(wait_for_mode(true, 5000)) << "the terminal was not taken for keys";
    // Without ESC the run goes on, so a burst that ends it was read to its ESC.
    press_and_expect_status_zero(GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Bursts, KeysInOneRead,
                         testing::Values(Burst{"CharacterThenEsc", "x\x1b"},
                                         Burst{"CharactersThenEsc", "abc\x1b"},
                                         Burst{"ArrowKeyThenEsc", "\x1b[A\x1b"},
                                         Burst{"FunctionKeyThenEsc", "\x1bOP\x1b"}),
                         [](const testing::TestParamInfo<Burst>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
