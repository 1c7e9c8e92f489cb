// The utility's entry: the work buffers once, then unit after unit from 0 until the
// operator declines another.
#pragma once

#include <cstdint>

namespace vm7400 {

constexpr const char* RELEASE_VERSION = "1.0.0";
constexpr const char* RELEASE_DATE = "2026-12-21";

[[noreturn]] void main();
void show_banner();

// Every global of the utility back to its value at program start.
void reset_program_state();

} // namespace vm7400
