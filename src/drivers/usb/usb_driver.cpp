// The USB driver's entry points as the stand-in's I/O manager calls them.
#include "usb_driver.h"

#include "usb_internal.h"

namespace usbdrv {

namespace {

// Placed after the emulated device in the build's list, which serves when asked to: the USB
// driver serves every other process. Must not block.
bool serves() {
    return true;
}

// Any thread; must not block for the link. A malformed request never reaches the bus; a
// device that is gone refuses at once; everything else pends and ends on the event thread.
standin::IoStart io_control(void* device, standin::IoRequest* request) {
    return submit_request(static_cast<Device*>(device), request);
}

// Any thread; returns at once. The request ends on the event thread, with 995 when the cancel
// took hold, else with its own result.
void cancel(void* device, standin::IoRequest* request) {
    cancel_request(static_cast<Device*>(device), request);
}

}  // namespace

}  // namespace usbdrv

// interface_count, interface_path: any thread, may take a bus scan's time. open: any thread,
// may take the time of a claim. close: once per device, after its last request has completed;
// it waits for anything still in flight.
const standin::Driver usb_driver = {
    "usb",
    usbdrv::serves,
    usbdrv::interface_count,
    usbdrv::interface_path,
    usbdrv::open_device,
    usbdrv::io_control,
    usbdrv::cancel,
    usbdrv::close_device,
};
