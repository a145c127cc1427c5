// Which driver serves the process: the one a test installed, else the first of the build's list
// that says it serves.
#include "portable/driver_list.h"

#include <atomic>

#include "portable/standin_control.h"

namespace standin {

namespace {

std::atomic<const Driver*> installed{nullptr};

}  // namespace

void use_driver(const Driver* driver) {
    installed.store(driver);
}

const Driver* serving_driver() {
    const Driver* driver = installed.load();
    if (driver != nullptr) {
        return driver;
    }
    for (const Driver* const* entry = build_drivers; *entry != nullptr; ++entry) {
        if ((*entry)->serves()) {
            return *entry;
        }
    }
    return nullptr;
}

}  // namespace standin
