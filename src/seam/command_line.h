// The command line of vm7400init. Its options set up the simulated machine; the utility
// itself takes no arguments.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "drive/drive_image.h"
#include "machine/vm7400_card.h"
#include "utility/platform.h"

namespace platform {

constexpr int kExitUsage = 64;   // a bad option or value, a drive that does not fit
constexpr int kExitIoError = 74; // a drive or trace file that cannot be made

struct DriveOption {
    std::string path;                      // empty: no drive at this unit
    std::optional<sim::Geometry> geometry; // from --geometry and --sector-size
    bool geometry_given = false;
    bool sector_size_given = false;
    std::string shape_option; // the first --geometry or --sector-size, for its errors

    // Which values of `geometry` were asked for (sim::GeometryGiven bits).
    unsigned given() const {
        return (geometry_given ? sim::kGivenShape : 0u) |
               (sector_size_given ? sim::kGivenSectorSize : 0u);
    }
};

struct DefectOption {
    int unit;
    sim::Track track;
    sim::Vm7400Card::Defect kind;
    std::string text; // as given, for its errors
};

struct CommandLine {
    std::array<DriveOption, 8> drives;
    std::vector<DefectOption> defects;
    std::optional<vm7400::LocalTime> clock;
    std::string trace_path;
    uint32_t track_time_ms = 0; // the card's time for each track it formats
    bool help = false;
    bool version = false;
};

constexpr const char* kDefaultImage = "vm7400-unit0.img";

// Parses argv. On an error returns false with a one-line message.
bool parse_command_line(int argc, char** argv, CommandLine* line, std::string* error);

const char* usage_text();

// Whether the option NAME (as "--drive") takes a value.
bool option_takes_value(const std::string& name);

// An option's value UNIT=VALUE: the unit (0-7) and the rest; false when it has no unit.
bool split_unit(const std::string& text, int* unit, std::string* value);

// The --drive options of the line (before "--"). With at most one, an option that names no
// unit (--drive PATH, --geometry CxH, --sector-size N, --defect C:H, and the batch's) is
// of unit 0; with more, each must name its unit.
int drives_named(int argc, char** argv);
// The refusal of an option without its unit when `drives` drives are named ("" when it
// may go without).
std::string unit_needed(const std::string& option, const char* form, int drives);

// A word of the command line as an option's name and, for `--name=value`, its value
// (false: the value, if any, is the next word).
bool split_option(const std::string& word, std::string* name, std::string* value);

} // namespace platform
