/*
 * Turns the program's option words into a CommandLine, or into an error text for the operator.
 * Parsing makes three passes that share option_takes_value to tell options from their values: one
 * looks for help and version, one counts the drives named, and the last reads each option, stores
 * it and stops at the first mistake. The count comes before the main pass because it decides
 * whether a value may leave out its unit. Checks that tie options to drives wait until the whole
 * line is read, so options can stand in any order.
 */
#include "seam/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/file_names.h"

namespace platform {

namespace {

// The low bound passed is 0, so a caller whose smallest value is 1, such as a month or a day, has
// to refuse 0 itself.
bool parse_uint(const std::string& text, unsigned long highest, unsigned long* value) {
    return sim::parse_decimal(text, 0, highest, value);
}

// Writes the unit only when the text is a number within 0-7, so the caller's value survives a
// refusal.
bool parse_unit(const std::string& text, int* unit) {
    unsigned long n = 0;
    if (!parse_uint(text, 7, &n))
        return false;
    *unit = static_cast<int>(n);
    return true;
}

// Century years are leap years only when 400 divides them: 2000 is one, 2100 is not.
bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// YYYY-MM-DDTHH:MM:SS, a real date in the years a directory entry can hold (1980-2107).
bool parse_clock(const std::string& text, vm7400::LocalTime* clock) {
    // The fixed length and separators come first: they guarantee that each substr below lies
    // within the text and covers one whole field.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':')
        return false;
    unsigned long y, mo, d, h, mi, s;
    if (!parse_uint(text.substr(0, 4), 9999, &y) || !parse_uint(text.substr(5, 2), 12, &mo) ||
        !parse_uint(text.substr(8, 2), 31, &d) || !parse_uint(text.substr(11, 2), 23, &h) ||
        !parse_uint(text.substr(14, 2), 59, &mi) || !parse_uint(text.substr(17, 2), 59, &s))
        return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be known to be at least 1 before it indexes the table below; month 0 would
    // read in front of it.
    if (y < 1980 || y > 2107 || mo < 1 || d < 1)
        return false;
    // February gets its 29th day here: 2024-02-29 passes with 28 + 1 days, while 2023-02-29
    // exceeds 28 and is refused.
    int month_days = days[mo - 1] + (mo == 2 && leap(static_cast<int>(y)) ? 1 : 0);
    if (d > static_cast<unsigned long>(month_days))
        return false;
    *clock =
        vm7400::LocalTime{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), int16_t(s)};
    return true;
}

// -h/--help and -V/--version anywhere before "--" win over every other word of the line,
// mistakes included; a word that is an option's value ("--trace -h") is that value.
// The drives named are noted too (as far as they can be read), so that the text is not
// written over one of them.
void find_help_or_version(int argc, char** argv, CommandLine* line) {
    // One path for each unit; a unit named again keeps the later path, since this pass reports no
    // mistakes.
    std::array<std::string, 8> named;
    // Reads a drive's value without refusing it: "3=a.img" goes to unit 3, while "a.img" and even
    // "9=a.img" go whole to unit 0.
    auto note_drive = [&](const std::string& value) {
        if (value.size() > 2 && value[0] >= '0' && value[0] <= '7' && value[1] == '=')
            named[value[0] - '0'] = value.substr(2);
        else if (!value.empty())
            named[0] = value; // a drive without its unit is unit 0's
    };
    // The scan goes on after it has found help or version, because a --drive further along must be
    // noted as well.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg == "--help" || arg == "-h") {
            line->help = true;
        } else if (arg == "--version" || arg == "-V") {
            line->version = true;
        } else if (arg.rfind("--drive=", 0) == 0) {
            note_drive(arg.substr(8));
        } else if (option_takes_value(arg)) {
            if (arg == "--drive" && i + 1 < argc)
                note_drive(argv[i + 1]);
            ++i;
        }
    }
    // The paths are stored only when help or version ends the parsing. On an ordinary line they
    // would make the main pass refuse the first --drive of each unit as a second one.
    if (line->help || line->version)
        for (int unit = 0; unit < 8; ++unit)
            line->drives[unit].path = named[unit];
}

} // namespace

// Splits at the first '=', so a path may contain more of them: "2=a=b.img" gives unit 2 and
// "a=b.img". The value may come out empty; callers that need one check for it.
bool split_unit(const std::string& text, int* unit, std::string* value) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || !parse_unit(text.substr(0, eq), unit))
        return false;
    *value = text.substr(eq + 1);
    return true;
}

// Returns whether the word carries its own value. "--trace=" returns true with an empty value, so
// the caller does not take the next word for it. A word without the leading "--" stays whole, even
// with an '=' in it.
bool split_option(const std::string& word, std::string* name, std::string* value) {
    size_t eq = word.find('=');
    if (word.rfind("--", 0) != 0 || eq == std::string::npos) {
        *name = word;
        value->clear();
        return false;
    }
    *name = word.substr(0, eq);
    *value = word.substr(eq + 1);
    return true;
}

// All three passes rely on this list to skip the same words. An option added here also needs a
// branch in parse_command_line, whose chain has no final else: without one, the option and its
// value would be accepted and ignored.
bool option_takes_value(const std::string& name) {
    return name == "--drive" || name == "--geometry" || name == "--sector-size" ||
           name == "--defect" || name == "--clock" || name == "--trace" || name == "--track-time";
}

// The ranges and defaults in this text are enforced elsewhere, for instance units 0-7 in
// parse_unit and 0-1000 milliseconds in the --track-time branch, so a change there has to be made
// here too.
const char* usage_text() {
    return "Usage: vm7400init [OPTION]...\n"
           "Prepares the hard disks of a simulated VM7400 controller card.\n"
           "\n"
           "  --drive [UNIT=]PATH            attach a drive image to unit 0-7 (created when\n"
           "                                 missing)\n"
           "  --geometry [UNIT=]CYLxHEADS    geometry of a new drive (default 306x8;\n"
           "                                 cylinders 1-1024, heads 1-8)\n"
           "  --sector-size [UNIT=]256|512   sector size of a new drive (default 512)\n"
           "  --defect [UNIT:]CYL:HEAD[:read|:write]\n"
           "                                 a defective track: its reads return corrupted\n"
           "                                 data, or its reads or writes fail; repeatable\n"
           "  --clock YYYY-MM-DDTHH:MM:SS    the local date and time the utility sees\n"
           "  --trace FILE                   one line per controller command\n"
           "  --track-time MS                the card takes MS milliseconds (0-1000) for\n"
           "                                 each track it formats (default 0)\n"
           "  -h, --help                     this text\n"
           "  -V, --version                  the version\n"
           "  --                             ends the options\n"
           "\n"
           "The dialogue's defaults are the card's (306x8, 512): type other drives' values.\n"
           "\n"
           "With no --drive, unit 0 is a 306x8 drive of 512-byte sectors kept in\n"
           "vm7400-unit0.img in the working directory. With at most one --drive, an\n"
           "option without its UNIT is unit 0's; with several, each names its unit.\n";
}

// Counts --drive options, not different units, and skips values, so that a file called "--drive"
// given to --trace is not counted.
int drives_named(int argc, char** argv) {
    int drives = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg == "--drive" || arg.rfind("--drive=", 0) == 0)
            ++drives;
        if (option_takes_value(arg))
            ++i;
    }
    return drives;
}

// An empty result means that the option may go without its unit; otherwise it is the finished
// error text.
std::string unit_needed(const std::string& option, const char* form, int drives) {
    if (drives <= 1)
        return "";
    return option + " names no unit: with " + std::to_string(drives) +
           " drives named, give it as " + form;
}

// Returns true with the line filled, or false with *error set and the line possibly filled in
// part. With help or version it returns true at once and leaves the other words unchecked.
bool parse_command_line(int argc, char** argv, CommandLine* line, std::string* error) {
    find_help_or_version(argc, argv, line);
    if (line->help || line->version)
        return true;
    const int drives = drives_named(argc, argv);
    // An option's value without "UNIT=": of unit 0 when it may go without (unit_needed).
    auto unit_less = [&](const std::string& option, const char* form, std::string* rest,
                         const std::string& value) {
        *error = unit_needed(option, form, drives);
        if (!error->empty())
            return false;
        *rest = value;
        return true;
    };
    bool any_drive = false, options_ended = false;
    bool clock_given = false, trace_given = false, track_time_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        if (options_ended || arg.empty() || arg[0] != '-') {
            *error = "unexpected operand " + files::quoted_word(arg) +
                     ": vm7400init takes options only (see --help)";
            return false;
        }
        std::string name, value;
        bool has_value = split_option(arg, &name, &value);
        // The plain words have already been handled, so what arrives here has a value attached, as
        // in "--help=x".
        if (name == "--help" || name == "--version") {
            *error = name + " takes no value";
            return false;
        }
        if (!option_takes_value(name)) {
            *error = "unknown option " + files::quoted_word(arg) + " (see --help)";
            return false;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                *error = name + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, even "--" or "-h", just as the two
            // earlier passes skip it.
            value = argv[++i];
        }
        int unit = 0;
        std::string rest;
        // Any single digit before '=' counts as a unit here, 8 and 9 included. So "9=a.img" is
        // refused below for its unit instead of becoming a path on unit 0.
        bool named = value.size() >= 2 && value[0] >= '0' && value[0] <= '9' && value[1] == '=';
        if (!named && (name == "--drive" || name == "--geometry" || name == "--sector-size") &&
            !value.empty()) {
            const char* form = name == "--drive"      ? "UNIT=PATH"
                               : name == "--geometry" ? "UNIT=CYLxHEADS"
                                                      : "UNIT=256|512";
            if (!unit_less(name + " " + files::quoted_word(value), form, &rest, value))
                return false;
            // From here on the branches see a single form: "a.img" has become "0=a.img".
            value = "0=" + value;
        }
        if (name == "--drive") {
            if (!split_unit(value, &unit, &rest) || rest.empty()) {
                *error =
                    "--drive " + files::quoted_word(value) + " is not UNIT=PATH with a unit 0-7";
                return false;
            }
            // A path that is not empty marks the unit as taken. The default image is filled in
            // after the loop and so cannot clash with a named drive.
            if (!line->drives[unit].path.empty()) {
                *error = "--drive " + files::quoted(value) + ": unit " + std::to_string(unit) +
                         " has a drive already";
                return false;
            }
            line->drives[unit].path = rest;
            any_drive = true;
        } else if (name == "--geometry") {
            sim::Geometry parsed{};
            if (!split_unit(value, &unit, &rest)) {
                *error = "--geometry " + files::quoted_word(value) +
                         " is not UNIT=CYLxHEADS with a unit 0-7";
                return false;
            }
            if (!sim::parse_geometry(rest, &parsed, error)) {
                *error = "--geometry: " + *error;
                return false;
            }
            DriveOption& drive = line->drives[unit];
            if (drive.geometry_given) {
                *error = "--geometry given twice for unit " + std::to_string(unit);
                return false;
            }
            // Starts from what an earlier --sector-size left, or from the defaults, and changes
            // only cylinders and heads. "--sector-size 256 --geometry 100x4" therefore gives the
            // same geometry as the reverse order.
            sim::Geometry g = drive.geometry.value_or(sim::Geometry{});
            g.cylinders = parsed.cylinders;
            g.heads = parsed.heads;
            drive.geometry = g;
            drive.geometry_given = true;
            if (drive.shape_option.empty())
                drive.shape_option = "--geometry " + value;
        } else if (name == "--sector-size") {
            if (!split_unit(value, &unit, &rest) || (rest != "256" && rest != "512")) {
                *error =
                    "--sector-size " + files::quoted_word(value) + " is not UNIT=256 or UNIT=512";
                return false;
            }
            DriveOption& drive = line->drives[unit];
            if (drive.sector_size_given) {
                *error = "--sector-size given twice for unit " + std::to_string(unit);
                return false;
            }
            sim::Geometry g = drive.geometry.value_or(sim::Geometry{});
            g.sector_size = rest == "256" ? 256 : 512;
            drive.geometry = g;
            drive.sector_size_given = true;
            if (drive.shape_option.empty())
                drive.shape_option = "--sector-size " + value;
        } else if (name == "--defect") {
            // UNIT:CYL:HEAD[:read|:write]
            std::vector<std::string> parts;
            size_t from = 0;
            // Cuts the value at each colon: "2:10:3:read" gives four parts. For the last part the
            // length runs past the end of the text, and substr shortens it.
            for (;;) {
                size_t colon = value.find(':', from);
                parts.push_back(value.substr(from, colon - from));
                if (colon == std::string::npos)
                    break;
                from = colon + 1;
            }
            // CYL:HEAD[:read|:write] without the unit.
            if (parts.size() == 2 ||
                (parts.size() == 3 && (parts[2] == "read" || parts[2] == "write"))) {
                // Three parts can mean two things, and the last one decides: "5:3:read" lacks its
                // unit and becomes "0:5:3:read", while "1:5:3" already names unit 1.
                if (!unit_less("--defect " + files::quoted_word(value),
                               "UNIT:CYL:HEAD[:read|:write]", &rest, value))
                    return false;
                parts.insert(parts.begin(), "0");
                value = "0:" + value;
            }
            unsigned long cylinder = 0, head = 0;
            sim::Vm7400Card::Defect kind = sim::Vm7400Card::Defect::CorruptRead;
            // These bounds are the largest any drive can have, not those of the unit's own drive,
            // whose geometry may not be known yet.
            bool ok = (parts.size() == 3 || parts.size() == 4) && parse_unit(parts[0], &unit) &&
                      parse_uint(parts[1], 1023, &cylinder) && parse_uint(parts[2], 7, &head);
            if (ok && parts.size() == 4) {
                if (parts[3] == "read")
                    kind = sim::Vm7400Card::Defect::FailRead;
                else if (parts[3] == "write")
                    kind = sim::Vm7400Card::Defect::FailWrite;
                else
                    ok = false;
            }
            if (!ok) {
                *error =
                    "--defect " + files::quoted_word(value) + " is not UNIT:CYL:HEAD[:read|:write]";
                return false;
            }
            line->defects.push_back(
                {unit, sim::Track{uint16_t(cylinder), uint16_t(head)}, kind, value});
        } else if (name == "--clock") {
            if (clock_given) {
                *error = "--clock given twice";
                return false;
            }
            vm7400::LocalTime clock{};
            if (!parse_clock(value, &clock)) {
                *error = "--clock '" + value +
                         "' is not a date and time YYYY-MM-DDTHH:MM:SS from 1980 to 2107";
                return false;
            }
            line->clock = clock;
            clock_given = true;
        } else if (name == "--track-time") {
            // A flag records the first use because 0 is a valid time and could not show that the
            // option was given.
            if (track_time_given) {
                *error = "--track-time given twice";
                return false;
            }
            char* end = nullptr;
            // strtoul sets errno on overflow but does not clear it on success, so an old value
            // would look like a failure.
            errno = 0;
            unsigned long ms = std::strtoul(value.c_str(), &end, 10);
            // strtoul accepts leading blanks and a sign, hence the test for a digit in front. The
            // end pointer catches trailing text as in "5x", and errno a number too large for the
            // type.
            if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 ||
                ms > 1000) {
                *error = "--track-time " + files::quoted_word(value) +
                         " is not a number of milliseconds 0-1000";
                return false;
            }
            line->track_time_ms = static_cast<uint32_t>(ms);
            track_time_given = true;
        } else if (name == "--trace") {
            if (trace_given) {
                *error = "--trace given twice";
                return false;
            }
            if (value.empty()) {
                *error = "--trace needs a file name";
                return false;
            }
            line->trace_path = value;
            trace_given = true;
        }
    }
    // Without any --drive, "--geometry 100x4" shapes the default image on unit 0. Once a drive is
    // named, say on unit 1, unit 0 stays empty unless it is named too.
    if (!any_drive)
        line->drives[0].path = kDefaultImage;
    // A geometry without a path belongs to no drive. The message quotes the first shape option
    // given for the unit.
    for (int unit = 0; unit < 8; ++unit) {
        const DriveOption& drive = line->drives[unit];
        if (drive.path.empty() && drive.geometry) {
            *error = drive.shape_option + ": unit " + std::to_string(unit) + " has no --drive";
            return false;
        }
    }
    // Runs after the default image is in place, so a defect on unit 0 is accepted on a line
    // without --drive.
    for (const DefectOption& defect : line->defects) {
        if (line->drives[defect.unit].path.empty()) {
            *error = "--defect " + defect.text + ": unit " + std::to_string(defect.unit) +
                     " has no --drive";
            return false;
        }
    }
    return true;
}

} // namespace platform
