// A request's 38-byte block checked against the driver's rules before anything reaches the bus:
// the control code's SETUP packet with its data stage behind the block, or the data code's
// bulk endpoint and buffer.
#include <limits.h>

#include "usb_internal.h"

namespace usbdrv {

namespace {

const unsigned char* block_of(const standin::IoRequest* request) {
    return static_cast<const unsigned char*>(request->in_buffer);
}

unsigned le16(const unsigned char* at) {
    return static_cast<unsigned>(at[0] | at[1] << 8);
}

uint32_t le32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

bool all_zero(const unsigned char* at, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (at[i] != 0) {
            return false;
        }
    }
    return true;
}

// Any SETUP packet on EP0, its data stage right behind the block in one buffer of the same
// length both ways; the reserved bytes zero.
bool good_control(const standin::IoRequest* request) {
    const unsigned char* block = block_of(request);
    const unsigned length = le16(block + 6);
    return request->out_buffer != nullptr && request->in_size == block_size + length &&
           request->out_size == request->in_size && block[12] == 0 && block[13] == 0 &&
           all_zero(block + 14, 16) && le32(block + 30) == block_size && le32(block + 34) == length;
}

// Nothing but a bulk endpoint of the claimed interface, and a data buffer to move.
bool good_data(const standin::IoRequest* request) {
    const unsigned char* block = block_of(request);
    return request->in_size == block_size && all_zero(block, 13) && all_zero(block + 14, 24) &&
           (block[13] == bulk_in_endpoint || block[13] == bulk_out_endpoint) &&
           request->out_buffer != nullptr && request->out_size > 0;
}

}  // namespace

DWORD check_request(const standin::IoRequest* request) {
    if (request->in_buffer == nullptr || request->in_size < block_size) {
        return ERROR_INVALID_PARAMETER;
    }
    if (request->control_code == control_transfer_code && good_control(request)) {
        return 0;
    }
    if (request->control_code == data_transfer_code && good_data(request)) {
        return 0;
    }
    return ERROR_INVALID_PARAMETER;
}

unsigned char data_endpoint(const standin::IoRequest* request) {
    return block_of(request)[13];
}

uint16_t control_data_length(const standin::IoRequest* request) {
    return static_cast<uint16_t>(le16(block_of(request) + 6));
}

// The block's time-out counts seconds; 0 leaves the request without a limit, as libusb does.
unsigned control_timeout_ms(const standin::IoRequest* request) {
    const uint64_t ms = static_cast<uint64_t>(le32(block_of(request) + 8)) * 1000u;
    return ms > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ms);
}

}  // namespace usbdrv
