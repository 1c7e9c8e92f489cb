// One whole run of the utility on a simulated machine that the input bytes describe, and
// the checks that must hold after every run, whatever the input.
//
// Input layout (every byte optional: a short input takes defaults from there on):
//   0      cylinders: 1 + (b % 48); bit 7 set: 306 (the drive the defaults describe)
//          (missing: 20 cylinders and 2 heads)
//   1      heads 1 + (b % 8); bit 7: 256-byte sectors; bit 6: a second drive on unit 1
//   2      defects: b % 4, then three bytes each: cylinder, head, kind (corrupt/read/write)
//   ..     misbehaviour: kind (b % 6: none, never request, seventh byte, extra data, stale
//          status, fail), command number (two bytes, low first, plus 1), extra bytes / 8,
//          stale status byte
//   ..     keys: b % 4, then three bytes each: poll (two bytes, times 16), key (Ctrl-C,
//          Ctrl-S, 'a')
//   ..     Ctrl-C at a prompt: b < 16 presses it when the console reader reaches byte 7 b
//   rest   console input
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sim {
class DriveImage;
}

namespace harness {

struct Verdict {
    bool ok = true;
    std::string problem; // what did not hold
    uint16_t status = 0;
    uint64_t commands = 0;
};

// Runs one case in a private directory of this process. `tamper`, when given, is done to
// unit 0's drive after the run and before the checks (to show that they can fail).
Verdict run_case(const uint8_t* data, size_t size,
                 const std::function<void(sim::DriveImage&)>& tamper = {});

// Builds the input for a case from its parts, for seeds and tests.
std::string encode_case(uint8_t cylinders, uint8_t heads, const std::string& console);

} // namespace harness
