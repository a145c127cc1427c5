/*
 * Splits a semicolon-separated scenario into the device's own keys, stored straight into the plan,
 * and all other items, which are rejoined and parsed by the emulator's parser. A parsed scenario
 * is then checked for settings a real device cannot act on. Each problem adds a message instead of
 * stopping, so one run reports them all.
 */
#include "gadget_scenario.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace gadget {

namespace {

// Strips spaces and tabs from both ends; all-blank text becomes empty.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool read_number(const std::string& text, unsigned long long most, unsigned long long* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-zero octal.
    const unsigned long long read = strtoull(text.c_str(), &end, 0);
    // strtoull would wrap a leading minus into a huge value, so that is refused by its first
    // character; trailing text, overflow and values above most are refused too.
    if (errno != 0 || *end != '\0' || text[0] == '-' || read > most) {
        return false;
    }
    *value = read;
    return true;
}

// The device's own keys; true when the item was one of them (with a message when bad).
bool own_key(const std::string& key, const std::string& value, Plan* plan,
             std::vector<std::string>* messages) {
    unsigned long long number = 0;
    if (key == "unplug_ms") {
        // The ceiling is one hour in milliseconds. A bad value still stores the zero left in
        // number, but its message makes read_plan return 1.
        if (!read_number(value, 3600000, &number)) {
            messages->push_back("bad value '" + value + "' for unplug_ms (milliseconds)");
        }
        plan->unplug_ms = static_cast<int>(number);
        return true;
    }
    if (key == "high_speed") {
        if (value != "0" && value != "1") {
            messages->push_back("bad value '" + value + "' for high_speed (0 or 1)");
        }
        plan->high_speed = value == "1";
        return true;
    }
    if (key == "data") {
        // Splits at the first comma and trims each side: "5, 0x10" gives A = 5 and B = 16.
        const size_t comma = value.find(',');
        unsigned long long a = 0, b = 0;
        if (comma == std::string::npos ||
            !read_number(trim(value.substr(0, comma)), 0xFFFFFFFF, &a) ||
            !read_number(trim(value.substr(comma + 1)), 0xFFFFFFFF, &b)) {
            messages->push_back("bad value '" + value + "' for data (two 32-bit words A,B)");
        }
        plan->pattern[0] = static_cast<uint32_t>(a);
        plan->pattern[1] = static_cast<uint32_t>(b);
        return true;
    }
    return false;
}

// A failure a device can show is a stall (31 on the host); other codes come from the host's
// side of the link.
void check_fail(const emulator::FailRule& rule, const char* key,
                std::vector<std::string>* messages) {
    if (rule.nth.k == 0) {
        return;
    }
    if (rule.code != 31) {
        messages->push_back(std::string(key) +
                            ": a device can only stall (code 31), not make code " +
                            std::to_string(rule.code));
    }
    if (rule.at_once) {
        messages->push_back(std::string(key) +
                            ": a device cannot fail a request before it is sent");
    }
}

void refuse_unmapped(const emulator::Scenario& s, std::vector<std::string>* messages) {
    // A default-built scenario supplies the rates to compare with, so only rates changed from
    // their defaults are refused.
    const emulator::Scenario defaults;
    struct Unmapped {
        bool set;
        const char* message;
    };
    // Each entry pairs a condition the shared scenario may have set with the reason printed after
    // "the device cannot serve".
    const Unmapped unmapped[] = {
        {s.devices != 1, "devices: one device per device controller; run one per controller"},
        {s.has_locked, "locked: another process holding the device is made on the host"},
        {s.read_mbps != defaults.read_mbps || s.write_mbps != defaults.write_mbps,
         "read_mbps/write_mbps: the link's own rate is the rate"},
        {s.at_once, "at_once: a device cannot complete a request inside the host's call"},
        {s.write_short.nth.k != 0, "write_short: the host decides how much it sends"},
        {s.no_cancelioex, "no_cancelioex: belongs to the host's platform"},
        {s.has_tick_start, "tick_start: belongs to the host's platform"},
        {!s.trace.empty() || !s.stats.empty(), "trace/stats: the device writes its own log"},
        {s.inline_complete, "inline_complete: belongs to the host's platform"},
        {s.event_fail != 0 || s.thread_fail != 0 || s.alloc_fail != 0,
         "event_fail/thread_fail/alloc_fail: belong to the host's platform"},
        {s.ep0_bytes < 38, "ep0_bytes: fewer than the 38 bytes of the request's own block"},
    };
    for (const Unmapped& item : unmapped) {
        if (item.set) {
            messages->push_back(std::string("the device cannot serve ") + item.message);
        }
    }
    // Fail rules get their own check, since a device can make some of them: a stall.
    check_fail(s.read_fail, "read_fail", messages);
    check_fail(s.write_fail, "write_fail", messages);
    check_fail(s.ep0_fail, "ep0_fail", messages);
}

}  // namespace

int read_plan(const char* text, Plan* plan, std::vector<std::string>* messages) {
    std::string shared;
    // A null text reads as empty, and the empty shared text still goes to parse_scenario.
    std::string rest = text != nullptr ? text : "";
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        const std::string item = trim(rest.substr(0, end));
        // Each item runs to the next ';', or to the end when none is left.
        rest = end == std::string::npos ? "" : rest.substr(end + 1);
        const size_t equals = item.find('=');
        if (equals != std::string::npos &&
            own_key(trim(item.substr(0, equals)), trim(item.substr(equals + 1)), plan, messages)) {
            continue;
        }
        // Items without '=' and keys that are not the device's own are rejoined with ';':
        // "unplug_ms=500; devices=2" leaves "devices=2;" as the shared text.
        shared += item + ";";
    }
    std::string error;
    if (emulator::parse_scenario(shared.c_str(), &plan->rules, &error) != 0) {
        messages->push_back(error);
    } else {
        // Only a parsed scenario is checked for unmappable keys, so a parse error yields just its
        // own message.
        refuse_unmapped(plan->rules, messages);
    }
    return messages->empty() ? 0 : 1;
}

}  // namespace gadget
