// The least client of the design on the USB driver: one 64 KiB transfer in flight per
// direction, each issued again as soon as the last one ends, through the stand-in's
// DeviceIoControl and GetOverlappedResult, nothing else. Runs until a transfer fails (the
// bench ends it by unplugging the faked device) and prints the transfers it made.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

const DWORD data_transfer = 0x0022004B;

void stream(HANDLE device, unsigned char endpoint, std::atomic<unsigned long>* transfers) {
    unsigned char block[38] = {};
    block[13] = endpoint;
    std::vector<unsigned char> buffer(65536, 0x5A);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        DWORD bytes = 0;
        if (!DeviceIoControl(device, data_transfer, block, sizeof block, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &bytes, &overlapped) &&
            (GetLastError() != ERROR_IO_PENDING ||
             !GetOverlappedResult(device, &overlapped, &bytes, TRUE))) {
            break;
        }
        transfers->fetch_add(1);
    }
    CloseHandle(overlapped.hEvent);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: usb_least_client DEVICE_PATH\n");
        return 2;
    }
    HANDLE device =
        CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "cannot open %s, error=%lu\n", argv[1],
                static_cast<unsigned long>(GetLastError()));
        return 3;
    }
    std::atomic<unsigned long> reads{0}, writes{0};
    std::thread reader(stream, device, 0x81, &reads);
    std::thread writer(stream, device, 0x01, &writes);
    reader.join();
    writer.join();
    CloseHandle(device);
    printf("{\"reads\": %lu, \"writes\": %lu}\n", reads.load(), writes.load());
    return 0;
}
