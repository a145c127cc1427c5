// The tests' one way to run a program as a child process, as a user's script would: its own
// arguments and environment, its output read while it runs, a time limit, and its exit status.
// POSIX hosts and Windows (and so Wine).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Where the child's standard output and standard error go. Its standard input is the null
// device, except on a console of its own (own_console), where it is that console's.
enum class ChildOutput {
    pipes,              // each through a pipe of its own: ChildResult::out and ::err
    error_into_output,  // both through one pipe, in the order written: ::out
    writes_recorded,    // output through a channel that keeps the bounds of each write, one
                        // ::writes entry each (a message-mode pipe on Windows, a
                        // sequenced-packet socket elsewhere); standard error discarded
};

struct ChildOptions {
    std::vector<std::string> arguments;    // argument 0 is added
    std::vector<std::string> environment;  // "NAME=value", added to this process's environment
    int time_limit_ms = 30000;             // then the child is killed
    ChildOutput output = ChildOutput::pipes;
    // Windows only: a console of the child's own, without a window (CREATE_NO_WINDOW).
    bool own_console = false;
    // Called about every 10 ms while the child runs, with its process id and its standard
    // output so far: for a test that acts on what the child has shown.
    std::function<void(unsigned long process_id, const std::string& out)> while_running;
};

struct ChildResult {
    std::string out;
    std::string err;
    std::vector<std::string> writes;  // ChildOutput::writes_recorded
    int exit_status = -1;             // -1: not started, or killed at the time limit
};

// Runs `program` to its end or its time limit, reading its output meanwhile. A child killed at
// the time limit is reaped before the call returns.
ChildResult run_child(const std::string& program, const ChildOptions& options);

// What most tests need: output and error apart (or together with `error_into_output`).
using ProcessResult = ChildResult;
ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment = {},
                          int time_limit_ms = 30000, bool error_into_output = false);

// The tool built beside the tests.
std::string program_path();

}  // namespace testing_support
