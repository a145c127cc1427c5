// libusb's results as the Win32 codes a Windows USB driver reports for the same condition. The
// table in README.md ("USB driver errors") lists the same pairs; keep the two together.
#include "usb_internal.h"

namespace usbdrv {

namespace {

const DWORD error_not_supported = 50;

}  // namespace

DWORD error_code(int libusb_error) {
    switch (libusb_error) {
        case LIBUSB_SUCCESS:
            return 0;
        case LIBUSB_ERROR_IO:
            return ERROR_IO_DEVICE;
        case LIBUSB_ERROR_INVALID_PARAM:
            return ERROR_INVALID_PARAMETER;
        case LIBUSB_ERROR_ACCESS:
            return ERROR_ACCESS_DENIED;
        case LIBUSB_ERROR_NO_DEVICE:
            return ERROR_DEVICE_NOT_CONNECTED;
        case LIBUSB_ERROR_NOT_FOUND:
            return ERROR_FILE_NOT_FOUND;
        case LIBUSB_ERROR_BUSY:
            return ERROR_SHARING_VIOLATION;
        case LIBUSB_ERROR_TIMEOUT:
            return ERROR_SEM_TIMEOUT;
        case LIBUSB_ERROR_OVERFLOW:
            return ERROR_IO_DEVICE;
        case LIBUSB_ERROR_PIPE:
            return ERROR_GEN_FAILURE;
        case LIBUSB_ERROR_INTERRUPTED:
            return ERROR_OPERATION_ABORTED;
        case LIBUSB_ERROR_NO_MEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return error_not_supported;
        default:  // LIBUSB_ERROR_OTHER and anything a later libusb adds
            return ERROR_GEN_FAILURE;
    }
}

DWORD transfer_status_code(int transfer_status) {
    switch (transfer_status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return 0;
        case LIBUSB_TRANSFER_ERROR:
            return ERROR_IO_DEVICE;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return ERROR_SEM_TIMEOUT;
        case LIBUSB_TRANSFER_CANCELLED:
            return ERROR_OPERATION_ABORTED;
        case LIBUSB_TRANSFER_STALL:
            return ERROR_GEN_FAILURE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return ERROR_DEVICE_NOT_CONNECTED;
        case LIBUSB_TRANSFER_OVERFLOW:
            return ERROR_IO_DEVICE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace usbdrv
