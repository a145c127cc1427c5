/* The two control codes: each request checked as the vendor driver's rules set it, recorded,
 * numbered within its kind, and answered, failed, queued on its link or left hanging as the
 * open's scenario says. */
#include "driver.h"

#define CONTROL_TRANSFER 0x00220020u /* METHOD_BUFFERED */
#define DATA_TRANSFER 0x0022004Bu    /* METHOD_NEITHER */
#define BLOCK_BYTES 38
#define REPLY_BYTES 21

static unsigned le16(const UCHAR* at) {
    return at[0] | (unsigned)at[1] << 8;
}

static ULONG le32(const UCHAR* at) {
    return at[0] | (ULONG)at[1] << 8 | (ULONG)at[2] << 16 | (ULONG)at[3] << 24;
}

static int all_zero(const UCHAR* at, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        if (at[i] != 0) {
            return 0;
        }
    }
    return 1;
}

/* Vendor request 1, device to host, its 21 bytes right behind the block, one buffer both ways
 * (METHOD_BUFFERED copies it in and back). */
static int good_control(const UCHAR* block, ULONG in_length, ULONG out_length) {
    return in_length == out_length && in_length == BLOCK_BYTES + REPLY_BYTES && block[0] == 0xC0 &&
           block[1] == 1 && le16(block + 4) == 0 && le16(block + 6) == REPLY_BYTES &&
           block[12] == 0 && block[13] == 0 && all_zero(block + 14, 12) && le32(block + 26) == 0 &&
           le32(block + 30) == BLOCK_BYTES && le32(block + 34) == REPLY_BYTES;
}

/* Nothing but a bulk endpoint address, and a data buffer. */
static int good_data(const UCHAR* block, ULONG in_length, const void* out, ULONG out_length) {
    return in_length == BLOCK_BYTES && all_zero(block, 13) && all_zero(block + 14, 24) &&
           (block[13] == 0x81 || block[13] == 0x01) && out != NULL && out_length > 0;
}

static int nth_matches(const TestdevNth* nth, ULONG number) {
    if (nth->count == 0) {
        return 0;
    }
    for (ULONG i = 0; i < nth->count && i < TESTDEV_MOST_NTH; ++i) {
        if (nth->items[i] == number) {
            return 1;
        }
    }
    const ULONG last =
        nth->items[(nth->count < TESTDEV_MOST_NTH ? nth->count : TESTDEV_MOST_NTH) - 1];
    return nth->and_later && number > last;
}

static void hex(char* to, const UCHAR* bytes, ULONG count) {
    static const char digits[] = "0123456789abcdef";
    for (ULONG i = 0; i < count; ++i) {
        to[2 * i] = digits[bytes[i] >> 4];
        to[2 * i + 1] = digits[bytes[i] & 15];
    }
    to[2 * count] = 0;
}

static NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS refuse(PIRP irp, ULONG code, const UCHAR* block, ULONG in_length,
                       ULONG out_length) {
    char block_hex[2 * BLOCK_BYTES + 1];
    hex(block_hex, block, block == NULL ? 0 : (in_length < BLOCK_BYTES ? in_length : BLOCK_BYTES));
    log_line("refused ioctl=0x%08lX in=%lu out=%lu block=%s\n", (unsigned long)code,
             (unsigned long)in_length, (unsigned long)out_length, block_hex);
    return finish(irp, STATUS_INVALID_PARAMETER, 0);
}

static void put_le(UCHAR* at, ULONGLONG value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = (UCHAR)(value >> (8 * i));
    }
}

/* Link time of `bytes` at `mbps` 2^20 bytes/s, in 100 ns units; rate 0 takes none. */
static LONGLONG link_time(ULONG bytes, ULONG mbps) {
    return mbps == 0 ? 0 : (LONGLONG)bytes * 10000000LL / ((LONGLONG)mbps << 20);
}

/* When a request that arrives now and takes `duration` on its endpoint's link is done: the
 * link serves one request at a time, and the worker's late completion of the one before is
 * credited back, so that only the host's turnaround costs link time. */
static LONGLONG due_on_link(OpenFile* open, ULONG slot, LONGLONG duration) {
    const LONGLONG arrival = now_100ns() - InterlockedCompareExchange64(&open->late_by[slot], 0, 0);
    LONGLONG start = open->free_at[slot] > arrival ? open->free_at[slot] : arrival;
    open->free_at[slot] = start + duration;
    return start + duration;
}

/* Ends or queues an accepted request by the scenario's rules for its kind. */
static NTSTATUS answer(PIRP irp, OpenFile* open, ULONG slot, ULONG number, const TestdevFail* fail,
                       const TestdevNth* hang, ULONG_PTR information, LONGLONG duration,
                       int at_once) {
    if (nth_matches(&fail->nth, number) && fail->at_once) {
        return finish(irp, (NTSTATUS)fail->status, 0);
    }
    if (nth_matches(hang, number)) {
        return queue_request(irp, slot, number, DUE_NEVER, STATUS_SUCCESS, 0);
    }
    const NTSTATUS status =
        nth_matches(&fail->nth, number) ? (NTSTATUS)fail->status : STATUS_SUCCESS;
    if (at_once) {
        return finish(irp, status, information);
    }
    return queue_request(irp, slot, number, due_on_link(open, slot, duration), status, information);
}

static NTSTATUS control_transfer(PIRP irp, OpenFile* open, ULONG in_length, ULONG out_length) {
    UCHAR* buffer = irp->AssociatedIrp.SystemBuffer;
    if (buffer == NULL || in_length < BLOCK_BYTES || !good_control(buffer, in_length, out_length)) {
        return refuse(irp, CONTROL_TRANSFER, buffer, in_length, out_length);
    }
    const ULONG number = ++open->numbers[SLOT_EP0];
    char block_hex[2 * BLOCK_BYTES + 1];
    hex(block_hex, buffer, BLOCK_BYTES);
    log_line("request ep=0x00 n=%lu ioctl=0x%08lX in=%lu out=%lu block=%s\n", (unsigned long)number,
             (unsigned long)CONTROL_TRANSFER, (unsigned long)in_length, (unsigned long)out_length,
             block_hex);
    const TestdevScenario* s = &open->scenario;
    const ULONGLONG later = number - 1;
    put_le(buffer + BLOCK_BYTES, s->phy_start + later * s->phy_step, 8);
    put_le(buffer + BLOCK_BYTES + 8, s->lnk_start + later * s->lnk_step, 8);
    put_le(buffer + BLOCK_BYTES + 16, number, 4);
    buffer[BLOCK_BYTES + 20] = buffer[2];
    const ULONG reported = s->ep0_bytes < out_length ? s->ep0_bytes : out_length;
    return answer(irp, open, SLOT_EP0, number, &s->ep0_fail, &s->ep0_hang, reported,
                  (LONGLONG)s->ep0_us * 10, 0);
}

/* Whether an OUT buffer repeats its first 8 bytes (the two pattern words) to its end. */
static int repeats_first_eight(const UCHAR* data, ULONG length) {
    return length < 8 || RtlCompareMemory(data, data + 8, length - 8) == length - 8;
}

/* Under Wine the METHOD_NEITHER buffers are copies inside the driver's own process, so the
 * worker thread may still fill or read them after this call returns. */
static NTSTATUS data_transfer(PIRP irp, OpenFile* open, PIO_STACK_LOCATION stack) {
    const UCHAR* block = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    const ULONG in_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR* data = irp->UserBuffer;
    if (block == NULL || in_length < BLOCK_BYTES ||
        !good_data(block, in_length, data, out_length)) {
        return refuse(irp, DATA_TRANSFER, block, in_length, out_length);
    }
    const int in = block[13] == 0x81;
    const ULONG slot = in ? SLOT_IN : SLOT_OUT;
    const ULONG number = ++open->numbers[slot];
    const TestdevScenario* s = &open->scenario;
    char block_hex[2 * BLOCK_BYTES + 1];
    hex(block_hex, block, BLOCK_BYTES);
    if (in) {
        RtlFillMemory(data, out_length, 0x5A);
        log_line("request ep=0x81 n=%lu ioctl=0x%08lX in=%lu out=%lu block=%s\n",
                 (unsigned long)number, (unsigned long)DATA_TRANSFER, (unsigned long)in_length,
                 (unsigned long)out_length, block_hex);
    } else {
        char data_hex[17];
        hex(data_hex, data, out_length < 8 ? out_length : 8);
        log_line("request ep=0x01 n=%lu ioctl=0x%08lX in=%lu out=%lu block=%s data=%s uniform=%d\n",
                 (unsigned long)number, (unsigned long)DATA_TRANSFER, (unsigned long)in_length,
                 (unsigned long)out_length, block_hex, data_hex,
                 repeats_first_eight(data, out_length));
    }
    const TestdevShort* short_rule = in ? &s->read_short : &s->write_short;
    const ULONG moved = nth_matches(&short_rule->nth, number) ? short_rule->bytes : out_length;
    return answer(irp, open, slot, number, in ? &s->read_fail : &s->write_fail,
                  in ? &s->read_hang : &s->write_hang, moved,
                  link_time(out_length, in ? s->read_mbps : s->write_mbps), s->at_once != 0);
}

NTSTATUS dispatch_device_control(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    OpenFile* open = stack->FileObject != NULL ? stack->FileObject->FsContext : NULL;
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    (void)device;
    if (open == NULL) {
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    if (code == CONTROL_TRANSFER) {
        return control_transfer(irp, open, in_length, out_length);
    }
    if (code == DATA_TRANSFER) {
        return data_transfer(irp, open, stack);
    }
    return refuse(irp, code, NULL, in_length, out_length);
}
