// The USB driver: real devices of the tool's shape reached through libusb, beneath the stand-in's
// I/O manager. Built only where libusb is found.
#pragma once

#include "portable/io_manager.h"

extern const standin::Driver usb_driver;
