// A message-mode named pipe: each read gives one write of the client end, whole.
#ifdef _WIN32

#include "support/message_pipe.h"

#include <stdio.h>

namespace testing_support {

// A pipe whose reads return one message (one write) each; the client end writes.
HANDLE make_message_pipe(HANDLE* client, BOOL inheritable_client) {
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
void read_messages(HANDLE server, std::vector<std::string>* writes) {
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

}  // namespace testing_support

#endif
