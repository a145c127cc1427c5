/* The test driver's entry: root-enumerated devices of the tool's interface class, their Plug
 * and Play start and removal, and the open and close of a handle with its own scenario. */
#include "driver.h"

static const GUID interface_class = {
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};

static LONG open_handles;
static LONG opens;

/* Every device added, so that the scenario's device count can show or hide its interface. */
static KSPIN_LOCK devices_lock;
static DeviceExtension* devices[MOST_DEVICES];
static volatile LONG present_count = 1;

/* Enables the interface only when the device has started and its index is below present_count.
   InterlockedExchange returns the old flag, so the interface state changes only when the flag
   changes. For example, if the count drops from 3 to 1, the device with index 2 goes from 1 to 0
   and is disabled, while calling again with the same count does nothing. */
static void show_or_hide(DeviceExtension* ext) {
    const LONG enable = ext->started && ext->index < (ULONG)present_count;
    if (InterlockedExchange(&ext->enabled, enable) != enable) {
        IoSetDeviceInterfaceState(&ext->interface_name, enable ? TRUE : FALSE);
    }
}

/* Stores the count before walking the devices. It copies the table under the spin lock and calls
   show_or_hide only after releasing it, because IoSetDeviceInterfaceState must run at
   PASSIVE_LEVEL and holding a spin lock raises IRQL. */
void present_devices(ULONG count) {
    KIRQL irql;
    DeviceExtension* found[MOST_DEVICES];
    InterlockedExchange(&present_count, (LONG)count);
    KeAcquireSpinLock(&devices_lock, &irql);
    RtlCopyMemory(found, devices, sizeof(found));
    KeReleaseSpinLock(&devices_lock, irql);
    for (int i = 0; i < MOST_DEVICES; ++i) {
        if (found[i] != NULL) {
            show_or_hide(found[i]);
        }
    }
}

/* Puts ext in the first slot holding `replaced`. Passing NULL as `replaced` fills a free slot (an
   add), and passing NULL as ext clears the device's slot (a removal). When all MOST_DEVICES slots
   are taken, an added device finds no slot and is not tracked. */
static void remember_device(DeviceExtension* ext, DeviceExtension* replaced) {
    KIRQL irql;
    KeAcquireSpinLock(&devices_lock, &irql);
    for (int i = 0; i < MOST_DEVICES; ++i) {
        if (devices[i] == replaced) {
            devices[i] = ext;
            break;
        }
    }
    KeReleaseSpinLock(&devices_lock, irql);
}

/* The instance number from a link name like \??\ROOT#NAME#0001#{...}. */
static ULONG instance_number(const UNICODE_STRING* name) {
    ULONG hashes = 0, value = 0;
    for (USHORT i = 0; i < name->Length / sizeof(WCHAR); ++i) {
        WCHAR c = name->Buffer[i];
        if (c == L'#') {
            if (++hashes == 3) {
                break;
            }
        } else if (hashes == 2 && c >= L'0' && c <= L'9') {
            value = value * 10 + (ULONG)(c - L'0');
        }
    }
    return value;
}

/* The extension is zeroed, so started and enabled begin at 0 and the interface stays off until the
   start. Clearing DO_DEVICE_INITIALIZING comes last, after the index is set and the device is
   remembered. */
static NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), NULL, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DeviceExtension* ext = device->DeviceExtension;
    RtlZeroMemory(ext, sizeof(*ext));
    status = IoRegisterDeviceInterface(pdo, &interface_class, NULL, &ext->interface_name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    ext->index = instance_number(&ext->interface_name);
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    remember_device(ext, NULL);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static NTSTATUS forward(DeviceExtension* ext, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

/* A start marks the device started and enables its interface if its index is below the count. A
   removal first drops the device from the table so present_devices no longer reaches it, disables
   the interface if it was enabled, forwards the request, and only then detaches and frees. */
static NTSTATUS dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* ext = device->DeviceExtension;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            InterlockedExchange(&ext->started, 1);
            show_or_hide(ext);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return forward(ext, irp);
        case IRP_MN_REMOVE_DEVICE: {
            remember_device(NULL, ext);
            if (InterlockedExchange(&ext->enabled, 0)) {
                IoSetDeviceInterfaceState(&ext->interface_name, FALSE);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = forward(ext, irp);
            IoDetachDevice(ext->lower);
            RtlFreeUnicodeString(&ext->interface_name);
            IoDeleteDevice(device);
            return status;
        }
        default:
            return forward(ext, irp);
    }
}

/* Every request completed here carries no data, so Information is always 0. */
static NTSTATUS complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* Each open reads the scenario anew, so each program run gets the one written before it. */
static NTSTATUS dispatch_create(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* ext = device->DeviceExtension;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    OpenFile* open = ExAllocatePoolWithTag(NonPagedPool, sizeof(OpenFile), TESTDEV_POOL_TAG);
    if (open == NULL) {
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(open, sizeof(*open));
    /* Without a valid scenario record the open fails, so a program cannot open the device until
       one is written. */
    if (read_scenario(&open->scenario) != 0) {
        ExFreePoolWithTag(open, TESTDEV_POOL_TAG);
        return complete(irp, STATUS_DEVICE_CONFIGURATION_ERROR);
    }
    /* log_start runs before log_line, so the first line of a new generation's log is this open. */
    log_start(&open->scenario);
    open->device_index = ext->index;
    file->FsContext = open;
    LONG handles = InterlockedIncrement(&open_handles);
    log_line("open n=%ld device=%lu handles=%ld\n", (long)InterlockedIncrement(&opens),
             (unsigned long)ext->index, (long)handles);
    return complete(irp, STATUS_SUCCESS);
}

/* What a handle's end records: the requests of each kind it made, and those still pending. */
static void log_end(const char* word, PFILE_OBJECT file, const OpenFile* open, LONG handles) {
    log_line("%s device=%lu pending=%lu ep0=%lu read=%lu write=%lu handles=%ld\n", word,
             (unsigned long)open->device_index, (unsigned long)queued_for_file(file),
             (unsigned long)open->numbers[SLOT_EP0], (unsigned long)open->numbers[SLOT_IN],
             (unsigned long)open->numbers[SLOT_OUT], (long)handles);
    log_flush();
}

/* CloseHandle (Wine 8 may go straight to the close): pending requests are recorded, not
 * cancelled. */
static NTSTATUS dispatch_cleanup(PDEVICE_OBJECT device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    (void)device;
    if (file->FsContext != NULL) {
        /* The count is passed unchanged, since open_handles is decremented only at close. */
        log_end("cleanup", file, file->FsContext, open_handles);
    }
    return complete(irp, STATUS_SUCCESS);
}

static NTSTATUS dispatch_close(PDEVICE_OBJECT device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    OpenFile* open = file->FsContext;
    (void)device;
    if (open != NULL) {
        /* The counts are logged before the OpenFile is freed. Clearing FsContext makes a later
           completion by the worker find NULL and skip recording late_by. */
        log_end("close", file, open, InterlockedDecrement(&open_handles));
        file->FsContext = NULL;
        ExFreePoolWithTag(open, TESTDEV_POOL_TAG);
    }
    return complete(irp, STATUS_SUCCESS);
}

static NTSTATUS dispatch_other(PDEVICE_OBJECT device, PIRP irp) {
    return forward(device->DeviceExtension, irp);
}

static void driver_unload(PDRIVER_OBJECT driver) {
    (void)driver;
    /* Waits until the worker thread has ended. */
    stop_link_worker();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    (void)registry_path;
    /* The lock is set up before the worker starts, because the worker's follow_device_count calls
       present_devices, which takes this lock. */
    KeInitializeSpinLock(&devices_lock);
    NTSTATUS status = start_link_worker();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    /* Every major function first defaults to forwarding to the lower driver; the ones handled here
       are then set over that default. */
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        driver->MajorFunction[i] = dispatch_other;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_cleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_device_control;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = driver_unload;
    return STATUS_SUCCESS;
}
