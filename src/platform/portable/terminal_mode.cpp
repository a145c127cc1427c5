// Raw terminal input for the stand-in's keyboard on the controlling terminal, taken while the
// process is in the terminal's foreground, given back on Ctrl+Z and restored at exit and in the
// handlers of every catchable signal that ends a process.
#include "portable/terminal_mode.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace standin {

namespace {

// Taken by the threads that change the terminal's mode; the signal handlers take no lock and
// go by the atomics alone.
std::mutex terminal_lock;
bool terminal_looked_for = false;
bool handlers_installed = false;

// Written before raw_mode_on is set and only while it is clear, so a handler that clears it
// with an exchange reads them whole.
std::atomic<int> terminal_fd{-1};
termios original_mode;
// Set while the raw mode is on, cleared by whoever gives the terminal back first. Lock-free:
// safe in a signal handler on any thread.
std::atomic<int> raw_mode_on{0};
// Set by SIGCONT: the shell may have changed the mode while the process was stopped.
std::atomic<int> continued{0};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free flags");

bool in_foreground(int fd) {
    return tcgetpgrp(fd) == getpgrp();
}

// Async-signal-safe. Only from the terminal's foreground: a process in the background that set
// the mode would be stopped by SIGTTOU until someone brought it back, and the shell has set
// the terminal's mode of its own since it took the terminal back.
void give_back_mode() {
    const int fd = terminal_fd.load();
    if (fd < 0 || !in_foreground(fd)) {
        return;
    }
    if (raw_mode_on.exchange(0) != 0) {
        // Blocked in this thread, so that being sent to the background in the meantime cannot
        // stop the process here either.
        sigset_t ttou;
        sigset_t was;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &ttou, &was);
        tcsetattr(fd, TCSANOW, &original_mode);
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
    }
}

// Puts the mode back, then lets the signal's default action end the process (SA_RESETHAND
// has reinstalled it; the signal is delivered once the handler returns).
void restore_and_reraise(int signal_number) {
    const int saved_errno = errno;
    give_back_mode();
    raise(signal_number);
    errno = saved_errno;
}

// Ctrl+Z: the terminal goes back to the shell as it was, then the process stops as the
// default action would stop it. The keyboard takes the terminal again after SIGCONT.
void give_back_and_stop(int signal_number) {
    const int saved_errno = errno;
    give_back_mode();
    struct sigaction ours;
    struct sigaction stop = {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(signal_number, &stop, &ours);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);  // stops here until SIGCONT
    pthread_sigmask(SIG_BLOCK, &just_this, nullptr);
    sigaction(signal_number, &ours, nullptr);
    continued.store(1);
    errno = saved_errno;
}

void note_continued(int) {
    continued.store(1);
}

void restore_at_exit() {
    restore_terminal();
}

// Every signal whose default action ends the process and that can be caught.
bool ends_process(int signal_number) {
    switch (signal_number) {
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGKILL:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
            return false;
        default:
            return true;
    }
}

void install(int signal_number, void (*handler)(int), int flags) {
    struct sigaction current;
    // Only where the signal still has its default action: a signal the caller ignores stays
    // ignored, and a handler someone else installed (a sanitizer's) stays theirs.
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO) != 0) {
        return;
    }
    struct sigaction ours = {};
    ours.sa_handler = handler;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = flags;
    sigaction(signal_number, &ours, nullptr);
}

void install_signal_handlers() {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (ends_process(signal_number)) {
            install(signal_number, restore_and_reraise, SA_RESETHAND);
        }
    }
    install(SIGTSTP, give_back_and_stop, SA_RESTART);
    install(SIGCONT, note_continued, SA_RESTART);
}

void open_controlling_terminal() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Descriptors 0 to 2 belong to the standard streams, even when one of them is closed.
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    terminal_fd.store(fd);
}

termios raw_from(const termios& mode) {
    termios raw = mode;
    // No line editing, no echo, no literal-next or flow-control keys, Enter as CR; ISIG stays.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

bool take_terminal(int fd) {
    termios mode;
    if (tcgetattr(fd, &mode) != 0) {
        return false;
    }
    if (!handlers_installed) {
        // Handlers first, so that no moment exists with the raw mode on and no way back.
        atexit(restore_at_exit);
        install_signal_handlers();
        handlers_installed = true;
    }
    original_mode = mode;
    continued.store(0);
    raw_mode_on.store(1);
    const termios raw = raw_from(mode);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        raw_mode_on.store(0);
        return false;
    }
    return true;
}

}  // namespace

int terminal_for_keys() {
    std::lock_guard<std::mutex> hold(terminal_lock);
    if (!terminal_looked_for) {
        terminal_looked_for = true;
        open_controlling_terminal();
    }
    const int fd = terminal_fd.load();
    // A process in the background leaves the terminal to the one in front: reading or setting
    // its mode from here would stop this process (SIGTTIN, SIGTTOU).
    if (fd < 0 || !in_foreground(fd)) {
        return -1;
    }
    if (raw_mode_on.load() == 0) {
        return take_terminal(fd) ? fd : -1;
    }
    if (continued.exchange(0) != 0) {
        // Stopped by a signal that could not be caught and continued: the shell may have
        // given the terminal its own mode meanwhile.
        const termios raw = raw_from(original_mode);
        tcsetattr(fd, TCSANOW, &raw);
    }
    return fd;
}

void restore_terminal() {
    std::lock_guard<std::mutex> hold(terminal_lock);
    give_back_mode();
}

}  // namespace standin
