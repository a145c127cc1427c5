// What the USB driver's files share: the libusb context with its event thread, an open device
// with its transfer slots, and the procedures each file offers the others.
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "portable/io_manager.h"

namespace usbdrv {

const DWORD control_transfer_code = 0x00220020;
const DWORD data_transfer_code = 0x0022004B;
const DWORD block_size = 38;
const unsigned char bulk_out_endpoint = 0x01;
const unsigned char bulk_in_endpoint = 0x81;
const unsigned most_port_depth = 7;

// ---- usb_context.cpp: one libusb context for the process while anything uses it ----

// Makes the context if there is none and counts one more user; null when libusb cannot start
// (no USB subsystem). Every non-null result is given back with release_context().
libusb_context* acquire_context();
void release_context();
// The event thread runs while at least one device is open. Call with a context acquired.
// Returns 0, or the Win32 code of a thread that could not start.
DWORD retain_event_thread();
void release_event_thread();

// ---- usb_match.cpp: which devices are ours, in which order, under which path ----

// Where a device sits: its bus and the ports from the root hub down.
struct Location {
    uint8_t bus = 0;
    uint8_t ports[most_port_depth] = {};
    int depth = 0;
};

// A device of the tool's shape: the interface to claim.
struct Match {
    libusb_device* device = nullptr;  // one reference held
    Location location;
    int interface_number = 0;
};

// Lists the matching devices in order of bus and port path, up to `most`; returns how many
// there are (possibly more than `most`). The caller unreferences each listed device.
unsigned list_matches(libusb_context* context, Match* matches, unsigned most);
// The path that names a location; returns its length as snprintf does.
size_t format_path(const Location& location, char* path, size_t size);
// Reads a location back from a path; false for a path that is not one of ours.
bool parse_path(const char* path, Location* location);
bool same_location(const Location& a, const Location& b);

// ---- usb_open.cpp: the driver's listing, open and close ----

unsigned interface_count(const GUID* interface_class);
size_t interface_path(const GUID* interface_class, unsigned index, char* path, size_t size);
DWORD open_device(const char* path, bool overlapped, void** opened);
void close_device(void* opened);

// ---- usb_errors.cpp: libusb results as the Win32 codes a Windows USB driver reports ----

DWORD error_code(int libusb_error);
DWORD transfer_status_code(int transfer_status);

// ---- usb_stats.cpp: the driver's share of the turnaround, when CORVANTEL_USB_STATS is set ----

const int stat_endpoints = 3;  // EP0, bulk OUT, bulk IN
bool stats_enabled();
uint64_t stats_now_ns();
int stat_endpoint(unsigned char endpoint_address, bool control);
// One turnaround: from the completion callback to the next submission, and the driver's own
// part of it (the callback up to the hand-off, and the submission up to libusb).
void record_turnaround(int endpoint, uint64_t done_ns, uint64_t submit_ns, uint64_t driver_ns);
// Appends the figures to the file; at the last close.
void write_stats();

// ---- usb_transfers.cpp: one slot per request in flight ----

struct Device;

struct Slot {
    Device* device = nullptr;
    libusb_transfer* transfer = nullptr;
    standin::IoRequest* request = nullptr;  // null while the slot is free
    // While libusb_submit_transfer runs outside the device's lock, a cancel is only noted; the
    // generation tells the submitter whether the slot is still its own afterwards.
    bool submitting = false;
    bool cancel_wanted = false;
    uint64_t generation = 0;
    bool control = false;
    // A control transfer's SETUP packet and data stage, contiguous as libusb needs them; kept
    // and grown only when a longer data stage comes, so steady state allocates nothing.
    unsigned char* control_buffer = nullptr;
    size_t control_capacity = 0;
    Slot* next = nullptr;
};

struct Device {
    libusb_device_handle* handle = nullptr;
    int interface_number = 0;
    std::mutex lock;
    std::condition_variable idle;  // signalled when the last transfer in flight ends
    Slot* slots = nullptr;         // guarded by lock; a slot is free while its request is null
    unsigned in_flight = 0;        // guarded by lock
    bool gone = false;             // guarded by lock: unplugged, every later request refused
    uint64_t last_done_ns[stat_endpoints] = {};  // guarded by lock; kept only with stats on
    uint64_t done_part_ns[stat_endpoints] = {};  // guarded by lock; kept only with stats on
};

standin::IoStart submit_request(Device* device, standin::IoRequest* request);
void cancel_request(Device* device, standin::IoRequest* request);
// Cancels whatever is still in flight, waits for it to end, and frees every slot.
void drain_and_free_slots(Device* device);

// ---- usb_requests.cpp: a request's block checked and turned into a transfer ----

// Checks a request against the driver's rules; 0 or ERROR_INVALID_PARAMETER.
DWORD check_request(const standin::IoRequest* request);
// The endpoint a checked data request names.
unsigned char data_endpoint(const standin::IoRequest* request);
// The length of a checked control request's data stage, and its time limit in milliseconds.
uint16_t control_data_length(const standin::IoRequest* request);
unsigned control_timeout_ms(const standin::IoRequest* request);

}  // namespace usbdrv
