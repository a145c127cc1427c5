// The drivers of this build, and the one that serves the process.
#pragma once

#include "portable/io_manager.h"

namespace standin {

// The build's drivers in the order they are tried, ending with null. The build assembles this
// list from the drivers it compiles; the stand-in itself names none of them.
extern const Driver* const build_drivers[];

// The driver a test installed with use_driver(), else the first of build_drivers whose serves()
// is true, else null (no device is present and no path opens).
const Driver* serving_driver();

}  // namespace standin
