// The descriptors the device shows: a SuperSpeed device with one vendor-class interface, bulk OUT
// 0x01 and bulk IN 0x81; at high speed (a USB 2 port) bcdUSB 0x0210 with the same BOS, as a
// USB 3 device on a USB 2 port reports itself.
#pragma once

#include <stdint.h>

#include <vector>

namespace gadget {

const uint16_t vendor_id = 0x1d50;  // a test ID of the open hardware range
const uint16_t product_id = 0x6150;
const uint8_t out_address = 0x01;
const uint8_t in_address = 0x81;

std::vector<uint8_t> device_descriptor(bool super_speed);
// The configuration descriptor with its interface and endpoints (and their SuperSpeed
// companions at SuperSpeed).
std::vector<uint8_t> configuration_descriptor(bool super_speed);
std::vector<uint8_t> bos_descriptor();
// One endpoint's descriptor as Raw Gadget enables it (struct usb_endpoint_descriptor).
std::vector<uint8_t> endpoint_descriptor(uint8_t address, bool super_speed);

}  // namespace gadget
