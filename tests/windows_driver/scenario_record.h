/* The scenario as the test driver reads it at each open: a plain binary record that the
 * user-mode set-up writes into the registry after parsing the scenario text. Shared by the
 * driver (C) and the set-up (C++); the layout is the same in 32-bit and 64-bit builds. */
#ifndef CORVANTEL_TESTDEV_SCENARIO_RECORD_H
#define CORVANTEL_TESTDEV_SCENARIO_RECORD_H

#include <stdint.h>

#define TESTDEV_SERVICE_NAME "corvantel_testdev"
#define TESTDEV_HARDWARE_ID "corvantel_testdev"
/* Under HKEY_LOCAL_MACHINE; the value TESTDEV_SCENARIO_VALUE holds a TestdevScenario. */
#define TESTDEV_PARAMETERS_KEY "System\\CurrentControlSet\\Services\\corvantel_testdev\\Parameters"
#define TESTDEV_SCENARIO_VALUE "Scenario"
#define TESTDEV_RECORD_MAGIC 0x56444354u /* "TCDV" */
#define TESTDEV_MOST_NTH 16
#define TESTDEV_LOG_PATH_CHARS 260

/* Which requests of a kind a rule hits, counted from 1: items[0..count-1] in rising order,
 * and with and_later every request after the last item too. count 0: none. */
typedef struct TestdevNth {
    uint32_t count;
    uint32_t and_later;
    uint32_t items[TESTDEV_MOST_NTH];
} TestdevNth;

typedef struct TestdevFail {
    TestdevNth nth;
    uint32_t status; /* the NTSTATUS the request ends with */
    uint32_t at_once;
} TestdevFail;

typedef struct TestdevShort {
    TestdevNth nth;
    uint32_t bytes;
} TestdevShort;

typedef struct TestdevScenario {
    uint64_t phy_start, phy_step, lnk_start, lnk_step;
    uint32_t magic;
    uint32_t size; /* sizeof(TestdevScenario) */
    /* Changes with every record written: the first open under a new generation starts a new
     * log, so each program run gets a log of its own. */
    uint32_t generation;
    uint32_t devices;               /* devices 0 to devices-1 show their interface */
    uint32_t read_mbps, write_mbps; /* 2^20 bytes/s; 0: no link time */
    uint32_t at_once;
    uint32_t ep0_bytes;
    uint32_t ep0_us;
    TestdevFail read_fail, write_fail, ep0_fail;
    TestdevNth read_hang, write_hang, ep0_hang;
    TestdevShort read_short, write_short;
    /* Where the driver writes what it saw: an NT path such as \??\C:\x\log.txt, UTF-16,
     * zero-terminated; empty: no log file. */
    uint16_t log_path[TESTDEV_LOG_PATH_CHARS];
} TestdevScenario;

#endif
