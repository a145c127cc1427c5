// The program's entry point: the command line, then one test run, whose result becomes the
// process exit status.
#include "app/command_line.h"
#include "app/run_lifecycle.h"
#include "run/console_print.h"

int main(int argument_count, char** arguments) {
    // Before the first print: each print then reaches the console at once and in one write,
    // the status line included, which has no newline.
    start_console_streams();
    const Options options = parse_command_line(argument_count, arguments);
    // The normal process exit flushes and closes the standard streams.
    exit(run_test(&options));
}
