// The emulated devices of the driver's interface class: their paths, and opening one by path in
// constant time, whatever the index.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "emulator/core.h"
#include "portable/errors.h"

namespace emulator {

namespace {

// {AE18AA60-7F6A-11D4-97DD-00010229B959}
const GUID driver_class = {
    0xAE18AA60u, 0x7F6Au, 0x11D4u, {0x97u, 0xDDu, 0x00u, 0x01u, 0x02u, 0x29u, 0xB9u, 0x59u}};

const char path_head[] = "\\\\?\\emulated#corvantel#";

bool is_driver_class(const GUID* interface_class) {
    return interface_class != nullptr && interface_class->Data1 == driver_class.Data1 &&
           interface_class->Data2 == driver_class.Data2 &&
           interface_class->Data3 == driver_class.Data3 &&
           memcmp(interface_class->Data4, driver_class.Data4, sizeof driver_class.Data4) == 0;
}

size_t format_path(unsigned index, char* path, size_t size) {
    const int length =
        snprintf(path, size, "%s%04u#{ae18aa60-7f6a-11d4-97dd-00010229b959}", path_head, index);
    return length < 0 ? 0 : static_cast<size_t>(length);
}

// The index that a path names, when it is one of ours: the digits after the head, then the same
// path formatted again from them must match (Windows paths compare without regard to case).
bool index_of_path(const char* path, unsigned* index) {
    const size_t head = sizeof path_head - 1;
    if (strncasecmp(path, path_head, head) != 0 || path[head] < '0' || path[head] > '9') {
        return false;
    }
    char* end = nullptr;
    const unsigned long long number = strtoull(path + head, &end, 10);
    if (number > 0xFFFFFFFFull) {
        return false;
    }
    char again[96];
    format_path(static_cast<unsigned>(number), again, sizeof again);
    if (strcasecmp(path, again) != 0) {
        return false;
    }
    *index = static_cast<unsigned>(number);
    return true;
}

}  // namespace

std::string device_path(unsigned index) {
    char path[96];
    format_path(index, path, sizeof path);
    return path;
}

unsigned interface_count(const GUID* interface_class) {
    if (!is_driver_class(interface_class)) {
        return 0;
    }
    Core& c = core();
    std::lock_guard<std::mutex> hold(c.lock);
    return c.scenario.devices;
}

size_t interface_path(const GUID* interface_class, unsigned index, char* path, size_t size) {
    if (index >= interface_count(interface_class)) {
        return 0;
    }
    return format_path(index, path, size);
}

DWORD open_device(const char* path, bool overlapped, void** device) {
    Core& c = core();
    unsigned devices;
    bool has_locked;
    unsigned locked;
    {
        std::lock_guard<std::mutex> hold(c.lock);
        devices = c.scenario.devices;
        has_locked = c.scenario.has_locked;
        locked = c.scenario.locked;
    }
    unsigned index = 0;
    if (!index_of_path(path, &index) || index >= devices) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (has_locked && locked == index) {
        return ERROR_SHARING_VIOLATION;
    }
    *device = new OpenDevice{index, overlapped};
    return 0;
}

void close_device(void* device) {
    delete static_cast<OpenDevice*>(device);
}

}  // namespace emulator
