// The controlling terminal, put into raw input for the keyboard while this process is in its
// foreground, and given back as it was whenever the process stops or ends.
#pragma once

namespace standin {

// The descriptor to read keys from, or -1 when there is none just now. Decided at every call:
// there are keys only when the process has a controlling terminal (/dev/tty, whatever standard
// input is) and is in its foreground. The first such call switches the terminal to input
// without line editing and without echo (Ctrl+C, Ctrl+Z and the other signal keys still work,
// output is untouched) and arranges for the original mode to come back at exit, on every
// catchable signal that ends the process, and on Ctrl+Z (SIGTSTP); after a stop and SIGCONT the
// next call takes the terminal again. Any thread; the keyboard's is the one that calls it.
int terminal_for_keys();

// Gives the terminal its original mode back, if it was changed and the process is in the
// terminal's foreground (in the background the mode is the shell's, and setting it would stop
// the process); harmless to repeat. Any thread, but not a signal handler.
void restore_terminal();

}  // namespace standin
