// Which devices the driver lists and in which order: the SuperSpeed and interface rule, the
// order of bus and port path, CORVANTEL_USB, and no USB at all.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "driver_harness.h"
#include "fake_usb.h"
#include "usb/usb_driver.h"

namespace {

using fakeusb::DeviceShape;

// A device shape with only its sysname, bus and address set; every other field keeps the
// DeviceShape default.
DeviceShape device(const char* sysname, unsigned bus, unsigned address) {
    DeviceShape shape;
    shape.sysname = sysname;
    shape.bus = bus;
    shape.address = address;
    return shape;
}

DeviceShape with_bcd(DeviceShape shape, uint16_t bcd, bool bos_superspeed) {
    shape.bcd_usb = bcd;
    shape.bos_superspeed = bos_superspeed;
    return shape;
}

// "bus_001&port_4.2" out of a listed path.
std::string location_of(const std::string& path) {
    const size_t start = path.find("bus_");
    const size_t end = path.find("#{");
    if (start == std::string::npos || end == std::string::npos || end < start) {
        return "unreadable: " + path;
    }
    return path.substr(start, end - start);
}

struct MatchCase {
    const char* name;
    std::vector<DeviceShape> devices;
    const char* filter;  // CORVANTEL_USB, or null
    std::vector<std::string> expected;
};

// forty_ids is static because a case keeps only its c_str() pointer, which must outlive this call.
// The loop adds 38 IDs "1d50:7000," to "1d50:7025,", and the tail adds the last two, in mixed
// case.
std::vector<MatchCase> cases() {
    DeviceShape wrong_class = device("1-6", 1, 7);
    wrong_class.interface_class = 0x08;
    DeviceShape interrupt_in = device("1-7", 1, 8);
    interrupt_in.in_attributes = 0x03;
    DeviceShape other_in = device("1-8", 1, 9);
    other_in.in_endpoint = 0x82;
    DeviceShape hub = device("1-4", 1, 20);
    hub.hub = true;
    DeviceShape second = device("1-2", 1, 3);
    second.product = 0x6151;
    // Forty IDs of which only the last two are present: every ID of a long value counts.
    static std::string forty_ids;
    for (unsigned i = 0; i < 38; ++i) {
        char id[16];
        snprintf(id, sizeof id, "1d50:%04x,", 0x7000 + i);
        forty_ids += id;
    }
    forty_ids += "1d50:6151,1D50:6150";
    // In the first case 1-4 (0x0210 without BOS SuperSpeed) and 1-5 (0x0200 with it) are left out
    // with the wrong-shape devices. The second case expects port 3 before 4.2 before 10, a numeric
    // order, with the hub dropped and bus 2 last although it was added first. A filter that is
    // empty, unreadable, ends in a comma or has a five-digit part lists nothing.
    return {
        {"superspeed_and_shape",
         {device("1-1", 1, 2), with_bcd(device("1-2", 1, 3), 0x0320, false),
          with_bcd(device("1-3", 1, 4), 0x0210, true), with_bcd(device("1-4", 1, 5), 0x0210, false),
          with_bcd(device("1-5", 1, 6), 0x0200, true), wrong_class, interrupt_in, other_in},
         nullptr,
         {"bus_001&port_1", "bus_001&port_2", "bus_001&port_3"}},
        {"bus_then_port_path",
         {device("2-1", 2, 2), hub, device("1-4.2", 1, 21), device("1-10", 1, 22),
          device("1-3", 1, 23)},
         nullptr,
         {"bus_001&port_3", "bus_001&port_4.2", "bus_001&port_10", "bus_002&port_1"}},
        {"filter_one_id", {device("1-1", 1, 2), second}, "1d50:6151", {"bus_001&port_2"}},
        {"filter_two_ids_any_case",
         {device("1-1", 1, 2), second},
         "1D50:6150,1d50:6151",
         {"bus_001&port_1", "bus_001&port_2"}},
        {"filter_forty_ids",
         {device("1-1", 1, 2), second},
         forty_ids.c_str(),
         {"bus_001&port_1", "bus_001&port_2"}},
        {"filter_set_but_empty", {device("1-1", 1, 2), second}, "", {}},
        {"filter_unreadable", {device("1-1", 1, 2)}, "1d50-6150", {}},
        {"filter_trailing_comma", {device("1-1", 1, 2)}, "1d50:6150,", {}},
        {"filter_too_long_id", {device("1-1", 1, 2)}, "1d500:6150", {}},
        {"no_usb_at_all", {}, nullptr, {}},
    };
}

class Match : public ::testing::TestWithParam<MatchCase> {
  protected:
    // Clears the filter so a later case without one does not inherit it.
    void TearDown() override { unsetenv("CORVANTEL_USB"); }
};

TEST_P(Match, ListsTheRightDevicesInOrder) {
    const MatchCase& c = GetParam();
    // Each case builds its own bus, so only that case's devices are there when listed_paths asks
    // the driver.
    fakeusb::Bus bus;
    for (const DeviceShape& shape : c.devices) {
        bus.add(shape);
    }
    if (c.filter != nullptr) {
        setenv("CORVANTEL_USB", c.filter, 1);
    }
    std::vector<std::string> listed;
    for (const std::string& path : usbtest::listed_paths()) {
        listed.push_back(location_of(path));
    }
    EXPECT_EQ(listed, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Devices, Match, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<MatchCase>& info) {
                             return std::string(info.param.name);
                         });

// The BOS descriptor is asked for only from a device whose interface has the tool's shape.
TEST(MatchRequests, NothingIsSentToADeviceOfAnotherShape) {
    fakeusb::Bus bus;
    DeviceShape foreign = with_bcd(device("1-1", 1, 2), 0x0210, true);
    foreign.interface_class = 0x08;
    const int foreign_index = bus.add(foreign);
    const int ours = bus.add(with_bcd(device("1-2", 1, 3), 0x0210, true));
    EXPECT_EQ(usbtest::listed_paths().size(), 1u);
    // The foreign device sees no ep0 traffic at all. The matching one gets ep0 requests but no
    // vendor controls during the scan.
    EXPECT_EQ(bus.record(foreign_index).urbs[fakeusb::ep0], 0u);
    EXPECT_GT(bus.record(ours).urbs[fakeusb::ep0], 0u);
    EXPECT_TRUE(bus.record(ours).controls.empty()) << "no vendor request during the scan";
}

TEST(MatchRequests, OtherInterfaceClassesListNothing) {
    fakeusb::Bus bus;
    bus.add(device("1-1", 1, 2));
    GUID other = usbtest::tool_class;
    // Flipping one bit of Data1 gives a different class. It must list nothing and write no path,
    // while the tool's class still finds the one device.
    other.Data1 ^= 1;
    EXPECT_EQ(usb_driver.interface_count(&other), 0u);
    char path[256] = "untouched";
    EXPECT_EQ(usb_driver.interface_path(&other, 0, path, sizeof path), 0u);
    EXPECT_EQ(usb_driver.interface_count(&usbtest::tool_class), 1u);
}

}  // namespace
