// The project's reference device on Linux's gadget framework through Raw Gadget: it answers EP0
// itself (descriptors, the vendor status request), sinks bulk OUT checking the pattern, sources
// bulk IN, misbehaves as its scenario says, and logs what it saw.
//
//   corvantel_gadget [--log=PATH] [--udc=DEVICE] [--udc-driver=DRIVER] [SCENARIO]
//
// Runs until SIGINT or SIGTERM; the log's last line then holds the totals.
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/raw_gadget.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "gadget_log.h"
#include "gadget_scenario.h"

namespace gadget {
namespace {

// Every bulk read and write asks Raw Gadget for up to 64 KiB.
const uint32_t bulk_size = 65536;
// Caps the mismatch lines in the log; the mismatches counter keeps counting past it.
const unsigned most_mismatch_lines = 16;
const uint8_t vendor_status_request = 1;
// 8 bytes of phy, 8 of lnk, 4 of the request count and 1 of wValue: 21.
const unsigned status_reply_size = 21;
// Subtracted from ep0_bytes to get the reply's room; refuse_unmapped rejects ep0_bytes below 38,
// so the difference never goes below zero.
const unsigned request_block_size = 38;

// The single device state, shared by every thread through the_device. run fills fd, plan and the
// UDC names before starting any thread; configure fills ep_out and ep_in before it starts the bulk
// threads that read them.
struct Device {
    int fd = -1;
    Plan plan;
    std::string udc_device = "dummy_udc.0";
    std::string udc_driver = "dummy_udc";
    bool super_speed = true;  // as connected; the EP0 thread's own
    int ep_out = -1;
    int ep_in = -1;
    uint64_t controls = 0;  // vendor requests received; the EP0 thread's own
    // Counted by the bulk threads, read by run for the final log line.
    std::atomic<uint64_t> out_transfers{0}, out_bytes{0}, mismatches{0};
    std::atomic<uint64_t> in_transfers{0}, in_bytes{0};
    // When the first and the latest transfer of each direction ended, in the log's milliseconds:
    // the rate of a run without the time around it.
    std::atomic<long long> out_first_ms{-1}, out_last_ms{-1}, in_first_ms{-1}, in_last_ms{-1};
    // Set by the first bulk thread that sees the link go away, so "disconnect" is logged once.
    std::atomic<bool> disconnect_logged{false};
    // lock, started and start_seen let unplug_later wait for the first vendor status request with
    // wValue 1.
    std::mutex lock;
    std::condition_variable started;
    // Held while EP0 answers a request, and by the unplug: dummy_hcd's controller, stopped by the
    // unplug, no longer ends an EP0 answer that is still queued, and Raw Gadget would wait for it
    // for ever as the device exits.
    std::mutex ep0_answer;
    bool start_seen = false;  // guarded by lock
};

Device the_device;

// One raw-gadget I/O buffer: the header and its data behind it.
struct Io {
    // Header first and data straight after it in one allocation, the layout Raw Gadget's endpoint
    // ioctls take.
    std::vector<uint8_t> storage;
    usb_raw_ep_io* io() { return reinterpret_cast<usb_raw_ep_io*>(storage.data()); }
    uint8_t* data() { return storage.data() + sizeof(usb_raw_ep_io); }
    explicit Io(uint32_t size) : storage(sizeof(usb_raw_ep_io) + size) {}
};

// Fills the header and runs one endpoint or EP0 transfer. Data is copied in only when given and
// not already the buffer, so the bulk threads, passing null, send the buffer's contents as they
// stand. A non-negative result is used as the bytes moved; -1 leaves errno set.
int ep_io(unsigned long request, int ep, uint8_t* data, uint32_t length, Io* buffer) {
    usb_raw_ep_io* io = buffer->io();
    io->ep = static_cast<uint16_t>(ep);
    io->flags = 0;
    io->length = length;
    if (data != nullptr && data != buffer->data()) {
        memcpy(buffer->data(), data, length);
    }
    return ioctl(the_device.fd, request, io);
}

void note_end(const char* direction, uint64_t transfer) {
    // Saved first, since log_line's own calls may change errno.
    const int error = errno;
    // These three errors are the ones taken as the host or link going away.
    if (error == ESHUTDOWN || error == ECONNRESET || error == ENODEV) {
        if (!the_device.disconnect_logged.exchange(true)) {
            log_line("disconnect");
        }
    }
    log_line("%s ended transfer=%llu error=%d", direction,
             static_cast<unsigned long long>(transfer), error);
}

void note_transfer(std::atomic<long long>* first, std::atomic<long long>* last) {
    const long long now = log_ms();
    long long none = -1;
    // Only the first call swaps -1 for the time; later calls fail the exchange and leave the first
    // time alone.
    first->compare_exchange_strong(none, now);
    last->store(now);
}

// Stalls a bulk endpoint; false when Raw Gadget refuses.
bool halt(int ep) {
    return ioctl(the_device.fd, USB_RAW_IOCTL_EP_SET_HALT, ep) == 0;
}

// Sinks OUT data, checking every 32-bit word against the pattern; each transfer starts with
// the first word.
void sink_out() {
    Device& d = the_device;
    Io buffer(bulk_size);
    // n counts transfers from 1, the numbering the scenario's rules match against.
    for (uint64_t n = 1;; ++n) {
        if (d.plan.rules.write_hang.matches(n)) {
            log_line("hang out transfer=%llu", static_cast<unsigned long long>(n));
            // Returning ends the thread, and nothing reads the OUT endpoint again.
            return;
        }
        if (d.plan.rules.write_fail.nth.matches(n)) {
            // After the halt the thread ends, so the endpoint stays stalled.
            const bool done = halt(d.ep_out);
            log_line("stall out transfer=%llu%s", static_cast<unsigned long long>(n),
                     done ? "" : " refused");
            return;
        }
        const int got = ep_io(USB_RAW_IOCTL_EP_READ, d.ep_out, nullptr, bulk_size, &buffer);
        if (got < 0) {
            note_end("out", n);
            return;
        }
        const uint8_t* bytes = buffer.data();
        // Words are little-endian, and a trailing part shorter than 4 bytes is not checked. The
        // word at offset 8 is compared with pattern[0], the one at 12 with pattern[1].
        for (int at = 0; at + 4 <= got; at += 4) {
            const uint32_t word = static_cast<uint32_t>(bytes[at]) | bytes[at + 1] << 8 |
                                  bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
            const uint32_t want = d.plan.pattern[(at / 4) % 2];
            if (word != want) {
                if (d.mismatches++ < most_mismatch_lines) {
                    log_line("mismatch out transfer=%llu offset=%d word=0x%08X want=0x%08X",
                             static_cast<unsigned long long>(n), at, word, want);
                }
                // Only the first mismatch in a transfer is counted, and the transfer still counts
                // as done.
                break;
            }
        }
        note_transfer(&d.out_first_ms, &d.out_last_ms);
        d.out_transfers++;
        d.out_bytes += static_cast<uint64_t>(got);
    }
}

// Sources IN data; its content means nothing to the host.
void source_in() {
    Device& d = the_device;
    Io buffer(bulk_size);
    // Filled once; ep_io gets null data, so each transfer sends this same buffer without a copy.
    for (uint32_t i = 0; i < bulk_size; ++i) {
        buffer.data()[i] = static_cast<uint8_t>(i * 7);
    }
    for (uint64_t n = 1;; ++n) {
        if (d.plan.rules.read_hang.matches(n)) {
            log_line("hang in transfer=%llu", static_cast<unsigned long long>(n));
            return;
        }
        if (d.plan.rules.read_fail.nth.matches(n)) {
            const bool done = halt(d.ep_in);
            log_line("stall in transfer=%llu%s", static_cast<unsigned long long>(n),
                     done ? "" : " refused");
            return;
        }
        uint32_t length = bulk_size;
        if (d.plan.rules.read_short.nth.matches(n)) {
            // Only this transfer is shortened; length goes back to 64 KiB on the next pass.
            length = d.plan.rules.read_short.bytes;
            log_line("short in transfer=%llu bytes=%u", static_cast<unsigned long long>(n), length);
        }
        const int put = ep_io(USB_RAW_IOCTL_EP_WRITE, d.ep_in, nullptr, length, &buffer);
        if (put < 0) {
            note_end("in", n);
            return;
        }
        note_transfer(&d.in_first_ms, &d.in_last_ms);
        d.in_transfers++;
        d.in_bytes += static_cast<uint64_t>(put);
    }
}

// Pulls the device off the bus as an unplug does, the given time after the start request.
void unplug_later() {
    Device& d = the_device;
    {
        std::unique_lock<std::mutex> hold(d.lock);
        // The predicate also covers a start request that came before the wait began, so the delay
        // always counts from that request.
        d.started.wait(hold, [] { return the_device.start_seen; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(d.plan.unplug_ms));
    // Held until the function returns, so no EP0 answer is queued while the controller stops.
    std::lock_guard<std::mutex> hold(d.ep0_answer);
    const std::string path = "/sys/class/udc/" + d.udc_device + "/soft_connect";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Writing "disconnect" to the UDC's soft_connect pulls the device off the bus; done needs all
    // 10 bytes written.
    const bool done = fd >= 0 && write(fd, "disconnect", 10) == 10;
    if (fd >= 0) {
        close(fd);
    }
    log_line("unplug%s", done ? "" : " failed");
}

// Reads the speed the UDC reports; when that file cannot be opened, it falls back to the speed the
// plan asked for.
bool connected_at_super_speed() {
    const std::string path = "/sys/class/udc/" + the_device.udc_device + "/current_speed";
    char text[32] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return !the_device.plan.high_speed;
    }
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    // A prefix test, so any value starting "super-speed" counts; an empty or failed read means
    // high speed.
    return got > 0 && strncmp(text, "super-speed", 11) == 0;
}

// EP0's answers; each returns the outcome for the SETUP line of the log.
std::string answer_in(const std::vector<uint8_t>& data, unsigned w_length) {
    // Sends at most what the host asked for: a configuration request with wLength 9 gets only the
    // first 9 of its 44 bytes.
    const uint32_t length = static_cast<uint32_t>(data.size() < w_length ? data.size() : w_length);
    Io buffer(length);
    // ep_io takes a writable pointer, hence the copy of the const data.
    std::vector<uint8_t> copy = data;
    if (ep_io(USB_RAW_IOCTL_EP0_WRITE, 0, copy.data(), length, &buffer) < 0) {
        return "failed error=" + std::to_string(errno);
    }
    return "answered=" + std::to_string(length);
}

std::string acknowledge(unsigned w_length) {
    // Reads an OUT data stage of w_length bytes; with 0 it acknowledges a request that has no
    // data.
    Io buffer(w_length);
    if (ep_io(USB_RAW_IOCTL_EP0_READ, 0, nullptr, w_length, &buffer) < 0) {
        return "failed error=" + std::to_string(errno);
    }
    return "acknowledged";
}

std::string stall() {
    return ioctl(the_device.fd, USB_RAW_IOCTL_EP0_STALL, 0) == 0 ? "stalled" : "stall failed";
}

std::string configure() {
    Device& d = the_device;
    // Endpoints are enabled, the device configured and the bulk threads started only on the first
    // SET_CONFIGURATION; later ones are just acknowledged.
    if (d.ep_out < 0) {
        for (uint8_t address : {out_address, in_address}) {
            // Uses the speed found at the device descriptor request, so the endpoints match the
            // configuration the host read.
            std::vector<uint8_t> descriptor = endpoint_descriptor(address, d.super_speed);
            const int ep = ioctl(d.fd, USB_RAW_IOCTL_EP_ENABLE, descriptor.data());
            if (ep < 0) {
                return "endpoint 0x" + std::to_string(address) +
                       " failed error=" + std::to_string(errno);
            }
            (address == out_address ? d.ep_out : d.ep_in) = ep;
        }
        // The same numbers as bMaxPower in the configuration descriptor; the result is not
        // checked.
        ioctl(d.fd, USB_RAW_IOCTL_VBUS_DRAW, d.super_speed ? 400 / 8 : 200 / 2);
        if (ioctl(d.fd, USB_RAW_IOCTL_CONFIGURE, 0) < 0) {
            return "configure failed error=" + std::to_string(errno);
        }
        // Detached: each ends on its own when a transfer fails, or with the process.
        std::thread(sink_out).detach();
        std::thread(source_in).detach();
    }
    // The status stage is acknowledged only after the bulk threads exist.
    return acknowledge(0);
}

std::string standard_request(const usb_ctrlrequest& setup) {
    const unsigned value = setup.wValue;
    const unsigned length = setup.wLength;
    switch (setup.bRequest) {
        case USB_REQ_GET_DESCRIPTOR:
            if (setup.bRequestType != USB_DIR_IN) {
                break;
            }
            // The high byte of wValue is the descriptor type; string and other types fall through
            // to a stall, as the device descriptor names no strings.
            switch (value >> 8) {
                case USB_DT_DEVICE:
                    // Each device descriptor request rereads the link speed, so the configuration
                    // and endpoints that follow match the port in use.
                    the_device.super_speed = connected_at_super_speed();
                    return answer_in(device_descriptor(the_device.super_speed), length) +
                           (the_device.super_speed ? " speed=super" : " speed=high");
                case USB_DT_CONFIG:
                    return answer_in(configuration_descriptor(the_device.super_speed), length);
                case USB_DT_BOS:
                    return answer_in(bos_descriptor(), length);
            }
            break;
        case USB_REQ_SET_CONFIGURATION:
            if (setup.bRequestType == USB_DIR_OUT && value == 1) {
                return configure();
            }
            if (setup.bRequestType == USB_DIR_OUT && value == 0) {
                // Unconfiguring is acknowledged, but the endpoints and bulk threads stay as they
                // are.
                return acknowledge(0);
            }
            break;
        case USB_REQ_GET_STATUS:
            if ((setup.bRequestType & USB_DIR_IN) != 0) {
                // Two zero status bytes, whatever the recipient.
                return answer_in({0, 0}, length);
            }
            break;
        case USB_REQ_SET_SEL:
        case USB_REQ_SET_ISOCH_DELAY:
            if (setup.bRequestType == USB_DIR_OUT) {
                // SET_SEL carries a data stage, which acknowledge reads and drops.
                return acknowledge(length);
            }
            break;
        case USB_REQ_SET_INTERFACE:
            if (setup.bRequestType == (USB_DIR_OUT | USB_RECIP_INTERFACE) && value == 0) {
                return acknowledge(0);
            }
            break;
    }
    // Every request not answered above is stalled.
    return stall();
}

std::string vendor_request(const usb_ctrlrequest& setup) {
    Device& d = the_device;
    // Only an IN vendor request to the device with bRequest 1 is served; any other non-standard
    // request stalls.
    if (setup.bRequestType != (USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_DEVICE) ||
        setup.bRequest != vendor_status_request) {
        return stall();
    }
    // n counts every accepted vendor request, hung and stalled ones too, and is what the rules and
    // the reply use.
    const uint64_t n = ++d.controls;
    // The start request arms unplug_later before the hang and fail rules apply, so even a hung
    // start request starts the unplug countdown.
    if (setup.wValue == 1) {
        std::lock_guard<std::mutex> hold(d.lock);
        d.start_seen = true;
        d.started.notify_all();
    }
    const emulator::Scenario& rules = d.plan.rules;
    if (rules.ep0_hang.matches(n)) {
        // Returns without answering: the host's request stays open while this thread goes on
        // fetching events.
        return "unanswered";
    }
    if (rules.ep0_fail.nth.matches(n)) {
        return stall();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rules.ep0_us));
    std::vector<uint8_t> reply(status_reply_size, 0);
    // Each counter advances by step per request: start 100 and step 10 give 120 in the third
    // reply.
    const uint64_t phy = rules.phy.start + rules.phy.step * (n - 1);
    const uint64_t lnk = rules.lnk.start + rules.lnk.step * (n - 1);
    for (int i = 0; i < 8; ++i) {
        reply[static_cast<size_t>(i)] = static_cast<uint8_t>(phy >> (8 * i));
        reply[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(lnk >> (8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        reply[static_cast<size_t>(16 + i)] = static_cast<uint8_t>(n >> (8 * i));
    }
    reply[20] = static_cast<uint8_t>(setup.wValue);
    // ep0_bytes counts the host's whole buffer, the request's block first.
    reply.resize(std::min<size_t>(status_reply_size, rules.ep0_bytes - request_block_size));
    return answer_in(reply, setup.wLength);
}

void serve_ep0() {
    Device& d = the_device;
    for (;;) {
        // Room for the event header and one SETUP packet; length tells Raw Gadget how much data
        // fits.
        alignas(usb_raw_event)
            uint8_t fetched[sizeof(usb_raw_event) + sizeof(usb_ctrlrequest)] = {};
        usb_raw_event* event = reinterpret_cast<usb_raw_event*>(fetched);
        event->length = sizeof(usb_ctrlrequest);
        // Blocks until the next EP0 event; an error ends this thread, and EP0 goes unanswered from
        // then on.
        if (ioctl(d.fd, USB_RAW_IOCTL_EVENT_FETCH, event) < 0) {
            log_line("ep0 ended error=%d", errno);
            return;
        }
        if (event->type == USB_RAW_EVENT_CONNECT) {
            log_line("connect");
            continue;
        }
        if (event->type != USB_RAW_EVENT_CONTROL) {
            continue;
        }
        usb_ctrlrequest setup;
        memcpy(&setup, fetched + sizeof(usb_raw_event), sizeof setup);
        std::string outcome;
        {
            // The answer is made under ep0_answer so the unplug cannot land in the middle of it;
            // logging waits until the lock is released.
            std::lock_guard<std::mutex> hold(d.ep0_answer);
            // Class and vendor requests both go to vendor_request, which stalls all but its one
            // request.
            outcome = (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD
                          ? standard_request(setup)
                          : vendor_request(setup);
        }
        log_line("setup %02X %02X %04X %04X %04X %s", setup.bRequestType, setup.bRequest,
                 setup.wValue, setup.wIndex, setup.wLength, outcome.c_str());
    }
}

int run(int argc, char** argv) {
    Device& d = the_device;
    std::string log_path;
    const char* scenario = "";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Options may come in any order; a non-option argument is the scenario only when it is the
        // last argument, otherwise it is a usage error.
        if (argument.rfind("--log=", 0) == 0) {
            log_path = argument.substr(6);
        } else if (argument.rfind("--udc=", 0) == 0) {
            d.udc_device = argument.substr(6);
        } else if (argument.rfind("--udc-driver=", 0) == 0) {
            d.udc_driver = argument.substr(13);
        } else if (argument.rfind("--", 0) == 0 || i != argc - 1) {
            fprintf(stderr,
                    "usage: corvantel_gadget [--log=PATH] [--udc=DEVICE] [--udc-driver=DRIVER] "
                    "[SCENARIO]\n");
            return 3;
        } else {
            scenario = argv[i];
        }
    }
    std::vector<std::string> messages;
    // The scenario is checked before anything is opened, so a bad one exits with 3 and leaves no
    // log.
    if (read_plan(scenario, &d.plan, &messages) != 0) {
        for (const std::string& message : messages) {
            fprintf(stderr, "corvantel_gadget: %s\n", message.c_str());
        }
        return 3;
    }
    if (!open_log(log_path)) {
        fprintf(stderr, "corvantel_gadget: cannot write the log %s: %s\n", log_path.c_str(),
                strerror(errno));
        return 1;
    }
    // The signals that end the device wait for the main thread alone.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    // Blocked before any thread is created, so every thread inherits the mask and only the sigwait
    // below receives these signals.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    d.fd = open("/dev/raw-gadget", O_RDWR | O_CLOEXEC);
    if (d.fd < 0) {
        fprintf(stderr, "corvantel_gadget: cannot open /dev/raw-gadget: %s\n", strerror(errno));
        return 1;
    }
    usb_raw_init init = {};
    // snprintf cuts names longer than UDC_NAME_LENGTH_MAX - 1.
    snprintf(reinterpret_cast<char*>(init.driver_name), UDC_NAME_LENGTH_MAX, "%s",
             d.udc_driver.c_str());
    snprintf(reinterpret_cast<char*>(init.device_name), UDC_NAME_LENGTH_MAX, "%s",
             d.udc_device.c_str());
    init.speed = d.plan.high_speed ? USB_SPEED_HIGH : USB_SPEED_SUPER;
    // A first guess; the first device descriptor request replaces it with the speed the UDC
    // reports.
    d.super_speed = !d.plan.high_speed;
    if (ioctl(d.fd, USB_RAW_IOCTL_INIT, &init) < 0 || ioctl(d.fd, USB_RAW_IOCTL_RUN, 0) < 0) {
        fprintf(stderr, "corvantel_gadget: Raw Gadget refused %s (%s): %s\n", d.udc_device.c_str(),
                d.udc_driver.c_str(), strerror(errno));
        return 1;
    }
    log_line("start udc=%s speed=%s", d.udc_device.c_str(), d.plan.high_speed ? "high" : "super");
    std::thread(serve_ep0).detach();
    // A negative unplug_ms, the default, means no unplug.
    if (d.plan.unplug_ms >= 0) {
        std::thread(unplug_later).detach();
    }
    int signal_number = 0;
    // The main thread only waits here; all serving happens on the detached threads.
    sigwait(&ending, &signal_number);
    log_line(
        "end controls=%llu out_transfers=%llu out_bytes=%llu mismatches=%llu "
        "in_transfers=%llu in_bytes=%llu out_first_ms=%lld out_last_ms=%lld "
        "in_first_ms=%lld in_last_ms=%lld",
        static_cast<unsigned long long>(d.controls),
        static_cast<unsigned long long>(d.out_transfers.load()),
        static_cast<unsigned long long>(d.out_bytes.load()),
        static_cast<unsigned long long>(d.mismatches.load()),
        static_cast<unsigned long long>(d.in_transfers.load()),
        static_cast<unsigned long long>(d.in_bytes.load()), d.out_first_ms.load(),
        d.out_last_ms.load(), d.in_first_ms.load(), d.in_last_ms.load());
    // _exit ends the process with the other threads still blocked in their ioctls, and without
    // running destructors on the_device while they use it.
    _exit(0);
}

}  // namespace
}  // namespace gadget

int main(int argc, char** argv) {
    return gadget::run(argc, argv);
}
