// vm7400img: looks into a drive prepared for the VM7400 card, checks it, and moves its
// partitions out to standard FAT12 image files and back in.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drive/drive_image.h"
#include "files/file_names.h"
#include "files/output_policy.h"
#include "files/replace_file.h"
#include "files/standard_output.h"
#include "files/temporaries.h"
#include "programs/vm7400img/disk_import.h"
#include "programs/vm7400img/drive_mount.h"
#include "programs/vm7400img/file_commands.h"
#include "programs/vm7400img/image_transfer.h"
#include "programs/vm7400img/unit_dump.h"
#include "programs/vm7400img/unit_report.h"
#include "project_version.h"
#include "unit/prepared_unit.h"

namespace {

// Printed whole by --help. The command and option names that are accepted are tested separately in
// run and run_tool, so a change there has to be made here by hand too.
const char kUsage[] =
    "Usage: vm7400img info DRIVE [--json]\n"
    "       vm7400img check DRIVE [PART]\n"
    "       vm7400img dump DRIVE\n"
    "       vm7400img export DRIVE PART OUT.img\n"
    "       vm7400img export DRIVE --all [--active PART] OUT.img\n"
    "       vm7400img import DRIVE PART IN.img\n"
    "       vm7400img import DRIVE --all DISK.img\n"
    "       vm7400img map DRIVE OUT.svg\n"
    "       vm7400img mount DRIVE DIR\n"
    "       vm7400img ls DRIVE P[:PATH] [--json]\n"
    "       vm7400img get DRIVE P:PATH [OUT]\n"
    "       vm7400img put DRIVE FILE... P[:DIR]\n"
    "       vm7400img rm DRIVE P:PATH\n"
    "       vm7400img mkdir DRIVE P:PATH\n"
    "Looks into a drive image prepared by vm7400init (DRIVE, with its description\n"
    "DRIVE.drive), reading every partition through the drive's alternate tracks.\n"
    "Without the description the geometry is the one the parameter sector records,\n"
    "when it fits the image's size, else the one given:\n"
    "  --geometry CYLxHEADS   --sector-size 256|512   (every command takes them)\n"
    "\n"
    "  info      the geometry, the alternate tracks, the bad tracks without one and the\n"
    "            partitions with their volumes; --json: the same as one JSON document\n"
    "  dump      the vm7400init --batch options that make the same unit, one a line;\n"
    "            what no option says (the drive's own bad tracks) as a # comment\n"
    "  check     checks the parameter sector and every partition's FAT volume (or only\n"
    "            partition PART), one line on standard output for each problem\n"
    "  export    partition PART (0-7) as a FAT12 image file with a boot sector, for\n"
    "            mtools, fsck.fat and mount; --all: the whole unit as an MBR disk image\n"
    "            of the drive's heads and sectors per track, one cylinder in front for\n"
    "            the MBR (one more before each logical partition); --active: the\n"
    "            partition marked as the one to start\n"
    "  import    a FAT12 image of the partition's geometry back into partition PART; the\n"
    "            partition's parameter sector stays; nothing else is changed; --all:\n"
    "            an MBR disk image as export --all writes it, every partition checked\n"
    "            as import checks it before the first is written\n"
    "  map       a picture of the surface (SVG): every track by what is known of it,\n"
    "            the partitions and their system areas\n"
    "  mount     the partitions as files DIR/p0.img ... and the MBR disk as DIR/disk.img,\n"
    "            live (FUSE), until fusermount3 -u DIR\n"
    "  ls        a directory of partition P (PATH as /GAMES, the root without one): each\n"
    "            entry's name, size, date, time and attributes, and the free bytes\n"
    "  get       file PATH of partition P to OUT (its own name when none is given)\n"
    "  put       each FILE under its own name (8.3) into directory DIR of partition P\n"
    "  rm        a file, or a directory that holds nothing\n"
    "  mkdir     a new directory\n"
    "  --help    this text\n"
    "  --version the version\n"
    "\n"
    "Reading never changes the drive; import, put, rm and mkdir take it for themselves\n"
    "(no other program may have it open), and put, rm and mkdir refuse a change after\n"
    "which check would find a problem. OUT.img (and get's OUT) is replaced whole or not\n"
    "at all, keeping its mode and owner; a link there is followed; - is standard output,\n"
    "and a FIFO, a socket or a character device (/dev/stdout) is written through. No\n"
    "output may be the drive's own files.\n"
    "\n"
    "Exit status: 0 done (check: no problem found), 1 check found problems, 64 a bad\n"
    "command line, a partition the drive does not have, a name that is no 8.3 name or a\n"
    "path the partition does not hold, 65 a drive or image whose contents cannot be used\n"
    "as asked (no parameter sector, an image of another geometry, an unsound volume, a\n"
    "full partition or directory, a change check would fault), 74 a file that cannot be\n"
    "read or written.\n";

// Returns the exit status, so that a caller can report and leave in one statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "vm7400img: %s (see --help)\n", message.c_str());
    return img::kExitUsage;
}

// Takes 0 to 7 whatever the drive holds; whether the partition exists is settled once the drive is
// open. On failure *partition keeps its value, and callers rely on the -1 they put there.
bool parse_partition(const std::string& text, int* partition) {
    unsigned long n = 0;
    if (!sim::parse_decimal(text, 0, 7, &n))
        return false;
    *partition = static_cast<int>(n);
    return true;
}

// The geometry options, for a drive without its description.
struct GeometryOptions {
    sim::Geometry geometry;
    // Bits from sim::kGivenShape and sim::kGivenSectorSize, telling which parts of `geometry` came
    // from the command line.
    unsigned given = 0;
    // -1 stands for none, because 0 is a real partition.
    int active = -1; // export --all --active N
};

// The files of the line no output may be: the drive's, and the image an import reads.
files::GuardedFiles guarded_files(const std::vector<std::string>& words) {
    // Called before the number of words has been checked, hence the size tests. The second word is
    // taken as the drive whatever the command is.
    files::GuardedFiles guarded;
    if (words.size() >= 2) {
        guarded.add(words[1], "the drive itself");
        guarded.add(sim::DriveImage::description_path(words[1]), "the drive's description");
    }
    // At least three words are needed, or back() would be the drive itself, named as the image to
    // import.
    if (words.size() >= 3 && words[0] == "import")
        guarded.add(words.back(), "the image to import");
    return guarded;
}

// Opens OUT of export and map, checked against the line's files and the drive as opened.
bool open_output(const std::string& path, const std::vector<std::string>& words,
                 img::PreparedUnit& unit, files::OutputFile* out, int* status) {
    files::GuardedFiles guarded = guarded_files(words);
    guarded.add(unit.drive().path(), "the drive itself");
    std::string error;
    // Tells an output that is refused, which is a usage error, from one that cannot be opened,
    // which is an I/O error. *status is set only when the open fails.
    files::Refusal why = files::Refusal::None;
    if (out->open(path, guarded, &error, &why))
        return true;
    std::fprintf(stderr, "vm7400img: %s\n", error.c_str());
    *status = why == files::Refusal::Usage ? img::kExitUsage : img::kExitIo;
    return false;
}

// Judges the whole line before it opens the drive, so for the commands handled here a mistake in
// the words never touches the image. Options are judged first, then the number of words, then the
// partition number.
int run(const std::vector<std::string>& words, const std::vector<std::string>& options,
        const GeometryOptions& shape) {
    if (words.empty())
        return usage_error("no command given");
    const std::string& command = words[0];
    bool json = false, all = false;
    for (const std::string& option : options) {
        if (option == "--json" && (command == "info" || command == "ls"))
            json = true;
        else if (option == "--all" && (command == "export" || command == "import"))
            all = true;
        else
            return usage_error("option " + files::quoted_word(option) + " is not one of " +
                               command);
    }
    // Tested apart from the other options because run_tool has already taken --active and its
    // value off the line.
    if (shape.active >= 0 && !(command == "export" && all))
        return usage_error("option '--active' is not one of " + command +
                           (command == "export" ? " without --all" : ""));
    // The file commands leave before the word counts below, which do not know them.
    if (img::is_file_command(command))
        return img::run_file_command(words, json, shape.geometry, shape.given);
    // The counts include the command and DRIVE. --all is an option and not a word, so "export
    // DRIVE 2 OUT" has four words and "export DRIVE --all OUT" has three.
    size_t wanted_min = 0, wanted_max = 0;
    if (command == "info" || command == "dump") {
        wanted_min = wanted_max = 2;
    } else if (command == "check") {
        wanted_min = 2;
        wanted_max = 3;
    } else if (command == "export") {
        wanted_min = wanted_max = all ? 3 : 4;
    } else if (command == "import") {
        wanted_min = wanted_max = all ? 3 : 4;
    } else if (command == "map" || command == "mount") {
        wanted_min = wanted_max = 3;
    } else {
        return usage_error("unknown command " + files::quoted_word(command));
    }
    if (words.size() < wanted_min || words.size() > wanted_max)
        return usage_error(command + ": wrong number of arguments");
    // Stays -1 when check is given no PART, and check_unit then receives that in place of a
    // number.
    int partition = -1;
    bool partition_given = (command == "check" && words.size() == 3) ||
                           ((command == "export" || command == "import") && !all);
    // words[2] exists here: check has been seen to have three words, and export or import without
    // --all must have four.
    if (partition_given && !parse_partition(words[2], &partition))
        return usage_error("partition " + files::quoted_word(words[2]) +
                           " is not a number from 0 to 7");

    img::Failure failure;
    // Import and mount ask for write access; the other commands that get this far only read.
    sim::Access access =
        command == "import" || command == "mount" ? sim::Access::Write : sim::Access::Read;
    auto unit = img::PreparedUnit::open(words[1], access, &failure, &shape.geometry, shape.given);
    if (!unit) {
        std::fprintf(stderr, "vm7400img: %s\n", failure.message.c_str());
        return failure.status;
    }
    if (command == "info")
        return img::show_info(*unit, json);
    if (command == "dump")
        return img::dump_unit(*unit);
    if (command == "check") {
        const img::UnitLayout& layout = unit->layout();
        // Made only when the layout is valid, since last_partition is compared here; otherwise
        // check_unit is left to report on the unit. Import and export get their refusal from
        // usable_record instead.
        if (partition >= 0 && layout.valid && partition > layout.last_partition) {
            std::fprintf(stderr, "vm7400img: %s: partition %d does not exist: %s\n",
                         files::quoted(words[1]).c_str(), partition,
                         img::partitions_held(layout.last_partition).c_str());
            return img::kExitUsage;
        }
        return img::check_unit(*unit, partition);
    }
    // With --all there is no PART, so the image is the third word and not the fourth.
    if (command == "import")
        return all ? img::import_unit(*unit, words[2])
                   : img::import_partition(*unit, partition, words[3]);
    // The unit is handed over here, so nothing after this line may use it.
    if (command == "mount")
        return img::mount_drive(std::move(unit), words[2]);
    // Opened only once the drive is open, so a drive that cannot be used leaves OUT alone.
    files::OutputFile out;
    int status = 0;
    if (!open_output(words.back(), words, *unit, &out, &status))
        return status;
    if (command == "map")
        return img::map_unit(*unit, out);
    return all ? img::export_unit(*unit, out, shape.active)
               : img::export_partition(*unit, partition, out);
}

// Sorts the arguments into words and options and acts on them only after the loop. Faults in
// options that take a value are kept in option_error, so that --help or --version later on the
// line can still win.
int run_tool(int argc, char** argv) {
    std::vector<std::string> words, options;
    bool help = false, version = false, options_ended = false;
    GeometryOptions shape;
    std::string option_error;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Without an '=' find returns npos, and the name is then the whole argument.
        std::string name = arg.substr(0, arg.find('='));
        // A lone "-" counts as a word, since it names standard output, and so does an empty
        // argument. After "--" everything is a word.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version" || arg == "-V") {
            version = true;
        } else if (name == "--active") {
            std::string value;
            // "--active=3" has a name of 8 characters, so the value starts at index 9 and is "3".
            // Without an '=' the next argument is consumed as the value, even when it looks like
            // an option.
            if (name.size() < arg.size())
                value = arg.substr(name.size() + 1);
            else if (i + 1 < argc)
                value = argv[++i];
            int partition = -1;
            // A second --active is not parsed at all, so `partition` stays -1 and the first value
            // is kept below.
            if ((shape.active >= 0 || !parse_partition(value, &partition)) && option_error.empty())
                option_error = shape.active >= 0 ? "--active given twice"
                                                 : "--active: partition '" + value +
                                                       "' is not a number from 0 to 7";
            shape.active = partition >= 0 ? partition : shape.active;
        } else if (name == "--geometry" || name == "--sector-size") {
            // The value after '=' or as the next word.
            std::string value;
            if (name.size() < arg.size())
                value = arg.substr(name.size() + 1);
            else if (i + 1 < argc)
                value = argv[++i];
            unsigned kind = name == "--geometry" ? sim::kGivenShape : sim::kGivenSectorSize;
            std::string error;
            sim::Geometry parsed;
            if (shape.given & kind) {
                error = "given twice";
            } else if (kind == sim::kGivenShape) {
                if (sim::parse_geometry(value, &parsed, &error)) {
                    // Only the two parsed fields are copied, so a sector size given earlier on the
                    // line is not overwritten.
                    shape.geometry.cylinders = parsed.cylinders;
                    shape.geometry.heads = parsed.heads;
                }
            } else if (value == "256" || value == "512") {
                shape.geometry.sector_size = value == "256" ? 256 : 512;
            } else {
                error = "'" + value + "' is not 256 or 512";
            }
            // The bit is set even when the value was bad, so a repeated option is noticed all the
            // same.
            shape.given |= kind;
            // The first error on the line is the one reported; later ones do not replace it.
            if (!error.empty() && option_error.empty())
                option_error = name + ": " + error;
        } else {
            // Kept unjudged, because an option may stand before the command it belongs to; run
            // decides once the command is known.
            options.push_back(arg);
        }
    }
    // Before a byte is written: neither standard output nor standard error may be one of
    // the line's files (1<>DRIVE, 2>>DRIVE.drive); when standard error is, nothing is said.
    std::string refused;
    // This stands ahead of help and the version because they write to standard output too.
    if (files::Refusal why = files::standard_streams_clear(guarded_files(words), &refused);
        why != files::Refusal::None) {
        if (!refused.empty())
            std::fprintf(stderr, "vm7400img: %s\n", refused.c_str());
        return why == files::Refusal::Usage ? img::kExitUsage : img::kExitIo;
    }
    // Help and the version win over every other word of the line.
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (version) {
        std::printf("vm7400img %s (%s)\n", VM7400_PROJECT_VERSION, VM7400_PROJECT_RELEASE_DATE);
        return 0;
    }
    // Reported only now, so a faulty option does not keep --help or --version from answering.
    if (!option_error.empty())
        return usage_error(option_error);
    // An image without its description: the parameter sector names its geometry.
    sim::DriveImage::set_geometry_finder(img::find_recorded_geometry);
    // The geometry finder has to be in place by this call, since run is what opens the drive.
    return run(words, options, shape);
}

// Output that did not reach standard output (a full disk, a closed pipe's device) is said
// once at the end; the run is not a success then.
int finish_standard_output(int status) {
    if (int error = files::close_standard_output(); error != 0) {
        std::fprintf(stderr, "vm7400img: standard output: %s\n", std::strerror(error));
        // A status that is already a failure is kept: a check that found problems still ends with
        // 1, while a run that would have ended with 0 becomes kExitIo.
        if (status == 0)
            status = img::kExitIo;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Before any file is opened: no drive may take the number of a closed standard
    // descriptor and get an error message written into it.
    if (!files::open_standard_descriptors())
        return img::kExitIo;
    // A signal that ends the program removes a temporary it holds first.
    files::remove_temporaries_on({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ});
    // run_tool has returned before standard output is closed, so a write error in anything it
    // printed can still change the exit status.
    return finish_standard_output(run_tool(argc, argv));
}
