// The driver's own share of a transfer's turnaround, measured when CORVANTEL_USB_STATS names a
// file: the time from libusb's completion callback to the next submission on the same endpoint,
// per endpoint, in a fixed histogram (no allocation per transfer), written at the last close.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "usb_internal.h"

namespace usbdrv {

namespace {

const unsigned bucket_ns = 100;
const unsigned bucket_count = 1u << 16;  // 6.5 ms in steps of 0.1 µs, the last one open-ended

struct Histogram {
    std::atomic<uint32_t> buckets[bucket_count];
};

Histogram turnarounds[stat_endpoints];
Histogram driver_parts[stat_endpoints];
std::atomic<int> enabled{-1};  // -1: not read yet

const char* stats_path() {
    return getenv("CORVANTEL_USB_STATS");
}

double percentile_us(const Histogram& histogram, uint64_t count, double share) {
    const uint64_t wanted = static_cast<uint64_t>(share * static_cast<double>(count - 1)) + 1;
    uint64_t seen = 0;
    for (unsigned i = 0; i < bucket_count; ++i) {
        seen += histogram.buckets[i].load(std::memory_order_relaxed);
        if (seen >= wanted) {
            return (i + 0.5) * bucket_ns / 1000.0;
        }
    }
    return bucket_count * bucket_ns / 1000.0;
}

}  // namespace

bool stats_enabled() {
    int state = enabled.load(std::memory_order_relaxed);
    if (state < 0) {
        const char* path = stats_path();
        state = path != nullptr && *path != '\0' ? 1 : 0;
        enabled.store(state, std::memory_order_relaxed);
    }
    return state == 1;
}

uint64_t stats_now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

int stat_endpoint(unsigned char endpoint_address, bool control) {
    if (control) {
        return 0;
    }
    return endpoint_address == bulk_in_endpoint ? 2 : 1;
}

namespace {

void add(Histogram& histogram, uint64_t ns) {
    const uint64_t bucket = ns / bucket_ns;
    const unsigned index =
        bucket >= bucket_count ? bucket_count - 1 : static_cast<unsigned>(bucket);
    histogram.buckets[index].fetch_add(1, std::memory_order_relaxed);
}

void write_histogram(FILE* file, const char* what, const Histogram& histogram, const char* name) {
    uint64_t count = 0;
    for (unsigned i = 0; i < bucket_count; ++i) {
        count += histogram.buckets[i].load(std::memory_order_relaxed);
    }
    if (count == 0) {
        return;
    }
    fprintf(file, "%s ep=%s count=%llu median_us=%.1f p99_us=%.1f\n", what, name,
            static_cast<unsigned long long>(count), percentile_us(histogram, count, 0.5),
            percentile_us(histogram, count, 0.99));
}

}  // namespace

void record_turnaround(int endpoint, uint64_t done_ns, uint64_t submit_ns, uint64_t driver_ns) {
    add(turnarounds[endpoint], submit_ns > done_ns ? submit_ns - done_ns : 0);
    add(driver_parts[endpoint], driver_ns);
}

void write_stats() {
    if (!stats_enabled()) {
        return;
    }
    FILE* file = fopen(stats_path(), "a");
    if (file == nullptr) {
        return;
    }
    // EP0 waits a second between polls by design; only the bulk endpoints turn around.
    static const char* const names[stat_endpoints] = {"0x00", "0x01", "0x81"};
    for (int e = 1; e < stat_endpoints; ++e) {
        write_histogram(file, "usb_turnaround", turnarounds[e], names[e]);
        write_histogram(file, "usb_driver_part", driver_parts[e], names[e]);
    }
    fclose(file);
}

}  // namespace usbdrv
