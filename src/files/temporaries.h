// A program that a signal ends leaves none of its temporaries behind. Every temporary
// create_unique makes is noted with its identity; a handler for an ending signal removes
// those still there as they were made (a published one has another name by then), and the
// signal then takes its default action, so the caller sees the program end by it.
#pragma once

#include <initializer_list>
#include <string>

namespace files {

// The signals that end a program from outside while it may hold a temporary: its
// terminal's or its session's end, and a file grown past the size limit (ulimit -f).
// create_unique holds them while it makes a temporary and notes it here.
void hold_ending_signals(bool hold);

// Notes the temporary `name`, just made and open as `fd`.
void note_temporary(const std::string& name, int fd);

// `name` is a temporary no longer: the program keeps the file (an output it made before
// its run began, once the run has begun).
void forget_temporary(const std::string& name);

// Removes every noted temporary still there as it was made. Async-signal-safe.
void remove_temporaries();

// Takes `signal` as if it had no handler: its default action, the signal unblocked,
// raised. Returns only when that action does (a stop that is continued). Async-signal-safe.
void raise_by_default(int signal);

// For each of `signals` the program was not started with ignored: a handler that removes
// the temporaries, then ends the program by the signal.
void remove_temporaries_on(std::initializer_list<int> signals);

} // namespace files
