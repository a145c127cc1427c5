// What the device is told to do: the emulated device's scenario language where a key maps onto
// a real device, and the device's own keys. Keys that cannot map are refused, one message each.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace gadget {

struct Plan {
    emulator::Scenario rules;                        // the keys shared with the emulated device
    uint32_t pattern[2] = {0x00000000, 0xFFFFFFFF};  // `data=A,B`: the words OUT data repeats
    int unplug_ms = -1;       // `unplug_ms=N`: unplugged N ms after the start request
    bool high_speed = false;  // `high_speed=1`: connect at high speed only
};

// Reads the scenario text; returns 0, or 1 with one message per refused or bad item.
int read_plan(const char* text, Plan* plan, std::vector<std::string>* messages);

}  // namespace gadget
