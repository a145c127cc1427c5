// A test fixture with one faked device, listed and opened through the driver.
#pragma once

#include <gtest/gtest.h>

#include "driver_harness.h"
#include "fake_usb.h"
#include "usb/usb_driver.h"

namespace usbtest {

class OpenDevice : public ::testing::Test {
  protected:
    // Adds one device of the default shape and opens the single listed path; a failed ASSERT here
    // stops the test before its body runs.
    void SetUp() override {
        index = bus.add(fakeusb::DeviceShape());
        const std::vector<std::string> paths = listed_paths();
        ASSERT_EQ(paths.size(), 1u);
        ASSERT_EQ(usb_driver.open(paths[0].c_str(), true, &device), 0u);
    }
    void TearDown() override {
        close_now();
        forget_completions();
    }
    // Sets device back to null after closing, so TearDown's call does nothing when a test has
    // already closed the device itself.
    void close_now() {
        if (device != nullptr) {
            usb_driver.close(device);
            device = nullptr;
        }
    }
    standin::IoStart issue(Request* request) { return usb_driver.io_control(device, &request->io); }

    fakeusb::Bus bus;
    int index = 0;
    void* device = nullptr;
};

}  // namespace usbtest
