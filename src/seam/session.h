// What the seam of platform.h is connected to during one run of the utility: the host's
// console or a script, the host's clock or a pinned one, the simulated machine or a test's
// port script. The host entry point and the tests fill it in; the utility never sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "seam/busy_looks.h"
#include "utility/platform.h"

namespace sim {
class Machine;
}

namespace platform {

// Thrown by exit_program(): unwinds to whoever started the run (the host's main or a
// test), which takes the status. Derives from nothing, so no handler of the utility's
// could take it by accident.
struct ProgramExit {
    uint16_t status;
};

struct Session {
    static constexpr size_t kNever = static_cast<size_t>(-1);

    // Console input: the host's standard input, or `script` byte by byte. A scripted run
    // can have the operator press Ctrl-C when the reader reaches byte `interrupt_at`.
    bool scripted_input = false;
    std::string script;
    size_t script_pos = 0;
    size_t interrupt_at = kNever;
    // A byte read ahead to fold a carriage return-line feed pair into one line feed.
    static constexpr int kNoLookahead = -3;
    int lookahead = kNoLookahead;

    // Console output: the host's standard output, or appended to `captured`.
    bool capture_output = false;
    std::string captured;
    std::string pending; // host output not yet written

    // Clock: the host's local time, or `pinned`; a test may give a sequence of readings
    // first, one per reading of the clock.
    bool clock_pinned = false;
    vm7400::LocalTime pinned{};
    std::vector<vm7400::LocalTime> clock_sequence;
    size_t clock_steps = 0;

    // Ports, memory and keyboard: the simulated machine. A test may put its own port
    // script in front of it; with neither, ports read 0xFF.
    sim::Machine* machine = nullptr;
    std::function<uint8_t(uint16_t)> port_in_hook;
    std::function<void(uint16_t, uint8_t)> port_out_hook;

    // Keyboard on the host: Ctrl-C arrives as SIGINT, other keys from the terminal while the
    // card works. Port accesses are counted so that a keyboard look with none since the
    // last one is known for a pause.
    bool host_keyboard = false;
    uint64_t port_accesses = 0;
    uint64_t accesses_at_key_look = static_cast<uint64_t>(-1);
    std::chrono::steady_clock::time_point last_flush{};
    EveryNthLook clock_looks{16}; // the clock is read at these looks, for the progress flush

    // Whether the current console line has had a byte: input that ends in the middle of a
    // line still ends that line.
    bool line_open = false;
    // Whether the end of input stops the program (a console reports it to the utility's
    // primitives as -1 otherwise).
    bool stop_at_end_of_input = true;
    // Lines for standard error, in a scripted run (the host writes them out at once).
    std::string diagnostics;
    // Units whose drive has been compared with the card's defaults before their first
    // question (bit N for unit N).
    unsigned units_announced = 0;
    // Whether the utility has cleared the screen for a unit's banner since the last console
    // read: the next read is that unit's first question.
    bool unit_screen_begun = false;
    // An operator at a terminal that shows standard error beside the screen: a unit's note
    // on its drive is written before the screen is cleared for the unit, and held there
    // until a key, so that it can be read when the parameters are decided.
    bool hold_drive_notes = false;
    // Whether the utility itself said why it ends (report_line), so the host adds nothing.
    bool utility_reported = false;

    // A host that types the operator's answers itself (a batch run) follows the dialogue:
    // it is called before every byte of the script is read, and with the screen's text as
    // it is captured.
    std::function<void()> before_script_read;
    std::function<void(const char* text, size_t length)> on_captured;
};

extern Session session;

// Back to a session with no machine, no script and no capture.
void reset_session();

// Runs the utility's main once in this process, from every global's program-start value,
// and returns the status it ended with.
uint16_t run_program();

// Writes out pending host output.
void flush_output();

// One line for the operator's standard error (in a scripted run, kept in `diagnostics`).
void report(const std::string& text);

} // namespace platform
