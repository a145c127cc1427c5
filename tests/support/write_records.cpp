// Write-by-write capture of standard output: a message-mode named pipe on Windows (and so under
// Wine), a sequenced-packet socket pair on POSIX hosts; each read of either gives one write.
#include "support/write_records.h"

#include <stdio.h>

#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
extern char** environ;
#endif

namespace testing_support {

std::string without_carriage_returns_before_newlines(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        plain += text[i];
    }
    return plain;
}

#ifdef _WIN32

// A pipe whose reads return one message (one write) each; the client end writes.
static HANDLE make_message_pipe(HANDLE* client, BOOL inheritable_client) {
    static LONG pipe_count = 0;
    char name[96];
    snprintf(name, sizeof name, "\\\\.\\pipe\\corvantel-writes-%lu-%ld",
             static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<long>(InterlockedIncrement(&pipe_count)));
    HANDLE server =
        CreateNamedPipeA(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0,
                         1 << 20, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        return server;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, inheritable_client};
    *client = CreateFileA(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    if (*client == INVALID_HANDLE_VALUE) {
        CloseHandle(server);
        return INVALID_HANDLE_VALUE;
    }
    return server;
}

// Reads messages until every client end is closed.
static void read_messages(HANDLE server, std::vector<std::string>* writes) {
    std::vector<char> buffer(65536);
    std::string message;
    for (;;) {
        DWORD count = 0;
        const BOOL whole =
            ReadFile(server, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr);
        if (!whole && GetLastError() != ERROR_MORE_DATA) {
            break;
        }
        message.append(buffer.data(), count);
        if (whole) {
            writes->push_back(message);
            message.clear();
        }
    }
}

WriteRecords writes_during(int descriptor, const std::function<void()>& action) {
    WriteRecords records;
    FILE* stream = descriptor == 2 ? stderr : stdout;
    HANDLE client = INVALID_HANDLE_VALUE;
    HANDLE server = make_message_pipe(&client, FALSE);
    if (server == INVALID_HANDLE_VALUE) {
        return records;
    }
    const int channel = _open_osfhandle(reinterpret_cast<intptr_t>(client), _O_WRONLY | _O_TEXT);
    fflush(stream);
    const int saved = _dup(descriptor);
    _dup2(channel, descriptor);
    _close(channel);
    setvbuf(stream, nullptr, _IONBF, 0);
    std::thread reader(read_messages, server, &records.writes);
    action();
    fflush(stream);
    // Putting the saved descriptor back closes the pipe's last client end: the reader ends.
    _dup2(saved, descriptor);
    _close(saved);
    reader.join();
    CloseHandle(server);
    records.ok = true;
    return records;
}

// Quotes one argument by the rules the C runtime uses to split a command line.
static std::string quote_argument(const std::string& argument) {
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

RecordedRun run_recording_writes(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, int time_limit_ms) {
    RecordedRun run;
    std::string command_line = quote_argument(program);
    for (const std::string& argument : arguments) {
        command_line += " " + quote_argument(argument);
    }
    std::string block;
    for (char* const* entry = _environ; *entry != nullptr; ++entry) {
        block += *entry;
        block += '\0';
    }
    for (const std::string& entry : environment) {
        block += entry;
        block += '\0';
    }
    block += '\0';

    HANDLE client = INVALID_HANDLE_VALUE;
    HANDLE server = make_message_pipe(&client, TRUE);
    if (server == INVALID_HANDLE_VALUE) {
        return run;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE no_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr);
    HANDLE no_error = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = no_input;
    startup.hStdOutput = client;
    startup.hStdError = no_error;
    PROCESS_INFORMATION process = {};
    std::vector<char> writable(command_line.begin(), command_line.end());
    writable.push_back('\0');
    const BOOL started = CreateProcessA(nullptr, writable.data(), nullptr, nullptr, TRUE, 0,
                                        block.data(), nullptr, &startup, &process);
    CloseHandle(client);
    CloseHandle(no_input);
    CloseHandle(no_error);
    if (!started) {
        CloseHandle(server);
        return run;
    }
    std::thread reader(read_messages, server, &run.writes);
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(time_limit_ms)) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        run.exit_status = static_cast<int>(code);
    } else {
        TerminateProcess(process.hProcess, 1);
    }
    reader.join();
    CloseHandle(server);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return run;
}

#else

// Receives packets until every sending end is closed.
static void read_packets(int socket, std::vector<std::string>* writes) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t count = recv(socket, buffer.data(), buffer.size(), 0);
        if (count <= 0) {
            break;
        }
        writes->emplace_back(buffer.data(), static_cast<size_t>(count));
    }
}

WriteRecords writes_during(int descriptor, const std::function<void()>& action) {
    WriteRecords records;
    FILE* stream = descriptor == 2 ? stderr : stdout;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) {
        return records;
    }
    fflush(stream);
    const int saved = dup(descriptor);
    dup2(ends[1], descriptor);
    close(ends[1]);
    setvbuf(stream, nullptr, _IONBF, 0);
    // Read while the action writes: a full socket would otherwise block the writer.
    std::thread reader(read_packets, ends[0], &records.writes);
    action();
    fflush(stream);
    // Putting the saved descriptor back closes the socket's last sending end: the reader ends.
    dup2(saved, descriptor);
    close(saved);
    reader.join();
    close(ends[0]);
    records.ok = true;
    return records;
}

RecordedRun run_recording_writes(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, int time_limit_ms) {
    RecordedRun run;
    std::vector<std::string> environment_strings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment_strings.emplace_back(*entry);
    }
    environment_strings.insert(environment_strings.end(), environment.begin(), environment.end());
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment_strings) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) {
        close(ends[0]);
        return run;
    }
    std::vector<char> buffer(1 << 20);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(time_limit_ms);
    bool killed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        struct pollfd channel = {ends[0], POLLIN, 0};
        if (poll(&channel, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        const ssize_t count = recv(ends[0], buffer.data(), buffer.size(), 0);
        if (count <= 0) {
            break;
        }
        run.writes.emplace_back(buffer.data(), static_cast<size_t>(count));
    }
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status)) {
        run.exit_status = WEXITSTATUS(status);
    }
    return run;
}

#endif

}  // namespace testing_support
