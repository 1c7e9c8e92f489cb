// The utility's entry: the work buffers once, then unit after unit from 0 until the
// operator declines another.
#pragma once

#include <cstdint>

namespace vm7400 {

constexpr const char* RELEASE_VERSION = "1.0.0";
constexpr const char* RELEASE_DATE = "2026-12-21";
constexpr int16_t HIGHEST_UNIT = 7;

extern int16_t unit_number; // the unit being offered; only main writes it

[[noreturn]] void main();
void show_banner();

// Every global of the utility back to its value at program start.
void reset_program_state();

// Runs main once in this process, from every global's program-start value, and returns
// the status it ended with.
uint16_t run_program();

} // namespace vm7400
