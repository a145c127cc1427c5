/* Pending requests: queued with the time their link would complete them, completed by one
 * worker thread when due (or never, for a hang), or ended by a cancel. */
#include "driver.h"

static KSPIN_LOCK queue_lock;
static LIST_ENTRY queue;
static KEVENT queue_changed;
static PVOID worker;
static volatile LONG stopping;

/* Irp->Tail.Overlay.DriverContext holds, while queued, the due time, the final status, and
 * the slot and number (pointer-sized words: the driver is 64-bit only). */
#define DUE(irp) ((LONGLONG)(ULONG_PTR)(irp)->Tail.Overlay.DriverContext[0])
#define FINAL_STATUS(irp) ((NTSTATUS)(ULONG_PTR)(irp)->Tail.Overlay.DriverContext[1])
#define SLOT_AND_NUMBER(irp) ((ULONG_PTR)(irp)->Tail.Overlay.DriverContext[2])

LONGLONG now_100ns(void) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

static const unsigned endpoint_of_slot[SLOT_COUNT] = {0x00, 0x01, 0x81};

/* Wine calls this with the cancel spin lock held. */
static void cancel_request(PDEVICE_OBJECT device, PIRP irp) {
    KIRQL irql;
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&queue_lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&queue_lock, irql);
    const ULONG_PTR tag = SLOT_AND_NUMBER(irp);
    log_line("cancel ep=0x%02X n=%lu\n", endpoint_of_slot[tag & 3], (unsigned long)(tag >> 2));
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS queue_request(PIRP irp, ULONG slot, ULONG number, LONGLONG due, NTSTATUS status,
                       ULONG_PTR information) {
    KIRQL irql;
    irp->Tail.Overlay.DriverContext[0] = (PVOID)(ULONG_PTR)due;
    irp->Tail.Overlay.DriverContext[1] = (PVOID)(ULONG_PTR)(ULONG)status;
    irp->Tail.Overlay.DriverContext[2] = (PVOID)(((ULONG_PTR)number << 2) | slot);
    irp->IoStatus.Information = information;
    IoMarkIrpPending(irp);
    KeAcquireSpinLock(&queue_lock, &irql);
    IoSetCancelRoutine(irp, cancel_request);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        /* Cancelled before it was queued, and the routine will not run. */
        KeReleaseSpinLock(&queue_lock, irql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    InsertTailList(&queue, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&queue_lock, irql);
    KeSetEvent(&queue_changed, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

ULONG queued_for_file(PFILE_OBJECT file) {
    KIRQL irql;
    ULONG count = 0;
    KeAcquireSpinLock(&queue_lock, &irql);
    for (PLIST_ENTRY at = queue.Flink; at != &queue; at = at->Flink) {
        PIRP irp = CONTAINING_RECORD(at, IRP, Tail.Overlay.ListEntry);
        if (IoGetCurrentIrpStackLocation(irp)->FileObject == file) {
            ++count;
        }
    }
    KeReleaseSpinLock(&queue_lock, irql);
    return count;
}

/* Takes the due requests off the queue (those whose cancel has not begun) and returns when the
 * next one is due. */
static LONGLONG take_due(LIST_ENTRY* done) {
    KIRQL irql;
    LONGLONG now = now_100ns(), next = DUE_NEVER;
    KeAcquireSpinLock(&queue_lock, &irql);
    for (PLIST_ENTRY at = queue.Flink; at != &queue;) {
        PIRP irp = CONTAINING_RECORD(at, IRP, Tail.Overlay.ListEntry);
        at = at->Flink;
        if (DUE(irp) <= now && IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            InsertTailList(done, &irp->Tail.Overlay.ListEntry);
        } else if (DUE(irp) > now && DUE(irp) < next) {
            next = DUE(irp);
        }
    }
    KeReleaseSpinLock(&queue_lock, irql);
    return next;
}

/* The scenario's device count applies as soon as it is written, so that the set-up sees the
 * devices it asked for before the program runs. */
static void follow_device_count(LONGLONG* checked_at) {
    const LONGLONG now = now_100ns();
    if (now - *checked_at < 200000) {
        return;
    }
    *checked_at = now;
    TestdevScenario* scenario =
        ExAllocatePoolWithTag(PagedPool, sizeof(TestdevScenario), TESTDEV_POOL_TAG);
    if (scenario != NULL) {
        if (read_scenario(scenario) == 0) {
            present_devices(scenario->devices);
        }
        ExFreePoolWithTag(scenario, TESTDEV_POOL_TAG);
    }
}

static void worker_main(PVOID context) {
    LONGLONG checked_at = 0;
    (void)context;
    while (!stopping) {
        follow_device_count(&checked_at);
        LIST_ENTRY done;
        InitializeListHead(&done);
        const LONGLONG next = take_due(&done);
        const LONGLONG completed_at = now_100ns();
        while (!IsListEmpty(&done)) {
            PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
            OpenFile* open = IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext;
            if (open != NULL) {
                InterlockedExchange64(&open->late_by[SLOT_AND_NUMBER(irp) & 3],
                                      completed_at - DUE(irp));
            }
            irp->IoStatus.Status = FINAL_STATUS(irp);
            if (!NT_SUCCESS(irp->IoStatus.Status)) {
                irp->IoStatus.Information = 0;
            }
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        /* Sleep until the next request is due or another one arrives; at most 20 ms. */
        LONGLONG wait = next == DUE_NEVER ? 200000 : next - now_100ns();
        if (wait > 200000) {
            wait = 200000;
        }
        if (wait > 0) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -wait;
            KeWaitForSingleObject(&queue_changed, Executive, KernelMode, FALSE, &timeout);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS start_link_worker(void) {
    HANDLE thread;
    KeInitializeSpinLock(&queue_lock);
    InitializeListHead(&queue);
    KeInitializeEvent(&queue_changed, SynchronizationEvent, FALSE);
    NTSTATUS status =
        PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, worker_main, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, NULL, KernelMode, &worker, NULL);
    ZwClose(thread);
    return status;
}

void stop_link_worker(void) {
    InterlockedExchange(&stopping, 1);
    KeSetEvent(&queue_changed, IO_NO_INCREMENT, FALSE);
    if (worker != NULL) {
        KeWaitForSingleObject(worker, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(worker);
    }
}
