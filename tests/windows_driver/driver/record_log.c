/* What the driver saw, as text lines kept in memory and written whole to the scenario's log
 * file at every close; and the scenario record read from the registry at every open. */
#include <stdarg.h>
#include <stdio.h>

#include "driver.h"

#define LOG_BYTES (4u << 20)

static KSPIN_LOCK log_lock;
static LONG log_lock_ready;
static char* log_text;
static ULONG log_length;
static ULONG log_dropped;
static ULONG log_generation;
static LONGLONG log_started_at;
static WCHAR log_path[TESTDEV_LOG_PATH_CHARS];

static void lock_log(KIRQL* irql) {
    if (InterlockedCompareExchange(&log_lock_ready, 1, 0) == 0) {
        KeInitializeSpinLock(&log_lock);
    }
    KeAcquireSpinLock(&log_lock, irql);
}

/* A record with a new generation starts a new log, at the path it names. */
void log_start(const TestdevScenario* scenario) {
    KIRQL irql;
    lock_log(&irql);
    if (log_text == NULL) {
        log_text = ExAllocatePoolWithTag(NonPagedPool, LOG_BYTES, TESTDEV_POOL_TAG);
    }
    if (scenario->generation != log_generation) {
        log_generation = scenario->generation;
        log_length = 0;
        log_dropped = 0;
        log_started_at = now_100ns();
        RtlCopyMemory(log_path, scenario->log_path, sizeof(log_path));
        log_path[TESTDEV_LOG_PATH_CHARS - 1] = 0;
    }
    KeReleaseSpinLock(&log_lock, irql);
}

/* Each line begins with the milliseconds since the log began. */
void log_line(const char* format, ...) {
    char line[320];
    const int prefix =
        _snprintf(line, 24, "%lu ", (unsigned long)((now_100ns() - log_started_at) / 10000));
    va_list arguments;
    va_start(arguments, format);
    int length = _vsnprintf(line + prefix, sizeof(line) - 1 - prefix, format, arguments);
    va_end(arguments);
    length = length < 0 ? (int)sizeof(line) - 1 : length + prefix;
    KIRQL irql;
    lock_log(&irql);
    /* Room is kept for the last lines of a run (its close) even when the log is full. */
    const ULONG room = LOG_BYTES - log_length;
    const int closing = format[0] == 'c' && (format[1] == 'l' || format[1] == 'a');
    if (log_text != NULL && ((ULONG)length + 4096 < room || (closing && (ULONG)length < room))) {
        RtlCopyMemory(log_text + log_length, line, length);
        log_length += length;
    } else {
        ++log_dropped;
    }
    KeReleaseSpinLock(&log_lock, irql);
}

/* Rewrites the log file with everything so far; the last line tells how many were dropped. */
void log_flush(void) {
    KIRQL irql;
    lock_log(&irql);
    const ULONG length = log_length;
    const ULONG dropped = log_dropped;
    WCHAR path[TESTDEV_LOG_PATH_CHARS];
    RtlCopyMemory(path, log_path, sizeof(path));
    KeReleaseSpinLock(&log_lock, irql);
    if (path[0] == 0 || log_text == NULL) {
        return;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    IO_STATUS_BLOCK io;
    HANDLE file;
    NTSTATUS status = ZwCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, NULL,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OVERWRITE_IF,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
    if (!NT_SUCCESS(status)) {
        return;
    }
    ZwWriteFile(file, NULL, NULL, NULL, &io, log_text, length, NULL, NULL);
    char tail[64];
    const int tail_length =
        _snprintf(tail, sizeof(tail) - 1, "dropped=%lu\n", (unsigned long)dropped);
    if (tail_length > 0) {
        ZwWriteFile(file, NULL, NULL, NULL, &io, tail, (ULONG)tail_length, NULL, NULL);
    }
    ZwClose(file);
}

/* 0 when a whole record of this layout was read. */
int read_scenario(TestdevScenario* scenario) {
    UNICODE_STRING key_name, value_name;
    RtlInitUnicodeString(&key_name,
                         L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\"
                         L"corvantel_testdev\\Parameters");
    RtlInitUnicodeString(&value_name, L"Scenario");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &key_name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        return 1;
    }
    const ULONG size = sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(TestdevScenario);
    KEY_VALUE_PARTIAL_INFORMATION* value = ExAllocatePoolWithTag(PagedPool, size, TESTDEV_POOL_TAG);
    int result = 1;
    ULONG got = 0;
    if (value != NULL &&
        NT_SUCCESS(
            ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, value, size, &got)) &&
        value->DataLength == sizeof(TestdevScenario)) {
        RtlCopyMemory(scenario, value->Data, sizeof(TestdevScenario));
        result =
            scenario->magic == TESTDEV_RECORD_MAGIC && scenario->size == sizeof(TestdevScenario)
                ? 0
                : 1;
    }
    if (value != NULL) {
        ExFreePoolWithTag(value, TESTDEV_POOL_TAG);
    }
    ZwClose(key);
    return result;
}
