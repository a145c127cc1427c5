// The window in which console control signals are one request, on the monotonic clock.
#include "portable/same_request.h"

namespace standin {

long long milliseconds_of(const timespec& reading) {
    return static_cast<long long>(reading.tv_sec) * 1000 + reading.tv_nsec / 1000000;
}

long long monotonic_milliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return milliseconds_of(now);
}

bool repeats_request(long long request_ms, long long now_ms) {
    return request_ms >= 0 && now_ms - request_ms < same_request_ms;
}

}  // namespace standin
