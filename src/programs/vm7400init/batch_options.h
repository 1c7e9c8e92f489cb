// The options of a batch preparation (--batch): what each unit is to be made into, and the
// answers the operator would type for it.
//
// A batch run types the dialogue's answers itself: every unit up to the last one named is
// offered, the named ones are prepared with the parameters and partitions the options give,
// the others declined. The answers are those an operator types at the same questions, so a
// batch preparation is byte for byte the typed one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "drive/drive_image.h"
#include "seam/command_line.h"

namespace platform {

// The nine values of the parameter form, in the form's order, by their option names.
constexpr int kParameterCount = 9;
extern const char* const kParameterNames[kParameterCount];

// A partition's size as the options give it: cylinders, KiB or MiB (rounded up to whole
// cylinders), a percentage of the unit's cylinders (rounded down), or the rest.
struct PartitionSize {
    enum Kind { Rest, Cylinders, KiB, MiB, Percent };
    Kind kind = Rest;
    long amount = 0;
    std::string text; // as given
};

struct BatchPartition {
    PartitionSize size;
    std::string label;       // as the dialogue is to take it, at most 11 characters
    std::string label_given; // as given (lower case folded to upper in `label`)
};

struct BatchUnit {
    bool named = false;
    std::string layout_option; // the --partitions or --one-partition that named the unit
    bool one_partition = false;
    std::vector<BatchPartition> partitions; // with one_partition: one, its label only
    // Values as typed at the form's prompts (--parameter), by kParameterNames.
    std::array<std::optional<int>, kParameterCount> parameters;
    std::array<std::string, kParameterCount> parameter_options; // each as given
};

struct BatchOptions {
    bool batch = false;
    bool dry_run = false;
    bool force = false;
    bool json = false;
    bool quiet = false;      // -q: only errors (and the --json document, when asked for)
    bool verbose = false;    // -v: the report with each volume and what check finds
    std::string screen_path; // --screen FILE: the dialogue's bytes kept there
    std::array<BatchUnit, 8> units;
    std::string error; // the first mistake among the batch options, reported after --help
    std::vector<std::string> given; // batch options given (for "needs --batch")
    int drives = 0;                 // --drive options on the line (unit-less options)
};

// The cylinders a size means on a unit of `cylinders` cylinders of `cylinder_bytes` bytes;
// for the rest, 0 (the dialogue's offer).
int size_cylinders(const PartitionSize& size, int cylinders, long cylinder_bytes);

// Takes the batch options out of argv and leaves the other words, in order, for
// parse_command_line (`rest[0]` is the program's name). A mistake in the batch options is
// kept in options->error, so that -h and --version still win over it.
void take_batch_options(int argc, char** argv, BatchOptions* options, std::vector<char*>* rest);

// What the batch options need of the rest of the line: a unit named has a drive, a unit
// given parameters is named, batch options only with --batch. False with a one-line error.
bool batch_fits_line(const CommandLine& line, const BatchOptions& options, std::string* error);

const char* batch_usage_text();

// One answer the operator would type, with what the dialogue shows when it asks for it.
struct Answer {
    enum Kind {
        UnitQuestion,
        ParameterQuestion,
        Parameter,
        Enter,
        PartitionQuestion,
        Size,
        Label,
        Another
    };
    Kind kind;
    int unit;
    int index = 0;      // the parameter's row, or the partition's number
    std::string bytes;  // as typed, the line end included
    std::string prompt; // a text the dialogue's question holds
    std::string option; // the option it comes from ("" when it is the batch's own choice)
    std::string value;  // the option's value for this answer, as given
};

// The values a unit is prepared with, as the form takes them: the options' values, the
// card's defaults for the others, with heads, cylinders and sector size from the drive.
std::array<int, kParameterCount> unit_parameters(const BatchUnit& unit, const sim::Geometry& drive);
// The bytes of one of its cylinders, by those values.
long unit_cylinder_bytes(const std::array<int, kParameterCount>& values);

// Every answer of the run, in the order the dialogue asks for them.
std::vector<Answer> batch_answers(const BatchOptions& options,
                                  const std::array<sim::Geometry, 8>& geometries);

} // namespace platform
