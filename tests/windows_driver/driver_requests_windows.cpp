// The test driver itself, through the real I/O manager: malformed requests refused at once with
// 87, the status reply, pending and immediate completion, and a hang ended by CancelIoEx.
#include <gtest/gtest.h>
#include <string.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "driver_run.h"

namespace {

using testdev::LogLine;

// The two request codes the driver takes, as its log's ioctl field shows them; 0x00220024 and
// 0x00220048 below differ from these and must be refused.
const DWORD control_code = 0x00220020;
const DWORD data_code = 0x0022004B;

// For a control request the same buffer is passed as input and output, so the driver's reply lands
// in the buffer's data stage at offset 38.
struct Request {
    DWORD code;
    // The 8 bytes past 59 keep the 60-byte out length of the "control lengths differ" case inside
    // the array.
    unsigned char buffer[59 + 8];  // the block, then the data stage
    DWORD in_length;
    DWORD out_length;
    bool data_buffer;  // out is a separate 64 KiB data buffer (the data code)
};

// A 38-byte block with a 21-byte data stage right behind it, so in and out are 38 + 21 = 59; byte
// 30 holds the stage's offset (38), byte 6 wLength (21), and byte 0 is 0xC0, whose top bit makes
// it device to host.
Request good_control() {
    Request r = {control_code, {0xC0, 1, 0, 0, 0, 0, 21, 0, 30}, 59, 59, false};
    r.buffer[30] = 38;
    r.buffer[34] = 21;
    return r;
}

// The input is the 38-byte block alone, all zero but the endpoint at byte 13; the output is the
// separate 64 KiB buffer that the caller supplies.
Request good_data(unsigned char endpoint) {
    Request r = {data_code, {}, 38, 65536, true};
    r.buffer[13] = endpoint;
    return r;
}

struct Malformed {
    const char* name;
    Request request;
};

// Each case starts from a good request and changes one thing, so that change alone is what the
// driver must refuse; the list is built in a fixed order, which lets the test rebuild it to pair
// names with results.
std::vector<Malformed> malformed_requests() {
    std::vector<Malformed> cases;
    auto add = [&](const char* name, Request r) { cases.push_back({name, r}); };
    Request r = good_control();
    r.code = 0x00220024;
    add("unknown code", r);
    r = good_control();
    r.in_length = r.out_length = 58;
    add("control buffer one byte short", r);
    r = good_control();
    r.out_length = 60;
    add("control lengths differ", r);
    r = good_control();
    r.buffer[0] = 0x40;
    add("control host to device", r);
    r = good_control();
    r.buffer[1] = 2;
    add("vendor request 2", r);
    r = good_control();
    r.buffer[6] = 20;
    add("wLength 20", r);
    r = good_control();
    r.buffer[13] = 0x81;
    add("control on a bulk endpoint", r);
    r = good_control();
    r.buffer[30] = 39;
    add("data stage not right behind the block", r);
    r = good_control();
    r.buffer[20] = 1;
    add("driver_reserved not zero", r);
    r = good_data(0x02);
    add("data on endpoint 0x02", r);
    r = good_data(0x82);
    add("data on endpoint 0x82", r);
    r = good_data(0x00);
    add("data on EP0", r);
    r = good_data(0x81);
    r.in_length = 37;
    add("data block 37 bytes", r);
    r = good_data(0x81);
    r.in_length = 39;
    add("data block 39 bytes", r);
    r = good_data(0x01);
    r.out_length = 0;
    add("data without a buffer", r);
    r = good_data(0x01);
    r.buffer[0] = 0xC0;
    add("data block with a SETUP packet", r);
    r = good_data(0x81);
    r.code = 0x00220048;  // the data function, METHOD_BUFFERED
    add("data function buffered", r);
    return cases;
}

// Issues a request and returns its error at once (0 when it succeeded or pends).
DWORD issue_at_once(HANDLE device, Request* r, std::vector<unsigned char>* data) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    // The "data without a buffer" case has out_length 0 and so passes nullptr.
    void* out = r->data_buffer ? (r->out_length ? data->data() : nullptr) : r->buffer;
    DWORD error = 0;
    if (!DeviceIoControl(device, r->code, r->buffer, r->in_length, out, r->out_length, &returned,
                         &overlapped)) {
        error = GetLastError();
        // A pending request is waited out before returning, so the driver never keeps using this
        // frame's OVERLAPPED; it then counts as 0, like success, and fails the test's 87 check.
        if (error == ERROR_IO_PENDING) {
            GetOverlappedResult(device, &overlapped, &returned, TRUE);
            error = 0;
        }
    }
    CloseHandle(overlapped.hEvent);
    return error;
}

// with_device takes a plain function pointer, so its lambda cannot capture; results come back
// through this global, and outcomes below, instead.
std::vector<DWORD> refusal_errors;

TEST(TestDriverRequests, RefusesEveryMalformedRequestAtOnceWith87) {
    refusal_errors.clear();
    std::string error;
    const std::vector<LogLine> log = testdev::with_device(
        "",
        [](void* device) {
            std::vector<unsigned char> data(65536);
            // m is a copy, so a control request whose reply the driver writes into its buffer
            // changes only the copy.
            for (Malformed m : malformed_requests()) {
                refusal_errors.push_back(issue_at_once(device, &m.request, &data));
            }
        },
        &error);
    ASSERT_EQ(error, "");
    // Rebuilt only for the names and the count; the order matches the one issued.
    const std::vector<Malformed> cases = malformed_requests();
    ASSERT_EQ(refusal_errors.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(refusal_errors[i], 87u) << cases[i].name;
    }
    size_t refused = 0, accepted = 0;
    // The driver logs "refused" for each request it turns away and "request" for each it takes, so
    // every case must appear as refused and none as taken.
    for (const LogLine& line : log) {
        refused += line.word == "refused";
        accepted += line.word == "request";
    }
    EXPECT_EQ(refused, cases.size());
    EXPECT_EQ(accepted, 0u);
}

struct Outcome {
    BOOL result = FALSE;
    DWORD error = 0;  // at once
    DWORD returned = 0;
    DWORD final_error = 0;  // GetOverlappedResult's, when pending
    DWORD final_returned = 0;
    unsigned elapsed_ms = 0;
    unsigned char reply[21] = {};
};
// Filled inside with_device's captureless body, in call order, and read after it returns.
Outcome outcomes[3];

// One request, finished with GetOverlappedResult, cancelled with CancelIoEx after `cancel_ms`
// when that is not 0.
Outcome run_request(HANDLE device, Request r, unsigned cancel_ms) {
    Outcome o;
    // The output buffer for data requests; for a write it is what the driver receives.
    std::vector<unsigned char> data(65536, 0xEE);
    data.back() = 0x11;  // an OUT buffer that breaks its pattern in its last byte
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // r is a copy local to this call, so for a control request the driver's reply written into
    // r.buffer belongs to this request alone.
    o.result = DeviceIoControl(device, r.code, r.buffer, r.in_length,
                               r.data_buffer ? data.data() : r.buffer, r.out_length, &o.returned,
                               &overlapped);
    o.error = o.result ? 0 : GetLastError();
    if (!o.result && o.error == ERROR_IO_PENDING) {
        // CancelIoEx is issued only when the event is still unsignalled after cancel_ms; a request
        // finished within that time is just collected.
        if (cancel_ms != 0 && WaitForSingleObject(overlapped.hEvent, cancel_ms) == WAIT_TIMEOUT) {
            CancelIoEx(device, &overlapped);
        }
        // Waits for the end; a cancelled request ends here with ERROR_OPERATION_ABORTED, which the
        // test checks as final_error.
        if (!GetOverlappedResult(device, &overlapped, &o.final_returned, TRUE)) {
            o.final_error = GetLastError();
        }
    }
    // Taken after the wait, so it covers the cancel delay too; the hung read must show at least
    // about 300 ms.
    o.elapsed_ms = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
    // Copied for every request; only a control request's data stage holds a reply.
    memcpy(o.reply, r.buffer + 38, 21);
    CloseHandle(overlapped.hEvent);
    return o;
}

TEST(TestDriverRequests, AnswersCompletesAndCancels) {
    std::string error;
    const std::vector<LogLine> log = testdev::with_device(
        "phy=0x0807060504030201:2;lnk=100:10;read_hang=1;write_short=1:4096",
        [](void* device) {
            outcomes[0] = run_request(device, good_control(), 0);
            outcomes[1] = run_request(device, good_data(0x01), 0);
            outcomes[2] = run_request(device, good_data(0x81), 300);
        },
        &error);
    ASSERT_EQ(error, "");
    // The status reply: pending, 59 bytes, the counts little-endian, aux word 1, aux byte wValue.
    const Outcome& status = outcomes[0];
    EXPECT_EQ(status.error, static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(status.final_error, 0u);
    EXPECT_EQ(status.final_returned, 59u);
    // The PHY count 0x0807060504030201 comes back low byte first as 1..8, the link count 100 as
    // 100,0,0,0, the aux word as 1, and the last byte is good_control's wValue, 0.
    const unsigned char expected_reply[21] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0,
                                              0, 0, 0, 0, 0, 1, 0, 0, 0,   0};
    EXPECT_EQ(memcmp(status.reply, expected_reply, 21), 0);
    // A write that reports the short count the scenario gives it.
    EXPECT_EQ(outcomes[1].error, static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(outcomes[1].final_error, 0u);
    EXPECT_EQ(outcomes[1].final_returned, 4096u);
    // A hung read ends only through CancelIoEx, with 995, soon after the cancel.
    EXPECT_EQ(outcomes[2].error, static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(outcomes[2].final_error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // 290 leaves 10 ms of timer slack on the 300 ms wait; 3000 bounds how long the cancel may
    // take.
    EXPECT_GE(outcomes[2].elapsed_ms, 290u);
    EXPECT_LE(outcomes[2].elapsed_ms, 3000u);
    size_t cancels = 0;
    for (const LogLine& line : log) {
        if (line.word == "cancel") {
            ++cancels;
            // n is 1 because the hang hits the first read.
            EXPECT_EQ(line.value("ep"), "0x81");
            EXPECT_EQ(line.value("n"), "1");
        }
    }
    EXPECT_EQ(cancels, 1u);
    // The write's first bytes are recorded, and its broken pattern is seen.
    bool write_seen = false;
    for (const LogLine& line : log) {
        if (line.word == "request" && line.value("ep") == "0x01") {
            write_seen = true;
            // The log keeps the write's first 8 bytes, all 0xEE, yet flags it not uniform because
            // the last byte is 0x11.
            EXPECT_EQ(line.value("data"), "eeeeeeeeeeeeeeee");
            EXPECT_EQ(line.value("uniform"), "0");
        }
    }
    EXPECT_TRUE(write_seen);
}

TEST(TestDriverRequests, FailsAtOnceOrPendingWithTheScenarioCode) {
    std::string error;
    testdev::with_device(
        "read_fail=1:1117:at_once;write_fail=1:121;ep0_fail=1:0xC000009D",
        [](void* device) {
            outcomes[0] = run_request(device, good_data(0x81), 0);
            outcomes[1] = run_request(device, good_data(0x01), 0);
            outcomes[2] = run_request(device, good_control(), 0);
        },
        &error);
    ASSERT_EQ(error, "");
    // An at-once failure makes DeviceIoControl return FALSE with the code directly, so nothing
    // pends.
    EXPECT_FALSE(outcomes[0].result);
    EXPECT_EQ(outcomes[0].error, 1117u);
    // Without at_once, a failure rule without it pends first.
    EXPECT_EQ(outcomes[1].error, static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(outcomes[1].final_error, 121u);
    EXPECT_EQ(outcomes[2].error, static_cast<DWORD>(ERROR_IO_PENDING));
    // The ep0 rule gives an NTSTATUS, which reaches the caller as the Win32 code the system maps
    // it to, 1167.
    EXPECT_EQ(outcomes[2].final_error, 1167u);
}

TEST(TestDriverRequests, CompletesDataAtOnceWithAtOnce) {
    std::string error;
    testdev::with_device(
        "at_once=1",
        [](void* device) {
            outcomes[0] = run_request(device, good_data(0x81), 0);
            outcomes[1] = run_request(device, good_data(0x01), 0);
        },
        &error);
    ASSERT_EQ(error, "");
    for (int i = 0; i < 2; ++i) {
        // With at_once=1 a data request completes inside DeviceIoControl, so result is TRUE and
        // returned already holds the full 65536.
        EXPECT_TRUE(outcomes[i].result);
        EXPECT_EQ(outcomes[i].returned, 65536u);
    }
}

}  // namespace
