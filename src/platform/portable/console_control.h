// Console control events: Ctrl+C and Ctrl+Break as a Windows console program receives them. Here
// SIGINT arrives as CTRL_C_EVENT, SIGTERM and SIGHUP as CTRL_BREAK_EVENT.
#pragma once

#include "portable/types.h"

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD control_type);

// Adds `handler` (add TRUE) or removes it (add FALSE). The handlers run one at a time on a
// thread of the stand-in, the last added first, until one returns TRUE; when none does, the
// default action ends the process by the signal, the terminal's mode given back first. A null
// handler with add TRUE makes the process ignore CTRL_C_EVENT, with FALSE heed it again.
// The first call blocks the three signals in the calling thread, so it must come before any
// other thread is started: every later thread inherits the block, and only the stand-in's
// thread takes them. A signal that comes within standin::same_request_ms of one that was handed
// to the handlers, whichever of the three and from whichever sender, repeats that request and
// is dropped. A signal the process was started ignoring (nohup, a background job of a
// shell without job control) stays ignored. Returns FALSE with ERROR_INVALID_PARAMETER for the
// removal of a handler that was not added, with ERROR_NOT_ENOUGH_MEMORY when too many are.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
