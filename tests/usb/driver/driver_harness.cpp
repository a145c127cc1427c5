// The completions the driver reports, kept per request, and the request records of the tests.
#include "driver_harness.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "usb/usb_driver.h"

namespace usbtest {

namespace {

// Guards results. complete_request takes it from whatever thread the driver completes on, and the
// wait and read helpers take it from the test thread.
std::mutex lock;
std::condition_variable changed;
// Keyed by the IoRequest's address, so a Request must stay put while its completion is awaited.
// operator[] inserts a default Result with done false for an unseen key, which is how an
// unfinished request reads.
std::map<const standin::IoRequest*, Result> results;

}  // namespace

const GUID tool_class = {
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};

// Returns when done is set or after ms, whichever comes first. After a time-out the returned
// Result still has done false, so callers test done rather than the result of wait_for.
Result wait_completion(const standin::IoRequest* request, int ms) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::milliseconds(ms),
                     [request] { return results[request].done; });
    return results[request];
}

Result completion_now(const standin::IoRequest* request) {
    std::lock_guard<std::mutex> hold(lock);
    return results[request];
}

// Drops every entry, so a later request at a reused address cannot see an earlier request's
// completion.
void forget_completions() {
    std::lock_guard<std::mutex> hold(lock);
    results.clear();
}

// wLength is read little-endian from setup bytes 6 and 7. With the tests' 0x15,0x00 it is 21, so
// the block is 59 bytes: 38 zeroed header bytes, then 21 bytes of 0xEE as the data stage.
std::vector<uint8_t> control_buffer(const uint8_t setup[8], uint32_t timeout_s) {
    const unsigned length = static_cast<unsigned>(setup[6] | setup[7] << 8);
    std::vector<uint8_t> buffer(38 + length, 0xEE);
    memset(buffer.data(), 0, 38);
    memcpy(buffer.data(), setup, 8);
    // The timeout in seconds goes little-endian into bytes 8 to 11.
    for (int i = 0; i < 4; ++i) {
        buffer[8 + i] = static_cast<uint8_t>(timeout_s >> (8 * i));
    }
    // Byte 30 holds where the data stage starts and bytes 34 and 35 its length. These are the
    // fields the malformed cases spoil.
    buffer[30] = 38;
    buffer[34] = static_cast<uint8_t>(length);
    buffer[35] = static_cast<uint8_t>(length >> 8);
    return buffer;
}

std::vector<uint8_t> data_block(uint8_t endpoint) {
    std::vector<uint8_t> block(38, 0);
    block[13] = endpoint;
    return block;
}

void make_control(Request* request, const uint8_t setup[8], uint32_t timeout_s) {
    request->in = control_buffer(setup, timeout_s);
    // out starts as a copy of in, so both buffers are 38 + wLength bytes, the sizes the driver
    // compares.
    request->out = request->in;
    request->io = standin::IoRequest();
    request->io.control_code = 0x00220020;
    request->io.in_buffer = request->in.data();
    request->io.in_size = static_cast<DWORD>(request->in.size());
    request->io.out_buffer = request->out.data();
    request->io.out_size = static_cast<DWORD>(request->out.size());
    request->io.overlapped = true;
}

void make_data(Request* request, uint8_t endpoint, size_t length) {
    request->in = data_block(endpoint);
    request->out.assign(length, 0);
    request->io = standin::IoRequest();
    request->io.control_code = 0x0022004B;
    request->io.in_buffer = request->in.data();
    request->io.in_size = 38;
    request->io.out_buffer = request->out.data();
    request->io.out_size = static_cast<DWORD>(length);
    request->io.overlapped = true;
}

std::vector<std::string> listed_paths() {
    std::vector<std::string> paths;
    const unsigned count = usb_driver.interface_count(&tool_class);
    for (unsigned i = 0; i < count; ++i) {
        char path[256];
        const size_t length = usb_driver.interface_path(&tool_class, i, path, sizeof path);
        // A length of 0, or one that fills the whole 256-byte buffer, is skipped, so a cut-off
        // path is never listed.
        if (length > 0 && length < sizeof path) {
            paths.push_back(path);
        }
    }
    return paths;
}

}  // namespace usbtest

// The I/O manager's side of a completion, for these tests alone.
void standin::complete_request(IoRequest* request, DWORD code, DWORD bytes) {
    std::lock_guard<std::mutex> hold(usbtest::lock);
    usbtest::Result& result = usbtest::results[request];
    result.done = true;
    result.code = code;
    result.bytes = bytes;
    // Counted rather than set, so a second completion of the same request shows up as completions
    // of 2.
    ++result.completions;
    // notify_all, because several waiters may each be waiting on a different request.
    usbtest::changed.notify_all();
}
