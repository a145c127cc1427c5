// Opening a listed device: the claim, a kernel driver detached and attached again at close,
// a device held by another process, permission refused, and paths the driver does not know.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver_harness.h"
#include "fake_usb.h"
#include "usb/usb_driver.h"

namespace {

// One open attempt: code is what open must return (0 opened, 32 held by another process), and
// detaches is how many kernel drivers it must detach.
struct OpenCase {
    const char* name;
    bool kernel_driver_bound;
    bool held_elsewhere;
    uint8_t interface_number;  // the tool's interface; others of another class come before it
    DWORD code;
    unsigned detaches;
};

class Open : public ::testing::TestWithParam<OpenCase> {};

// Builds a bus with one device of the case's shape, opens its only listed path, and checks the
// claim before close and the release and reattach after it.
TEST_P(Open, ClaimsTheInterfaceOrSaysWhyNot) {
    const OpenCase& c = GetParam();
    fakeusb::Bus bus;
    fakeusb::DeviceShape shape;
    shape.kernel_driver_bound = c.kernel_driver_bound;
    shape.held_elsewhere = c.held_elsewhere;
    shape.interface_number = c.interface_number;
    const int index = bus.add(shape);
    const std::vector<std::string> paths = usbtest::listed_paths();
    ASSERT_EQ(paths.size(), 1u);
    void* device = nullptr;
    EXPECT_EQ(usb_driver.open(paths[0].c_str(), true, &device), c.code);
    fakeusb::Record record = bus.record(index);
    EXPECT_EQ(record.detaches, c.detaches);
    // The interface is claimed once on success and never on a failed open.
    EXPECT_EQ(record.claims, c.code == 0 ? 1u : 0u);
    // On success the claimed interface must be the case's own, even when interfaces of another
    // class come before it; -1 stands for no claim.
    const int claimed = c.code == 0 ? c.interface_number : -1;
    EXPECT_EQ(record.claimed_interface, claimed);
    // A failed open leaves device null, so close runs only after a success.
    if (device != nullptr) {
        usb_driver.close(device);
    }
    record = bus.record(index);
    EXPECT_EQ(record.releases, c.code == 0 ? 1u : 0u);
    EXPECT_EQ(record.released_interface, claimed) << "the interface claimed is the one released";
    // Every detach must be undone at close, so reattaches must equal detaches.
    EXPECT_EQ(record.reattaches, c.detaches) << "a detached kernel driver is attached again";
    EXPECT_EQ(record.reattached_interface, c.detaches > 0 ? c.interface_number : -1)
        << "to the interface it was detached from";
}

// The held cases expect 32 with no claim; the interface 2 and 5 cases check that the claim follows
// interface_number rather than interface 0.
INSTANTIATE_TEST_SUITE_P(
    Claims, Open,
    ::testing::Values(OpenCase{"free", false, false, 0, 0, 0},
                      OpenCase{"kernel_driver_bound", true, false, 0, 0, 1},
                      OpenCase{"held_by_another_process", false, true, 0, 32, 0},
                      OpenCase{"interface_2", false, false, 2, 0, 0},
                      OpenCase{"interface_2_kernel_driver_bound", true, false, 2, 0, 1},
                      OpenCase{"interface_5_held_by_another_process", false, true, 5, 32, 0}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// Each path differs from the one listed device in a single part: bus, port, a nested port, the
// class GUID, an empty or trailing-dot field, an oversized bus number, another prefix, or nothing
// at all. Each must return 2 and leave device null.
TEST(OpenPath, PathsTheDriverDoesNotKnowAreNotFound) {
    fakeusb::Bus bus;
    bus.add(fakeusb::DeviceShape());
    const char* paths[] = {
        "\\\\?\\usb#bus_001&port_2#{ae18aa60-7f6a-11d4-97dd-00010229b959}",  // no device there
        "\\\\?\\usb#bus_002&port_1#{ae18aa60-7f6a-11d4-97dd-00010229b959}",
        "\\\\?\\usb#bus_001&port_1.1#{ae18aa60-7f6a-11d4-97dd-00010229b959}",
        "\\\\?\\usb#bus_001&port_1#{00000000-7f6a-11d4-97dd-00010229b959}",
        "\\\\?\\usb#bus_001&port_#{ae18aa60-7f6a-11d4-97dd-00010229b959}",
        "\\\\?\\usb#bus_001&port_1.#{ae18aa60-7f6a-11d4-97dd-00010229b959}",
        "\\\\?\\usb#bus_&port_1#{ae18aa60-7f6a-11d4-97dd-00010229b959}",
        "\\\\?\\usb#bus_9999&port_1#{ae18aa60-7f6a-11d4-97dd-00010229b959}",
        "\\\\?\\emulated#corvantel#0000#{ae18aa60-7f6a-11d4-97dd-00010229b959}",
        "",
    };
    for (const char* path : paths) {
        void* device = nullptr;
        EXPECT_EQ(usb_driver.open(path, true, &device), 2u) << path;
        EXPECT_EQ(device, nullptr) << path;
    }
    void* device = nullptr;
    // A null path is reported the same way as an unknown one.
    EXPECT_EQ(usb_driver.open(nullptr, true, &device), 2u);
    // The listed path opens, and in another case: Windows paths ignore case.
    ASSERT_EQ(usb_driver.open("\\\\?\\USB#BUS_001&PORT_1#{AE18AA60-7F6A-11D4-97DD-00010229B959}",
                              true, &device),
              0u);
    usb_driver.close(device);
}

// Asks for the first interface path of tool_class into a 16-byte buffer that is too small for it.
TEST(OpenPath, APathTooLongForTheCallersBufferIsReportedBySize) {
    fakeusb::Bus bus;
    bus.add(fakeusb::DeviceShape());
    char path[16];
    // The return is the length of the full path, so a value of 16 or more tells the caller the
    // path was cut.
    const size_t length = usb_driver.interface_path(&usbtest::tool_class, 0, path, sizeof path);
    EXPECT_GE(length, sizeof path);
    // Even when the path is cut, the last byte of the buffer must still end the string.
    EXPECT_EQ(path[sizeof path - 1], '\0');
}

// Without the right to open the node, the open fails with 5. Root passes every file permission,
// so the check runs in a child that gives up that power before it opens.
TEST(OpenPermission, MissingPermissionIsAccessDenied) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer cannot run a child forked from threads; the program's "
                    "tests cover this case through setpriv";
#endif
#endif
    fakeusb::Bus bus;
    const int index = bus.add(fakeusb::DeviceShape());
    const std::vector<std::string> paths = usbtest::listed_paths();
    ASSERT_EQ(paths.size(), 1u);
    // Mode 0 removes every permission bit from the device node, so only a capability that
    // overrides file permissions could still open it.
    ASSERT_EQ(chmod(bus.node_path(index).c_str(), 0), 0);
    // Flushes stdio buffers before fork, so output buffered at that point is not written a second
    // time by the child.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Version 3 of the header uses two data structs. The first holds capabilities 0 to 31,
        // which include the three that are dropped.
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) {
            _exit(10);
        }
        const unsigned dropped =
            1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH | 1u << CAP_FOWNER;
        // Only the effective set is cleared, which is enough for the open that follows in this
        // same process.
        data[0].effective &= ~dropped;
        if (syscall(SYS_capset, &header, data) != 0) {
            _exit(11);
        }
        void* device = nullptr;
        const DWORD code = usb_driver.open(paths[0].c_str(), true, &device);
        // _exit ends the child without running the test framework's exit handlers. Exit 0 means
        // open returned 5, 12 means it opened, and 13 means any other code.
        _exit(code == 5 ? 0 : code == 0 ? 12 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-11: capabilities not changed; 12: opened; 13: "
                                         "another code";
}

}  // namespace
