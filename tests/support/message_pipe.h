// A channel that keeps the bounds of each write on Windows: a named pipe in message mode, whose
// every read returns one write of its client end. Windows only.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <vector>

namespace testing_support {

// Makes a pipe of a name of its own: returns the server end (reads), or INVALID_HANDLE_VALUE,
// and puts the client end (writes; inheritable when asked) in *client.
HANDLE make_message_pipe(HANDLE* client, BOOL inheritable_client);

// Reads messages, one write each, until every client end is closed.
void read_messages(HANDLE server, std::vector<std::string>* writes);

}  // namespace testing_support

#endif
