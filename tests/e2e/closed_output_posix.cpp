// A script's pipe that closes early (`corvantel -help | head -c 10`) never changes the exit
// status: writes to it fail and the program goes on to end by its own rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

struct ClosedOutputCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* scenario;  // null: the emulator is not used
    int exit_status;
};

void PrintTo(const ClosedOutputCase& c, std::ostream* out) {
    *out << c.name;
}

// Runs the program with standard output and error on a pipe whose reader has already gone,
// no standard input and no controlling terminal; returns the raw wait status, or -1 when it
// did not end within `limit_ms` (it is then killed).
int run_into_closed_pipe(const ClosedOutputCase& c, int limit_ms) {
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    close(ends[0]);
    const std::string program = testing_support::program_path();
    std::vector<std::string> words = {program};
    words.insert(words.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("CORVANTEL_EMULATOR=", 0) != 0) {
            environment.emplace_back(*entry);
        }
    }
    if (c.scenario != nullptr) {
        environment.push_back(std::string("CORVANTEL_EMULATOR=") + c.scenario);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The test's own SIGPIPE disposition must not decide the outcome: the default, as a shell
    // gives it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

struct OutputToClosedPipe : testing::TestWithParam<ClosedOutputCase> {};

TEST_P(OutputToClosedPipe, KeepsTheExitStatus) {
    const int status = run_into_closed_pipe(GetParam(), 30000);
    ASSERT_NE(status, -1) << "did not end";
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), GetParam().exit_status);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OutputToClosedPipe,
    testing::Values(
        // The usage text, the first thing written.
        ClosedOutputCase{"Help", {"-help"}, nullptr, 3},
        // A whole run that streams for a while and ends on a failed read:
        // every greeting, status line and message goes to the closed pipe.
        ClosedOutputCase{"StreamingRunEndedByAFailedRead", {}, "read_mbps=100;read_fail=1000", 2},
        // A failed poll, with the hint of three lines.
        ClosedOutputCase{"FailedPoll", {}, "ep0_fail=3", 3}),
    [](const testing::TestParamInfo<ClosedOutputCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
