/*
 * Takes the batch options out of the command line and turns them into the answers an operator
 * would type in the preparation dialogue. take_batch_options runs first, filling BatchOptions and
 * passing the remaining words on for the ordinary command line; batch_fits_line then compares the
 * result with the parsed line, and batch_answers writes the script from the options and the
 * drives' geometries. The first parsing error is kept in options->error, which batch_fits_line
 * does not look at, so the caller has to. The per-unit records are the shared state: the option
 * text stored in them marks what is already given and is quoted in later messages.
 */
#include "programs/vm7400init/batch_options.h"

#include <algorithm>
#include <cstring>

#include "unit/fat_names.h"
#include "utility/flow/data_segment.h"
#include "utility/params/param_table.h"
#include "utility/volumes/partition_plan.h"

namespace platform {

// The position of a name is its row: the same index selects the entry in default_param_table, the
// prompt in prompt_table and the slot in a unit's parameters. Reordering the names alone would
// send a value to the wrong prompt.
const char* const kParameterNames[kParameterCount] = {
    "interleave", "cluster-size",           "sector-size", "step-width", "step-period",
    "step-mode",  "reduced-write-cylinder", "heads",       "cylinders",
};

namespace {

// A flag added here also needs its own branch in take_batch_options, where whatever is left over
// at the end of the chain sets json.
bool is_flag(const std::string& name) {
    return name == "--batch" || name == "--dry-run" || name == "--force" || name == "--json" ||
           name == "-q" || name == "--quiet" || name == "-v" || name == "--verbose";
}

// As with the flags, the last branches in take_batch_options treat whatever is not matched before
// them as --screen, so a new name needs a branch there too.
bool takes_batch_value(const std::string& name) {
    return name == "--partitions" || name == "--one-partition" || name == "--parameter" ||
           name == "--screen";
}

// A volume label by the FAT rules: at most 11 bytes, no control character (a line end would
// also end the answer, a Ctrl-C the program) and none of the characters FAT forbids in a
// name; letters are kept in upper case, as FAT names are, so a lower-case letter is folded
// (and the report says so).
bool take_label(const std::string& option, const std::string& given, BatchPartition* partition,
                std::string* error) {
    // The length is counted in bytes: 11 pass, 12 are refused rather than cut short.
    if (given.size() > static_cast<size_t>(vm7400::LABEL_LENGTH)) {
        *error = option + ": the label '" + given + "' has " + std::to_string(given.size()) +
                 " characters; a volume label holds at most " +
                 std::to_string(vm7400::LABEL_LENGTH);
        return false;
    }
    std::string label;
    // The character is unsigned so that bytes from 0x80 up do not turn negative and pass for
    // control characters in the test below 0x20.
    for (unsigned char c : given) {
        if (c < 0x20 || c == 0x7F) {
            *error = option + ": a volume label holds no control characters";
            return false;
        }
        if (!img::label_character(c)) {
            *error = option + ": a volume label may not hold '" + std::string(1, char(c)) +
                     "' (FAT names hold none of " + img::kForbiddenInNames + ")";
            return false;
        }
        // Folding is done on the ASCII letters alone, independent of the locale: 'b' is 98 - 97 +
        // 65 = 66, 'B'.
        label += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    }
    // The partition is written only once the whole label has passed. The label as given is kept
    // beside the folded one, so that a difference between them can still be seen.
    partition->label = label;
    partition->label_given = given;
    return true;
}

// A size of --partitions: N (cylinders), NK, NM, N%, or - or nothing for the rest.
bool take_size(const std::string& option, const std::string& text, PartitionSize* size,
               std::string* error) {
    size->text = text;
    // This return also guarantees that text.back() below has a character to look at.
    if (text.empty() || text == "-") {
        size->kind = PartitionSize::Rest;
        return true;
    }
    std::string digits = text;
    size->kind = PartitionSize::Cylinders;
    switch (text.back()) {
    case 'K':
    case 'k':
        size->kind = PartitionSize::KiB;
        break;
    case 'M':
    case 'm':
        size->kind = PartitionSize::MiB;
        break;
    case '%':
        size->kind = PartitionSize::Percent;
        break;
    default:
        break;
    }
    // The suffix has to go before the number is parsed: "20M" leaves "20", while a plain "20" is
    // kept whole.
    if (size->kind != PartitionSize::Cylinders)
        digits.pop_back();
    // A percentage must lie in 1 to 100. The other kinds start at 0 and stop at 999999999, so a
    // size of 0 cylinders passes here and is typed as it stands.
    unsigned long n = 0;
    unsigned long most = size->kind == PartitionSize::Percent ? 100 : 999999999;
    if (!sim::parse_decimal(digits, size->kind == PartitionSize::Percent ? 1 : 0, most, &n)) {
        *error = option + ": the size '" + text +
                 "' is not N (cylinders), NK, NM, N% (1-100) or - for the rest";
        return false;
    }
    size->amount = static_cast<long>(n);
    return true;
}

// The unit a batch option's value names ("UNIT=..."), or unit 0 for a value without one
// when the line names at most one drive.
bool take_unit(const std::string& option, const std::string& value, const char* form,
               const BatchOptions& options, int* unit, std::string* rest, std::string* error) {
    // A digit followed by '=' is taken as a unit prefix even for 8 and 9, so that "9=..." gets the
    // message about units 0-7. No valid value is mistaken for one: sizes and labels hold no '=',
    // and parameter names begin with a letter.
    if (value.size() >= 2 && value[0] >= '0' && value[0] <= '9' && value[1] == '=') {
        if (!split_unit(value, unit, rest)) {
            *error = option + " is not " + form + " with a unit 0-7";
            return false;
        }
        return true;
    }
    // This relies on options.drives, which take_batch_options fills before it reads the first
    // option.
    std::string refusal = unit_needed(option, form, options.drives);
    if (!refusal.empty()) {
        *error = refusal;
        return false;
    }
    *unit = 0;
    *rest = value;
    return true;
}

// A number as the operator types it at a prompt: decimal digits and nothing else. Whether
// it lies in the range is the dialogue's to say.
bool typed_number(const std::string& text, int* value) {
    // The upper limit keeps the number within a 32-bit int, so the cast below loses nothing.
    unsigned long n = 0;
    if (!sim::parse_decimal(text, 0, 999999999, &n))
        return false;
    *value = static_cast<int>(n);
    return true;
}

// Splits the list at its commas into a local vector and stores it in the unit only when every item
// is good, so a faulty list leaves the unit's record as it was.
bool take_partitions(const std::string& option, const std::string& value, BatchOptions* options,
                     std::string* error) {
    int unit = 0;
    std::string list;
    if (!take_unit(option, value, "UNIT=SIZE:LABEL,...", *options, &unit, &list, error))
        return false;
    BatchUnit& u = options->units[unit];
    // A non-empty layout_option means that the unit has its partitions. --one-partition sets the
    // same field, so the two options exclude each other as well as their own repetition.
    if (!u.layout_option.empty()) {
        *error = option + ": unit " + std::to_string(unit) + " is given its partitions by " +
                 u.layout_option + " already";
        return false;
    }
    std::vector<BatchPartition> partitions;
    size_t from = 0;
    // Each round takes the text up to the next comma: "10M:DOS,-:DATA" gives "10M:DOS" and
    // "-:DATA". An empty list or a trailing comma gives an empty item, which is refused for want
    // of a colon.
    for (;;) {
        size_t comma = list.find(',', from);
        std::string item =
            list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // The first colon divides the item. A second one falls into the label, where take_label
        // refuses it.
        size_t colon = item.find(':');
        if (colon == std::string::npos) {
            *error = option + ": '" + item + "' is not SIZE:LABEL (SIZE in cylinders, NK, NM, " +
                     "N% or empty, the label may be empty)";
            return false;
        }
        BatchPartition partition;
        if (!take_size(option, item.substr(0, colon), &partition.size, error) ||
            !take_label(option, item.substr(colon + 1), &partition, error))
            return false;
        partitions.push_back(partition);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    u.named = true;
    u.layout_option = option;
    u.partitions = partitions;
    return true;
}

bool take_one_partition(const std::string& option, const std::string& value, BatchOptions* options,
                        std::string* error) {
    int unit = 0;
    std::string label;
    if (!take_unit(option, value, "UNIT=LABEL", *options, &unit, &label, error))
        return false;
    BatchUnit& u = options->units[unit];
    if (!u.layout_option.empty()) {
        *error = option + ": unit " + std::to_string(unit) + " is given its partitions by " +
                 u.layout_option + " already";
        return false;
    }
    // The size keeps its default, since batch_answers types no size for a unit with one partition.
    BatchPartition partition;
    if (!take_label(option, label, &partition, error))
        return false;
    u.named = true;
    u.layout_option = option;
    u.one_partition = true;
    u.partitions = {partition};
    return true;
}

bool take_parameter(const std::string& option, const std::string& value, BatchOptions* options,
                    std::string* error) {
    int unit = 0;
    std::string rest;
    size_t eq = 0;
    if (!take_unit(option, value, "UNIT=NAME=VALUE", *options, &unit, &rest, error))
        return false;
    // The unit prefix is gone by now, so the first '=' ends the name: "1=step-width=3" arrives
    // here as "step-width=3" for unit 1.
    if ((eq = rest.find('=')) == std::string::npos) {
        *error = option + " is not UNIT=NAME=VALUE with a unit 0-7";
        return false;
    }
    std::string name = rest.substr(0, eq), text = rest.substr(eq + 1);
    const char* const* end = kParameterNames + kParameterCount;
    const char* const* found =
        std::find_if(kParameterNames, end, [&](const char* n) { return name == n; });
    if (found == end) {
        *error = option + ": no parameter '" + name + "' (interleave, cluster-size, " +
                 "sector-size, step-width, step-period, step-mode, reduced-write-cylinder, " +
                 "heads, cylinders)";
        return false;
    }
    // The distance from the start of the table is the row, so "step-width" gives 3.
    int row = static_cast<int>(found - kParameterNames);
    int typed = 0;
    if (!typed_number(text, &typed)) {
        *error = option + ": '" + text + "' is not a number";
        return false;
    }
    // The form asks for the sector size as a code (1=256, 2=512); the sizes are taken too.
    if (row == vm7400::SECTOR_SIZE && (typed == 256 || typed == 512))
        typed = typed / 256;
    BatchUnit& u = options->units[unit];
    // The test is whether a value is present, not what it is: a repeated parameter is refused even
    // when both values agree, and a given 0 counts as given.
    if (u.parameters[row]) {
        *error = option + ": " + name + " is given for unit " + std::to_string(unit) +
                 " already, by " + u.parameter_options[row];
        return false;
    }
    // The unit is not marked as named here. That lets batch_fits_line refuse a parameter for a
    // unit which gets no partitions, wherever on the line the options stand.
    u.parameters[row] = typed;
    u.parameter_options[row] = option;
    return true;
}

} // namespace

// Sorts the words of the line: batch options go into options, the others into rest in their order.
// The entries of rest are the pointers from argv, not copies, so they are good only as long as
// argv is.
void take_batch_options(int argc, char** argv, BatchOptions* options, std::vector<char*>* rest) {
    rest->clear();
    rest->push_back(argc > 0 ? argv[0] : const_cast<char*>("vm7400init"));
    // This must come before the loop, because take_unit needs the named drives to decide whether a
    // value may leave its unit out.
    options->drives = drives_named(argc, argv);
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The "--" itself is passed on too, so that the next parser also sees where the options
        // end.
        if (options_ended || arg == "--") {
            options_ended = true;
            rest->push_back(argv[i]);
            continue;
        }
        std::string name, value;
        bool has_value = split_option(arg, &name, &value);
        if (!is_flag(name) && !takes_batch_value(name)) {
            // Another option's word, and its value with it: "--trace --json" traces to a
            // file named --json.
            rest->push_back(argv[i]);
            if (!has_value && option_takes_value(arg) && i + 1 < argc)
                rest->push_back(argv[++i]);
            continue;
        }
        std::string error;
        if (is_flag(name)) {
            if (has_value)
                error = name + " takes no value";
            else if (name == "--batch")
                options->batch = true;
            else if (name == "--dry-run")
                options->dry_run = true;
            else if (name == "--force")
                options->force = true;
            else if (name == "-q" || name == "--quiet")
                options->quiet = true;
            else if (name == "-v" || name == "--verbose")
                options->verbose = true;
            else
                options->json = true;
            // Tested after each flag, so the clash is found whichever of the two comes first.
            if (options->quiet && options->verbose)
                error = "--quiet and --verbose say the opposite";
        } else {
            if (!has_value) {
                if (i + 1 >= argc) {
                    if (options->error.empty())
                        options->error = name + " needs a value";
                    continue;
                }
                // The next word is the value even if it begins with a dash, and the increment
                // keeps it from being read as an option.
                value = argv[++i];
            }
            // Both "--partitions=X" and "--partitions X" become "--partitions X" here. The
            // messages quote this form, and batch_answers cuts a parameter's value out of it.
            std::string option = name + " " + value;
            if (name == "--partitions") {
                take_partitions(option, value, options, &error);
            } else if (name == "--one-partition") {
                take_one_partition(option, value, options, &error);
            } else if (name == "--parameter") {
                take_parameter(option, value, options, &error);
            } else if (!options->screen_path.empty()) {
                error = "--screen given twice";
            } else if (value.empty()) {
                error = "--screen needs a file name";
            } else {
                options->screen_path = value;
            }
        }
        // Kept so that batch_fits_line can name the first option that makes no sense without
        // --batch.
        if (name != "--batch")
            options->given.push_back(name);
        // Later errors are dropped, but the loop goes on, so flags further along the line still
        // take effect and rest is complete.
        if (!error.empty() && options->error.empty())
            options->error = error;
    }
}

// Checks what can be judged only after the whole line is read: that batch options come with
// --batch, that each unit to be prepared has a drive, and that there is at least one such unit.
bool batch_fits_line(const CommandLine& line, const BatchOptions& options, std::string* error) {
    if (!options.batch) {
        if (!options.given.empty()) {
            *error = options.given.front() + " needs --batch";
            return false;
        }
        return true;
    }
    bool any = false;
    for (int unit = 0; unit < 8; ++unit) {
        const BatchUnit& u = options.units[unit];
        if (!u.named) {
            // A parameter alone does not prepare a unit, so one given for an unnamed unit is an
            // error instead of being silently ignored.
            for (const std::string& given : u.parameter_options) {
                if (!given.empty()) {
                    *error = given + ": unit " + std::to_string(unit) +
                             " is not prepared: give it --partitions or --one-partition";
                    return false;
                }
            }
            continue;
        }
        any = true;
        if (line.drives[unit].path.empty()) {
            *error = u.layout_option + ": unit " + std::to_string(unit) + " has no --drive";
            return false;
        }
    }
    if (!any) {
        *error = "--batch prepares no unit: name one with --partitions or --one-partition";
        return false;
    }
    return true;
}

// The parameter names are written out by hand here and in the message of take_parameter, so a
// change to kParameterNames has to be made in those places too.
const char* batch_usage_text() {
    return "\n"
           "Batch preparation (the host types the dialogue's answers):\n"
           "  --batch                        prepare the units named below without a\n"
           "                                 dialogue; the others are declined\n"
           "  --partitions [UNIT=]SIZE:LABEL,...\n"
           "                                 partitions from cylinder 0 up, SIZE in\n"
           "                                 cylinders, NK or NM (rounded up to whole\n"
           "                                 cylinders), N% of the unit, or - or empty\n"
           "                                 for all that is offered; LABEL a FAT volume\n"
           "                                 label of up to 11 characters (may be empty,\n"
           "                                 none of \"*+,./:;<=>?[\\]|, lower case\n"
           "                                 written as upper case)\n"
           "  --one-partition [UNIT=]LABEL   one partition over the whole unit\n"
           "  --parameter [UNIT=]NAME=VALUE  a value of the parameter form, as typed there:\n"
           "                                 interleave, cluster-size, sector-size,\n"
           "                                 step-width, step-period, step-mode,\n"
           "                                 reduced-write-cylinder, heads, cylinders\n"
           "                                 (default: the card's, with heads, cylinders\n"
           "                                 and sector size those of the drive)\n"
           "  --dry-run                      check the answers, print what would be made,\n"
           "                                 write nothing\n"
           "  --force                        prepare a drive that holds a prepared unit\n"
           "  --json                         the report as one JSON document\n"
           "  -q, --quiet                    no report and no progress: only errors (and\n"
           "                                 the --json document)\n"
           "  -v, --verbose                  the report with each volume's clusters and\n"
           "                                 what vm7400img check finds\n"
           "  --screen FILE                  keep the dialogue's screen bytes in FILE\n"
           "\n"
           "Every answer is first run through the whole dialogue on a copy of the machine\n"
           "in memory; an answer the dialogue refuses ends the run with status 64 and\n"
           "nothing written.\n";
}

// Builds the nine form values in three layers, each overriding the one before: the card's
// defaults, the drive's own shape, then the values given by --parameter. The order of the steps is
// what gives the operator the last word.
std::array<int, kParameterCount> unit_parameters(const BatchUnit& unit,
                                                 const sim::Geometry& drive) {
    std::array<int, kParameterCount> values{};
    for (int row = 0; row < kParameterCount; ++row) {
        // The table keeps a default divided by its scale; the product is the number as the form
        // takes it. batch_answers compares against the same product.
        const vm7400::ParamEntry& entry = vm7400::default_param_table[row];
        values[row] = entry.default_value * entry.scale;
    }
    // The form wants a code here, so 256 becomes 1 and any other size becomes 2.
    values[vm7400::SECTOR_SIZE] = drive.sector_size == 256 ? 1 : 2;
    values[vm7400::HEADS] = drive.heads;
    // The form's most is 1023: a drive of 1024 cylinders is prepared on 1023 of them.
    values[vm7400::CYLINDERS] =
        std::min<int>(drive.cylinders, vm7400::default_param_table[vm7400::CYLINDERS].highest);
    for (int row = 0; row < kParameterCount; ++row)
        if (unit.parameters[row])
            values[row] = *unit.parameters[row];
    return values;
}

long unit_cylinder_bytes(const std::array<int, kParameterCount>& values) {
    // A geometry of a single cylinder is made up just to have sectors_per_track worked out for
    // this sector size. The values are the final ones, so a changed head count or sector size
    // changes what a cylinder holds.
    sim::Geometry shape{1, static_cast<uint16_t>(values[vm7400::HEADS]),
                        static_cast<uint16_t>(values[vm7400::SECTOR_SIZE] == 1 ? 256 : 512)};
    // For example, 4 heads with 17 sectors of 512 bytes a track make 4 * 17 * 512 = 34816 bytes.
    return long{shape.heads} * shape.sectors_per_track() * shape.sector_size;
}

int size_cylinders(const PartitionSize& size, int cylinders, long cylinder_bytes) {
    long n = 0;
    switch (size.kind) {
    case PartitionSize::Rest:
        // The 0 is a placeholder: batch_answers leaves this kind out and types an empty line for
        // it.
        return 0;
    case PartitionSize::Cylinders:
        n = size.amount;
        break;
    case PartitionSize::KiB:
    case PartitionSize::MiB: {
        long bytes = size.amount * (size.kind == PartitionSize::KiB ? 1024L : 1048576L);
        // Rounded up, so that the partition is no smaller than asked: 1M at 34816 bytes a cylinder
        // is 30.1 and becomes 31. The test guards the division, since a heads parameter of 0 makes
        // a cylinder of 0 bytes.
        n = cylinder_bytes <= 0 ? 0 : (bytes + cylinder_bytes - 1) / cylinder_bytes;
        break;
    }
    case PartitionSize::Percent:
        // Rounded down, unlike the byte sizes, so percentages adding up to 100 cannot exceed the
        // unit: 33% of 305 cylinders is 100. A small share can come to 0, as 1% of 50 does.
        n = size.amount * long{cylinders} / 100;
        break;
    }
    // The cap keeps the cast within int: 999999999M at 34816 bytes a cylinder would be about 30
    // thousand million.
    return static_cast<int>(std::min(n, 999999999L));
}

// Writes one entry for each question in the order the dialogue puts them, holding the text to
// type, the prompt it belongs to, and the option and value to quote for it. The order is the
// contract: an entry too many or too few would shift every later answer to the wrong question.
std::vector<Answer> batch_answers(const BatchOptions& options,
                                  const std::array<sim::Geometry, 8>& geometries) {
    // Questions are answered up to the last named unit. With units 0 and 2 named, unit 1 is asked
    // about in between and gets "n".
    int last = -1;
    for (int unit = 0; unit < 8; ++unit)
        if (options.units[unit].named)
            last = unit;
    std::vector<Answer> answers;
    for (int unit = 0; unit <= last; ++unit) {
        const BatchUnit& u = options.units[unit];
        std::string number = std::to_string(unit);
        if (unit > 0)
            answers.push_back({Answer::Another, unit, 0, "y\n", "Format another", "", ""});
        answers.push_back({Answer::UnitQuestion, unit, 0, u.named ? "y\n" : "n\n",
                           "Format hard disk for unit " + number + ":", "", ""});
        if (!u.named)
            continue;
        std::array<int, kParameterCount> values = unit_parameters(u, geometries[unit]);
        // The form is opened only if some value differs from the card's default. Once opened it
        // asks for every row, so all nine values are typed, the unchanged ones included.
        bool edit = false;
        for (int row = 0; row < kParameterCount; ++row) {
            const vm7400::ParamEntry& entry = vm7400::default_param_table[row];
            edit = edit || values[row] != entry.default_value * entry.scale;
        }
        answers.push_back({Answer::ParameterQuestion, unit, 0, edit ? "y\n" : "n\n",
                           "Assign Disk Parameter to reconfigure hard disk", "", ""});
        for (int row = 0; edit && row < kParameterCount; ++row) {
            // The value to quote is what follows the last '=', because a unit prefix may have put
            // another before it. For "--parameter 0=sector-size=512" it is "512", while the text
            // typed is "2".
            std::string given = u.parameter_options[row];
            answers.push_back(
                {Answer::Parameter, unit, row, std::to_string(values[row]) + "\n",
                 vm7400::prompt_table[row], given,
                 given.empty() ? std::to_string(values[row]) : given.substr(given.rfind('=') + 1)});
        }
        answers.push_back({Answer::Enter, unit, 0, "\n", "Press enter to begin formating", "", ""});
        answers.push_back({Answer::PartitionQuestion, unit, 0, u.one_partition ? "n\n" : "y\n",
                           "Partition for hard disk unit " + number, "", ""});
        // Declining the partition question leaves one label to answer and no sizes.
        if (u.one_partition) {
            answers.push_back({Answer::Label, unit, 0, u.partitions[0].label + "\n",
                               "Volume label : ", u.layout_option, u.partitions[0].label});
            continue;
        }
        for (size_t i = 0; i < u.partitions.size(); ++i) {
            const BatchPartition& p = u.partitions[i];
            std::string index = std::to_string(i);
            std::string size, value = p.size.text;
            // For the rest of the unit size stays empty, so a bare line end is typed. The other
            // kinds are typed in cylinders, worked out from the unit's final values rather than
            // from the drive.
            if (p.size.kind != PartitionSize::Rest) {
                size = std::to_string(
                    size_cylinders(p.size, values[vm7400::CYLINDERS], unit_cylinder_bytes(values)));
                // The quoted value then shows both forms, such as "1M (31 cylinders)".
                if (p.size.kind != PartitionSize::Cylinders)
                    value += " (" + size + " cylinders)";
            }
            answers.push_back({Answer::Size, unit, static_cast<int>(i), size + "\n",
                               "Partition " + index + " start at cylinder ", u.layout_option,
                               value});
            answers.push_back({Answer::Label, unit, static_cast<int>(i), p.label + "\n",
                               "Volume label for partition " + index + " : ", u.layout_option,
                               p.label});
        }
    }
    // After the last named unit the offer of another is declined, which ends the dialogue. No such
    // answer is written when that unit is the highest one, nor when no unit is named, where the
    // list stays empty.
    if (last >= 0 && last < vm7400::HIGHEST_UNIT)
        answers.push_back({Answer::Another, last + 1, 0, "n\n", "Format another", "", ""});
    return answers;
}

} // namespace platform
