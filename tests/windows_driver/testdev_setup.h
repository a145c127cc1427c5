// Sets up the test driver under Wine from user mode: its service and root-enumerated devices,
// and the scenario that each open of a device reads (the emulated device's scenario text,
// parsed by the same parser, handed to the driver as a binary record in the registry).
#pragma once

#include <string>

namespace testdev {

// The most devices the driver can present; `devices=N` in a scenario shows the first N.
const unsigned most_devices = 4;

// Creates (or updates) the kernel driver service for the .sys at `driver_path` (a Windows path,
// Z:\... for the build tree), the root devices ROOT\CORVANTEL_TESTDEV\0000 to most_devices-1,
// a default scenario, and starts the service. Returns 0, or 1 with a message in *error.
int install(const std::string& driver_path, std::string* error);

// Parses `scenario` as the emulated device does and writes it for the driver, with `log_path`
// (a Windows path, empty for none) as the file the driver writes what it saw into at each close.
// Then waits until `devices` devices are present. Keys the driver cannot serve are refused.
// Returns 0, or 1 with a message in *error.
int set_scenario(const std::string& scenario, const std::string& log_path, std::string* error);

// Present devices of the tool's interface class.
unsigned present_devices();

}  // namespace testdev
