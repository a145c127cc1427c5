// The emulated device as a driver of the stand-in's I/O manager. It serves the process once it
// has a scenario: from CORVANTEL_EMULATOR at start-up, or from a test's configure().
#pragma once

#include "portable/io_manager.h"

extern const standin::Driver emulator_driver;
