// The console control handler: the first Ctrl+C or Ctrl+Break requests the stop, so the run shuts
// down as after ESC, with the same messages and the exit status the run stored; a later one
// declines, and the platform's default action ends the process at once.
#include "app/console_stop.h"

#include "run/run_state.h"

// 1 once a console control event has requested the stop. Interlocked exchange: the platform may
// call the handler on a thread of its own for each event, two of them at once.
static volatile LONG stop_requested_from_console = 0;

static BOOL WINAPI on_console_control(DWORD control_type) {
    if (control_type != CTRL_C_EVENT && control_type != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (InterlockedExchange(&stop_requested_from_console, 1) != 0) {
        return FALSE;
    }
    request_stop();
    return TRUE;
}

int install_console_stop(void) {
    return SetConsoleCtrlHandler(on_console_control, TRUE) ? 0 : 1;
}
