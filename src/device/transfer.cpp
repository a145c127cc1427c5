// The wait for a pending transfer, with the grace and the cancel that follow a stop.
#include "device/transfer.h"

#include <type_traits>

#include "run/console_print.h"
#include "run/run_state.h"

typedef BOOL(WINAPI* CancelIoExFunction)(HANDLE, LPOVERLAPPED);

// GetProcAddress hands back an untyped address, so nothing else would notice a type that
// differs from the platform's own declaration; on 32-bit Windows a lost WINAPI (__stdcall)
// would leave the arguments on the stack after every cancel.
static_assert(std::is_same<CancelIoExFunction, decltype(&CancelIoEx)>::value,
              "CancelIoExFunction must match the platform's declaration of CancelIoEx");

enum { STOP_GRACE_MS = 1000 };

int await_transfer(HANDLE device, OVERLAPPED* overlapped, DWORD* bytes_transferred,
                   const char* cancel_message, DWORD* error_code, bool* stop_seen) {
    HANDLE objects[2] = {overlapped->hEvent, run_state.stop_event};
    WaitForMultipleObjects(2, objects, FALSE, INFINITE);

    const bool stopping = is_stopping();
    if (stopping) {
        WaitForSingleObject(overlapped->hEvent, STOP_GRACE_MS);
        if (!GetOverlappedResult(device, overlapped, bytes_transferred, FALSE)) {
            print_out("%s", cancel_message);
            cancel_transfer(device, overlapped);
        }
    }

    int result = 0;
    if (!GetOverlappedResult(device, overlapped, bytes_transferred, TRUE)) {
        *error_code = GetLastError();
        result = 1;
    }
    *stop_seen = stopping;
    return result;
}

void cancel_transfer(HANDLE device, OVERLAPPED* overlapped) {
    CancelIoExFunction cancel_one = NULL;
    HMODULE kernel = GetModuleHandleA("Kernel32.dll");
    if (kernel != NULL) {
        // The platform hands out every function under one generic type.
        cancel_one = (CancelIoExFunction)(void (*)(void))GetProcAddress(kernel, "CancelIoEx");
    }
    if (cancel_one != NULL) {
        cancel_one(device, overlapped);
    } else {
        CancelIo(device);
    }
}
