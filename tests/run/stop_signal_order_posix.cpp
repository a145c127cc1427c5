// The order inside request_stop, made deterministic: while the test holds the stand-in's wait
// lock no event can become signalled, so request_stop on another thread runs up to its signal
// and stops there. The stop flag must already read true at that point; a thread woken by the
// event and then asking is_stopping relies on it. Needs the stand-in (POSIX hosts).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "portable/handles.h"
#include "run/run_state.h"

namespace {

struct StopSignalOrder : ::testing::Test {
    void SetUp() override {
        reset_run_state();
        run_state.stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(run_state.stop_event, nullptr);
    }
    void TearDown() override {
        if (run_state.stop_event != nullptr) {
            CloseHandle(run_state.stop_event);
        }
        reset_run_state();
    }
};

TEST_F(StopSignalOrder, TheFlagIsSetBeforeTheEventIsSignalled) {
    bool waiter_saw_stopping = false;
    std::thread waiter([&] {
        WaitForSingleObject(run_state.stop_event, INFINITE);
        waiter_saw_stopping = is_stopping();
    });

    bool flag_before_signal = false;
    {
        std::unique_lock<std::mutex> hold(standin::wait_lock());
        std::thread stopper([] { request_stop(); });
        // Whatever request_stop does before its signal happens now; the signal waits for the
        // lock. Bounded, so that a flag set only after the signal fails instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(flag_before_signal = is_stopping()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        hold.unlock();
        stopper.join();
    }
    waiter.join();

    EXPECT_TRUE(flag_before_signal) << "the stop flag was still 0 when the event was signalled";
    EXPECT_TRUE(waiter_saw_stopping);
    EXPECT_EQ(WaitForSingleObject(run_state.stop_event, 0), WAIT_OBJECT_0);
}

}  // namespace
