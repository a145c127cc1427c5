// Stopping a test run from outside: Ctrl+C or Ctrl+Break (on other hosts SIGINT, SIGTERM or
// SIGHUP) ends the run as ESC does; a second one ends the process at once.
#pragma once

#include "platform/platform.h"

// Registers the console control handler. Called on the main thread before any other thread is
// started. Returns 0 for success, 1 when the platform refused it (the platform's default action
// then stays: Ctrl+C ends the process).
int install_console_stop(void);
