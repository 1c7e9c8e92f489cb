// The seam's functions, served by the session's console, clock and simulated machine.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "files/file_names.h"
#include "machine/machine.h"
#include "seam/console_format.h"
#include "seam/host_console.h"
#include "seam/host_keyboard.h"
#include "seam/session.h"
#include "utility/flow/data_segment.h"
#include "utility/flow/main_loop.h"
#include "utility/params/param_table.h"
#include "utility/platform.h"

namespace platform {

Session session;

uint16_t run_program() {
    vm7400::reset_program_state();
    try {
        vm7400::main();
    } catch (const ProgramExit& end) {
        return end.status;
    }
}

void reset_session() {
    session = Session{};
}

void report(const std::string& text) {
    if (session.scripted_input)
        session.diagnostics += "vm7400init: " + text + "\n";
    else
        host_report(text);
}

void flush_output() {
    if (!session.pending.empty()) {
        host_write(session.pending.data(), session.pending.size());
        session.pending.clear();
    }
}

} // namespace platform

namespace vm7400 {

using platform::session;

uint8_t port_in(uint16_t port) {
    ++session.port_accesses;
    if (session.port_in_hook)
        return session.port_in_hook(port);
    if (session.machine != nullptr)
        return session.machine->in(port);
    return 0xFF;
}

void port_out(uint16_t port, uint8_t value) {
    ++session.port_accesses;
    if (session.port_out_hook) {
        session.port_out_hook(port, value);
        return;
    }
    if (session.machine != nullptr)
        session.machine->out(port, value);
}

bool key_waiting() {
    if (session.host_keyboard) {
        if (platform::host_interrupt_pending())
            return true;
        // Looked again with nothing done since: the program waits for a key.
        bool idle = session.port_accesses == session.accesses_at_key_look;
        session.accesses_at_key_look = session.port_accesses;
        // A terminal shows the progress texts as the card works, some 30 times a second;
        // a pipe or a file gets them in blocks. The utility looks some twenty times a
        // track, and a look at the clock is a call out of WebAssembly in the browser (about
        // a microsecond), so the clock is read only at some of the looks.
        if (!session.pending.empty() && platform::host_output_is_terminal() &&
            session.clock_looks.due(idle)) {
            auto now = std::chrono::steady_clock::now();
            if (idle || now - session.last_flush >= std::chrono::milliseconds(30)) {
                session.last_flush = now;
                platform::flush_output();
            }
        }
        if (platform::host_key_waiting(idle))
            return true;
    }
    return session.machine != nullptr &&
           session.machine->keyboard.waiting(session.machine->polls());
}

int16_t read_key() {
    if (session.host_keyboard && platform::host_interrupt_pending()) {
        platform::host_take_interrupt();
        return 3;
    }
    if (session.host_keyboard && platform::host_key_waiting(false))
        return static_cast<int16_t>(platform::host_read_key());
    if (session.machine == nullptr)
        return 0;
    uint8_t code = session.machine->keyboard.take(session.machine->polls());
    session.machine->note_key(code);
    return code;
}

namespace {

// One byte from the console's source, before line ends are folded.
int raw_console_byte() {
    if (session.scripted_input) {
        if (session.script_pos == session.interrupt_at) {
            session.interrupt_at = platform::Session::kNever;
            exit_program(1); // Ctrl-C at a prompt: the program ends at once
        }
        if (session.before_script_read)
            session.before_script_read();
        if (session.script_pos >= session.script.size())
            return -1;
        return static_cast<uint8_t>(session.script[session.script_pos++]);
    }
    platform::flush_output();
    platform::host_keyboard_line_mode();
    int byte = platform::host_read_byte();
    if (byte == platform::kHostInterrupted) {
        platform::host_take_interrupt();
        exit_program(1);
    }
    return byte;
}

constexpr int kCtrlC = 3;

std::string shape_text(unsigned cylinders, unsigned heads, const char* unit_word) {
    return std::to_string(cylinders) + unit_word + std::to_string(heads) +
           (heads == 1 ? " head" : " heads");
}

// The operator's key after a note: Ctrl-C ends the run as at a question. Keys typed with it
// (the rest of a line) are taken too, so that none of them answers the next question.
void take_held_key() {
    if (platform::host_read_key() == kCtrlC) {
        platform::host_note_interrupt();
        exit_program(1);
    }
}

void hold_until_a_key() {
    platform::report("press any key to continue");
    while (!platform::host_key_waiting(true)) {
        if (platform::host_interrupt_pending())
            break;
    }
    if (!platform::host_interrupt_pending())
        take_held_key();
    // An idle look waits a moment for the next key.
    while (!platform::host_interrupt_pending() && platform::host_key_waiting(true))
        take_held_key();
    if (platform::host_interrupt_pending()) {
        platform::host_take_interrupt();
        exit_program(1);
    }
    platform::host_keyboard_line_mode();
}

// The dialogue starts from the card's default parameters, whatever drive is attached, so
// a drive of another geometry or sector size is named, with what to answer, once, on the
// error channel, before the unit's first question (the question "Format hard disk for
// unit N", which follows the screen cleared for the unit's banner); a unit that is never
// offered is never named. The dialogue itself is not touched. On an operator's terminal
// the screen's clear would wipe the line, and the parameter box would write over it: there
// it is written before the clear and held until a key.
void announce_drive(bool hold) {
    int16_t unit = vm7400::unit_number;
    if (unit < 0 || unit >= sim::Vm7400Card::kUnits || (session.units_announced >> unit & 1u))
        return;
    session.units_announced |= 1u << unit;
    const sim::DriveImage* drive =
        session.machine != nullptr ? session.machine->card.drive(unit) : nullptr;
    if (drive == nullptr)
        return;
    const sim::Geometry& g = drive->geometry();
    const auto& defaults = vm7400::default_param_table;
    unsigned cylinders = static_cast<unsigned>(defaults[vm7400::CYLINDERS].default_value);
    unsigned heads = static_cast<unsigned>(defaults[vm7400::HEADS].default_value);
    unsigned sector_size =
        256u * static_cast<unsigned>(defaults[vm7400::SECTOR_SIZE].default_value);
    if (g.cylinders == cylinders && g.heads == heads && g.sector_size == sector_size)
        return;
    std::string drive_is = shape_text(g.cylinders, g.heads, " cylinders x ");
    std::string card_has = std::to_string(cylinders) + " x " + std::to_string(heads);
    if (g.sector_size != sector_size) {
        drive_is += ", " + std::to_string(g.sector_size) + "-byte sectors";
        card_has += ", " + std::to_string(sector_size) + "-byte sectors";
    }
    // The form takes at most 1023 cylinders, and a drive has at most 1024: its last
    // cylinder stays out of every partition.
    unsigned highest = static_cast<unsigned>(defaults[vm7400::CYLINDERS].highest);
    std::string left_out;
    if (g.cylinders > highest)
        left_out = " (the form takes at most " + std::to_string(highest) + " cylinders: cylinder " +
                   std::to_string(g.cylinders - 1) + " is left out)";
    platform::flush_output();
    platform::report(
        "unit " + std::to_string(unit) + "'s drive is " + drive_is + "; the card's defaults are " +
        card_has + ": answer y to 'Assign Disk Parameter' and enter the drive's values" + left_out);
    if (hold)
        hold_until_a_key();
}

// The utility offers a unit by clearing the screen for its banner.
void begin_unit_screen(const char* format) {
    // Byte by byte, without a call: every progress text passes here (a NUL stops the look).
    if (!(format[0] == '\033' && format[1] == '[' && format[2] == '2' && format[3] == 'J'))
        return;
    session.unit_screen_begun = true;
    if (session.hold_drive_notes && !session.capture_output)
        announce_drive(true);
}

} // namespace

int16_t read_console_byte() {
    if (session.unit_screen_begun) {
        session.unit_screen_begun = false;
        announce_drive(false);
    }
    int byte = session.lookahead;
    session.lookahead = platform::Session::kNoLookahead;
    if (byte == platform::Session::kNoLookahead)
        byte = raw_console_byte();
    if (byte == '\r') {
        // A carriage return-line feed pair is one line end.
        int next = raw_console_byte();
        if (next == '\n')
            byte = '\n';
        else
            session.lookahead = next;
    }
    if (byte == kCtrlC) {
        // A terminal that does not turn Ctrl-C into a signal hands it over as a byte.
        if (session.host_keyboard)
            platform::host_note_interrupt();
        exit_program(1);
    }
    if (byte < 0 && session.stop_at_end_of_input) {
        // Input that ends in the middle of a line ends that line; at a question it stops
        // the program, as Ctrl-C does: nobody is there to answer, and no default answer
        // may format a drive.
        if (session.line_open) {
            session.line_open = false;
            return '\n';
        }
        // On a terminal the question is still open on its line: the line on standard
        // error starts on one of its own. A file or a pipe gets the screen's bytes alone.
        if (platform::host_output_is_terminal())
            session.pending += '\n';
        platform::flush_output();
        platform::report("end of input");
        exit_program(1);
    }
    session.line_open = byte != '\n';
    return static_cast<int16_t>(byte);
}

void con_printf(const char* format, ...) {
    begin_unit_screen(format);
    char buffer[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = platform::format_console_text(buffer, sizeof buffer, format, args);
    va_end(args);
    std::string& sink = session.capture_output ? session.captured : session.pending;
    size_t before = sink.size();
    if (length >= 0 && static_cast<size_t>(length) < sizeof buffer) {
        sink.append(buffer, static_cast<size_t>(length));
    } else if (length > 0) {
        std::string longer(static_cast<size_t>(length) + 1, '\0');
        platform::format_console_text(longer.data(), longer.size(), format, again);
        sink.append(longer.data(), static_cast<size_t>(length));
    }
    va_end(again);
    if (session.capture_output && session.on_captured && sink.size() > before)
        session.on_captured(sink.data() + before, sink.size() - before);
    if (!session.capture_output && session.pending.size() >= 4096)
        platform::flush_output();
}

uint16_t data_segment() {
    return session.machine != nullptr ? session.machine->memory.paragraph() : 0;
}

uint16_t segment_offset(const void* address) {
    if (session.machine == nullptr)
        return 0;
    const uint8_t* base = session.machine->memory.segment();
    return static_cast<uint16_t>(static_cast<const uint8_t*>(address) - base);
}

uint8_t* segment_pointer(uint16_t offset) {
    return session.machine != nullptr ? session.machine->memory.segment() + offset : nullptr;
}

uint8_t* zalloc(uint32_t size) {
    uint8_t* block = session.machine != nullptr ? session.machine->memory.allocate(size) : nullptr;
    if (block == nullptr) {
        platform::report("out of memory: the program's 64 KiB data segment has no room for " +
                         std::to_string(size) + " bytes");
        con_printf("ALLOC");
        exit_program(0x8007);
    }
    return block;
}

void zfree(uint8_t* block) {
    if (session.machine != nullptr)
        session.machine->memory.release(block);
}

void report_line(const char* text) {
    session.utility_reported = true;
    platform::report(text);
}

void note_unrecovered_track(int16_t unit, int16_t cylinder, int16_t head) {
    std::string where = "unit " + std::to_string(unit);
    sim::DriveImage* drive =
        session.machine != nullptr && unit >= 0 && unit < sim::Vm7400Card::kUnits
            ? session.machine->card.drive(unit)
            : nullptr;
    if (drive != nullptr) {
        where += " (" + files::quoted(drive->path()) + ")";
        if (!drive->record_unrecovered(sim::Track{uint16_t(cylinder), uint16_t(head)}))
            platform::report(where + ": the bad track could not be noted in the description");
    }
    platform::report(where + ": cylinder " + std::to_string(cylinder) + ", head " +
                     std::to_string(head) + " is bad and has no alternate");
}

void note_partition_not_made(int16_t unit, int16_t partition, int16_t cylinder, int16_t head) {
    session.utility_reported = true;
    std::string where = "unit " + std::to_string(unit);
    const sim::DriveImage* drive =
        session.machine != nullptr && unit >= 0 && unit < sim::Vm7400Card::kUnits
            ? session.machine->card.drive(unit)
            : nullptr;
    if (drive != nullptr)
        where += " (" + files::quoted(drive->path()) + ")";
    platform::report(where + ": partition " + std::to_string(partition) +
                     " is not made: cylinder " + std::to_string(cylinder) + ", head " +
                     std::to_string(head) + " in its system area is bad and has no alternate");
}

LocalTime local_time() {
    if (session.clock_steps < session.clock_sequence.size())
        return session.clock_sequence[session.clock_steps++];
    if (session.clock_pinned)
        return session.pinned;
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    return LocalTime{
        static_cast<int16_t>(parts.tm_year + 1900), static_cast<int16_t>(parts.tm_mon + 1),
        static_cast<int16_t>(parts.tm_mday),        static_cast<int16_t>(parts.tm_hour),
        static_cast<int16_t>(parts.tm_min),         static_cast<int16_t>(parts.tm_sec)};
}

void exit_program(uint16_t status) {
    // Mask channel 3 (single mask register, set bit for channel 3), whatever the card is
    // still doing, then hand the status to whoever started the run.
    port_out(0x0A, 0x07);
    if (!session.capture_output)
        platform::flush_output();
    throw platform::ProgramExit{status};
}

} // namespace vm7400
