// The window in which repeated console control signals are one request: the rule on chosen
// clock readings, and the clock it is measured on against the system's monotonic clock, so that
// a clock in another unit than milliseconds fails on every run.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include "portable/same_request.h"

namespace {

struct Reading {
    timespec at;
    long long ms;
};

TEST(SameRequest, ClockReadingsCountMilliseconds) {
    const Reading readings[] = {
        {{0, 0}, 0},
        {{0, 999999}, 0},
        {{0, 1000000}, 1},
        {{0, 999999999}, 999},
        {{1, 0}, 1000},
        {{2, 500000000}, 2500},
        {{59, 123456789}, 59123},
        // Weeks of uptime and more than 32 bits of milliseconds.
        {{4000000, 7000000}, 4000000007LL},
        {{5000000000LL, 0}, 5000000000000LL},
    };
    for (const Reading& reading : readings) {
        EXPECT_EQ(standin::milliseconds_of(reading.at), reading.ms)
            << reading.at.tv_sec << " s " << reading.at.tv_nsec << " ns";
    }
}

TEST(SameRequest, TheClockIsTheMonotonicClockInMilliseconds) {
    // Each reading lies between two readings of the system's clock taken around it; readings a
    // few milliseconds apart, so that a clock that counts seconds, or loses the part of a second,
    // cannot match them all by chance.
    for (int round = 0; round < 5; ++round) {
        timespec before;
        timespec after;
        ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &before), 0);
        const long long ms = standin::monotonic_milliseconds();
        ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &after), 0);
        const long long low =
            static_cast<long long>(before.tv_sec) * 1000 + before.tv_nsec / 1000000;
        const long long high =
            static_cast<long long>(after.tv_sec) * 1000 + after.tv_nsec / 1000000;
        EXPECT_GE(ms, low);
        EXPECT_LE(ms, high);
        usleep(7000);
    }
}

struct Repeat {
    const char* what;
    long long request_ms;  // -1: no request handed on yet
    long long now_ms;
    bool same;
};

TEST(SameRequest, RepeatsWithinTheWindowAreTheSameRequest) {
    const long long w = standin::same_request_ms;
    const Repeat repeats[] = {
        {"no request yet", -1, 0, false},
        {"no request yet, much later", -1, 100000, false},
        {"the same millisecond", 5000, 5000, true},
        {"a machine's repeat", 5000, 5003, true},
        {"the window's last millisecond", 5000, 5000 + w - 1, true},
        {"the window's end", 5000, 5000 + w, false},
        {"a person's second press", 5000, 5400, false},
        {"a second later", 5000, 6000, false},
        {"a request at the clock's zero", 0, w - 1, true},
        {"beyond 32 bits", 5000000000000LL, 5000000000000LL + 1, true},
        {"beyond 32 bits, after the window", 5000000000000LL, 5000000000000LL + w, false},
    };
    // A window of a fraction of a second: short enough for a person's second press, long
    // enough for a sender that is scheduled late on a loaded machine.
    EXPECT_GE(w, 100);
    EXPECT_LE(w, 300);
    for (const Repeat& repeat : repeats) {
        EXPECT_EQ(standin::repeats_request(repeat.request_ms, repeat.now_ms), repeat.same)
            << repeat.what;
    }
}

}  // namespace
