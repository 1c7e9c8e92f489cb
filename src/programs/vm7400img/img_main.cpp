// vm7400img: looks into a drive prepared for the VM7400 card, checks it, and moves its
// partitions out to standard FAT12 image files and back in.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drive/drive_image.h"
#include "files/file_names.h"
#include "files/standard_output.h"
#include "files/temporaries.h"
#include "programs/vm7400img/image_transfer.h"
#include "programs/vm7400img/unit_report.h"
#include "project_version.h"
#include "unit/prepared_unit.h"

namespace {

const char kUsage[] =
    "Usage: vm7400img info DRIVE [--json]\n"
    "       vm7400img check DRIVE [PART]\n"
    "       vm7400img export DRIVE PART OUT.img\n"
    "       vm7400img export DRIVE --all OUT.img\n"
    "       vm7400img import DRIVE PART IN.img\n"
    "       vm7400img map DRIVE OUT.svg\n"
    "Looks into a drive image prepared by vm7400init (DRIVE, with its description\n"
    "DRIVE.drive), reading every partition through the drive's alternate tracks.\n"
    "\n"
    "  info      the geometry, the alternate tracks, the bad tracks without one and the\n"
    "            partitions with their volumes; --json: the same as one JSON document\n"
    "  check     checks the parameter sector and every partition's FAT volume (or only\n"
    "            partition PART), one line on standard output for each problem\n"
    "  export    partition PART (0-7) as a FAT12 image file with a boot sector, for\n"
    "            mtools, fsck.fat and mount; --all: the whole unit as an MBR disk image\n"
    "  import    a FAT12 image of the partition's geometry back into partition PART; the\n"
    "            partition's parameter sector stays; nothing else is changed\n"
    "  map       a picture of the surface (SVG): every track by what is known of it,\n"
    "            the partitions and their system areas\n"
    "  --help    this text\n"
    "  --version the version\n"
    "\n"
    "Reading never changes the drive; import takes it for itself (no other program may\n"
    "have it open). OUT.img is replaced whole or not at all.\n"
    "\n"
    "Exit status: 0 done (check: no problem found), 1 check found problems, 64 a bad\n"
    "command line or a partition the drive does not have, 65 a drive or image whose\n"
    "contents cannot be used as asked (no parameter sector, an image of another\n"
    "geometry, an unsound volume), 74 a file that cannot be read or written.\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "vm7400img: %s (see --help)\n", message.c_str());
    return img::kExitUsage;
}

bool parse_partition(const std::string& text, int* partition) {
    unsigned long n = 0;
    if (!sim::parse_decimal(text, 0, 7, &n))
        return false;
    *partition = static_cast<int>(n);
    return true;
}

int run(const std::vector<std::string>& words, const std::vector<std::string>& options) {
    if (words.empty())
        return usage_error("no command given");
    const std::string& command = words[0];
    bool json = false, all = false;
    for (const std::string& option : options) {
        if (option == "--json" && command == "info")
            json = true;
        else if (option == "--all" && command == "export")
            all = true;
        else
            return usage_error("option " + files::quoted_word(option) + " is not one of " +
                               command);
    }
    size_t wanted_min = 0, wanted_max = 0;
    if (command == "info") {
        wanted_min = wanted_max = 2;
    } else if (command == "check") {
        wanted_min = 2;
        wanted_max = 3;
    } else if (command == "export") {
        wanted_min = wanted_max = all ? 3 : 4;
    } else if (command == "import") {
        wanted_min = wanted_max = 4;
    } else if (command == "map") {
        wanted_min = wanted_max = 3;
    } else {
        return usage_error("unknown command " + files::quoted_word(command));
    }
    if (words.size() < wanted_min || words.size() > wanted_max)
        return usage_error(command + ": wrong number of arguments");
    int partition = -1;
    bool partition_given = (command == "check" && words.size() == 3) ||
                           (command == "export" && !all) || command == "import";
    if (partition_given && !parse_partition(words[2], &partition))
        return usage_error("partition " + files::quoted_word(words[2]) +
                           " is not a number from 0 to 7");

    img::Failure failure;
    sim::Access access = command == "import" ? sim::Access::Write : sim::Access::Read;
    auto unit = img::PreparedUnit::open(words[1], access, &failure);
    if (!unit) {
        std::fprintf(stderr, "vm7400img: %s\n", failure.message.c_str());
        return failure.status;
    }
    if (command == "info")
        return img::show_info(*unit, json);
    if (command == "check") {
        const img::UnitLayout& layout = unit->layout();
        if (partition >= 0 && layout.valid && partition > layout.last_partition) {
            std::fprintf(stderr,
                         "vm7400img: %s: partition %d does not exist: the unit has "
                         "partitions 0 to %d\n",
                         files::quoted(words[1]).c_str(), partition, layout.last_partition);
            return img::kExitUsage;
        }
        return img::check_unit(*unit, partition);
    }
    if (command == "map")
        return img::map_unit(*unit, words[2]);
    if (command == "export")
        return all ? img::export_unit(*unit, words.back())
                   : img::export_partition(*unit, partition, words[3]);
    return img::import_partition(*unit, partition, words[3]);
}

int run_tool(int argc, char** argv) {
    std::vector<std::string> words, options;
    bool help = false, version = false, options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version" || arg == "-V") {
            version = true;
        } else {
            options.push_back(arg);
        }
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
    return run(words, options);
}

// Output that did not reach standard output (a full disk, a closed pipe's device) is said
// once at the end; the run is not a success then.
int finish_standard_output(int status) {
    if (int error = files::close_standard_output(); error != 0) {
        std::fprintf(stderr, "vm7400img: standard output: %s\n", std::strerror(error));
        if (status == 0)
            status = img::kExitIo;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // A signal that ends the program removes a temporary it holds first.
    files::remove_temporaries_on({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ});
    return finish_standard_output(run_tool(argc, argv));
}
