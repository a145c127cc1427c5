// The stand-in's I/O manager as its device drivers see it. The I/O manager owns the device
// handles, the requests in flight and their OVERLAPPED records; a driver lists the interfaces it
// presents, opens a path, takes device I/O control requests and completes them through
// complete_request(), and cancels one when asked. Drivers depend on this header; the stand-in
// never depends on a driver.
//
// The rule kept for every driver, as on Windows: a request that ends inside DeviceIoControl is
// wholly complete (status and count in its OVERLAPPED, event set) before the call returns, and
// once a request is complete nobody touches its OVERLAPPED, block or buffers again: the caller
// may free them the moment it has the result.
#pragma once

#include <thread>

#include "portable/types.h"

namespace standin {

// One device I/O control request as the I/O manager hands it to a driver. The driver may read
// every field and use the buffers until it completes the request; `driver_data` is the driver's
// own. The record itself stays valid until the request is complete and, for cancel(), for the
// whole of that call.
struct IoRequest {
    HANDLE device = nullptr;  // the handle it was issued on
    DWORD control_code = 0;
    void* in_buffer = nullptr;
    DWORD in_size = 0;
    void* out_buffer = nullptr;
    DWORD out_size = 0;
    // True when the caller gave an OVERLAPPED with a valid event, so the request may pend and
    // the caller waits for it; false for a call that has to end inside DeviceIoControl (the I/O
    // manager then waits for a pending request itself).
    bool overlapped = false;
    void* driver_data = nullptr;
};

// How a driver's io_control() dealt with a request.
struct IoStart {
    enum Kind {
        // The driver took the request and calls complete_request() for it exactly once, from
        // any thread, possibly before io_control() returns. DeviceIoControl returns FALSE with
        // ERROR_IO_PENDING.
        pending,
        // The request ended inside the call with `code` (0: success) and `bytes`: the I/O
        // manager completes it (OVERLAPPED written, event set) before DeviceIoControl returns
        // TRUE, or FALSE with the code.
        completed,
        // The request was refused with `code` (never 0) and never started: nothing is written
        // into the OVERLAPPED, the event is not set, DeviceIoControl returns FALSE with the code.
        refused,
    };
    Kind kind;
    DWORD code;
    DWORD bytes;
};

// A driver's entry points. Each is called without any lock of the I/O manager held, so a
// driver may call complete_request() from inside any of them unless said otherwise.
struct Driver {
    // A short name for messages and tests.
    const char* name;

    // Whether this driver serves the process. The stand-in uses the first driver of the build's
    // list that does; it asks each time a device set is made or a path opened. Must not block.
    bool (*serves)(void);

    // The number of present interfaces of `interface_class`. May take time (a bus scan).
    unsigned (*interface_count)(const GUID* interface_class);

    // Writes the path of interface `index` of the class, a terminated text of at most `size`
    // bytes, and returns its length (without the terminator); returns 0 when there is no such
    // interface (any more). A result of `size` or more means the path did not fit.
    size_t (*interface_path)(const GUID* interface_class, unsigned index, char* path, size_t size);

    // Opens a path. Returns 0 with the driver's device in *device, or the Win32 error code
    // (ERROR_FILE_NOT_FOUND for a path it does not know, ERROR_SHARING_VIOLATION for a device
    // held elsewhere, ERROR_ACCESS_DENIED without permission, ...). `overlapped` tells whether
    // the handle was opened with FILE_FLAG_OVERLAPPED.
    DWORD (*open)(const char* path, bool overlapped, void** device);

    // Takes one request. Must not block for the link: a request that waits for the device
    // pends. The driver checks the request against its rules and refuses a malformed one with
    // ERROR_INVALID_PARAMETER.
    IoStart (*io_control)(void* device, IoRequest* request);

    // Asks the driver to end a request it took and has not completed yet, as soon as it can;
    // the driver then completes it, with ERROR_OPERATION_ABORTED or with its own result when it
    // ended first. May come as soon as the request is issued, also before or while its
    // io_control() runs: a driver that does not know the request yet ignores it, and a cancel
    // that came before io_control() returned pending is passed on once more when it has, so a
    // request may see more than one cancel. Must not block, must not call complete_request()
    // itself, and must tolerate a request that it does not know or completed a moment ago (it
    // tells by looking the request up, never by reading memory it has released).
    void (*cancel)(void* device, IoRequest* request);

    // Releases the device. Called once, after the last request of the handle has completed and
    // when no io_control() or cancel() call for the device is under way; a DeviceIoControl that
    // comes after the close began fails with ERROR_INVALID_HANDLE and never reaches the driver.
    void (*close)(void* device);
};

// Completes a pending request: stores the byte count and the status in its OVERLAPPED, sets
// its event and forgets the request. `code` is 0 for success or the Win32 error code. Any
// thread; call it with no lock held that cancel() or io_control() take.
void complete_request(IoRequest* request, DWORD code, DWORD bytes);

// The device of `driver` behind a device handle, or null for any other handle; for a driver's
// tests that look at what a handle leads to.
void* driver_device(HANDLE handle, const Driver* driver);

// Whether GetProcAddress finds "CancelIoEx" (true at program start). A driver's scenario may
// hide it, so that cancels fall back to CancelIo.
void set_cancel_ioex_present(bool present);

}  // namespace standin
