// Sees a program's output write by write: standard output goes into a channel that keeps the
// bounds of each write (a message-mode named pipe on Windows, a sequenced-packet socket
// elsewhere), so a test can tell one write of a whole message from a message in pieces.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

// The writes made to file descriptor 1 (standard output) or 2 (standard error) of this process
// while `action` runs, one string each, in order; the standard streams are in the tool's mode
// (start_console_streams) from then on. Empty with `ok` false when the channel could not be set
// up.
struct WriteRecords {
    bool ok = false;
    std::vector<std::string> writes;
};
WriteRecords writes_during(int descriptor, const std::function<void()>& action);

// Runs `program` with `arguments` and the `environment` entries added, no standard input,
// standard error discarded, and each write to its standard output recorded (run_child with
// ChildOutput::writes_recorded); killed after `time_limit_ms`. exit_status is -1 when it did not
// end in time or did not start.
using RecordedRun = ChildResult;
RecordedRun run_recording_writes(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment,
                                 int time_limit_ms = 30000);

// The text as written with each "\r\n" turned back into "\n": Windows writes a text-mode
// stream's "\n" as "\r\n" and leaves a lone "\r" alone.
std::string without_carriage_returns_before_newlines(const std::string& text);

}  // namespace testing_support
