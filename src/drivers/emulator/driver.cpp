// The emulated device's entry points, as the I/O manager calls them. Each one's threading
// contract is that of io_manager.h; the device's own locks are described in core.h.
#include "emulator/driver.h"

#include "emulator/core.h"

const standin::Driver emulator_driver = {
    "emulator",
    emulator::serves,
    emulator::interface_count,
    emulator::interface_path,
    emulator::open_device,
    emulator::io_control,
    emulator::cancel,
    emulator::close_device,
};
