// The one libusb context of the process, made when first needed and ended when nothing uses it
// any more, and the event thread that runs libusb's completions while a device is open.
#include <thread>

#include "usb_internal.h"

namespace usbdrv {

namespace {

struct ContextState {
    std::mutex lock;
    libusb_context* context = nullptr;  // guarded by lock
    unsigned users = 0;                 // guarded by lock
    unsigned open_devices = 0;          // guarded by lock
    std::thread event_thread;           // guarded by lock
    std::atomic<bool> events_wanted{false};
};

ContextState& state() {
    static ContextState the_state;
    return the_state;
}

// Runs every completion callback of the process. libusb_handle_events returns whenever an
// event was handled or libusb_interrupt_event_handler was called, so the flag is seen at once.
void run_events(libusb_context* context) {
    ContextState& s = state();
    while (s.events_wanted.load()) {
        libusb_handle_events(context);
    }
}

}  // namespace

libusb_context* acquire_context() {
    ContextState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.context == nullptr) {
        libusb_context* context = nullptr;
        if (libusb_init(&context) != LIBUSB_SUCCESS) {
            return nullptr;
        }
        s.context = context;
    }
    ++s.users;
    return s.context;
}

void release_context() {
    ContextState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.users == 0) {
        return;
    }
    if (--s.users == 0) {
        libusb_exit(s.context);
        s.context = nullptr;
    }
}

DWORD retain_event_thread() {
    ContextState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.open_devices == 0) {
        s.events_wanted.store(true);
        try {
            s.event_thread = std::thread(run_events, s.context);
        } catch (const std::system_error&) {
            s.events_wanted.store(false);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    ++s.open_devices;
    return 0;
}

void release_event_thread() {
    ContextState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.open_devices == 0 || --s.open_devices > 0) {
        return;
    }
    s.events_wanted.store(false);
    libusb_interrupt_event_handler(s.context);
    s.event_thread.join();
    write_stats();
}

}  // namespace usbdrv
