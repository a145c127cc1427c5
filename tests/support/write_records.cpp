// Write-by-write capture of this process's own output: a message-mode named pipe on Windows (and
// so under Wine), a sequenced-packet socket pair on POSIX hosts; each read of either gives one
// write. A child's output is captured the same way by the process runner (run_child).
#include "support/write_records.h"

#include "run/console_print.h"
#include "support/message_pipe.h"

#include <stdio.h>

#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/socket.h>
#include <unistd.h>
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
    start_console_streams();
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
    start_console_streams();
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

#endif

RecordedRun run_recording_writes(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, int time_limit_ms) {
    ChildOptions options;
    options.arguments = arguments;
    options.environment = environment;
    options.time_limit_ms = time_limit_ms;
    options.output = ChildOutput::writes_recorded;
    return run_child(program, options);
}

}  // namespace testing_support
