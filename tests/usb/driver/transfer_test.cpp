// The control and data codes through the driver to the faked device and back: the bytes on the
// wire, the byte counts, and the pending end of every request.
#include <string.h>

#include "open_device.h"

namespace {

using usbtest::Request;

// Upper bound in milliseconds for each wait on a completion.
const int wait_ms = 10000;

using Transfer = usbtest::OpenDevice;

struct ControlCase {
    const char* name;
    uint8_t setup[8];
};

class ControlRequest : public usbtest::OpenDevice,
                       public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlRequest, SetupOnTheWireAndReplyBehindTheBlock) {
    // The reply checked below shows these two counts in little-endian order: 0x0807060504030201
    // arrives as bytes 1 to 8, and 0x1122334455667788 as 0x88 down to 0x11.
    bus.set_counts(index, 0x0807060504030201ull, 0, 0x1122334455667788ull, 0);
    Request request;
    // The request has a 38-byte block and room for 30 data bytes. The setup's last bytes ask for
    // 0x15 = 21 bytes, so a full reply counts 38 + 21 = 59.
    usbtest::make_control(&request, GetParam().setup, 30);
    // Copies the block from the input buffer before the request is issued, so the output's block
    // can be compared with it afterwards.
    const std::vector<uint8_t> block(request.in.begin(), request.in.begin() + 38);
    const standin::IoStart start = issue(&request);
    ASSERT_EQ(start.kind, standin::IoStart::pending);
    const usbtest::Result result = usbtest::wait_completion(&request.io, wait_ms);
    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(result.bytes, 59u) << "38 block bytes and 21 data bytes";
    EXPECT_EQ(result.completions, 1u);
    const fakeusb::Record record = bus.record(index);
    ASSERT_EQ(record.controls.size(), 1u);
    EXPECT_EQ(memcmp(record.controls[0].setup, GetParam().setup, 8), 0);
    const uint8_t expected_reply[16] = {1,    2,    3,    4,    5,    6,    7,    8,
                                        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    // The device's reply begins right after the 38-byte block in the output buffer.
    EXPECT_EQ(memcmp(request.out.data() + 38, expected_reply, 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(request.out.begin(), request.out.begin() + 38), block)
        << "the block in the output buffer is left as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Setups, ControlRequest,
    ::testing::Values(ControlCase{"start", {0xC0, 0x01, 0x01, 0x00, 0x00, 0x00, 0x15, 0x00}},
                      ControlCase{"poll", {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00}}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

// A fault on the first control transfer makes the device answer with 5 bytes instead of 21, so the
// count is 38 + 5 = 43 and the request still succeeds.
TEST_F(Transfer, ShortControlReplyCountsTheBlockAndTheBytesReceived) {
    fakeusb::Fault fault;
    fault.kind = fakeusb::Fault::short_transfer;
    fault.nth = 1;
    fault.bytes = 5;
    bus.add_fault(index, fakeusb::ep0, fault);
    const uint8_t setup[8] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00};
    Request request;
    usbtest::make_control(&request, setup, 30);
    ASSERT_EQ(issue(&request).kind, standin::IoStart::pending);
    const usbtest::Result result = usbtest::wait_completion(&request.io, wait_ms);
    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(result.bytes, 43u);
}

struct DataCase {
    const char* name;
    uint8_t endpoint;
    size_t length;
    // A positive value is the number of bytes the device moves on the first transfer of that
    // endpoint.
    int short_bytes;  // 0: the whole buffer moves
    DWORD expected_bytes;
};

class DataRequest : public usbtest::OpenDevice, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataRequest, MovesTheBufferAndCountsTheBytes) {
    const DataCase& c = GetParam();
    // Only short cases add a fault. Endpoint 0x01 is the OUT endpoint and 0x81 the IN endpoint, so
    // the fault goes where the data moves.
    if (c.short_bytes > 0) {
        fakeusb::Fault fault;
        fault.kind = fakeusb::Fault::short_transfer;
        fault.nth = 1;
        fault.bytes = c.short_bytes;
        bus.add_fault(index, c.endpoint == 0x01 ? fakeusb::ep_out : fakeusb::ep_in, fault);
    }
    Request request;
    usbtest::make_data(&request, c.endpoint, c.length);
    const uint8_t words[8] = {0x55, 0xAA, 0x55, 0xAA, 0x78, 0x56, 0x34, 0x12};
    // Writes carry the eight pattern bytes repeated, for example byte 9 is words[1] = 0xAA, so the
    // device can check that every OUT buffer is uniform. Reads start zeroed.
    for (size_t i = 0; i < c.length; ++i) {
        request.out[i] = c.endpoint == 0x01 ? words[i % 8] : 0;
    }
    ASSERT_EQ(issue(&request).kind, standin::IoStart::pending);
    const usbtest::Result result = usbtest::wait_completion(&request.io, wait_ms);
    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(result.bytes, c.expected_bytes);
    EXPECT_EQ(result.completions, 1u);
    const fakeusb::Record record = bus.record(index);
    if (c.endpoint == 0x01) {
        EXPECT_EQ(record.urbs[fakeusb::ep_out], 1u);
        EXPECT_EQ(record.out_not_uniform, 0u);
        // The first eight written bytes can only be compared when at least eight were sent, so the
        // one-byte write skips this check.
        if (c.length >= 8) {
            EXPECT_EQ(memcmp(record.first_out_words, words, 8), 0);
        }
    } else {
        // A read must submit one IN transfer and no OUT transfer.
        EXPECT_EQ(record.urbs[fakeusb::ep_in], 1u);
        EXPECT_EQ(record.urbs[fakeusb::ep_out], 0u);
    }
}

// In each short case the expected count is the short byte count (100 read, 512 written), not the
// 65536 asked for.
INSTANTIATE_TEST_SUITE_P(Transfers, DataRequest,
                         ::testing::Values(DataCase{"write_64k", 0x01, 65536, 0, 65536},
                                           DataCase{"read_64k", 0x81, 65536, 0, 65536},
                                           DataCase{"write_one_byte", 0x01, 1, 0, 1},
                                           DataCase{"read_short", 0x81, 65536, 100, 100},
                                           DataCase{"write_short", 0x01, 65536, 512, 512}),
                         [](const ::testing::TestParamInfo<DataCase>& info) {
                             return std::string(info.param.name);
                         });

// A read fills the caller's buffer with what the device sent.
TEST_F(Transfer, ReadBufferHoldsTheDevicesBytes) {
    // The second read is issued only after the first completes, so the device's read count tells
    // the two buffers apart.
    Request first;
    Request second;
    usbtest::make_data(&first, 0x81, 4096);
    usbtest::make_data(&second, 0x81, 4096);
    ASSERT_EQ(issue(&first).kind, standin::IoStart::pending);
    ASSERT_TRUE(usbtest::wait_completion(&first.io, wait_ms).done);
    ASSERT_EQ(issue(&second).kind, standin::IoStart::pending);
    ASSERT_TRUE(usbtest::wait_completion(&second.io, wait_ms).done);
    // The faked device fills each read with its count of reads so far.
    EXPECT_EQ(first.out[0], 0u);
    EXPECT_EQ(first.out[4095], 0u);
    EXPECT_EQ(second.out[0], 1u);
    EXPECT_EQ(second.out[4095], 1u);
}

// Three requests in flight at once, as the tool keeps them: each ends once, with its own count.
TEST_F(Transfer, ControlReadAndWriteInFlightTogether) {
    // Pacing both data endpoints at 4 << 20 bytes a second makes each 65536-byte transfer take
    // about 16 ms, so the control request ends while the data requests are still in flight.
    bus.set_rate(index, fakeusb::ep_in, 4 << 20);
    bus.set_rate(index, fakeusb::ep_out, 4 << 20);
    for (int round = 0; round < 20; ++round) {
        Request read, write, control;
        usbtest::make_data(&read, 0x81, 65536);
        usbtest::make_data(&write, 0x01, 65536);
        const uint8_t setup[8] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00};
        usbtest::make_control(&control, setup, 30);
        ASSERT_EQ(issue(&read).kind, standin::IoStart::pending);
        ASSERT_EQ(issue(&write).kind, standin::IoStart::pending);
        ASSERT_EQ(issue(&control).kind, standin::IoStart::pending);
        // Waits for each request in turn. Each must have ended exactly once, whatever order the
        // device finished them in.
        for (Request* r : {&read, &write, &control}) {
            const usbtest::Result result = usbtest::wait_completion(&r->io, wait_ms);
            ASSERT_TRUE(result.done) << "round " << round;
            EXPECT_EQ(result.code, 0u);
            EXPECT_EQ(result.completions, 1u);
        }
        // The read moves its whole buffer, and the control request counts 38 block bytes plus the
        // 21-byte reply.
        EXPECT_EQ(usbtest::completion_now(&read.io).bytes, 65536u);
        EXPECT_EQ(usbtest::completion_now(&control.io).bytes, 59u);
        // Clears the recorded completions so the next round's requests are counted from zero, as
        // TearDown does at the end.
        usbtest::forget_completions();
    }
}

}  // namespace

namespace {

// A device, or a usbfs, that reports more bytes than the request asked for has overflowed the
// buffer: the request fails with 1117, counts nothing beyond the block, and nothing past the
// buffers is read or written (AddressSanitizer sees every byte of them).
struct OverlongCase {
    const char* name;
    fakeusb::Endpoint endpoint;
    // Above the limit the request set: for control, 21 reply bytes (so 22 is one over); for data,
    // 4096 (so 4097 is one over).
    int reported;  // the count the device reports
};

class OverlongCount : public usbtest::OpenDevice,
                      public ::testing::WithParamInterface<OverlongCase> {};

// Injects the overlong count on the first transfer of the endpoint, then expects 1117 with only
// the block counted, and expects the next read on the same device to work normally.
TEST_P(OverlongCount, IsAnOverflowWith1117) {
    const OverlongCase& c = GetParam();
    fakeusb::Fault fault;
    fault.kind = fakeusb::Fault::short_transfer;
    fault.nth = 1;
    fault.bytes = c.reported;
    bus.add_fault(index, c.endpoint, fault);
    Request request;
    DWORD block_bytes = 0;
    if (c.endpoint == fakeusb::ep0) {
        const uint8_t setup[8] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00};
        usbtest::make_control(&request, setup, 30);
        // The control block counts toward the result; a data request has no block, so its expected
        // count stays 0.
        block_bytes = 38;
    } else {
        usbtest::make_data(&request, c.endpoint == fakeusb::ep_in ? 0x81 : 0x01, 4096);
    }
    // A full copy of the output buffer, so the control case can show that no byte of the
    // overflowed reply was copied into it.
    const std::vector<uint8_t> before = request.out;
    ASSERT_EQ(issue(&request).kind, standin::IoStart::pending);
    const usbtest::Result result = usbtest::wait_completion(&request.io, wait_ms);
    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.code, 1117u);
    EXPECT_EQ(result.bytes, block_bytes) << "nothing counted beyond the block";
    EXPECT_EQ(result.completions, 1u);
    if (c.endpoint == fakeusb::ep0) {
        EXPECT_EQ(request.out, before) << "nothing of an overflowed reply is copied";
    }
    // The slot serves the next request as before.
    Request next;
    // A plain 4096-byte read afterwards must end with code 0 and a full count, which shows the
    // failure left the device usable.
    usbtest::make_data(&next, 0x81, 4096);
    ASSERT_EQ(issue(&next).kind, standin::IoStart::pending);
    const usbtest::Result next_result = usbtest::wait_completion(&next.io, wait_ms);
    EXPECT_EQ(next_result.code, 0u);
    EXPECT_EQ(next_result.bytes, 4096u);
}

// Control cases reach from one byte over up to 4000, and the read reaches a megabyte, all against
// the same buffers.
INSTANTIATE_TEST_SUITE_P(Counts, OverlongCount,
                         ::testing::Values(OverlongCase{"control_one_more", fakeusb::ep0, 22},
                                           OverlongCase{"control_40", fakeusb::ep0, 40},
                                           OverlongCase{"control_200", fakeusb::ep0, 200},
                                           OverlongCase{"control_4000", fakeusb::ep0, 4000},
                                           OverlongCase{"read_one_more", fakeusb::ep_in, 4097},
                                           OverlongCase{"read_a_megabyte", fakeusb::ep_in, 1 << 20},
                                           OverlongCase{"write_one_more", fakeusb::ep_out, 4097}),
                         [](const ::testing::TestParamInfo<OverlongCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
