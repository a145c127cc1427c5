// Runs the Windows program on a console of its own, as a user at a console would, and types a
// key at that console once the program has shown a given text.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace testdev {

// Starts `program` with `arguments` on a new console without a window (standard output and
// standard error still read apart through pipes), waits until its output holds `shown`, then
// types the key with virtual key code `key` and character `character` at its console. Ends the
// program after `time_limit_ms`. *key_typed tells whether the key was typed.
testing_support::ProcessResult run_on_console(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              const std::string& shown, unsigned short key,
                                              char character, int time_limit_ms, bool* key_typed);

}  // namespace testdev
