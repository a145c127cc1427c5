// The tests' one process runner, for POSIX hosts and for Windows (and so for Wine): how a child
// is started, read, timed out and reaped is decided here only.
#include "support/process.h"

#include "support/message_pipe.h"

#include <chrono>
#ifdef _WIN32
#include <windows.h>

#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace testing_support {

std::string program_path() {
    return CORVANTEL_PROGRAM;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, int time_limit_ms,
                          bool error_into_output) {
    ChildOptions options;
    options.arguments = arguments;
    options.environment = environment;
    options.time_limit_ms = time_limit_ms;
    options.output = error_into_output ? ChildOutput::error_into_output : ChildOutput::pipes;
    return run_child(program, options);
}

namespace {

using Clock = std::chrono::steady_clock;

long long milliseconds_left(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

}  // namespace

#ifdef _WIN32

namespace {

// Output gathered by the reader threads, read meanwhile by while_running.
struct Gathered {
    std::mutex lock;
    ChildResult result;

    void append(std::string ChildResult::*text, const char* bytes, size_t count) {
        std::lock_guard<std::mutex> hold(lock);
        (result.*text).append(bytes, count);
    }
    std::string out() {
        std::lock_guard<std::mutex> hold(lock);
        return result.out;
    }
};

// Quotes one argument by the rules the C runtime uses to split a command line.
std::string quote_argument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

// This process's environment with `added` entries, as CreateProcess takes it.
std::string environment_block(const std::vector<std::string>& added) {
    std::string block;
    for (char* const* entry = _environ; *entry != nullptr; ++entry) {
        block += *entry;
        block += '\0';
    }
    for (const std::string& entry : added) {
        block += entry;
        block += '\0';
    }
    block += '\0';
    return block;
}

// An anonymous pipe whose write end only the child inherits.
bool make_pipe(HANDLE* read_end, HANDLE* write_end) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(read_end, write_end, &inherit, 0)) {
        return false;
    }
    SetHandleInformation(*read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

HANDLE null_device(DWORD access) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                       0, nullptr);
}

// Reads a byte pipe until the child's end is closed.
void read_bytes(HANDLE pipe, Gathered* gathered, std::string ChildResult::*text) {
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        gathered->append(text, buffer, count);
    }
}

}  // namespace

ChildResult run_child(const std::string& program, const ChildOptions& options) {
    Gathered gathered;
    std::string command_line = quote_argument(program);
    for (const std::string& argument : options.arguments) {
        command_line += " " + quote_argument(argument);
    }
    std::string environment = environment_block(options.environment);

    // The ends this process reads, and the child's ends, which this process closes once the
    // child has them.
    HANDLE out_read = INVALID_HANDLE_VALUE, out_write = INVALID_HANDLE_VALUE;
    HANDLE err_read = INVALID_HANDLE_VALUE, err_write = INVALID_HANDLE_VALUE;
    const bool recorded = options.output == ChildOutput::writes_recorded;
    if (recorded) {
        out_read = make_message_pipe(&out_write, TRUE);
    }
    const bool made =
        recorded ? out_read != INVALID_HANDLE_VALUE : make_pipe(&out_read, &out_write);
    if (!made) {
        return gathered.result;
    }
    if (recorded) {
        err_write = null_device(GENERIC_WRITE);
    } else if (options.output == ChildOutput::pipes && !make_pipe(&err_read, &err_write)) {
        CloseHandle(out_read);
        CloseHandle(out_write);
        return gathered.result;
    }
    // On a console of its own, the child reads that console; otherwise nothing.
    HANDLE input = options.own_console ? nullptr : null_device(GENERIC_READ);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = out_write;
    startup.hStdError = options.output == ChildOutput::error_into_output ? out_write : err_write;
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessA(nullptr, &command_line[0], nullptr, nullptr, TRUE,
                                        options.own_console ? CREATE_NO_WINDOW : 0, &environment[0],
                                        nullptr, &startup, &process);
    for (HANDLE handle : {out_write, err_write, input}) {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    std::vector<std::thread> readers;
    if (started) {
        if (recorded) {
            // Nothing reads the writes before the reader ends: no lock needed.
            readers.emplace_back(read_messages, out_read, &gathered.result.writes);
        } else {
            readers.emplace_back(read_bytes, out_read, &gathered, &ChildResult::out);
        }
        if (err_read != INVALID_HANDLE_VALUE) {
            readers.emplace_back(read_bytes, err_read, &gathered, &ChildResult::err);
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(options.time_limit_ms);
        bool ended = false;
        for (;;) {
            const long long left = milliseconds_left(deadline);
            if (left <= 0) {
                break;
            }
            const DWORD wait =
                static_cast<DWORD>(options.while_running ? (left < 10 ? left : 10) : left);
            if (WaitForSingleObject(process.hProcess, wait) == WAIT_OBJECT_0) {
                ended = true;
                break;
            }
            if (options.while_running) {
                options.while_running(process.dwProcessId, gathered.out());
            }
        }
        DWORD code = 0;
        if (ended && GetExitCodeProcess(process.hProcess, &code)) {
            gathered.result.exit_status = static_cast<int>(code);
        } else {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
        }
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    // The readers end when every holder of the child's ends has closed them.
    for (std::thread& reader : readers) {
        reader.join();
    }
    CloseHandle(out_read);
    if (err_read != INVALID_HANDLE_VALUE) {
        CloseHandle(err_read);
    }
    return gathered.result;
}

#else

namespace {

// Starts `program` with standard input from /dev/null, standard output into `out_end`, and
// standard error into `err_end` (or /dev/null when it is -1), in a session of its own: no
// controlling terminal, as under a script started from cron or CI, so that it never touches the
// terminal the tests happen to run at. Signals as a shell hands them on: none blocked, and the
// default action for those that this test process may block or ignore itself.
pid_t spawn(const std::string& program, const ChildOptions& options, int out_end, int err_end) {
    std::vector<std::string> environment_strings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment_strings.emplace_back(*entry);
    }
    environment_strings.insert(environment_strings.end(), options.environment.begin(),
                               options.environment.end());
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : options.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment_strings) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_end, 1);
    if (err_end >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err_end, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t no_signals, defaults;
    sigemptyset(&no_signals);
    sigemptyset(&defaults);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, signal_number);
    }
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

}  // namespace

ChildResult run_child(const std::string& program, const ChildOptions& options) {
    ChildResult result;
    // [0] is read here, [1] is the child's. Close-on-exec: only the copies on 1 and 2 reach it.
    int out_ends[2] = {-1, -1};
    int err_ends[2] = {-1, -1};
    const bool recorded = options.output == ChildOutput::writes_recorded;
    const bool made = recorded
                          ? socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out_ends) == 0
                          : pipe2(out_ends, O_CLOEXEC) == 0;
    if (!made) {
        return result;
    }
    if (options.output == ChildOutput::pipes && pipe2(err_ends, O_CLOEXEC) != 0) {
        close(out_ends[0]);
        close(out_ends[1]);
        return result;
    }
    const int err_end =
        options.output == ChildOutput::error_into_output ? out_ends[1] : err_ends[1];
    const pid_t pid = spawn(program, options, out_ends[1], err_end);
    close(out_ends[1]);
    if (err_ends[1] >= 0) {
        close(err_ends[1]);
    }
    if (pid < 0) {
        close(out_ends[0]);
        if (err_ends[0] >= 0) {
            close(err_ends[0]);
        }
        return result;
    }

    // Reads until the child's ends are closed or the time limit passes.
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.time_limit_ms);
    struct pollfd fds[2] = {{out_ends[0], POLLIN, 0}, {err_ends[0], POLLIN, 0}};
    const int channels = err_ends[0] >= 0 ? 2 : 1;
    int open_channels = channels;
    std::vector<char> buffer(recorded ? 1 << 20 : 4096);
    bool killed = false;
    while (open_channels > 0) {
        const long long left = milliseconds_left(deadline);
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        const int wait = static_cast<int>(options.while_running && left > 10 ? 10 : left);
        const int ready = poll(fds, static_cast<nfds_t>(channels), wait);
        if (options.while_running) {
            options.while_running(static_cast<unsigned long>(pid), result.out);
        }
        if (ready <= 0) {
            continue;
        }
        for (int i = 0; i < channels; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t count = read(fds[i].fd, buffer.data(), buffer.size());
            if (count <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_channels;
            } else if (recorded) {
                result.writes.emplace_back(buffer.data(), static_cast<size_t>(count));
            } else {
                (i == 0 ? result.out : result.err)
                    .append(buffer.data(), static_cast<size_t>(count));
            }
        }
    }
    for (int i = 0; i < channels; ++i) {
        if (fds[i].fd >= 0) {
            close(fds[i].fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    }
    return result;
}

#endif

}  // namespace testing_support
