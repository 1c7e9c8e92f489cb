// The host's terminal: standard input and output as file descriptors, and Ctrl-C.
//
// The terminal stays in its ordinary line mode: it echoes, edits and delivers whole lines,
// as the utility expects of its console. Ctrl-C reaches the program as SIGINT; the handler
// only notes it (and wakes a pending read through a pipe), and the keyboard checks and the
// console reader turn it into the keystroke 3.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

constexpr int kHostInterrupted = -2;

// Installs the SIGINT handler. Safe to call more than once.
void host_console_install();
// Whether Ctrl-C was pressed during this run (taken or not).
bool host_interrupt_seen();
// Ctrl-C that arrived as a byte 3 of standard input: from a terminal without its signal
// keys, or in answers from a file or a pipe (which standard error then names).
void host_note_interrupt();
// Ends the process by SIGINT, as a program that does not catch it would end.
[[noreturn]] void host_die_by_interrupt();
// Takes `signal` as if it had no handler: its default action, the signal unblocked, raised.
// Returns only when that action does (a stop that is continued). Async-signal-safe.
void host_raise_by_default(int signal);

// The next byte of standard input (0-255), -1 at its end, or kHostInterrupted when Ctrl-C
// was pressed before or while waiting.
int host_read_byte();
// Writes all of `data` to standard output. Once Ctrl-C has been pressed while the output
// could not go out (a pipe nobody reads), the rest of the output is dropped, so the
// program can still end.
void host_write(const char* data, size_t length);
// Whether standard output is a terminal (looked at once).
bool host_output_is_terminal();
// One line on standard error: "vm7400init: " and the text.
void host_report(const std::string& text);

bool host_interrupt_pending();
void host_take_interrupt();

} // namespace platform
