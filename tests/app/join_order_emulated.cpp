// The order in which the test run joins its threads at shutdown: monitor, bulk_reader,
// bulk_writer, status_poller. One thread at a time is held past the stop by a transfer that
// hangs until its grace runs out and it is cancelled; every other thread ends at once. While
// the test run waits for the held thread, the threads joined before it have had their handles
// closed and those after it have not, so the thread handles still open tell the held thread's
// place: 4 less its place counted from 0. The places of the reader, the writer and the poller
// fix the whole order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/run_lifecycle.h"
#include "emulator/emulator.h"
#include "platform/platform.h"
#include "portable/handles.h"
#include "portable/standin_control.h"
#include "run/run_state.h"

namespace {

using Clock = std::chrono::steady_clock;

int open_thread_handles() {
    return standin::live_handles(standin::Kind::thread);
}

// Polls `done` every millisecond for up to `limit_ms`; true when it held.
template <typename Condition>
bool wait_until(Condition done, int limit_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Held {
    const char* thread;
    const char* scenario;
    unsigned endpoint;       // where its transfer hangs
    uint64_t hung_request;   // which request of that endpoint hangs
    int open_while_joining;  // 4 less the thread's place in the join order
};

const Held held_threads[] = {
    {"bulk_reader", "read_hang=1", 0x81, 1, 3},
    {"bulk_writer", "write_hang=1", 0x01, 1, 2},
    // Control request 1 is the start request; 2 is the poller's first poll.
    {"status_poller", "ep0_hang=2", 0x00, 2, 1},
};

struct JoinOrder : ::testing::Test {
    void TearDown() override {
        if (run_state.stop_event != nullptr) {
            CloseHandle(run_state.stop_event);
        }
        reset_run_state();
        standin::clear_keys();
        emulator::configure("", nullptr);
    }
};

TEST_F(JoinOrder, MonitorReaderWriterPoller) {
    for (const Held& held : held_threads) {
        SCOPED_TRACE(held.thread);
        std::string error;
        ASSERT_EQ(emulator::configure(held.scenario, &error), 0) << error;
        if (run_state.stop_event != nullptr) {
            CloseHandle(run_state.stop_event);
        }
        reset_run_state();
        standin::clear_keys();
        ASSERT_EQ(open_thread_handles(), 0);

        testing::internal::CaptureStdout();
        const Options options = {0, 0, 0, 0};
        std::thread runner([&options] { run_test(&options); });

        // Every thread started and the held one's transfer in flight; then the stop.
        const bool started = wait_until([] { return open_thread_handles() == 4; }, 10000) &&
                             emulator::wait_received(held.endpoint, held.hung_request, 10000) &&
                             emulator::wait_in_flight(held.endpoint, 1, 10000);
        request_stop();

        // The last reading taken while the held transfer was still in flight: the held thread
        // had not ended, so the test run was at or before its join. The handle count is read
        // first, so that it belongs to such a moment.
        int open_when_last_in_flight = -1;
        const bool ended = wait_until(
            [&] {
                const int open = open_thread_handles();
                if (emulator::figures(held.endpoint).in_flight == 0) {
                    return true;
                }
                open_when_last_in_flight = open;
                return false;
            },
            10000);
        runner.join();
        testing::internal::GetCapturedStdout();

        ASSERT_TRUE(started) << "the run did not start all four threads";
        ASSERT_TRUE(ended) << "the held transfer was never cancelled";
        EXPECT_EQ(open_when_last_in_flight, held.open_while_joining)
            << "thread handles still open while the test run waited for " << held.thread;
        EXPECT_EQ(open_thread_handles(), 0);
        EXPECT_EQ(emulator::open_device_handles(), 0);
    }
}

}  // namespace
