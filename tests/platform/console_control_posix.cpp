// The stand-in's console control handlers: which signal arrives as which event, the order of
// the handlers, TRUE ending the chain, the default action when none takes it, the ignored
// Ctrl+C, and removal. Each case runs in a child process of its own, since the signals are
// blocked for good in the process that registers a handler.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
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

// No signal left pending for the process: the waiting thread has taken them all.
bool nothing_pending() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return true;
    }
    char line[256];
    bool pending = false;
    while (fgets(line, sizeof line, status) != nullptr) {
        unsigned long long mask = 0;
        if (sscanf(line, "ShdPnd: %llx", &mask) == 1 || sscanf(line, "SigPnd: %llx", &mask) == 1) {
            pending = pending || mask != 0;
        }
    }
    fclose(status);
    return !pending;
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
        // Once the waiting thread has it, longer than the span within which a further signal
        // repeats the same request.
        for (int i = 0; i < 500 && !nothing_pending(); ++i) {
            usleep(10000);
        }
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

// Signals that repeat one request: the first is handed to the handlers, and the ones that follow
// within a few milliseconds, from the same sender or another, are the same request, while a
// signal a person sends hundreds of milliseconds later is a second one. The handler takes the
// first request and declines any later one, as the program's own does.
BOOL WINAPI takes_the_first(DWORD control_type) {
    static int calls = 0;
    const bool first = calls++ == 0;
    note(first ? 'T' : 'D', control_type);
    return first ? TRUE : FALSE;
}

enum Sender {
    this_test,      // the test process, to the child
    other_process,  // a process of its own, started for the send, to the child
    whole_group,    // the test process, to the child's process group
};

struct Send {
    int signal_number;
    Sender sender;
    int after_ms;  // after the previous send, once the child has taken the first
};

struct RepeatCase {
    const char* name;
    std::vector<Send> sends;
    std::string transcript;
    int ended_by;  // 0: the child exited by itself with status 0
};

void PrintTo(const RepeatCase& c, std::ostream* out) {
    *out << c.name;
}

bool send_signal(pid_t child, const Send& send) {
    switch (send.sender) {
        case this_test:
            return kill(child, send.signal_number) == 0;
        case whole_group:
            return kill(-child, send.signal_number) == 0;
        case other_process: {
            const pid_t sender = fork();
            if (sender == 0) {
                _exit(kill(child, send.signal_number) == 0 ? 0 : 1);
            }
            int status = 0;
            return sender > 0 && waitpid(sender, &status, 0) == sender && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
        }
    }
    return false;
}

[[noreturn]] void run_repeat_child(int go_fd) {
    setpgid(0, 0);
    if (!SetConsoleCtrlHandler(takes_the_first, TRUE)) {
        _exit(10);
    }
    note('R', 0);
    // Until the test has sent everything; then time for the handlers to see what came.
    char byte;
    while (read(go_fd, &byte, 1) > 0) {
    }
    for (int i = 0; i < 500 && !nothing_pending(); ++i) {
        usleep(10000);
    }
    usleep(300000);
    _exit(0);
}

struct RepeatedSignal : testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatedSignal, IsOneRequestWithinTheWindowAndASecondAfterIt) {
    const RepeatCase& c = GetParam();
    int notes[2];
    int go[2];
    ASSERT_EQ(pipe(notes), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(notes[0]);
        close(go[1]);
        transcript_fd = notes[1];
        run_repeat_child(go[0]);
    }
    setpgid(pid, pid);  // as the child does, whichever runs first
    close(notes[1]);
    close(go[0]);
    std::string transcript;
    // Reads until the transcript has `size` characters, or the child has ended.
    auto read_until = [&](size_t size) {
        char buffer[64];
        while (transcript.size() < size) {
            const ssize_t got = read(notes[0], buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            transcript.append(buffer, static_cast<size_t>(got));
        }
    };
    read_until(2);
    ASSERT_EQ(transcript.substr(0, 2), "R0");
    for (size_t i = 0; i < c.sends.size(); ++i) {
        if (c.sends[i].after_ms > 0) {
            usleep(static_cast<useconds_t>(c.sends[i].after_ms) * 1000);
        }
        EXPECT_TRUE(send_signal(pid, c.sends[i]));
        if (i == 0) {
            // The handler has taken the first: what follows cannot merge with it while pending.
            read_until(4);
        }
    }
    close(go[1]);
    read_until(static_cast<size_t>(-1));
    close(notes[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(transcript.substr(2), c.transcript);
    if (c.ended_by == 0) {
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.ended_by);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedSignal,
    testing::Values(
        // A hang-up: SIGHUP from the shell, passing it on to its jobs, and from the kernel.
        RepeatCase{
            "HangUpFromTwoSenders", {{SIGHUP, this_test, 0}, {SIGHUP, other_process, 0}}, "T1", 0},
        // Ctrl+C under timeout --foreground: from the terminal, then passed on by timeout.
        RepeatCase{"CtrlCFromTheTerminalAndFromTimeout",
                   {{SIGINT, this_test, 0}, {SIGINT, other_process, 0}},
                   "T0",
                   0},
        // timeout sends its signal to the program, then to its own process group.
        RepeatCase{"ToTheProcessThenToItsGroup",
                   {{SIGINT, this_test, 0}, {SIGINT, whole_group, 0}},
                   "T0",
                   0},
        // A service manager's stop: SIGTERM, then SIGHUP at once.
        RepeatCase{"TermThenHangUpAtOnce",
                   {{SIGTERM, this_test, 0}, {SIGHUP, other_process, 0}, {SIGINT, whole_group, 0}},
                   "T1",
                   0},
        // A person's second Ctrl+C ends the process, from the same sender or another.
        RepeatCase{"SecondCtrlCHundredsOfMillisecondsLater",
                   {{SIGINT, this_test, 0}, {SIGINT, this_test, 400}},
                   "T0D0",
                   SIGINT},
        RepeatCase{"SecondFromAnotherSenderLater",
                   {{SIGHUP, this_test, 0}, {SIGHUP, other_process, 600}},
                   "T1D1",
                   SIGHUP},
        // Three senders at once are one request; a signal well after them is a second.
        RepeatCase{"RepeatsThenASecond",
                   {{SIGTERM, this_test, 0},
                    {SIGTERM, other_process, 0},
                    {SIGTERM, whole_group, 0},
                    {SIGTERM, this_test, 400}},
                   "T1D1",
                   SIGTERM}),
    [](const testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

}  // namespace
