// The driver's tests play the I/O manager: they call the driver's entry points as it does and
// take its completions here, through their own complete_request.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "portable/io_manager.h"

namespace usbtest {

struct Result {
    bool done = false;
    DWORD code = 0;
    DWORD bytes = 0;
    unsigned completions = 0;  // more than one is a driver fault
};

// Waits up to `ms` for the request's completion; the result says whether it came.
Result wait_completion(const standin::IoRequest* request, int ms);
// The completion so far, without waiting.
Result completion_now(const standin::IoRequest* request);
void forget_completions();

// The interface class the tool asks for.
extern const GUID tool_class;

// Blocks as the tool builds them: a control request with its data stage behind the block, and
// a data request naming an endpoint.
std::vector<uint8_t> control_buffer(const uint8_t setup[8], uint32_t timeout_s);
std::vector<uint8_t> data_block(uint8_t endpoint);

// One request in the record the I/O manager keeps for it, with its buffers.
struct Request {
    standin::IoRequest io;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
};
void make_control(Request* request, const uint8_t setup[8], uint32_t timeout_s);
void make_data(Request* request, uint8_t endpoint, size_t length);

// Every path the driver lists now.
std::vector<std::string> listed_paths();

}  // namespace usbtest
