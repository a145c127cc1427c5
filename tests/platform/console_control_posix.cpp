// The stand-in's console control handlers: which signal arrives as which event, the order of
// the handlers, TRUE ending the chain, the default action when none takes it, the ignored
// Ctrl+C, and removal. Each case runs in a child process of its own, since the signals are
// blocked for good in the process that registers a handler.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

int transcript_fd = -1;

void note(char what, DWORD control_type) {
    const char text[2] = {what, static_cast<char>('0' + control_type)};
    (void)!write(transcript_fd, text, sizeof text);
}

BOOL WINAPI declines(DWORD control_type) {
    note('D', control_type);
    return FALSE;
}

BOOL WINAPI takes(DWORD control_type) {
    note('T', control_type);
    return TRUE;
}

BOOL WINAPI never_added(DWORD control_type) {
    note('N', control_type);
    return TRUE;
}

enum Step { add_takes, add_declines, remove_declines, ignore_ctrl_c };

struct HandlerCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> signals;
    std::string transcript;  // each handler call: D or T, then the event's type
    int ended_by;            // the signal that ended the child, 0: it exited by itself
};

void PrintTo(const HandlerCase& c, std::ostream* out) {
    *out << c.name;
}

[[noreturn]] void run_child(const HandlerCase& c) {
    for (Step step : c.steps) {
        BOOL done = FALSE;
        switch (step) {
            case add_takes:
                done = SetConsoleCtrlHandler(takes, TRUE);
                break;
            case add_declines:
                done = SetConsoleCtrlHandler(declines, TRUE);
                break;
            case remove_declines:
                done = SetConsoleCtrlHandler(declines, FALSE);
                break;
            case ignore_ctrl_c:
                done = SetConsoleCtrlHandler(nullptr, TRUE);
                break;
        }
        if (!done) {
            _exit(10);
        }
    }
    // Removing what was never added fails with the platform's code.
    if (SetConsoleCtrlHandler(never_added, FALSE) || GetLastError() != ERROR_INVALID_PARAMETER) {
        _exit(11);
    }
    for (int signal_number : c.signals) {
        kill(getpid(), signal_number);
        // Longer than the span within which a repeat counts as the same request.
        usleep(300000);
    }
    _exit(0);
}

struct ConsoleControl : testing::TestWithParam<HandlerCase> {};

TEST_P(ConsoleControl, HandlersSeeTheEventsInOrder) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ends[0]);
        transcript_fd = ends[1];
        run_child(GetParam());
    }
    close(ends[1]);
    std::string transcript;
    char buffer[64];
    ssize_t got = 0;
    while ((got = read(ends[0], buffer, sizeof buffer)) > 0) {
        transcript.append(buffer, static_cast<size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(transcript, GetParam().transcript);
    if (GetParam().ended_by == 0) {
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), GetParam().ended_by);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleControl,
    testing::Values(
        HandlerCase{
            "SigintIsCtrlCTakenByTheLastAdded", {add_declines, add_takes}, {SIGINT}, "T0", 0},
        HandlerCase{
            "SigtermIsCtrlBreakPassedOnByFalse", {add_takes, add_declines}, {SIGTERM}, "D1T1", 0},
        HandlerCase{
            "SighupIsCtrlBreakTooAndEndsWhenDeclined", {add_declines}, {SIGHUP}, "D1", SIGHUP},
        HandlerCase{"DeclinedSigintEndsByItsDefaultAction", {add_declines}, {SIGINT}, "D0", SIGINT},
        HandlerCase{
            "EachSignalIsAnEventOfItsOwn", {add_takes}, {SIGINT, SIGINT, SIGTERM}, "T0T0T1", 0},
        HandlerCase{
            "IgnoredCtrlCLeavesCtrlBreak", {ignore_ctrl_c, add_takes}, {SIGINT, SIGTERM}, "T1", 0},
        HandlerCase{"RemovedHandlerIsNotCalled",
                    {add_takes, add_declines, remove_declines},
                    {SIGINT},
                    "T0",
                    0}),
    [](const testing::TestParamInfo<HandlerCase>& info) { return std::string(info.param.name); });

}  // namespace
