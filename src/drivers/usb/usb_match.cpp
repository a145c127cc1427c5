// Which present USB devices the tool may drive, in which order, and the path that names each:
// SuperSpeed-capable devices whose active configuration has a vendor-class interface with bulk
// OUT 0x01 and bulk IN 0x81, ordered by bus and port path, narrowed by CORVANTEL_USB.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "usb_internal.h"

namespace usbdrv {

namespace {

const char path_prefix[] = "\\\\?\\usb#bus_";
const char path_suffix[] = "#{ae18aa60-7f6a-11d4-97dd-00010229b959}";
const uint16_t superspeed_bcd = 0x0300;
const uint16_t usb3_device_on_usb2_port_bcd = 0x0210;
struct IdFilter {
    bool active = false;  // false: every ID passes
    std::vector<uint16_t> vendor;
    std::vector<uint16_t> product;
};

bool read_hex16(const char** text, uint16_t* value) {
    const char* at = *text;
    unsigned result = 0;
    int digits = 0;
    for (; digits < 4; ++digits, ++at) {
        const char c = *at;
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        result = result * 16 + digit;
    }
    if (digits == 0) {
        return false;
    }
    *value = static_cast<uint16_t>(result);
    *text = at;
    return true;
}

// Reports why the filter lists nothing, once per process: the driver lists the devices several
// times in one run.
bool first_report() {
    static std::atomic<bool> reported{false};
    return !reported.exchange(true);
}

// CORVANTEL_USB=VID:PID[,VID:PID...], as many IDs as given. A value that cannot be read matches
// nothing, so a typing mistake never reaches a device the user did not name. An empty value
// names no device either: a script's `CORVANTEL_USB=$ID` with ID unset must not drive whatever
// device comes first.
bool read_filter(IdFilter* filter) {
    const char* text = getenv("CORVANTEL_USB");
    if (text == nullptr) {
        return true;
    }
    filter->active = true;
    if (*text == '\0') {
        if (first_report()) {
            fputs("CORVANTEL_USB is set but empty: it names no device\n", stderr);
            // Standard error is fully buffered (one write per message): show this one now.
            fflush(stderr);
        }
        return false;
    }
    const char* at = text;
    for (;;) {
        uint16_t vendor;
        uint16_t product;
        if (!read_hex16(&at, &vendor) || *at++ != ':' || !read_hex16(&at, &product)) {
            break;
        }
        filter->vendor.push_back(vendor);
        filter->product.push_back(product);
        if (*at == '\0') {
            return true;
        }
        if (*at++ != ',') {
            break;
        }
    }
    if (first_report()) {
        fprintf(stderr,
                "CORVANTEL_USB=%s cannot be read: give VID:PID[,VID:PID...] in hexadecimal\n",
                text);
        // Standard error is fully buffered (one write per message): show this one now.
        fflush(stderr);
    }
    filter->vendor.clear();
    filter->product.clear();
    return false;
}

bool passes(const IdFilter& filter, const libusb_device_descriptor& descriptor) {
    if (!filter.active) {
        return true;
    }
    for (size_t i = 0; i < filter.vendor.size(); ++i) {
        if (filter.vendor[i] == descriptor.idVendor && filter.product[i] == descriptor.idProduct) {
            return true;
        }
    }
    return false;
}

bool is_bulk(const libusb_endpoint_descriptor& endpoint, unsigned char address) {
    return endpoint.bEndpointAddress == address &&
           (endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
}

// The interface of class 0xFF with both bulk endpoints, read from the descriptors the system
// cached: nothing is sent to the device.
bool find_interface(libusb_device* device, int* interface_number) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) {
        return false;
    }
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1) {
            continue;
        }
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        if (setting.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC) {
            continue;
        }
        bool has_out = false;
        bool has_in = false;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            has_out = has_out || is_bulk(setting.endpoint[e], bulk_out_endpoint);
            has_in = has_in || is_bulk(setting.endpoint[e], bulk_in_endpoint);
        }
        if (has_out && has_in) {
            *interface_number = setting.bInterfaceNumber;
            found = true;
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

// A USB 3 device on a USB 2 port reports bcdUSB 2.10 and tells its SuperSpeed capability in
// its BOS descriptor, which has to be asked for. A device that cannot be opened to ask is kept,
// so that the open reports why to the user rather than the device silently missing.
bool superspeed_capable(libusb_device* device, const libusb_device_descriptor& descriptor) {
    if (descriptor.bcdUSB >= superspeed_bcd) {
        return true;
    }
    if (descriptor.bcdUSB != usb3_device_on_usb2_port_bcd) {
        return false;
    }
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != LIBUSB_SUCCESS) {
        return true;
    }
    bool capable = false;
    libusb_bos_descriptor* bos = nullptr;
    if (libusb_get_bos_descriptor(handle, &bos) == LIBUSB_SUCCESS) {
        for (int i = 0; i < bos->bNumDeviceCaps; ++i) {
            if (bos->dev_capability[i]->bDevCapabilityType == LIBUSB_BT_SS_USB_DEVICE_CAPABILITY) {
                capable = true;
            }
        }
        libusb_free_bos_descriptor(bos);
    }
    libusb_close(handle);
    return capable;
}

bool earlier(const Match& a, const Match& b) {
    if (a.location.bus != b.location.bus) {
        return a.location.bus < b.location.bus;
    }
    return std::lexicographical_compare(a.location.ports, a.location.ports + a.location.depth,
                                        b.location.ports, b.location.ports + b.location.depth);
}

}  // namespace

unsigned list_matches(libusb_context* context, Match* matches, unsigned most) {
    IdFilter filter;
    if (!read_filter(&filter)) {
        return 0;
    }
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    if (count < 0) {
        return 0;
    }
    std::vector<Match> found;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = devices[i];
        libusb_device_descriptor descriptor;
        Match match;
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS ||
            !passes(filter, descriptor) || !find_interface(device, &match.interface_number) ||
            !superspeed_capable(device, descriptor)) {
            continue;
        }
        match.location.bus = libusb_get_bus_number(device);
        const int depth = libusb_get_port_numbers(device, match.location.ports, most_port_depth);
        match.location.depth = depth < 0 ? 0 : depth;
        match.device = libusb_ref_device(device);
        found.push_back(match);
    }
    libusb_free_device_list(devices, 1);
    std::sort(found.begin(), found.end(), earlier);
    for (size_t i = 0; i < found.size(); ++i) {
        if (i < most) {
            matches[i] = found[i];
        } else {
            libusb_unref_device(found[i].device);
        }
    }
    return static_cast<unsigned>(found.size());
}

size_t format_path(const Location& location, char* path, size_t size) {
    char ports[4 * most_port_depth + 1] = "";
    size_t used = 0;
    for (int i = 0; i < location.depth; ++i) {
        used +=
            static_cast<size_t>(snprintf(ports + used, sizeof ports - used, i == 0 ? "%u" : ".%u",
                                         static_cast<unsigned>(location.ports[i])));
    }
    const int length = snprintf(path, size, "%s%03u&port_%s%s", path_prefix,
                                static_cast<unsigned>(location.bus), ports, path_suffix);
    return length < 0 ? 0 : static_cast<size_t>(length);
}

bool parse_path(const char* path, Location* location) {
    const size_t prefix_length = sizeof path_prefix - 1;
    const size_t suffix_length = sizeof path_suffix - 1;
    if (path == nullptr || strncasecmp(path, path_prefix, prefix_length) != 0) {
        return false;
    }
    const size_t length = strlen(path);
    if (length < prefix_length + suffix_length ||
        strcasecmp(path + length - suffix_length, path_suffix) != 0) {
        return false;
    }
    const char* at = path + prefix_length;
    const char* end = path + length - suffix_length;
    Location read;
    unsigned bus = 0;
    int digits = 0;
    for (; at < end && *at >= '0' && *at <= '9' && digits < 3; ++at, ++digits) {
        bus = bus * 10 + static_cast<unsigned>(*at - '0');
    }
    if (digits == 0 || bus > 255 || end - at < 6 || strncasecmp(at, "&port_", 6) != 0) {
        return false;
    }
    read.bus = static_cast<uint8_t>(bus);
    at += 6;
    while (at < end) {
        unsigned port = 0;
        digits = 0;
        for (; at < end && *at >= '0' && *at <= '9' && digits < 3; ++at, ++digits) {
            port = port * 10 + static_cast<unsigned>(*at - '0');
        }
        if (digits == 0 || port > 255 || read.depth == static_cast<int>(most_port_depth)) {
            return false;
        }
        read.ports[read.depth++] = static_cast<uint8_t>(port);
        if (at < end && *at++ != '.') {
            return false;
        }
        if (at == end && at[-1] == '.') {
            return false;
        }
    }
    *location = read;
    return true;
}

bool same_location(const Location& a, const Location& b) {
    return a.bus == b.bus && a.depth == b.depth &&
           memcmp(a.ports, b.ports, static_cast<size_t>(a.depth)) == 0;
}

}  // namespace usbdrv
