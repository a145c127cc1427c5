// await_transfer, cancel_transfer, system_error_text and open_device_interface against the real
// platform: overlapped reads of a named pipe stand in for a device's transfers.
#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <string>
#include <thread>

#include "device/device_open.h"
#include "device/error_text.h"
#include "device/transfer.h"
#include "platform/platform.h"
#include "run/run_state.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each test gets a fresh stop event and a connected pipe pair: the server end, opened for
// overlapped I/O, plays the device handle that await_transfer waits on, and the client end plays
// the device's side that completes reads.
class PipeTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_run_state();
        run_state.stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        char name[96];
        // The process id and the fixture's address go into the name, so separate test processes
        // running at once do not meet on one pipe.
        snprintf(name, sizeof name, "\\\\.\\pipe\\corvantel-test-%lu-%p",
                 (unsigned long)GetCurrentProcessId(), (void*)this);
        // A single instance, so the CreateFileA below connects to it; without FILE_FLAG_OVERLAPPED
        // a read given an OVERLAPPED would block instead of pending.
        server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        // Opened without overlapped I/O, so the client's WriteFile completes before it returns.
        client =
            CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        overlapped.hEvent = event;
    }
    void TearDown() override {
        CloseHandle(client);
        CloseHandle(server);
        CloseHandle(event);
        CloseHandle(run_state.stop_event);
        reset_run_state();
    }
    // A read of the pipe that must pend.
    void read_pending() {
        // Nothing has been written yet, so the only accepted outcome is FALSE with
        // ERROR_IO_PENDING; a read that completed at once would test nothing.
        ASSERT_FALSE(ReadFile(server, buffer, sizeof buffer, &bytes, &overlapped));
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    }

    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped = {};
    char buffer[64];
    DWORD bytes = 0;
};

TEST_F(PipeTransferTest, APendingReadSatisfiedByTheOtherEndIsAwaitedQuietly) {
    read_pending();
    std::thread writer([this] {
        // The delay lets await_transfer be waiting already when the five bytes arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        DWORD written = 0;
        WriteFile(client, "hello", 5, &written, nullptr);
    });
    DWORD error = 0;
    // Starts true, so the check below shows that await_transfer cleared it when no stop came.
    bool stop_seen = true;
    testing::internal::CaptureStdout();
    const int result =
        await_transfer(server, &overlapped, &bytes, "cancelled\n", &error, &stop_seen);
    const std::string printed = testing::internal::GetCapturedStdout();
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(bytes, 5u);
    EXPECT_FALSE(stop_seen);
    EXPECT_EQ(printed, "");
}

TEST_F(PipeTransferTest, AReadThatNeverEndsIsCancelledAfterTheGrace) {
    read_pending();
    // The stop comes before the wait and nothing ever writes, so only the cancel after the grace
    // can end the read; the 0.9 to 2.0 second bounds allow for the grace plus scheduling delay.
    request_stop();
    DWORD error = 0;
    bool stop_seen = false;
    testing::internal::CaptureStdout();
    const Clock::time_point begun = Clock::now();
    const int result =
        await_transfer(server, &overlapped, &bytes, "cancelled\n", &error, &stop_seen);
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(error, (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(stop_seen);
    EXPECT_EQ(printed, "cancelled\n");
    EXPECT_GE(seconds, 0.9);
    EXPECT_LE(seconds, 2.0);
}

TEST(ErrorTextWindowsTest, AKnownCodeHasTheSystemsTextAndAnUnknownOneNone) {
    char* text = system_error_text(ERROR_OPERATION_ABORTED);
    ASSERT_NE(text, nullptr);
    const std::string known = text;
    release_error_text(text);
    EXPECT_GT(known.size(), 2u);
    EXPECT_EQ(known.substr(known.size() - 2), "\r\n");
    // A code with no system text gives nullptr, so there is nothing to release.
    EXPECT_EQ(system_error_text(0x2000FFFFu), nullptr);
}

TEST(DeviceOpenWindowsTest, NoDeviceOfTheClassIsPresent) {
    testing::internal::CaptureStderr();
    // A sentinel value, so ERROR_NO_MORE_ITEMS below can only have been set by
    // open_device_interface and not left over from earlier calls.
    SetLastError(0xdeadbeef);
    const HANDLE device = open_device_interface(
        &device_interface_class, 0, GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    const DWORD error = GetLastError();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, (DWORD)ERROR_NO_MORE_ITEMS);
}

}  // namespace
