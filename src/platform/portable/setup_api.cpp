// The device set-up service: a set of the present interfaces of one class as the serving driver
// lists them, its members by index, and the device path of each.
#include "portable/setup_api.h"

#include <stddef.h>
#include <string.h>

#include <string>

#include "portable/driver_list.h"
#include "portable/errors.h"
#include "portable/events.h"
#include "portable/handles.h"
#include "portable/setup_api_control.h"

namespace standin {

namespace {

// The fields are compared one by one, so any padding between them plays no part.
bool same_guid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// The driver and the member count are fixed when the set is made, so a later change of driver does
// not affect it; a member's path is asked of that driver again at each detail call.
struct DeviceSet : Object {
    DeviceSet(const GUID& guid, const Driver* lister, unsigned members)
        : Object(Kind::device_set), interface_class(guid), driver(lister), count(members) {}
    const GUID interface_class;
    const Driver* const driver;  // null: no driver served, the set is empty
    const unsigned count;        // present when the set was built
};

// The path of a member as its driver names it now; empty when it is gone.
std::string member_path(const DeviceSet& set, unsigned index) {
    char path[256];
    const size_t length =
        set.driver->interface_path(&set.interface_class, index, path, sizeof path);
    // A result below the buffer's size means the path fit. A 300-byte path returns 300, which is
    // not below 256, so the path is asked again with 301 bytes.
    if (length < sizeof path) {
        return std::string(path, length);
    }
    std::string longer(length + 1, '\0');
    // A second answer of a different length means the interface changed between the two calls, and
    // the member counts as gone.
    if (set.driver->interface_path(&set.interface_class, index, &longer[0], longer.size()) !=
        length) {
        return std::string();
    }
    longer.resize(length);
    return longer;
}

// The set size is used once: a size query takes it and puts 0 back in its place.
std::atomic<DWORD> detail_size_override{0};

}  // namespace

// Only the next size query with a null detail reports `bytes` in place of the computed need; 0
// reports the computed need.
void report_detail_size(DWORD bytes) {
    detail_size_override.store(bytes);
}

}  // namespace standin

using namespace standin;

HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, LPCSTR, HWND, DWORD flags) {
    if (class_guid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const Driver* driver = serving_driver();
    // With no serving driver the set is empty rather than the call failing.
    const unsigned members = driver != nullptr ? driver->interface_count(class_guid) : 0;
    return register_object(new DeviceSet(*class_guid, driver, members));
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* interface_class,
                                 DWORD member_index, PSP_DEVICE_INTERFACE_DATA interface_data) {
    Object* object = acquire(set, Kind::device_set);
    if (object == nullptr) {
        return FALSE;
    }
    DeviceSet* devices = static_cast<DeviceSet*>(object);
    DWORD error = ERROR_SUCCESS;
    if (interface_class == nullptr || interface_data == nullptr ||
        interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        error = ERROR_INVALID_PARAMETER;
    } else if (!same_guid(*interface_class, devices->interface_class) ||
               member_index >= devices->count) {
        error = ERROR_NO_MORE_ITEMS;
    } else {
        interface_data->InterfaceClassGuid = *interface_class;
        interface_data->Flags = 1;  // active
        // Holds the index plus one, so 0 marks data this call never filled. Member 0 stores 1, and
        // the detail call accepts only 1 to count.
        interface_data->Reserved = static_cast<ULONG_PTR>(member_index) + 1;
    }
    // The set is released before the error is stored.
    release(object);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interface_data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detail_size,
                                      LPDWORD required_size, PSP_DEVINFO_DATA) {
    Object* object = acquire(set, Kind::device_set);
    if (object == nullptr) {
        return FALSE;
    }
    const DeviceSet* devices = static_cast<DeviceSet*>(object);
    if (interface_data == nullptr || interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        interface_data->Reserved == 0 || interface_data->Reserved > devices->count) {
        release(object);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The path is asked of the driver now, not at enumeration, and the set is released before its
    // length is checked.
    const std::string path =
        member_path(*devices, static_cast<unsigned>(interface_data->Reserved - 1));
    release(object);
    if (path.empty()) {
        SetLastError(ERROR_NO_SUCH_DEVICE);
        return FALSE;
    }
    const size_t path_offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    // The fixed part up to DevicePath, the path and its terminator: a path of 20 characters needs
    // the offset plus 21.
    DWORD need = static_cast<DWORD>(path_offset + path.size() + 1);
    if (detail == nullptr) {
        const DWORD reported = detail_size_override.exchange(0);
        if (reported != 0) {
            need = reported;
        }
    }
    if (required_size != nullptr) {
        *required_size = need;
    }
    if (detail == nullptr) {
        // A null detail with a size of 0 is the ordinary size query; a nonzero size with no buffer
        // is refused as an invalid buffer.
        SetLastError(detail_size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // The fixed part must fit before cbSize may be read.
    if (detail_size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ||
        detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // *required_size is already written, so the caller can retry with that many bytes.
    if (detail_size < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The terminator is copied too; `need` counts it, so the buffer has room for it.
    memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    // Checking the kind first keeps this call from closing a handle of any other kind.
    Object* object = acquire(set, Kind::device_set);
    if (object == nullptr) {
        return FALSE;
    }
    release(object);
    if (!CloseHandle(set)) {
        return FALSE;
    }
    // Success overwrites the last error, as the platform's own clean-up may: a caller that
    // needs an earlier error after destroying the set must have kept it.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
