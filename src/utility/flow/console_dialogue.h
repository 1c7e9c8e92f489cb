// The four console primitives every prompt of the utility is built on, and the dialogue
// line: the screen position saved with ESC [ s, to which every prompt and progress text of
// a unit returns (ESC [ u ESC [ K) so that each one replaces the one before.
//
// Every answer is one line: once a primitive has its answer, the rest of that line is read
// and dropped, so nothing typed on one line can answer the next question.
#pragma once

#include <cstdint>

namespace vm7400 {

// Appends " (Y/N) [d] ? " with the default letter blinking, reads the answer line.
// default_letter is 'y' or 'n'. Returns -1 for yes, 0 for no.
int16_t ask_yes_no(char default_letter);

// Prints "text (lowest ... highest) [default] " in display units (table units times scale)
// and reads numbers until one is in range and a multiple of scale. An empty line takes the
// default. Returns the value in table units.
int16_t prompt_number(const char* text, int16_t lowest, int16_t highest, int16_t default_value,
                      int16_t scale);

// Reads one line as a number. Returns 0 for an empty line (or the end of input), leaving
// *out alone; otherwise -1 with *out the number, or -1 when the line does not start with a
// digit or the digits do not fit in 16 bits.
int16_t read_number(int16_t* out);

// Blanks dest[0..11], then stores up to max_length bytes of the line as typed. Returns how
// many were stored.
int16_t read_field(uint8_t* dest, int16_t max_length);

} // namespace vm7400
