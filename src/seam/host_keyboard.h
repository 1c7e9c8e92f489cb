// The keyboard on the host's terminal while the card works.
//
// At a question the terminal is in its line mode: it echoes, edits and hands over whole
// lines. While the card works, the utility looks at the keyboard key by key (Ctrl-S pauses
// before a command, other keys are taken and dropped, Ctrl-C stops); so the first keyboard
// look after a question puts the terminal in a mode where keys come one at a time, without
// echo and with output flow control (XON/XOFF) off, so that Ctrl-S reaches the program
// instead of stopping the screen. Ctrl-C keeps arriving as SIGINT. The next console read puts
// the line mode back, and so does every end of the program, by a signal included; Ctrl-Z
// gives the shell its line mode while the program is stopped.
//
// Nothing of this happens when standard input is not a terminal.
#pragma once

namespace platform {

// Installs the handlers for SIGTERM, SIGHUP, SIGQUIT and SIGXFSZ, which remove the run's
// temporaries (and put the terminal's mode back) before the program ends by the signal (a
// signal the program was started with ignored stays ignored); when standard input is a
// terminal, notes its own mode and handles Ctrl-Z.
void host_keyboard_install();
// Whether a key is waiting (it stays waiting). `idle`: the program has done nothing else
// since the last look (a pause): wait for a key, or for Ctrl-C, instead of spinning.
bool host_key_waiting(bool idle);
// Takes the waiting key (0 when none).
int host_read_key();
// Back to the terminal's line mode (at a question, and at the end).
void host_keyboard_line_mode();

} // namespace platform
