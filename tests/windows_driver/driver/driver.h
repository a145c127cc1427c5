/* The test driver's parts and what they share: devices and opens (driver_entry.c), request
 * checks and answers (requests.c), the link model that completes pending requests
 * (link_queue.c), and the log of what the driver saw (record_log.c). */
#ifndef CORVANTEL_TESTDEV_DRIVER_H
#define CORVANTEL_TESTDEV_DRIVER_H

#include <ntddk.h>

#include "../scenario_record.h"

#define TESTDEV_POOL_TAG 0x76644354u

enum { SLOT_EP0 = 0, SLOT_OUT = 1, SLOT_IN = 2, SLOT_COUNT = 3 };

#define MOST_DEVICES 8

typedef struct DeviceExtension {
    PDEVICE_OBJECT lower;
    UNICODE_STRING interface_name;
    ULONG index;  /* the instance number of ROOT\...\NNNN */
    LONG started; /* IRP_MN_START_DEVICE seen */
    LONG enabled; /* its interface is enabled: index < the scenario's device count */
} DeviceExtension;

/* One open handle (the file object's FsContext): its own scenario and request numbering. */
typedef struct OpenFile {
    TestdevScenario scenario;
    ULONG device_index;
    ULONG numbers[SLOT_COUNT];    /* requests received of each kind */
    LONGLONG free_at[SLOT_COUNT]; /* when each endpoint's link is free again, 100 ns units */
    /* How late the worker completed the last request of each endpoint after it was due: that
     * time is the model's own, not the host's, and is credited back to the next request. */
    volatile LONGLONG late_by[SLOT_COUNT];
} OpenFile;

/* driver_entry.c: the devices whose index is below `count` show their interface. */
void present_devices(ULONG count);

/* requests.c */
NTSTATUS dispatch_device_control(PDEVICE_OBJECT device, PIRP irp);

/* link_queue.c: pending requests, completed by a worker thread when due, or cancelled. */
NTSTATUS start_link_worker(void);
void stop_link_worker(void);
LONGLONG now_100ns(void);
#define DUE_NEVER 0x7FFFFFFFFFFFFFFFLL
/* Marks the request pending and queues it to end with `status` and `information` at `due`. */
NTSTATUS queue_request(PIRP irp, ULONG slot, ULONG number, LONGLONG due, NTSTATUS status,
                       ULONG_PTR information);
/* Requests of this file object still queued. */
ULONG queued_for_file(PFILE_OBJECT file);

/* record_log.c */
void log_start(const TestdevScenario* scenario);
void log_line(const char* format, ...);
void log_flush(void);
int read_scenario(TestdevScenario* scenario);

#endif
