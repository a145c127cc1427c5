// Output to a closed pipe fails and the program goes on, as on Windows: SIGPIPE is ignored from
// the start, so a reader that goes away (a script's `| head`) never changes the exit status.
#include <signal.h>

namespace {

struct IgnoreClosedPipes {
    IgnoreClosedPipes() { signal(SIGPIPE, SIG_IGN); }
};

const IgnoreClosedPipes ignore_closed_pipes;

}  // namespace
