// The program's entry point: the command line, then one test run, whose result becomes the
// process exit status.
#include "app/command_line.h"
#include "app/console_stop.h"
#include "app/run_lifecycle.h"

int main(int argument_count, char** arguments) {
    // Every print must reach the console at once, the status line included, which has no
    // newline. Unbuffered, each print call has written its text before it returns, and the
    // runtime holds the stream's lock for the whole call, so no print is split by another
    // thread's.
    setvbuf(stdout, nullptr, _IONBF, 0);
    const Options options = parse_command_line(argument_count, arguments);
    // Before any thread starts. Should the platform refuse it, Ctrl+C keeps its default action
    // and the run still ends by ESC or a failure.
    install_console_stop();
    // The normal process exit flushes and closes the standard streams.
    exit(run_test(&options));
}
