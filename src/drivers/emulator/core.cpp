// The emulated device's one instance: its scenario, its reset by configure(), the figures
// that tests read back, and the start-up check of CORVANTEL_EMULATOR.
#include "emulator/core.h"

#include <stdlib.h>

#include <initializer_list>

#include "emulator/driver.h"
#include "portable/faults.h"
#include "portable/private_files.h"
#include "portable/standin_control.h"

namespace emulator {

namespace {

// Set by the first configure(): from then on this driver serves the process.
std::atomic<bool> configured{false};

// Runs at exit through the atexit call in core(). shutting_down is set before each endpoint is
// notified under its lock, so a waiter that checked the flag under that lock is already waiting
// and gets the wake. The threads are joined before the exit and stats lines are written and the
// files are closed.
void stop_service() {
    Core& c = core();
    c.shutting_down = true;
    for (Endpoint& endpoint : c.endpoints) {
        std::lock_guard<std::mutex> hold(endpoint.lock);
        endpoint.wake.notify_all();
        endpoint.changed.notify_all();
    }
    for (Endpoint& endpoint : c.endpoints) {
        if (endpoint.thread.joinable()) {
            endpoint.thread.join();
        }
    }
    // A request that never completes stays in its queue, reachable, and ends with the process.
    write_exit_handles(c);
    write_stats(c);
    std::lock_guard<std::mutex> hold(c.trace_lock);
    for (FILE** file : {&c.trace_file, &c.stats_file}) {
        if (*file != nullptr) {
            fclose(*file);
            *file = nullptr;
        }
    }
}

// Completes every request in flight on the endpoint as cancelled and waits until none is
// left (or the device shuts down). The endpoint's lock held.
void drain(Core& c, Endpoint& endpoint, std::unique_lock<std::mutex>& hold) {
    for (auto& request : endpoint.queue) {
        cancel_request(c, *request);
    }
    // The wait releases the endpoint lock, so the cancelled requests can be completed and leave
    // the queue. Once shutting_down is set, it returns and the requests stay queued.
    endpoint.changed.wait(hold, [&] { return endpoint.queue.empty() || c.shutting_down; });
}

void apply_platform_faults(const Scenario& scenario) {
    // Every fault is disarmed first, so a fault armed by an earlier scenario does not outlive it.
    standin::disarm_all_faults();
    standin::arm_fault(standin::Fault::event_creation, scenario.event_fail);
    standin::arm_fault(standin::Fault::thread_start, scenario.thread_fail);
    standin::arm_fault(standin::Fault::allocation, scenario.alloc_fail);
    // A scenario without a tick start gets the plain clock, not the last scenario's start.
    if (scenario.has_tick_start) {
        standin::set_tick_start(scenario.tick_start);
    } else {
        standin::use_system_tick();
    }
}

struct StartupCheck {
    // Runs during static initialisation, before main. Without CORVANTEL_EMULATOR nothing is
    // configured here. A scenario that configure() rejects ends the process with status 3 and its
    // message.
    StartupCheck() {
        const char* text = getenv("CORVANTEL_EMULATOR");
        if (text == nullptr) {
            return;
        }
        std::string error;
        if (configure(text, &error) != 0) {
            fprintf(stderr, "corvantel emulator: %s in CORVANTEL_EMULATOR\n", error.c_str());
            exit(3);
        }
    }
};

const StartupCheck startup_check;

}  // namespace

Core& core() {
    static Core* const instance = [] {
        Core* made = new Core();
        // The stand-in's handle registry is made first, so that it is destroyed after
        // stop_service has counted the handles left open.
        standin::live_handles(standin::Kind::device);
        atexit(stop_service);
        return made;
    }();
    return *instance;
}

int endpoint_slot(unsigned endpoint_address) {
    switch (endpoint_address) {
        case 0x00:
            return endpoint_control;
        case 0x01:
            return endpoint_out;
        case 0x81:
            return endpoint_in;
        default:
            return -1;
    }
}

unsigned endpoint_address_of(int slot) {
    static const unsigned addresses[endpoint_count] = {0x00, 0x01, 0x81};
    // No range check: slot must be 0 to endpoint_count - 1, as endpoint_slot returns for a known
    // address.
    return addresses[slot];
}

static bool open_file(const std::string& path, const char* what, FILE** file, std::string* error) {
    *file = nullptr;
    // An empty path means no such file and still succeeds, with *file null.
    if (path.empty()) {
        return true;
    }
    *file = standin::open_private_append(path.c_str());
    if (*file == nullptr && error != nullptr) {
        *error = std::string("cannot open the ") + what + " file '" + path + "'";
    }
    return *file != nullptr;
}

// The emulated device ends requests with Win32 codes alone; an NTSTATUS is for a kernel driver.
static bool win32_codes_only(const Scenario& scenario, std::string* error) {
    const std::pair<const char*, const FailRule*> rules[] = {{"read_fail", &scenario.read_fail},
                                                             {"write_fail", &scenario.write_fail},
                                                             {"ep0_fail", &scenario.ep0_fail}};
    for (const auto& rule : rules) {
        // A rule whose nth.k is 0 is skipped, whatever its code. Code 65535 passes and 65536 is
        // refused.
        if (rule.second->nth.k != 0 && rule.second->code > 0xFFFFu) {
            if (error != nullptr) {
                *error = std::string("scenario key '") + rule.first +
                         "' has an NTSTATUS; the emulated device takes Win32 error codes (1 to "
                         "65535)";
            }
            return false;
        }
    }
    return true;
}

// Everything that can fail is done before the running device is touched: parsing, the code check
// and opening both files. A failed call therefore leaves the previous scenario, files and figures
// in place. A stats file failure closes the trace file just opened.
int configure(const char* text, std::string* error) {
    Scenario scenario;
    if (parse_scenario(text, &scenario, error) != 0 || !win32_codes_only(scenario, error)) {
        return 1;
    }
    FILE* trace_file = nullptr;
    FILE* stats_file = nullptr;
    if (!open_file(scenario.trace, "trace", &trace_file, error)) {
        return 1;
    }
    if (!open_file(scenario.stats, "stats", &stats_file, error)) {
        if (trace_file != nullptr) {
            fclose(trace_file);
        }
        return 1;
    }
    Core& c = core();
    // Every endpoint drained, then all of them held at once for the reset; a request that
    // arrived in between is drained in another round.
    std::unique_lock<std::mutex> holds[endpoint_count];
    // drain releases each lock before it takes the next endpoint's, so a request can arrive on an
    // endpoint already drained. The second pass takes every lock in slot order and checks each
    // queue. If any queue is not empty, all locks are released and the round repeats. On break,
    // holds keeps every endpoint lock until configure returns.
    for (;;) {
        for (Endpoint& endpoint : c.endpoints) {
            std::unique_lock<std::mutex> hold(endpoint.lock);
            drain(c, endpoint, hold);
        }
        bool idle = true;
        for (int slot = 0; slot < endpoint_count; ++slot) {
            holds[slot] = std::unique_lock<std::mutex>(c.endpoints[slot].lock);
            idle = idle && (c.endpoints[slot].queue.empty() || c.shutting_down);
        }
        if (idle) {
            break;
        }
        for (auto& hold : holds) {
            hold.unlock();
        }
    }
    // Taken after the endpoint locks, in the header's order: endpoint locks, then lock, then
    // trace_lock. With all of them held, the scenario can be read under any one.
    std::lock_guard<std::mutex> core_hold(c.lock);
    std::lock_guard<std::mutex> trace_hold(c.trace_lock);
    // The previous files are closed only now, under trace_lock, so a trace line being written
    // never meets a closed file.
    for (FILE* file : {c.trace_file, c.stats_file}) {
        if (file != nullptr) {
            fclose(file);
        }
    }
    c.trace_file = trace_file;
    c.stats_file = stats_file;
    c.scenario = scenario;
    c.out_mode = OutRecord::first_bytes;
    for (Endpoint& endpoint : c.endpoints) {
        endpoint.has_previous = false;
        endpoint.figures = EndpointFigures();
        // Core::sequence keeps counting across configurations. Zeroing this and
        // last_refused_sequence means a record from before the reset never wins in last_request.
        endpoint.last_sequence = 0;
        endpoint.turnaround_ns.clear();
        endpoint.filled.clear();
    }
    c.refused = 0;
    c.last_refused = RequestRecord();
    c.last_refused_sequence = 0;
    c.origin = Clock::now();
    c.lines.clear();
    c.tracing = true;
    c.trace_file_open = trace_file != nullptr;
    apply_platform_faults(scenario);
    standin::set_cancel_ioex_present(!scenario.no_cancelioex);
    // Set once the reset is complete; nothing in this file clears it.
    configured.store(true);
    return 0;
}

bool serves() {
    return configured.load();
}

Scenario current_scenario() {
    Core& c = core();
    std::lock_guard<std::mutex> hold(c.lock);
    return c.scenario;
}

void record_out_buffers(OutRecord mode) {
    core().out_mode = mode;
}

EndpointFigures figures(unsigned endpoint_address) {
    const int slot = endpoint_slot(endpoint_address);
    if (slot < 0) {
        return EndpointFigures();
    }
    Endpoint& endpoint = core().endpoints[slot];
    // Figures and samples are copied under the endpoint lock, and turnaround_of works on the copy
    // after the lock is released. An unknown address gives default figures.
    std::vector<uint64_t> samples;
    EndpointFigures result;
    {
        std::lock_guard<std::mutex> hold(endpoint.lock);
        result = endpoint.figures;
        samples = endpoint.turnaround_ns;
    }
    result.turnaround = turnaround_of(samples);
    return result;
}

uint64_t refused_requests() {
    Core& c = core();
    std::lock_guard<std::mutex> hold(c.lock);
    return c.refused;
}

RequestRecord last_request() {
    Core& c = core();
    RequestRecord last;
    uint64_t last_sequence = 0;
    // Each endpoint's lock is taken in turn, not all at once. The record with the strictly highest
    // sequence wins, so with no request since configure() the default RequestRecord is returned. A
    // newer refused request replaces it.
    for (Endpoint& endpoint : c.endpoints) {
        std::lock_guard<std::mutex> hold(endpoint.lock);
        if (endpoint.last_sequence > last_sequence) {
            last_sequence = endpoint.last_sequence;
            last = endpoint.figures.last;
        }
    }
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.last_refused_sequence > last_sequence) {
        last = c.last_refused;
    }
    return last;
}

int open_device_handles() {
    return standin::live_handles(standin::Kind::device);
}

int handle_device_index(void* handle) {
    const void* device = standin::driver_device(handle, &emulator_driver);
    // -1 when driver_device finds no device of this driver behind the handle.
    if (device == nullptr) {
        return -1;
    }
    return static_cast<int>(static_cast<const OpenDevice*>(device)->index);
}

// Waits until the endpoint's figures satisfy `reached`, or the time-out passes.
template <typename Reached>
static bool wait_for_figures(unsigned endpoint_address, unsigned timeout_ms, Reached reached) {
    const int slot = endpoint_slot(endpoint_address);
    if (slot < 0) {
        return false;
    }
    Endpoint& endpoint = core().endpoints[slot];
    std::unique_lock<std::mutex> hold(endpoint.lock);
    // The predicate is checked under the endpoint lock before the wait and at each wake on
    // changed. The result is false on time-out unless the predicate holds by then.
    // wait_in_flight(0x81, 2, 500) returns once two IN requests are in flight or 500 ms have
    // passed.
    return endpoint.changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                     [&] { return reached(endpoint.figures); });
}

bool wait_in_flight(unsigned endpoint_address, unsigned count, unsigned timeout_ms) {
    return wait_for_figures(endpoint_address, timeout_ms,
                            [count](const EndpointFigures& f) { return f.in_flight >= count; });
}

bool wait_received(unsigned endpoint_address, uint64_t count, unsigned timeout_ms) {
    return wait_for_figures(endpoint_address, timeout_ms,
                            [count](const EndpointFigures& f) { return f.received >= count; });
}

std::vector<std::string> trace_lines() {
    Core& c = core();
    std::lock_guard<std::mutex> hold(c.trace_lock);
    return c.lines;
}

}  // namespace emulator
