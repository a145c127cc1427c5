// Console control handlers on a host without a console: the signals that ask a program to end
// are blocked in every thread and taken by one thread that waits for them, which calls the
// handlers in ordinary thread context, where they may signal events and take locks.
#include "portable/console_control.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "portable/errors.h"
#include "portable/same_request.h"
#include "portable/terminal_mode.h"

namespace {

// Plain data only: the waiting thread may still read them while the process exits.
const int most_handlers = 16;
std::mutex handlers_lock;
PHANDLER_ROUTINE handlers[most_handlers];
int handler_count = 0;
bool ignore_ctrl_c = false;

std::once_flag waiting_started;
sigset_t control_signals;

DWORD control_type_of(int signal_number) {
    return signal_number == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
}

// The default action of a console control event: the process ends as the signal's default
// action ends it, so that its parent sees which signal it was.
[[noreturn]] void end_by_signal(int signal_number) {
    standin::restore_terminal();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // not reached: the default action of each ends the process
}

// Hands the signal to the handlers; returns false when it was not handed on (Ctrl+C ignored).
bool deliver(int signal_number) {
    const DWORD control_type = control_type_of(signal_number);
    PHANDLER_ROUTINE chain[most_handlers];
    int count = 0;
    {
        std::lock_guard<std::mutex> hold(handlers_lock);
        if (control_type == CTRL_C_EVENT && ignore_ctrl_c) {
            return false;
        }
        count = handler_count;
        for (int i = 0; i < count; ++i) {
            chain[i] = handlers[i];
        }
    }
    for (int i = count - 1; i >= 0; --i) {
        if (chain[i](control_type)) {
            return true;
        }
    }
    end_by_signal(signal_number);
}

void wait_for_signals() {
    long long request_ms = -1;  // when the last request was handed on, -1: none yet
    for (;;) {
        siginfo_t info;
        const int signal_number = sigwaitinfo(&control_signals, &info);
        if (signal_number <= 0) {
            continue;
        }
        const long long at = standin::monotonic_milliseconds();
        if (standin::repeats_request(request_ms, at)) {
            continue;
        }
        if (deliver(signal_number)) {
            request_ms = at;
        }
    }
}

void start_waiting() {
    sigemptyset(&control_signals);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&control_signals, signal_number);
        }
    }
    pthread_sigmask(SIG_BLOCK, &control_signals, nullptr);
    // Started after the block, so it inherits it, as sigwait requires.
    std::thread(wait_for_signals).detach();
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    std::call_once(waiting_started, start_waiting);
    std::lock_guard<std::mutex> hold(handlers_lock);
    if (handler == nullptr) {
        ignore_ctrl_c = add != FALSE;
        return TRUE;
    }
    if (add) {
        if (handler_count == most_handlers) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        handlers[handler_count++] = handler;
        return TRUE;
    }
    for (int i = handler_count - 1; i >= 0; --i) {
        if (handlers[i] == handler) {
            for (int j = i + 1; j < handler_count; ++j) {
                handlers[j - 1] = handlers[j];
            }
            --handler_count;
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
