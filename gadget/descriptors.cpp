/*
 * Builds the byte images of the device's USB descriptors, little-endian as on the wire, for EP0
 * answers and for Raw Gadget's endpoint enabling. The speed flag picks bcdUSB, the EP0 and bulk
 * packet sizes, power and whether SuperSpeed companions follow each endpoint. The BOS is the same
 * at both speeds. Total lengths are patched in once each descriptor is complete.
 */
#include "descriptors.h"

#include <linux/usb/ch9.h>

namespace gadget {

namespace {

// Appends a 16-bit field low byte first, as USB descriptors store it: 0x0210 becomes 0x10, 0x02.
void put16(std::vector<uint8_t>* to, unsigned value) {
    to->push_back(static_cast<uint8_t>(value));
    to->push_back(static_cast<uint8_t>(value >> 8));
}

// Bulk wMaxPacketSize: 1024 bytes at SuperSpeed, 512 at high speed.
uint16_t packet_size(bool super_speed) {
    return super_speed ? 1024 : 512;
}

}  // namespace

std::vector<uint8_t> device_descriptor(bool super_speed) {
    std::vector<uint8_t> d = {USB_DT_DEVICE_SIZE, USB_DT_DEVICE};
    put16(&d, super_speed ? 0x0300 : 0x0210);
    d.push_back(0);                     // class per interface
    d.push_back(0);                     // subclass
    d.push_back(0);                     // protocol
    d.push_back(super_speed ? 9 : 64);  // EP0 packets: 2^9 at SuperSpeed, else bytes
    put16(&d, vendor_id);
    put16(&d, product_id);
    put16(&d, 0x0100);  // bcdDevice
    d.push_back(0);     // no strings
    d.push_back(0);
    d.push_back(0);
    d.push_back(1);  // one configuration
    return d;
}

std::vector<uint8_t> endpoint_descriptor(uint8_t address, bool super_speed) {
    std::vector<uint8_t> d = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address,
                              USB_ENDPOINT_XFER_BULK};
    put16(&d, packet_size(super_speed));
    d.push_back(0);  // interval
    d.push_back(0);  // bRefresh and bSynchAddress: Raw Gadget takes the audio form's 9 bytes
    d.push_back(0);
    return d;
}

std::vector<uint8_t> configuration_descriptor(bool super_speed) {
    // Bytes 2 and 3 are wTotalLength, left zero until the end; then one interface, configuration
    // value 1, no string, and the attribute bit that is always set.
    std::vector<uint8_t> d = {USB_DT_CONFIG_SIZE, USB_DT_CONFIG, 0, 0, 1, 1, 0, USB_CONFIG_ATT_ONE};
    d.push_back(super_speed ? 50 : 100);  // 400 mA at SuperSpeed (8 mA units), 200 at high
    // Interface 0, alternate setting 0, two endpoints, vendor class 0xFF.
    const uint8_t interface[] = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, 0xFF, 0, 0, 0};
    d.insert(d.end(), interface, interface + sizeof interface);
    for (uint8_t address : {out_address, in_address}) {
        std::vector<uint8_t> endpoint = endpoint_descriptor(address, super_speed);
        // Only the first 7 bytes, the standard endpoint form, go into the configuration; the two
        // audio bytes are there only for Raw Gadget's enable call.
        d.insert(d.end(), endpoint.begin(), endpoint.begin() + USB_DT_ENDPOINT_SIZE);
        if (super_speed) {
            const uint8_t companion[] = {
                USB_DT_SS_EP_COMP_SIZE, USB_DT_SS_ENDPOINT_COMP, 0, 0, 0, 0};
            d.insert(d.end(), companion, companion + sizeof companion);
        }
    }
    // wTotalLength covers everything appended: 9 + 9 + 2 × (7 + 6) = 44 at SuperSpeed, 9 + 9 + 2 ×
    // 7 = 32 at high speed.
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

std::vector<uint8_t> bos_descriptor() {
    // The header's last byte says two capabilities follow.
    std::vector<uint8_t> d = {USB_DT_BOS_SIZE, USB_DT_BOS, 0, 0, 2};
    // USB 2.0 extension: no link power management.
    const uint8_t usb2[] = {
        USB_DT_USB_EXT_CAP_SIZE, USB_DT_DEVICE_CAPABILITY, USB_CAP_TYPE_EXT, 0, 0, 0, 0};
    d.insert(d.end(), usb2, usb2 + sizeof usb2);
    // SuperSpeed USB device capability: full, high and SuperSpeed; full speed is enough to work.
    const uint8_t super[] = {USB_DT_USB_SS_CAP_SIZE,
                             USB_DT_DEVICE_CAPABILITY,
                             USB_SS_CAP_TYPE,
                             0,
                             0x0E,
                             0x00,
                             1,
                             0x0A,
                             0xFF,
                             0x07};
    d.insert(d.end(), super, super + sizeof super);
    // wTotalLength of the BOS: 5 + 7 + 10 = 22 bytes.
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

}  // namespace gadget
