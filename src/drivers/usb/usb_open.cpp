// Listing the interfaces the driver presents, and opening one: the device found again by its
// bus and port path, its interface claimed (a bound kernel driver detached, and attached again
// at close), the event thread kept running while it is open.
#include <string.h>

#include <new>
#include <vector>

#include "usb_internal.h"

namespace usbdrv {

namespace {

// {AE18AA60-7F6A-11D4-97DD-00010229B959}, the interface class the tool asks for.
const GUID tool_interface_class = {
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};

bool is_tool_class(const GUID* interface_class) {
    return interface_class != nullptr &&
           memcmp(interface_class, &tool_interface_class, sizeof(GUID)) == 0;
}

void unref_all(std::vector<Match>& matches, unsigned listed) {
    for (unsigned i = 0; i < listed && i < matches.size(); ++i) {
        libusb_unref_device(matches[i].device);
    }
}

// Lists the matches into `matches`, as many as there are; returns how many.
unsigned list_all(libusb_context* context, std::vector<Match>& matches) {
    const unsigned count = list_matches(context, nullptr, 0);
    matches.resize(count);
    const unsigned listed = list_matches(context, matches.data(), count);
    return listed < count ? listed : count;
}

}  // namespace

unsigned interface_count(const GUID* interface_class) {
    if (!is_tool_class(interface_class)) {
        return 0;
    }
    libusb_context* context = acquire_context();
    if (context == nullptr) {
        return 0;
    }
    const unsigned count = list_matches(context, nullptr, 0);
    release_context();
    return count;
}

size_t interface_path(const GUID* interface_class, unsigned index, char* path, size_t size) {
    if (!is_tool_class(interface_class)) {
        return 0;
    }
    libusb_context* context = acquire_context();
    if (context == nullptr) {
        return 0;
    }
    std::vector<Match> matches;
    const unsigned listed = list_all(context, matches);
    size_t length = 0;
    if (index < listed) {
        length = format_path(matches[index].location, path, size);
    }
    unref_all(matches, listed);
    release_context();
    return length;
}

DWORD open_device(const char* path, bool, void** opened) {
    Location wanted;
    if (!parse_path(path, &wanted)) {
        return ERROR_FILE_NOT_FOUND;
    }
    libusb_context* context = acquire_context();
    if (context == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::vector<Match> matches;
    const unsigned listed = list_all(context, matches);
    const Match* match = nullptr;
    for (unsigned i = 0; i < listed; ++i) {
        if (same_location(matches[i].location, wanted)) {
            match = &matches[i];
        }
    }
    DWORD code = ERROR_FILE_NOT_FOUND;
    libusb_device_handle* handle = nullptr;
    Device* device = nullptr;
    if (match != nullptr) {
        code = error_code(libusb_open(match->device, &handle));
    }
    if (code == 0) {
        // Not every platform can detach a kernel driver; the claim then says whether it is free.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        code = error_code(libusb_claim_interface(handle, match->interface_number));
    }
    if (code == 0) {
        device = new (std::nothrow) Device;
        code = device == nullptr ? ERROR_NOT_ENOUGH_MEMORY : 0;
    }
    if (code == 0) {
        device->handle = handle;
        device->interface_number = match->interface_number;
        code = retain_event_thread();
    }
    unref_all(matches, listed);
    if (code == 0) {
        *opened = device;
        return 0;
    }
    delete device;
    if (handle != nullptr) {
        if (match != nullptr) {
            libusb_release_interface(handle, match->interface_number);
        }
        libusb_close(handle);
    }
    release_context();
    return code;
}

void close_device(void* opened) {
    Device* device = static_cast<Device*>(opened);
    drain_and_free_slots(device);
    libusb_release_interface(device->handle, device->interface_number);
    libusb_close(device->handle);
    delete device;
    release_event_thread();
    release_context();
}

}  // namespace usbdrv
