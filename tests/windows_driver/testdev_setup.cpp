// Installs the test driver and its devices through SetupDi and the service manager (no INF),
// and turns a scenario text into the driver's binary record.
#include "testdev_setup.h"

#include <windows.h>
// windows.h first
#include <setupapi.h>
#include <stdio.h>
#include <string.h>

#include "emulator/emulator.h"
#include "scenario_record.h"

namespace testdev {

namespace {

// The interface class that present_devices counts; wait_for_devices compares that count with the
// scenario's devices value.
const GUID interface_class = {
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};
// The "System" device setup class.
const GUID system_class = {
    0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Reads GetLastError() when the message is built, so it must be called straight after the failing
// call, before any other API call can change the thread's last error; snprintf cuts text longer
// than the 160-byte buffer.
std::string last_error_text(const char* what) {
    char text[160];
    snprintf(text, sizeof(text), "%s failed, error %lu", what,
             static_cast<unsigned long>(GetLastError()));
    return text;
}

// A root device bound to the service by its Service value; an existing one is left as it is.
int create_device(unsigned index, std::string* error) {
    // A fresh, empty set for the System class, used only to create this one element and destroyed
    // on every return path below.
    HDEVINFO set = SetupDiCreateDeviceInfoList(&system_class, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        *error = last_error_text("SetupDiCreateDeviceInfoList");
        return 1;
    }
    char instance[64];
    // %04u pads the index to four digits, e.g. index 2 becomes ROOT\CORVANTEL_TESTDEV\0002.
    snprintf(instance, sizeof(instance), "ROOT\\CORVANTEL_TESTDEV\\%04u", index);
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    int result = 0;
    if (!SetupDiCreateDeviceInfoA(set, instance, &system_class, nullptr, nullptr, 0, &device)) {
        // ERROR_DEVINST_ALREADY_EXISTS leaves result at 0, so running install again succeeds and
        // does not register that device a second time.
        if (GetLastError() != ERROR_DEVINST_ALREADY_EXISTS) {
            *error = last_error_text("SetupDiCreateDeviceInfoA");
            result = 1;
        }
        SetupDiDestroyDeviceInfoList(set);
        return result;
    }
    // The hardware ID property is a multi-string: the written \0 plus the array's own terminator
    // give the double zero that ends the list, and sizeof counts both.
    static const char hardware_id[] = TESTDEV_HARDWARE_ID "\0";
    static const char service[] = TESTDEV_SERVICE_NAME;
    // The order matters: the hardware ID is set on the not-yet-registered element,
    // DIF_REGISTERDEVICE makes it a device node, then the Service value binds it to the driver;
    // the || chain stops at the first failure.
    if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID,
                                           reinterpret_cast<const BYTE*>(hardware_id),
                                           sizeof(hardware_id)) ||
        !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device) ||
        !SetupDiSetDeviceRegistryPropertyA(
            set, &device, SPDRP_SERVICE, reinterpret_cast<const BYTE*>(service), sizeof(service))) {
        *error = last_error_text("registering the device");
        result = 1;
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

// Creates a demand-start kernel driver service, or on ERROR_SERVICE_EXISTS opens the existing one
// and points it at driver_path, then starts it.
int create_service(const std::string& driver_path, std::string* error) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        *error = last_error_text("OpenSCManagerA");
        return 1;
    }
    SC_HANDLE service =
        CreateServiceA(manager, TESTDEV_SERVICE_NAME, TESTDEV_SERVICE_NAME, SERVICE_ALL_ACCESS,
                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       driver_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr && GetLastError() == ERROR_SERVICE_EXISTS) {
        service = OpenServiceA(manager, TESTDEV_SERVICE_NAME, SERVICE_ALL_ACCESS);
        if (service != nullptr) {
            // Only the binary path is changed; SERVICE_NO_CHANGE keeps the type, start type and
            // error control as they were.
            ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                 driver_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
        }
    }
    int result = 0;
    // Reached when CreateServiceA failed for another reason or OpenServiceA failed; either way the
    // message names CreateServiceA but shows the latest error code.
    if (service == nullptr) {
        *error = last_error_text("CreateServiceA");
        result = 1;
    } else {
        // A service that is already running counts as success, so install can be run again.
        if (!StartServiceA(service, 0, nullptr) &&
            GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
            *error = last_error_text("StartServiceA");
            result = 1;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
}

// Win32 error codes of the scenario's CODE as the NTSTATUS that the driver ends a request with
// (the program sees the code again through RtlNtStatusToDosError). A CODE of 0xC0000000 or more
// is taken as an NTSTATUS itself.
struct CodeStatus {
    uint32_t code;
    uint32_t status;
};
// status_of_code searches this table in order; a Win32 code below 0xC0000000 that is not listed
// makes the rule fail with a message that asks for the NTSTATUS instead.
const CodeStatus code_statuses[] = {
    {1, 0xC0000010u},    {2, 0xC000000Fu},    {5, 0xC0000022u},   {6, 0xC0000008u},
    {8, 0xC0000017u},    {21, 0xC00000A3u},   {31, 0xC0000001u},  {32, 0xC0000043u},
    {87, 0xC000000Du},   {121, 0xC00000B5u},  {995, 0xC0000120u}, {1117, 0xC0000185u},
    {1167, 0xC000009Du}, {1450, 0xC000009Au},
};

int status_of_code(uint32_t code, uint32_t* status) {
    // E.g. 0xC0000022 is passed through unchanged, while 5 is looked up and gives the same value
    // from the table.
    if (code >= 0xC0000000u) {
        *status = code;
        return 0;
    }
    for (const CodeStatus& known : code_statuses) {
        if (known.code == code) {
            *status = known.status;
            return 0;
        }
    }
    return 1;
}

// A k of 0 means the rule is off: the target keeps the zeroes from build_record, so count stays 0.
// Otherwise k=3, more={5,8}, and_later gives count 3, items {3,5,8}, and_later 1.
void copy_nth(const emulator::Nth& from, TestdevNth* to) {
    if (from.k == 0) {
        return;
    }
    to->count = 1 + from.more_count;
    to->and_later = from.and_later ? 1 : 0;
    to->items[0] = from.k;
    for (unsigned i = 0; i < from.more_count; ++i) {
        to->items[1 + i] = from.more[i];
    }
}

int copy_fail(const emulator::FailRule& from, TestdevFail* to, const char* key,
              std::string* error) {
    copy_nth(from.nth, &to->nth);
    to->at_once = from.at_once ? 1 : 0;
    // The code is converted only for an active rule, so an unset rule whose code is 0 is not
    // refused.
    if (from.nth.k != 0 && status_of_code(from.code, &to->status) != 0) {
        *error = std::string(key) + ": no NTSTATUS known for error code " +
                 std::to_string(from.code) + " (give the NTSTATUS, 0xC...)";
        return 1;
    }
    return 0;
}

// Keys of the emulated device that belong to the stand-in platform or that Wine cannot show.
int refuse_unserved(const emulator::Scenario& s, std::string* error) {
    // The message names only the first match in this order; a later unserved key is reported once
    // the earlier one is removed.
    const char* key = s.has_locked                    ? "locked"
                      : s.no_cancelioex               ? "no_cancelioex"
                      : s.has_tick_start              ? "tick_start"
                      : !s.trace.empty()              ? "trace"
                      : !s.stats.empty()              ? "stats"
                      : s.inline_complete             ? "inline_complete"
                      : s.event_fail || s.thread_fail ? "event_fail/thread_fail"
                      : s.alloc_fail                  ? "alloc_fail"
                      : s.devices > most_devices      ? "devices (at most 4)"
                                                      : nullptr;
    if (key != nullptr) {
        *error = std::string("the test driver does not serve the key ") + key;
        return 1;
    }
    return 0;
}

int build_record(const emulator::Scenario& s, const std::string& log_path, TestdevScenario* r,
                 std::string* error) {
    // Zeroing first leaves every rule that copy_nth skips with count 0, and leaves the log path
    // zero-terminated.
    memset(r, 0, sizeof(*r));
    r->magic = TESTDEV_RECORD_MAGIC;
    r->size = sizeof(*r);
    static uint32_t written;
    // Mixes the tick count, the process id and a per-process counter, so two records written in
    // one run, or by two runs within the same tick, still differ.
    r->generation = GetTickCount() ^ (GetCurrentProcessId() << 16) ^ ++written;
    r->devices = s.devices;
    r->read_mbps = s.read_mbps;
    r->write_mbps = s.write_mbps;
    r->at_once = s.at_once ? 1 : 0;
    r->ep0_bytes = s.ep0_bytes;
    r->ep0_us = s.ep0_us;
    r->phy_start = s.phy.start;
    r->phy_step = s.phy.step;
    r->lnk_start = s.lnk.start;
    r->lnk_step = s.lnk.step;
    if (copy_fail(s.read_fail, &r->read_fail, "read_fail", error) ||
        copy_fail(s.write_fail, &r->write_fail, "write_fail", error) ||
        copy_fail(s.ep0_fail, &r->ep0_fail, "ep0_fail", error)) {
        return 1;
    }
    copy_nth(s.read_hang, &r->read_hang);
    copy_nth(s.write_hang, &r->write_hang);
    copy_nth(s.ep0_hang, &r->ep0_hang);
    copy_nth(s.read_short.nth, &r->read_short.nth);
    r->read_short.bytes = s.read_short.bytes;
    copy_nth(s.write_short.nth, &r->write_short.nth);
    r->write_short.bytes = s.write_short.bytes;
    // An empty log path leaves log_path all zero, which the record defines as no log file.
    if (!log_path.empty()) {
        const std::string nt_path = "\\??\\" + log_path;
        // The >= keeps one slot for the terminating zero, so at most 259 characters fit, prefix
        // included.
        if (nt_path.size() >= TESTDEV_LOG_PATH_CHARS) {
            *error = "log path too long";
            return 1;
        }
        for (size_t i = 0; i < nt_path.size(); ++i) {
            // Each byte becomes one UTF-16 unit; going through unsigned char maps bytes 0x80 and
            // above to 0x0080–0x00FF instead of sign-extending them.
            r->log_path[i] = static_cast<unsigned char>(nt_path[i]);
        }
    }
    return 0;
}

int write_record(const TestdevScenario& record, std::string* error) {
    HKEY key;
    // Creates the Parameters key if it is missing; the whole struct is stored as REG_BINARY in the
    // layout that scenario_record.h defines.
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, TESTDEV_PARAMETERS_KEY, 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExA(key, TESTDEV_SCENARIO_VALUE, 0, REG_BINARY,
                                reinterpret_cast<const BYTE*>(&record), sizeof(record));
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        // Registry calls return their error instead of setting the last error, so it is stored
        // there for last_error_text to report.
        SetLastError(static_cast<DWORD>(status));
        *error = last_error_text("writing the scenario record");
        return 1;
    }
    return 0;
}

int wait_for_devices(unsigned count, std::string* error) {
    // 500 tries 10 ms apart give the driver about five seconds. The count must match exactly, so
    // too many devices also fail.
    for (int i = 0; i < 500; ++i) {
        if (present_devices() == count) {
            return 0;
        }
        Sleep(10);
    }
    *error = "the driver does not present " + std::to_string(count) + " devices (" +
             std::to_string(present_devices()) + " present)";
    return 1;
}

}  // namespace

// Counts interfaces by asking for index 0, 1, 2 and so on until enumeration fails; if no set can
// be obtained, the count is 0.
unsigned present_devices() {
    HDEVINFO set = SetupDiGetClassDevsA(&interface_class, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return 0;
    }
    unsigned count = 0;
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &interface_class, count, &data)) {
        ++count;
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

int install(const std::string& driver_path, std::string* error) {
    // The default-constructed Scenario gives the first record, which is written before the devices
    // and service are created, so a record is already in the registry when the service starts.
    emulator::Scenario defaults;
    TestdevScenario record;
    if (build_record(defaults, "", &record, error) || write_record(record, error)) {
        return 1;
    }
    // All most_devices devices are created whatever the scenario says; the record's devices value
    // decides how many of them show their interface.
    for (unsigned i = 0; i < most_devices; ++i) {
        if (create_device(i, error) != 0) {
            return 1;
        }
    }
    // The || stops at the first failure and turns either call's 1 into a result of 1.
    return create_service(driver_path, error) || wait_for_devices(defaults.devices, error);
}

int set_scenario(const std::string& scenario, const std::string& log_path, std::string* error) {
    emulator::Scenario parsed;
    std::string parse_error;
    if (emulator::parse_scenario(scenario.c_str(), &parsed, &parse_error) != 0) {
        *error = parse_error;
        return 1;
    }
    TestdevScenario record;
    // refuse_unserved runs before build_record, so an unserved key is reported and nothing is
    // written to the registry.
    if (refuse_unserved(parsed, error) || build_record(parsed, log_path, &record, error) ||
        write_record(record, error)) {
        return 1;
    }
    // Waits for the parsed count, so a scenario that changes devices returns only after the driver
    // presents that many.
    return wait_for_devices(parsed.devices, error);
}

}  // namespace testdev
