// The pseudo-terminal harness: openpty and fork, a reader of the master side with time limits, keys
// written to it, and the child's end collected with waitpid.
#include "support/pty_session.h"

#ifndef _WIN32

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>

// Read to copy the caller's environment into the child's, with the `set` and `unset` changes
// applied.
extern char** environ;

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps a passed deadline to 0 and never returns a negative value, since a negative poll timeout
// waits without end; callers take 0 to mean the time is up.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Counts matches that do not overlap, because each search resumes past the last match. For
// example, "aa" in "aaaa" counts 2, and in "aaa" counts 1.
size_t count_of(const std::string& text, const std::string& part, size_t from) {
    size_t count = 0;
    for (size_t at = text.find(part, from); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

}  // namespace

// Kills and reaps a child that is still running, so no zombie is left behind. The master is closed
// last.
PtySession::~PtySession() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &wait_status_, 0);
    }
    if (master_ >= 0) {
        close(master_);
    }
}

// Builds argv and envp before the fork, so the child only has to make system calls afterwards.
bool PtySession::start(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& set, const std::vector<std::string>& unset) {
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    // Everything the child needs is made before the fork: after it, only execve and _exit.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // An entry without '=' has find return npos, so the whole entry is taken as its name.
        const std::string name = text.substr(0, text.find('='));
        bool dropped = false;
        for (const std::string& removed : unset) {
            dropped = dropped || name == removed;
        }
        for (const std::string& added : set) {
            // A name given in `set` drops the caller's entry of that name. The `set` entry is then
            // appended, so "TERM=dumb" replaces TERM instead of adding a second one.
            dropped = dropped || name == added.substr(0, added.find('='));
        }
        if (!dropped) {
            environment.push_back(text);
        }
    }
    environment.insert(environment.end(), set.begin(), set.end());
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);
    // 24 rows by 80 columns, the classic terminal size, set before the program can ask for it.
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = 80;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) {
        master_ = -1;
        return false;
    }
    // The mode as the program will find it, read before the program can change it.
    has_initial_mode_ = tcgetattr(master_, &initial_mode_) == 0;
    const pid_t pid = fork();
    if (pid < 0) {
        close(slave);
        close(master_);
        master_ = -1;
        return false;
    }
    if (pid == 0) {
        // Signals as a shell hands them on: none blocked, and the default action for those that
        // this test process may block or ignore itself.
        sigset_t no_signals;
        sigemptyset(&no_signals);
        sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            ::signal(signal_number, SIG_DFL);
        }
        close(master_);
        // login_tty starts a new session, makes the slave its controlling terminal and standard
        // input, output and error, then closes the slave. Status 127 marks a start that failed, as
        // it does for execve below.
        if (login_tty(slave) != 0) {
            _exit(127);
        }
        // This must come after login_tty, which would otherwise put the terminal back on
        // descriptor 0.
        if (input_from_null_) {
            const int null_input = open("/dev/null", O_RDONLY);
            if (null_input < 0 || dup2(null_input, STDIN_FILENO) < 0) {
                _exit(127);
            }
            close(null_input);
        }
        if (output_closed_) {
            close(STDOUT_FILENO);
        }
        // execve does no PATH search, so `program` must be a path.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent drops its slave copy so that once the child ends, reads on the master fail and
    // read_some reports the far side closed.
    close(slave);
    pid_ = pid;
    // Close-on-exec keeps the master out of children that are started later, which would otherwise
    // hold this terminal open.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    return true;
}

bool PtySession::read_some(int timeout_ms) {
    if (master_ < 0) {
        return false;
    }
    pollfd input = {master_, POLLIN, 0};
    const int ready = poll(&input, 1, timeout_ms);
    if (ready <= 0) {
        // Both a timeout and an interrupted poll count as "still open" (true); any other poll
        // error counts as closed.
        return ready == 0 || errno == EINTR;
    }
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got > 0) {
        screen_.append(buffer, static_cast<size_t>(got));
        return true;
    }
    // EIO: the program's side of the terminal is closed (it has ended).
    return got < 0 && errno == EINTR;
}

// Reads in slices of at most 50 ms, so the count is checked again after each arrival. For example,
// a 120 ms limit gives reads of 50, 50 and 20 ms. On timeout or hang-up, the last check still
// counts text that has just arrived.
bool PtySession::wait_for(const std::string& text, int time_limit_ms, size_t count, size_t from) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
    while (count_of(screen_, text, from) < count) {
        const int left = remaining_ms(deadline);
        if (left == 0 || !read_some(left < 50 ? left : 50)) {
            return count_of(screen_, text, from) >= count;
        }
    }
    return true;
}

// Stops early once the far side is closed, so it does not wait out the rest of the time.
void PtySession::read_for(int milliseconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (int left = remaining_ms(deadline); left > 0; left = remaining_ms(deadline)) {
        if (!read_some(left)) {
            break;
        }
    }
}

bool PtySession::send(const std::string& bytes) {
    return master_ >= 0 &&
           write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Refused after reaping, because the process id may by then belong to another process.
bool PtySession::signal(int signal_number) {
    return pid_ > 0 && !reaped_ && kill(pid_, signal_number) == 0;
}

void PtySession::hang_up() {
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

bool PtySession::running() {
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    // Reaps at most once. The status is kept in wait_status_ for wait_exit and the destructor.
    if (waitpid(pid_, &wait_status_, WNOHANG) == pid_) {
        reaped_ = true;
    }
    return !reaped_;
}

PtyExit PtySession::wait_exit(int time_limit_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
    while (running() && remaining_ms(deadline) > 0) {
        // Keep reading, or a program with much to say would block on a full terminal.
        if (!read_some(20)) {
            usleep(5000);
        }
    }
    // Collects output still buffered in the terminal after the program has ended.
    read_for(50);
    PtyExit result;
    // The time limit passed with the program running: ended stays false and the process is left
    // for the destructor to kill.
    if (!reaped_) {
        return result;
    }
    result.ended = true;
    if (WIFEXITED(wait_status_)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(wait_status_);
    } else if (WIFSIGNALED(wait_status_)) {
        result.signal_number = WTERMSIG(wait_status_);
    }
    return result;
}

bool PtySession::initial_mode(termios* terminal_mode) const {
    if (!has_initial_mode_) {
        return false;
    }
    *terminal_mode = initial_mode_;
    return true;
}

bool PtySession::mode(termios* terminal_mode) const {
    // On Linux the master side reports the mode of the terminal the program sees.
    return master_ >= 0 && tcgetattr(master_, terminal_mode) == 0;
}

// TCSANOW applies the mode at once, without waiting for pending output to drain.
bool PtySession::set_mode(const termios& terminal_mode) {
    return master_ >= 0 && tcsetattr(master_, TCSANOW, &terminal_mode) == 0;
}

}  // namespace testing_support

#endif
