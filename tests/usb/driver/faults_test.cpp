// How requests end when things go wrong: each libusb status and refusal as its Win32 code, a
// cancel, an unplug, a malformed request that never reaches the bus, and a close with requests
// still in flight.
#include <errno.h>
#include <string.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "open_device.h"

namespace {

using usbtest::Request;
using Faults = usbtest::OpenDevice;

// The upper bound for waits that are expected to succeed; the shorter waits of 200 ms are used
// where nothing should arrive.
const int wait_ms = 10000;

fakeusb::Fault fault_of(fakeusb::Fault::Kind kind, int errno_value) {
    fakeusb::Fault fault;
    fault.kind = kind;
    fault.nth = 1;
    fault.errno_value = errno_value;
    return fault;
}

// One mapped-status case: a fault planted on one endpoint, and whether the request is refused by
// issue or goes pending and then completes, with the Win32 code expected either way.
struct ErrorCase {
    const char* name;
    fakeusb::Endpoint endpoint;
    fakeusb::Fault fault;
    standin::IoStart::Kind kind;  // refused at once, or pending and then failed
    DWORD code;
};

class MappedError : public usbtest::OpenDevice, public ::testing::WithParamInterface<ErrorCase> {};

// Endpoint ep0 gets a control request asking for 21 bytes; ep_in and ep_out get a 64 KiB data
// request on 0x81 or 0x01.
TEST_P(MappedError, EndsWithTheWin32Code) {
    const ErrorCase& c = GetParam();
    bus.add_fault(index, c.endpoint, c.fault);
    Request request;
    if (c.endpoint == fakeusb::ep0) {
        const uint8_t setup[8] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00};
        usbtest::make_control(&request, setup, 1);  // one second: a hang times out
    } else {
        usbtest::make_data(&request, c.endpoint == fakeusb::ep_in ? 0x81 : 0x01, 65536);
    }
    const standin::IoStart start = issue(&request);
    ASSERT_EQ(start.kind, c.kind);
    // A refused request must leave no completion behind; a pending one must complete exactly once.
    if (c.kind == standin::IoStart::refused) {
        EXPECT_EQ(start.code, c.code);
        EXPECT_FALSE(usbtest::completion_now(&request.io).done);
        return;
    }
    const usbtest::Result result = usbtest::wait_completion(&request.io, wait_ms);
    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.completions, 1u);
}

// Several statuses share a code: EPROTO, EILSEQ and EOVERFLOW all give 1117, ENODEV and ESHUTDOWN
// give 1167, and ENODEV gives 1167 whether it comes as a status or as a refused submission.
INSTANTIATE_TEST_SUITE_P(
    Statuses, MappedError,
    ::testing::Values(
        ErrorCase{"stall", fakeusb::ep_in, fault_of(fakeusb::Fault::status, EPIPE),
                  standin::IoStart::pending, 31},
        ErrorCase{"control_stall", fakeusb::ep0, fault_of(fakeusb::Fault::status, EPIPE),
                  standin::IoStart::pending, 31},
        ErrorCase{"protocol_error", fakeusb::ep_out, fault_of(fakeusb::Fault::status, EPROTO),
                  standin::IoStart::pending, 1117},
        ErrorCase{"crc_error", fakeusb::ep_in, fault_of(fakeusb::Fault::status, EILSEQ),
                  standin::IoStart::pending, 1117},
        ErrorCase{"babble", fakeusb::ep_in, fault_of(fakeusb::Fault::status, EOVERFLOW),
                  standin::IoStart::pending, 1117},
        ErrorCase{"device_gone", fakeusb::ep_in, fault_of(fakeusb::Fault::status, ENODEV),
                  standin::IoStart::pending, 1167},
        ErrorCase{"port_shut_down", fakeusb::ep_out, fault_of(fakeusb::Fault::status, ESHUTDOWN),
                  standin::IoStart::pending, 1167},
        ErrorCase{"control_timed_out", fakeusb::ep0, fault_of(fakeusb::Fault::hang, 0),
                  standin::IoStart::pending, 121},
        ErrorCase{"submit_device_gone", fakeusb::ep_in,
                  fault_of(fakeusb::Fault::refuse_submit, ENODEV), standin::IoStart::refused, 1167},
        ErrorCase{"submit_no_memory", fakeusb::ep_out,
                  fault_of(fakeusb::Fault::refuse_submit, ENOMEM), standin::IoStart::refused, 8},
        ErrorCase{"submit_io_error", fakeusb::ep_in, fault_of(fakeusb::Fault::refuse_submit, EIO),
                  standin::IoStart::refused, 1117}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// wait_pending makes sure the hung URB is on the bus before the cancel. The 200 ms check shows it
// really hangs, and the 500 ms bound shows cancel does not block until the completion.
TEST_F(Faults, CancelEndsAHungRequestWith995AndReturnsAtOnce) {
    bus.add_fault(index, fakeusb::ep_in, fault_of(fakeusb::Fault::hang, 0));
    Request request;
    usbtest::make_data(&request, 0x81, 65536);
    ASSERT_EQ(issue(&request).kind, standin::IoStart::pending);
    ASSERT_TRUE(bus.wait_pending(index, 1, wait_ms));
    EXPECT_FALSE(usbtest::wait_completion(&request.io, 200).done) << "a hung request stays";
    const auto before = std::chrono::steady_clock::now();
    usb_driver.cancel(device, &request.io);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::milliseconds(500));
    const usbtest::Result result = usbtest::wait_completion(&request.io, wait_ms);
    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.code, 995u);
    EXPECT_EQ(result.completions, 1u);
    // Exactly one discard shows the cancel reached the bus rather than only marking the request.
    EXPECT_EQ(bus.record(index).discards, 1u);
}

// The write is not faulted, so it completes in full first. The late cancel must neither add a
// completion nor alter code 0 and 65536 bytes, nor discard anything.
TEST_F(Faults, CancelAfterTheEndChangesNothing) {
    Request request;
    usbtest::make_data(&request, 0x01, 65536);
    ASSERT_EQ(issue(&request).kind, standin::IoStart::pending);
    ASSERT_TRUE(usbtest::wait_completion(&request.io, wait_ms).done);
    usb_driver.cancel(device, &request.io);
    const usbtest::Result result = usbtest::wait_completion(&request.io, 200);
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(result.bytes, 65536u);
    EXPECT_EQ(result.completions, 1u);
    EXPECT_EQ(bus.record(index).discards, 0u);
}

// The cancel of one request leaves the others in flight alone.
TEST_F(Faults, CancelNamesOneRequest) {
    bus.add_fault(index, fakeusb::ep_in, fault_of(fakeusb::Fault::hang, 0));
    bus.add_fault(index, fakeusb::ep_out, fault_of(fakeusb::Fault::hang, 0));
    Request read, write;
    usbtest::make_data(&read, 0x81, 65536);
    usbtest::make_data(&write, 0x01, 65536);
    ASSERT_EQ(issue(&read).kind, standin::IoStart::pending);
    ASSERT_EQ(issue(&write).kind, standin::IoStart::pending);
    // Both hung URBs must be in flight before either cancel, so the second check sees a pending
    // write and not one not yet submitted.
    ASSERT_TRUE(bus.wait_pending(index, 2, wait_ms));
    usb_driver.cancel(device, &read.io);
    EXPECT_EQ(usbtest::wait_completion(&read.io, wait_ms).code, 995u);
    EXPECT_FALSE(usbtest::wait_completion(&write.io, 200).done);
    usb_driver.cancel(device, &write.io);
    EXPECT_EQ(usbtest::wait_completion(&write.io, wait_ms).code, 995u);
}

// How an unplug reaches usbfs. The kernel ends the URBs in flight as the host controller sees
// the link go: with -ENODEV or -ESHUTDOWN once the hub has reported the port change, or before
// that with a transaction error (-EPROTO), the disconnect following some milliseconds later.
struct UnplugCase {
    // urb_errno is passed only to unplug_late_notice; with notice_ms -1 the case calls unplug,
    // which takes no errno.
    const char* name;
    int urb_errno;
    int notice_ms;  // -1: usbfs knows at once (Bus::unplug)
};

class Unplugged : public usbtest::OpenDevice, public ::testing::WithParamInterface<UnplugCase> {};

// Whatever way the unplug shows up, both hung requests end with 1167. A request issued afterwards
// is refused at once with the same code.
TEST_P(Unplugged, EndsPendingRequestsWith1167AndRefusesLaterOnes) {
    const UnplugCase& c = GetParam();
    bus.add_fault(index, fakeusb::ep_in, fault_of(fakeusb::Fault::hang, 0));
    bus.add_fault(index, fakeusb::ep_out, fault_of(fakeusb::Fault::hang, 0));
    Request read, write;
    usbtest::make_data(&read, 0x81, 65536);
    usbtest::make_data(&write, 0x01, 65536);
    ASSERT_EQ(issue(&read).kind, standin::IoStart::pending);
    ASSERT_EQ(issue(&write).kind, standin::IoStart::pending);
    ASSERT_TRUE(bus.wait_pending(index, 2, wait_ms));
    if (c.notice_ms < 0) {
        bus.unplug(index);
    } else {
        bus.unplug_late_notice(index, c.urb_errno, c.notice_ms);
    }
    EXPECT_EQ(usbtest::wait_completion(&read.io, wait_ms).code, 1167u);
    EXPECT_EQ(usbtest::wait_completion(&write.io, wait_ms).code, 1167u);

    // A snapshot of ep_in's URB count, so the refused request can be shown never to reach the bus.
    const uint64_t urbs_before = bus.record(index).urbs[fakeusb::ep_in];
    Request later;
    usbtest::make_data(&later, 0x81, 65536);
    const standin::IoStart start = issue(&later);
    EXPECT_EQ(start.kind, standin::IoStart::refused);
    EXPECT_EQ(start.code, 1167u);
    EXPECT_EQ(bus.record(index).urbs[fakeusb::ep_in], urbs_before) << "nothing reaches the bus";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Unplugged,
    ::testing::Values(UnplugCase{"urbs_end_no_device", ENODEV, -1},
                      UnplugCase{"transaction_error_then_disconnect", EPROTO, 150},
                      UnplugCase{"transaction_error_disconnect_known", EPROTO, 0},
                      UnplugCase{"shut_down_then_disconnect", ESHUTDOWN, 150}),
    [](const ::testing::TestParamInfo<UnplugCase>& info) { return std::string(info.param.name); });

// Both requests hang, the control one with a time limit of 0, so only the close can end them.
TEST_F(Faults, CloseWithRequestsInFlightEndsThemAndReleasesTheInterface) {
    bus.add_fault(index, fakeusb::ep_in, fault_of(fakeusb::Fault::hang, 0));
    bus.add_fault(index, fakeusb::ep0, fault_of(fakeusb::Fault::hang, 0));
    Request read, control;
    usbtest::make_data(&read, 0x81, 65536);
    const uint8_t setup[8] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00};
    usbtest::make_control(&control, setup, 0);  // no time limit
    ASSERT_EQ(issue(&read).kind, standin::IoStart::pending);
    ASSERT_EQ(issue(&control).kind, standin::IoStart::pending);
    ASSERT_TRUE(bus.wait_pending(index, 2, wait_ms));
    close_now();
    // completion_now is read straight after close_now with no wait, so both completions must
    // already be recorded when the close returns.
    EXPECT_EQ(usbtest::completion_now(&read.io).code, 995u);
    EXPECT_EQ(usbtest::completion_now(&control.io).code, 995u);
    EXPECT_TRUE(usbtest::completion_now(&read.io).done) << "done before close returned";
    // One release shows the close gave the interface back even with requests in flight.
    EXPECT_EQ(bus.record(index).releases, 1u);
}

// Requests that break the driver's rules, refused with 87 before anything reaches the bus.
struct MalformedCase {
    const char* name;
    // Builds a valid request, then breaks one thing in it.
    void (*spoil)(Request*);
};

void control_request(Request* r) {
    const uint8_t setup[8] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00};
    usbtest::make_control(r, setup, 30);
}

void data_request(Request* r) {
    usbtest::make_data(r, 0x81, 65536);
}

// Each lambda uses the comma operator: the valid request is built first, then one field is
// changed. For example, the control block is 38 + 21 = 59 bytes, so input 60, output 58 and a data
// length of 20 each break it by one.
const MalformedCase malformed_cases[] = {
    {"block_too_short", [](Request* r) { data_request(r), r->io.in_size = 37; }},
    {"no_input", [](Request* r) { data_request(r), r->io.in_buffer = nullptr; }},
    {"unknown_code", [](Request* r) { data_request(r), r->io.control_code = 0x00220024; }},
    {"data_on_endpoint_2", [](Request* r) { data_request(r), r->in[13] = 0x82; }},
    {"data_on_ep0", [](Request* r) { data_request(r), r->in[13] = 0x00; }},
    {"data_block_not_38", [](Request* r) { data_request(r), r->io.in_size = 39; }},
    {"data_no_buffer", [](Request* r) { data_request(r), r->io.out_buffer = nullptr; }},
    {"data_empty_buffer", [](Request* r) { data_request(r), r->io.out_size = 0; }},
    {"data_setup_not_zero", [](Request* r) { data_request(r), r->in[1] = 1; }},
    {"control_data_offset_0", [](Request* r) { control_request(r), r->in[30] = 0; }},
    {"control_data_length_not_wlength", [](Request* r) { control_request(r), r->in[34] = 20; }},
    {"control_input_longer", [](Request* r) { control_request(r), r->io.in_size = 60; }},
    {"control_output_shorter", [](Request* r) { control_request(r), r->io.out_size = 58; }},
    {"control_no_output", [](Request* r) { control_request(r), r->io.out_buffer = nullptr; }},
    {"control_on_endpoint_1", [](Request* r) { control_request(r), r->in[13] = 0x81; }},
    {"control_reserved_set", [](Request* r) { control_request(r), r->in[12] = 1; }},
    {"control_driver_reserved_set", [](Request* r) { control_request(r), r->in[20] = 1; }},
};

class Malformed : public usbtest::OpenDevice,
                  public ::testing::WithParamInterface<MalformedCase> {};

// The URB counts of all three endpoints must sum to zero, and no completion may be reported for a
// refused request.
TEST_P(Malformed, RefusedWith87AndNeverOnTheBus) {
    Request request;
    GetParam().spoil(&request);
    const standin::IoStart start = issue(&request);
    EXPECT_EQ(start.kind, standin::IoStart::refused);
    EXPECT_EQ(start.code, 87u);
    const fakeusb::Record record = bus.record(index);
    EXPECT_EQ(
        record.urbs[fakeusb::ep0] + record.urbs[fakeusb::ep_in] + record.urbs[fakeusb::ep_out], 0u);
    EXPECT_FALSE(usbtest::completion_now(&request.io).done);
}

INSTANTIATE_TEST_SUITE_P(Requests, Malformed, ::testing::ValuesIn(malformed_cases),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

// Cancels that race the submission from another thread, as the I/O manager may send them: each
// request ends exactly once, cancelled or with its own result, and nothing is left hanging.
TEST_F(Faults, CancelsRacingTheSubmissionEndEveryRequestOnce) {
    bus.set_rate(index, fakeusb::ep_in, 1 << 20);  // 64 KiB takes about 60 ms
    const int rounds = 40;
    // Sized once and never resized, so each &requests[i].io stays valid for the canceller thread
    // and as a key of the completion map.
    std::vector<Request> requests(rounds);
    // Starts at -1 so the canceller waits until the first request has been built.
    std::atomic<int> issued{-1};
    std::thread canceller([&] {
        // Cancels request seen as soon as issued reaches it, so every request gets exactly one
        // cancel. Because make_data runs before issued.store, the cancel may land before issue,
        // during it or after the completion.
        for (int seen = 0; seen < rounds;) {
            const int now = issued.load();
            if (now >= seen) {
                usb_driver.cancel(device, &requests[static_cast<size_t>(seen)].io);
                ++seen;
            } else {
                std::this_thread::yield();
            }
        }
    });
    int cancelled = 0;
    for (int i = 0; i < rounds; ++i) {
        Request& request = requests[static_cast<size_t>(i)];
        usbtest::make_data(&request, 0x81, 65536);
        issued.store(i);  // the cancel may come before, during or after the submission
        const standin::IoStart start = issue(&request);
        ASSERT_EQ(start.kind, standin::IoStart::pending) << "round " << i;
        const usbtest::Result result = usbtest::wait_completion(&request.io, wait_ms);
        ASSERT_TRUE(result.done) << "round " << i;
        // Each request ends either on its own with 0 or cancelled with 995; any other code, or no
        // completion, fails the round.
        EXPECT_TRUE(result.code == 0 || result.code == 995) << "round " << i << ": " << result.code;
        cancelled += result.code == 995 ? 1 : 0;
    }
    canceller.join();
    // Checked after join, when every cancel has arrived: a cancel landing after a completion must
    // not have added a second one.
    for (const Request& request : requests) {
        EXPECT_EQ(usbtest::completion_now(&request.io).completions, 1u);
    }
    EXPECT_GT(cancelled, 0) << "at 1 MiB/s most cancels find the transfer in flight";
}

}  // namespace

namespace {

// The control code's time limit counts seconds: a reply that takes a few hundred milliseconds
// ends well within it, and a request that never ends times out after the whole limit.
struct TimeLimitCase {
    const char* name;
    uint32_t timeout_s;
    double reply_after_s;  // 0: the device never answers
    DWORD code;
    double least_s;  // the request takes at least this long
};

class ControlTimeLimit : public usbtest::OpenDevice,
                         public ::testing::WithParamInterface<TimeLimitCase> {};

TEST_P(ControlTimeLimit, CountsSeconds) {
    const TimeLimitCase& c = GetParam();
    if (c.reply_after_s > 0) {
        // The rate is set so the 21-byte reply takes reply_after_s. At 0.3 s that is 70 bytes a
        // second, and 21 / 70 = 0.3 s.
        bus.set_rate(index, fakeusb::ep0, 21 / c.reply_after_s);  // the 21-byte reply
    } else {
        bus.add_fault(index, fakeusb::ep0, fault_of(fakeusb::Fault::hang, 0));
    }
    const uint8_t setup[8] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00};
    Request request;
    usbtest::make_control(&request, setup, c.timeout_s);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(issue(&request).kind, standin::IoStart::pending);
    const usbtest::Result result = usbtest::wait_completion(&request.io, wait_ms);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.code, c.code);
    // least_s sits a little below the expected duration (0.25 against 0.3, 0.9 against 1) to allow
    // for timer slack. The 8 s ceiling shows a 30 s limit is not waited out and stays under
    // wait_ms.
    EXPECT_GE(took, c.least_s);
    EXPECT_LT(took, 8.0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ControlTimeLimit,
    ::testing::Values(TimeLimitCase{"reply_after_300_ms_within_2_s", 2, 0.3, 0, 0.25},
                      TimeLimitCase{"status_request_30_s", 30, 0.3, 0, 0.25},
                      TimeLimitCase{"no_reply_ends_after_1_s", 1, 0, 121, 0.9}),
    [](const ::testing::TestParamInfo<TimeLimitCase>& info) {
        return std::string(info.param.name);
    });

// A submission that the system refuses because the device has gone gives its transfer slot
// back: the close that follows has nothing to wait for and returns at once.
TEST_F(Faults, ASubmissionRefusedAfterAnUnplugFreesItsSlot) {
    bus.unplug(index);  // nothing in flight: only the next submission learns of it
    Request read;
    usbtest::make_data(&read, 0x81, 65536);
    const standin::IoStart start = issue(&read);
    EXPECT_EQ(start.kind, standin::IoStart::refused);
    EXPECT_EQ(start.code, 1167u);
    Request later;
    usbtest::make_data(&later, 0x01, 65536);
    // Only the code is checked: the second request is turned away the same way.
    EXPECT_EQ(issue(&later).code, 1167u);

    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    // The handle is handed to the closer thread and the fixture's member cleared, so only that
    // thread closes it.
    void* opened = device;
    device = nullptr;
    // Closing on another thread lets the test notice a close that never returns instead of hanging
    // in it.
    std::thread closer([opened, &closed] {
        usb_driver.close(opened);
        closed.set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // The close waits for a request that will never end, and cannot be undone: end here
        // with the failure rather than at the test's time-out.
        fprintf(stderr, "FAILED: close still waits 10 s after a refused submission\n");
        // _exit skips stdio's flush, so every stream is flushed first. It also skips the
        // destructor of the still-joinable closer thread.
        fflush(nullptr);
        _exit(1);
    }
    closer.join();
    // The refused read is never completed, before or after the close.
    EXPECT_FALSE(usbtest::completion_now(&read.io).done) << "a refused request never completes";
}

}  // namespace
