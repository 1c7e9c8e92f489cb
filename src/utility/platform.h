// The seam between the utility and the machine it runs on.
//
// Everything the utility needs from the outside world goes through these plain functions:
// the I/O ports (the VM7400 card, the 8237 DMA controller and its page register), the
// keyboard as the BIOS offers it, the console, the program's memory, the clock and the
// end of the program. On this host they are served by a simulated machine and the host's
// terminal (see session.h); on the card's own machine they would be a few lines of
// assembler each.
#pragma once

#include <cstdint>

namespace vm7400 {

// I/O ports.
uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);

// Keyboard: key_waiting() tells whether a keystroke is waiting without taking it;
// read_key() takes it, without echo, and gives its character code (Ctrl-C is 3, Ctrl-S 0x13).
bool key_waiting();
int16_t read_key();

// Console input, one byte at a time: 0 to 255, or -1 once no byte can be had. The console
// delivers whole lines, echoes them itself and hands a line end over as one line feed.
int16_t read_console_byte();

// Formatted console output, printf conversions.
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Memory. The program lives in one 64 KiB data segment; data_segment() is its paragraph
// number, segment_offset() the offset of an address inside it (a near pointer). zalloc() hands out
// zero-filled blocks from the segment's heap; when the memory cannot be had it prints "ALLOC" and
// ends the program with status 0x8007, so it never returns a failure.
uint16_t data_segment();
uint16_t segment_offset(const void* address);
// The address of an offset in the data segment: what a near pointer designates.
uint8_t* segment_pointer(uint16_t offset);
uint8_t* zalloc(uint32_t size);
void zfree(uint8_t* block);

// The operator's error channel: one line of diagnosis beside the screen (a host's standard
// error), and the note that a unit's track is bad without an alternate, which the host
// keeps with the drive.
void report_line(const char* text);
void note_unrecovered_track(int16_t unit, int16_t cylinder, int16_t head);
// A partition that is not made, for the bad track without an alternate in its system area:
// one line that names the unit's drive; the utility then ends with a drive error.
void note_partition_not_made(int16_t unit, int16_t partition, int16_t cylinder, int16_t head);

// The local date and time.
struct LocalTime {
    int16_t year;   // e.g. 1984
    int16_t month;  // 1-12
    int16_t day;    // 1-31
    int16_t hour;   // 0-23
    int16_t minute; // 0-59
    int16_t second; // 0-59
};
LocalTime local_time();

// Ends the program with a status. Output is flushed and DMA channel 3 is masked first, so
// that no transfer the card finishes later can reach memory that is no longer the program's.
[[noreturn]] void exit_program(uint16_t status);

} // namespace vm7400
