// Requests in flight as libusb asynchronous transfers: one slot per request, reused, so steady
// state allocates nothing; completions arrive on the event thread and go to the I/O manager.
#include <limits.h>
#include <string.h>

#include <chrono>
#include <new>
#include <thread>

#include "usb_internal.h"

namespace usbdrv {

namespace {

const size_t setup_size = LIBUSB_CONTROL_SETUP_SIZE;

// On a real link an unplug first ends the transfers in flight with transaction errors (the host
// controller sees the link go), and only after the hub has reported the port change does usbfs
// know the device is gone. A transfer error is therefore held until usbfs says whether the device
// is still there, for at most this long; the time is spent only by a run that is failing anyway.
const int gone_notice_ms = 1000;
const int gone_check_every_ms = 10;

// Asks usbfs, never the bus, whether the device is gone, until it is or the time is up.
bool turns_out_gone(Device* device) {
    for (int waited = 0;; waited += gone_check_every_ms) {
        if (libusb_kernel_driver_active(device->handle, device->interface_number) ==
            LIBUSB_ERROR_NO_DEVICE) {
            return true;
        }
        if (waited >= gone_notice_ms) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(gone_check_every_ms));
    }
}

// The count libusb reports, which it takes from the device (through usbfs) unchecked. More than
// was asked is an overflow: the request fails with 1117 and nothing of it is copied or counted,
// so that no caller ever reads or writes past its buffer.
DWORD bounded_count(const libusb_transfer* transfer, bool control, DWORD* code) {
    const int asked = control ? transfer->length - static_cast<int>(setup_size) : transfer->length;
    if (transfer->actual_length < 0) {
        return 0;
    }
    if (transfer->actual_length > asked) {
        if (*code == 0) {
            *code = ERROR_IO_DEVICE;
        }
        return 0;
    }
    return static_cast<DWORD>(transfer->actual_length);
}

// On the event thread. The slot is free again before the I/O manager hears of the end, and
// nothing of the slot or the device is touched after that.
void LIBUSB_CALL transfer_done(libusb_transfer* transfer) {
    const uint64_t done_ns = stats_enabled() ? stats_now_ns() : 0;
    Slot* slot = static_cast<Slot*>(transfer->user_data);
    Device* device = slot->device;
    standin::IoRequest* request = slot->request;
    DWORD code = transfer_status_code(transfer->status);
    bool gone = transfer->status == LIBUSB_TRANSFER_NO_DEVICE;
    if (transfer->status == LIBUSB_TRANSFER_ERROR) {
        bool known_gone;
        {
            std::lock_guard<std::mutex> hold(device->lock);
            known_gone = device->gone;
        }
        gone = known_gone || turns_out_gone(device);
        code = gone ? ERROR_DEVICE_NOT_CONNECTED : code;
    }
    const DWORD moved = bounded_count(transfer, slot->control, &code);
    DWORD bytes = moved;
    if (slot->control) {
        const bool device_to_host = (slot->control_buffer[0] & LIBUSB_ENDPOINT_IN) != 0;
        if (device_to_host && moved > 0) {
            memcpy(static_cast<unsigned char*>(request->out_buffer) + block_size,
                   slot->control_buffer + setup_size, moved);
        }
        bytes = block_size + moved;
    }
    {
        std::lock_guard<std::mutex> hold(device->lock);
        if (gone) {
            device->gone = true;
        }
        if (done_ns != 0) {
            const int endpoint = stat_endpoint(transfer->endpoint, slot->control);
            device->last_done_ns[endpoint] = done_ns;
            device->done_part_ns[endpoint] = stats_now_ns() - done_ns;
        }
        slot->request = nullptr;
        slot->submitting = false;
        slot->cancel_wanted = false;
        if (--device->in_flight == 0) {
            device->idle.notify_all();
        }
    }
    standin::complete_request(request, code, bytes);
}

// A free slot, or a new one when all are in use. Called with the device's lock held.
Slot* take_slot(Device* device) {
    for (Slot* slot = device->slots; slot != nullptr; slot = slot->next) {
        if (slot->request == nullptr) {
            return slot;
        }
    }
    Slot* slot = new (std::nothrow) Slot;
    if (slot == nullptr) {
        return nullptr;
    }
    slot->transfer = libusb_alloc_transfer(0);
    if (slot->transfer == nullptr) {
        delete slot;
        return nullptr;
    }
    slot->device = device;
    slot->next = device->slots;
    device->slots = slot;
    return slot;
}

bool reserve_control_buffer(Slot* slot, size_t size) {
    if (slot->control_capacity >= size) {
        return true;
    }
    unsigned char* buffer = new (std::nothrow) unsigned char[size];
    if (buffer == nullptr) {
        return false;
    }
    delete[] slot->control_buffer;
    slot->control_buffer = buffer;
    slot->control_capacity = size;
    return true;
}

// Fills the slot's transfer for a checked request; false when its buffer cannot be had.
bool prepare(Device* device, Slot* slot, standin::IoRequest* request) {
    const unsigned char* block = static_cast<const unsigned char*>(request->in_buffer);
    if (request->control_code == data_transfer_code) {
        slot->control = false;
        libusb_fill_bulk_transfer(slot->transfer, device->handle, data_endpoint(request),
                                  static_cast<unsigned char*>(request->out_buffer),
                                  static_cast<int>(request->out_size), transfer_done, slot, 0);
        return true;
    }
    const uint16_t length = control_data_length(request);
    if (!reserve_control_buffer(slot, setup_size + length)) {
        return false;
    }
    slot->control = true;
    memcpy(slot->control_buffer, block, setup_size);
    if ((block[0] & LIBUSB_ENDPOINT_IN) == 0 && length > 0) {
        memcpy(slot->control_buffer + setup_size, block + block_size, length);
    }
    libusb_fill_control_transfer(slot->transfer, device->handle, slot->control_buffer,
                                 transfer_done, slot, control_timeout_ms(request));
    return true;
}

}  // namespace

standin::IoStart submit_request(Device* device, standin::IoRequest* request) {
    const uint64_t entry_ns = stats_enabled() ? stats_now_ns() : 0;
    const DWORD verdict = check_request(request);
    if (verdict != 0 || request->out_size > INT_MAX) {
        return {standin::IoStart::refused, ERROR_INVALID_PARAMETER, 0};
    }
    // The slot is taken under the device's lock, the transfer submitted outside it, so that one
    // direction's submission never waits for another's. A cancel that comes while the submission
    // is under way is kept and made once libusb holds the transfer.
    Slot* slot = nullptr;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> hold(device->lock);
        if (device->gone) {
            return {standin::IoStart::refused, ERROR_DEVICE_NOT_CONNECTED, 0};
        }
        slot = take_slot(device);
        if (slot == nullptr || !prepare(device, slot, request)) {
            return {standin::IoStart::refused, ERROR_NOT_ENOUGH_MEMORY, 0};
        }
        slot->request = request;
        slot->submitting = true;
        slot->cancel_wanted = false;
        generation = ++slot->generation;
        ++device->in_flight;
        if (entry_ns != 0) {
            const int endpoint = stat_endpoint(slot->transfer->endpoint, slot->control);
            if (device->last_done_ns[endpoint] != 0) {
                const uint64_t now = stats_now_ns();
                record_turnaround(endpoint, device->last_done_ns[endpoint], now,
                                  device->done_part_ns[endpoint] + (now - entry_ns));
            }
        }
    }
    const int result = libusb_submit_transfer(slot->transfer);
    std::lock_guard<std::mutex> hold(device->lock);
    if (result != LIBUSB_SUCCESS) {
        slot->request = nullptr;
        slot->submitting = false;
        if (--device->in_flight == 0) {
            device->idle.notify_all();
        }
        if (result == LIBUSB_ERROR_NO_DEVICE) {
            device->gone = true;
        }
        return {standin::IoStart::refused, error_code(result), 0};
    }
    // Unless the transfer has already ended and its slot moved on, it is now libusb's.
    if (slot->generation == generation && slot->request == request) {
        slot->submitting = false;
        if (slot->cancel_wanted) {
            libusb_cancel_transfer(slot->transfer);
        }
    }
    return {standin::IoStart::pending, 0, 0};
}

// Asks libusb to end the slot's transfer, or leaves that to the submission still under way.
// Called with the device's lock held.
static void cancel_slot(Slot* slot) {
    if (slot->submitting) {
        slot->cancel_wanted = true;
    } else {
        libusb_cancel_transfer(slot->transfer);
    }
}

void cancel_request(Device* device, standin::IoRequest* request) {
    std::lock_guard<std::mutex> hold(device->lock);
    for (Slot* slot = device->slots; slot != nullptr; slot = slot->next) {
        if (slot->request == request) {
            // Only asks: the transfer ends on the event thread, cancelled or with its own result.
            cancel_slot(slot);
            return;
        }
    }
}

void drain_and_free_slots(Device* device) {
    std::unique_lock<std::mutex> hold(device->lock);
    for (Slot* slot = device->slots; slot != nullptr; slot = slot->next) {
        if (slot->request != nullptr) {
            cancel_slot(slot);
        }
    }
    device->idle.wait(hold, [device] { return device->in_flight == 0; });
    while (device->slots != nullptr) {
        Slot* slot = device->slots;
        device->slots = slot->next;
        libusb_free_transfer(slot->transfer);
        delete[] slot->control_buffer;
        delete slot;
    }
}

}  // namespace usbdrv
