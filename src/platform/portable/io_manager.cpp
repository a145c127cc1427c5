// The I/O manager: device handles, the requests in flight on them and their OVERLAPPED records.
// A request is registered before its driver sees it and forgotten when it completes; the
// OVERLAPPED record is written and its event set here alone, the moment the request ends.
// A cancel marks the requests it picks, so that one its driver had not taken yet still ends.
// A close waits for the calls under way on its handle, so the driver releases the device only
// when nothing can reach it any more.
#include "portable/io_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "portable/device_io.h"
#include "portable/driver_list.h"
#include "portable/errors.h"
#include "portable/events.h"
#include "portable/handles.h"

namespace standin {

namespace {

// OVERLAPPED::Internal holds the request's status: pending while in flight, then 0 for success
// or failure_bit | the error code. InternalHigh, the byte count, is stored before the status.
constexpr ULONG_PTR status_pending = 0x103;
constexpr ULONG_PTR failure_bit = 0xC0000000u;

ULONG_PTR load_status(const OVERLAPPED* overlapped) {
    return __atomic_load_n(&overlapped->Internal, __ATOMIC_SEQ_CST);
}

struct DeviceObject;

// A request from DeviceIoControl to its completion. References: one while it is in flight, one
// for the issuing call until it returns, one for each cancel under way.
struct Request : IoRequest {
    DeviceObject* owner = nullptr;
    OVERLAPPED* record = nullptr;  // null for a call without an OVERLAPPED event
    Object* event = nullptr;       // one reference held while in flight
    std::thread::id issuer;
    std::atomic<int> references{2};
    // Guarded by the owner's lock.
    bool cancelled = false;  // a cancel picked it
    bool completed = false;
    DWORD code = 0;
    DWORD bytes = 0;
};

void release_request(Request* request) {
    if (request->references.fetch_sub(1) == 1) {
        delete request;
    }
}

struct DeviceObject : Object {
    DeviceObject(const Driver* owning_driver, void* driver_device)
        : Object(Kind::device), driver(owning_driver), device(driver_device) {}
    void on_close() override;

    const Driver* const driver;
    void* const device;
    std::mutex lock;
    // A request of this handle completed, or the last call under way on it ended.
    std::condition_variable ended;
    std::vector<Request*> in_flight;
    bool closing = false;  // the last handle is closed: no new request is taken
    int calls = 0;         // DeviceIoControl and cancel calls using the driver's device
};

// GetOverlappedResult's wait for a request whose event somebody else set: complete_request
// wakes it when `result_waiters` is not zero.
std::mutex result_lock;
std::condition_variable result_changed;
std::atomic<unsigned> result_waiters{0};

// Ends a call that used the driver's device; a close waiting for the last one goes on.
void end_call(DeviceObject* device) {
    std::lock_guard<std::mutex> hold(device->lock);
    if (--device->calls == 0 && device->closing) {
        device->ended.notify_all();
    }
}

// Marks every request of the device that `chosen` picks as cancelled and asks the driver to end
// each, held (and the device with it) for the length of its cancel() call. A driver that has
// not taken a request yet cannot act on its cancel: the request's issuing call passes the
// cancel on again once io_control() returned pending. Returns whether any request was picked.
template <typename Chosen>
bool cancel_requests(DeviceObject* device, Chosen chosen) {
    std::vector<Request*> picked;
    {
        std::lock_guard<std::mutex> hold(device->lock);
        for (Request* request : device->in_flight) {
            if (chosen(*request)) {
                request->cancelled = true;
                request->references.fetch_add(1);
                picked.push_back(request);
            }
        }
        if (picked.empty()) {
            return false;
        }
        ++device->calls;
    }
    for (Request* request : picked) {
        device->driver->cancel(device->device, request);
        release_request(request);
    }
    end_call(device);
    return true;
}

void DeviceObject::on_close() {
    // No new request is taken; what is in flight is cancelled, and the driver releases the
    // device only once the last of it has completed and no call is using the device.
    {
        std::lock_guard<std::mutex> hold(lock);
        closing = true;
    }
    cancel_requests(this, [](const Request&) { return true; });
    {
        std::unique_lock<std::mutex> hold(lock);
        ended.wait(hold, [this] { return in_flight.empty() && calls == 0; });
    }
    driver->close(device);
}

DeviceObject* acquire_device(HANDLE handle) {
    return static_cast<DeviceObject*>(acquire(handle, Kind::device));
}

// Ends a request: off the device's list, then count and status into the OVERLAPPED and its
// event set. After the signal nothing here touches the record again.
void finish(Request* request, DWORD code, DWORD bytes) {
    DeviceObject* device = request->owner;
    OVERLAPPED* record = nullptr;
    {
        std::lock_guard<std::mutex> hold(device->lock);
        device->in_flight.erase(
            std::find(device->in_flight.begin(), device->in_flight.end(), request));
        request->completed = true;
        request->code = code;
        request->bytes = bytes;
        record = request->record;
        request->record = nullptr;
        // Only a close (for an empty list) or a call without an OVERLAPPED waits on `ended`.
        if (record == nullptr || device->in_flight.empty()) {
            device->ended.notify_all();
        }
    }
    // Off the list, the request is nobody else's: the signal goes out with no lock held, so the
    // thread it wakes does not run into this device's lock as it issues its next request.
    if (record != nullptr) {
        __atomic_store_n(&record->InternalHigh, static_cast<ULONG_PTR>(bytes), __ATOMIC_RELAXED);
        signal_with_status(request->event, &record->Internal, code == 0 ? 0 : (failure_bit | code));
    }
    if (request->event != nullptr) {
        release(request->event);
        request->event = nullptr;
    }
    if (result_waiters.load() != 0) {
        std::lock_guard<std::mutex> hold(result_lock);
        result_changed.notify_all();
    }
    release_request(request);
    release(device);
}

BOOL call_result(DWORD code, DWORD bytes, LPDWORD bytes_returned) {
    if (code != 0) {
        SetLastError(code);
        return FALSE;
    }
    if (bytes_returned != nullptr) {
        *bytes_returned = bytes;
    }
    return TRUE;
}

}  // namespace

void complete_request(IoRequest* request, DWORD code, DWORD bytes) {
    finish(static_cast<Request*>(request), code, bytes);
}

void* driver_device(HANDLE handle, const Driver* driver) {
    DeviceObject* device = acquire_device(handle);
    if (device == nullptr) {
        return nullptr;
    }
    void* result = device->driver == driver ? device->device : nullptr;
    release(device);
    return result;
}

}  // namespace standin

using namespace standin;

HANDLE CreateFileA(LPCSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                   DWORD flags_and_attributes, HANDLE) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const Driver* driver = serving_driver();
    if (driver == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    void* device = nullptr;
    const DWORD error =
        driver->open(path, (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0, &device);
    if (error != 0) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return register_object(new DeviceObject(driver, device));
}

BOOL DeviceIoControl(HANDLE handle, DWORD control_code, LPVOID in_buffer, DWORD in_size,
                     LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                     LPOVERLAPPED overlapped) {
    Object* device_object = nullptr;
    Object* event = nullptr;
    acquire_two(handle, Kind::device, overlapped != nullptr ? overlapped->hEvent : nullptr,
                Kind::event, &device_object, &event);
    DeviceObject* device = static_cast<DeviceObject*>(device_object);
    if (device == nullptr) {
        if (event != nullptr) {
            release(event);
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Request* request = new Request();
    request->device = handle;
    request->control_code = control_code;
    request->in_buffer = in_buffer;
    request->in_size = in_size;
    request->out_buffer = out_buffer;
    request->out_size = out_size;
    request->overlapped = event != nullptr;
    request->owner = device;
    request->issuer = std::this_thread::get_id();
    request->record = event != nullptr ? overlapped : nullptr;
    request->event = event;
    bool under_way = false;
    {
        // A handle whose close has begun takes nothing more: the call fails as if the close had
        // come first. Otherwise the call is under way, and the close waits for it, until the
        // driver is done with it.
        std::lock_guard<std::mutex> hold(device->lock);
        if (!device->closing) {
            device->in_flight.push_back(request);
            ++device->calls;
            under_way = true;
        }
    }
    if (!under_way) {
        if (event != nullptr) {
            release(event);
        }
        delete request;
        release(device);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The call holds the device until it returns; the request in flight holds it as well.
    device->references.fetch_add(1);
    if (event != nullptr) {
        // As on Windows, issuing a request resets its event and marks its record pending. Only
        // the driver completes a request, and it has not seen this one yet.
        {
            std::lock_guard<std::mutex> events(wait_lock());
            event->signalled = false;
        }
        __atomic_store_n(&overlapped->InternalHigh, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&overlapped->Internal, status_pending, __ATOMIC_SEQ_CST);
    }

    const IoStart start = device->driver->io_control(device->device, request);

    BOOL result = FALSE;
    if (start.kind == IoStart::refused) {
        {
            std::lock_guard<std::mutex> hold(device->lock);
            device->in_flight.erase(
                std::find(device->in_flight.begin(), device->in_flight.end(), request));
        }
        if (request->event != nullptr) {
            release(request->event);
        }
        release_request(request);  // the in-flight reference
        release(device);
        end_call(device);
        SetLastError(start.code != 0 ? start.code : ERROR_INVALID_FUNCTION);
    } else if (start.kind == IoStart::completed) {
        finish(request, start.code, start.bytes);
        end_call(device);
        result = call_result(start.code, start.bytes, bytes_returned);
    } else {
        // The driver has the request now. A cancel that picked it before then is passed on
        // again, as Windows calls the cancel routine set on a request already cancelled.
        bool cancel_now = false;
        {
            std::lock_guard<std::mutex> hold(device->lock);
            cancel_now = request->cancelled && !request->completed;
        }
        if (cancel_now) {
            device->driver->cancel(device->device, request);
        }
        end_call(device);
        if (event != nullptr) {
            SetLastError(ERROR_IO_PENDING);
        } else {
            // A call without an OVERLAPPED event ends with its request.
            std::unique_lock<std::mutex> hold(device->lock);
            device->ended.wait(hold, [request] { return request->completed; });
            const DWORD code = request->code;
            const DWORD bytes = request->bytes;
            hold.unlock();
            result = call_result(code, bytes, bytes_returned);
        }
    }
    release(device);
    release_request(request);  // the issuing call's reference
    return result;
}

BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED overlapped, LPDWORD bytes_transferred, BOOL wait) {
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG_PTR status = load_status(overlapped);
    if (status == status_pending) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        WaitForSingleObject(overlapped->hEvent, INFINITE);
        if (load_status(overlapped) == status_pending) {
            // Somebody else set the event (or it is gone): wait for the request itself.
            result_waiters.fetch_add(1);
            {
                std::unique_lock<std::mutex> hold(result_lock);
                result_changed.wait(
                    hold, [overlapped] { return load_status(overlapped) != status_pending; });
            }
            result_waiters.fetch_sub(1);
        }
        status = load_status(overlapped);
    }
    if (bytes_transferred != nullptr) {
        *bytes_transferred =
            static_cast<DWORD>(__atomic_load_n(&overlapped->InternalHigh, __ATOMIC_RELAXED));
    }
    if (status == 0) {
        return TRUE;
    }
    SetLastError(static_cast<DWORD>(status & ~failure_bit));
    return FALSE;
}

BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
    DeviceObject* device = acquire_device(handle);
    if (device == nullptr) {
        return FALSE;
    }
    const bool picked = cancel_requests(device, [overlapped](const Request& r) {
        return overlapped == nullptr || r.record == overlapped;
    });
    release(device);
    if (!picked) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE handle) {
    DeviceObject* device = acquire_device(handle);
    if (device == nullptr) {
        return FALSE;
    }
    const std::thread::id caller = std::this_thread::get_id();
    cancel_requests(device, [caller](const Request& r) { return r.issuer == caller; });
    release(device);
    return TRUE;
}
