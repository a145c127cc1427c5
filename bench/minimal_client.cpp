// The least a client of the driver can do with one transfer in flight per direction: a reader
// and a writer that issue, wait and reissue through the same platform calls as the tool, with
// no monitor and no poller. Its transfer rates are the ceiling the tool is measured against.
// Usage: minimal_client SECONDS [DEVICE_INDEX]; prints one JSON object.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "device/device_open.h"
#include "platform/platform.h"

namespace {

const DWORD data_transfer = 0x0022004B;
const DWORD transfer_bytes = 65536;

std::atomic<bool> stopping(false);

struct Direction {
    unsigned char endpoint;
    unsigned long long completed = 0;
    unsigned long long failed = 0;
};

// One transfer in flight: issue, wait for its event, fetch its result, issue the next.
void stream(HANDLE device, Direction* direction) {
    unsigned char block[38] = {};
    block[13] = direction->endpoint;
    unsigned char* data = static_cast<unsigned char*>(malloc(transfer_bytes));
    memset(data, direction->endpoint == 0x01 ? 0xA5 : 0, transfer_bytes);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    while (!stopping.load(std::memory_order_relaxed)) {
        DWORD returned = 0;
        BOOL done = DeviceIoControl(device, data_transfer, block, sizeof(block), data,
                                    transfer_bytes, &returned, &overlapped);
        if (!done && GetLastError() == ERROR_IO_PENDING) {
            WaitForSingleObject(overlapped.hEvent, INFINITE);
            done = GetOverlappedResult(device, &overlapped, &returned, FALSE);
        }
        if (done) {
            ++direction->completed;
        } else {
            ++direction->failed;
            break;
        }
    }
    CloseHandle(overlapped.hEvent);
    free(data);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 0;
    const DWORD index = argc > 2 ? static_cast<DWORD>(strtoul(argv[2], nullptr, 0)) : 0;
    if (seconds <= 0) {
        fprintf(stderr, "usage: minimal_client SECONDS [DEVICE_INDEX]\n");
        return 2;
    }
    HANDLE device = open_device_interface(
        &device_interface_class, index, GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "minimal_client: cannot open device %lu\n", (unsigned long)index);
        return 3;
    }
    Direction reader, writer;
    reader.endpoint = 0x81;
    writer.endpoint = 0x01;
    const auto start = std::chrono::steady_clock::now();
    std::thread read_thread(stream, device, &reader);
    std::thread write_thread(stream, device, &writer);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stopping = true;
    // The time that counts ends with the last transfer that counts.
    read_thread.join();
    write_thread.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CloseHandle(device);
    printf(
        "{\"seconds\": %.3f, \"read_transfers_per_s\": %.1f, \"write_transfers_per_s\": %.1f, "
        "\"read_failed\": %llu, \"write_failed\": %llu}\n",
        elapsed, reader.completed / elapsed, writer.completed / elapsed, reader.failed,
        writer.failed);
    return reader.failed || writer.failed ? 2 : 0;
}
