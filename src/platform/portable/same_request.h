// When a console control signal repeats a request already handed to the handlers: one event of
// the outside world often arrives as two or three signals from different senders within a few
// milliseconds (a hang-up as SIGHUP from the shell and from the kernel; Ctrl+C under
// timeout(1) from the terminal and from timeout, which may send it to the program and then to
// its whole process group), while a person's deliberate second Ctrl+C comes hundreds of
// milliseconds later.
#pragma once

#include <time.h>

namespace standin {

// How long after the signal that was handed on any further SIGINT, SIGTERM or SIGHUP, from any
// sender, is the same request.
const long long same_request_ms = 200;

// The milliseconds of a clock reading.
long long milliseconds_of(const timespec& reading);

// Milliseconds of the monotonic clock (never set back, not moved by changes of the date).
long long monotonic_milliseconds();

// Whether a signal taken at `now_ms` repeats the request handed on at `request_ms`; a negative
// `request_ms` means none was handed on yet. Both in monotonic milliseconds.
bool repeats_request(long long request_ms, long long now_ms);

}  // namespace standin
