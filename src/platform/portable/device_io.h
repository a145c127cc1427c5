// Files and device I/O: opening a device by its path, overlapped device I/O control requests,
// their results and their cancellation. The I/O manager behind them hands each request to the
// driver that serves the process (io_manager.h).
#pragma once

#include "portable/types.h"

// Opens a device path of the serving driver. Returns INVALID_HANDLE_VALUE with the driver's
// error (ERROR_FILE_NOT_FOUND when no driver knows the path) as the last error.
HANDLE CreateFileA(LPCSTR path, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// With an OVERLAPPED whose event is valid: resets the event, marks the record pending, and
// returns TRUE (completed, count in *bytes_returned), FALSE with ERROR_IO_PENDING (the event is
// set when it ends), or FALSE with the error of a request refused or failed inside the call.
// Without one, the call returns only when the request has ended.
BOOL DeviceIoControl(HANDLE device, DWORD control_code, LPVOID in_buffer, DWORD in_size,
                     LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                     LPOVERLAPPED overlapped);

// The result of a request from its OVERLAPPED; with `wait`, waits until it has ended, else
// fails with ERROR_IO_INCOMPLETE while it is in flight.
BOOL GetOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD bytes_transferred,
                         BOOL wait);

// Asks the driver to end the handle's request on `overlapped` (null: every request of the
// handle); ERROR_NOT_FOUND when none is in flight. Returns at once; the request ends with
// ERROR_OPERATION_ABORTED or with its own result.
BOOL CancelIoEx(HANDLE device, LPOVERLAPPED overlapped);
// The same for every request that the calling thread issued on the handle.
BOOL CancelIo(HANDLE device);

HMODULE GetModuleHandleA(LPCSTR module_name);
FARPROC GetProcAddress(HMODULE module, LPCSTR procedure_name);
