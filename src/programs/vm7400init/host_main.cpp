// vm7400init on a Linux host: the command line sets up the simulated machine, the host's
// terminal is the console, and the utility runs until it ends itself.
//
// A run changes nothing but the files it names: the drives' images and descriptions and
// the trace. Everything that can be checked is checked before anything is made, and a
// start that fails removes what it made.
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "drive/drive_image.h"
#include "files/file_identity.h"
#include "files/file_names.h"
#include "files/output_policy.h"
#include "files/size_limit.h"
#include "files/standard_output.h"
#include "machine/machine.h"
#include "programs/vm7400init/batch_options.h"
#include "programs/vm7400init/batch_run.h"
#include "programs/vm7400init/trace_file.h"
#include "project_version.h"
#include "seam/command_line.h"
#include "seam/host_console.h"
#include "seam/host_keyboard.h"
#include "seam/machine_setup.h"
#include "seam/session.h"
#include "unit/prepared_unit.h"
#include "unit/unit_validator.h"
#include "utility/flow/main_loop.h"

// The utility's banner and the project's packages name one release.
static_assert(std::string_view(vm7400::RELEASE_VERSION) == VM7400_PROJECT_VERSION);
static_assert(std::string_view(vm7400::RELEASE_DATE) == VM7400_PROJECT_RELEASE_DATE);

namespace {

constexpr int kUnits = 8;

int fail(int status, const std::string& message) {
    platform::host_report(message);
    return status;
}

// The years a directory entry's date can hold.
bool host_clock_fits(std::string* error) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (localtime_r(&now, &parts) == nullptr) {
        *error = "the host's clock cannot be read; give --clock";
        return false;
    }
    int year = parts.tm_year + 1900;
    if (year < 1980 || year > 2107) {
        *error = "the host's clock says " + std::to_string(year) +
                 ", outside the years 1980 to 2107 a volume label can hold; give --clock";
        return false;
    }
    return true;
}

const char* opcode_name(uint8_t opcode) {
    switch (opcode) {
    case sim::Vm7400Card::kOpRequestSense:
        return "request sense";
    case sim::Vm7400Card::kOpFormatDrive:
        return "format";
    case sim::Vm7400Card::kOpRead:
        return "read";
    case sim::Vm7400Card::kOpWrite:
        return "write";
    case sim::Vm7400Card::kOpAssignAlternate:
        return "assign alternate";
    case sim::Vm7400Card::kOpDriveCharacteristics:
        return "drive characteristics";
    default:
        return "command";
    }
}

// One line for a "Drive error": unit, image, command, block and cause.
std::string drive_error_line(const sim::Vm7400Card& card, const sim::DriveImage* drive) {
    const sim::Vm7400Card::Failure& failure = card.last_failure();
    std::string text = "unit " + std::to_string(failure.unit);
    if (drive != nullptr)
        text += " (" + files::quoted(drive->path()) + ")";
    uint8_t opcode = failure.cdb.empty() ? 0 : failure.cdb[0];
    text += std::string(": ") + opcode_name(opcode);
    if (failure.with_address) {
        text += " at block " + std::to_string(failure.block);
        if (drive != nullptr) {
            // As the card counts: with the heads of the unit's last drive characteristics.
            uint32_t per_track = drive->geometry().sectors_per_track();
            uint32_t heads = card.address_heads(failure.unit);
            text += " (cylinder " + std::to_string(failure.block / (per_track * heads)) +
                    ", head " + std::to_string(failure.block / per_track % heads) + ", sector " +
                    std::to_string(failure.block % per_track) + ")";
        }
    }
    text += " failed: ";
    if (failure.code == sim::Vm7400Card::kSenseHostError && failure.host_error != 0)
        text += std::strerror(failure.host_error);
    else
        text += sim::Vm7400Card::describe_sense(failure.code);
    return text;
}

int run_host(int argc, char** argv) {
    // Before any file is opened: no drive may become the screen or the keyboard.
    if (!files::open_standard_descriptors())
        return platform::kExitIoError;
    // Ctrl-C is noted from the start; a start that is interrupted makes nothing.
    platform::host_console_install();
    platform::host_keyboard_install();

    platform::CommandLine line;
    std::string error;
    // The batch options first (batch_options.h); the rest is the interactive run's line.
    platform::BatchOptions batch;
    std::vector<char*> words;
    platform::take_batch_options(argc, argv, &batch, &words);
    bool parsed =
        platform::parse_command_line(static_cast<int>(words.size()), words.data(), &line, &error);
    // Before a byte is written: neither standard output nor standard error may be a drive's
    // file (1<>d.img, 2>>d.img.drive); when standard error is one, nothing is said at all.
    std::string refused;
    if (files::Refusal why = files::standard_streams_clear(platform::guarded_files(line), &refused);
        why != files::Refusal::None) {
        if (!refused.empty())
            platform::host_report(refused);
        return why == files::Refusal::Usage ? platform::kExitUsage : platform::kExitIoError;
    }
    if (!parsed)
        return fail(platform::kExitUsage, error);
    if (line.help) {
        std::fputs(platform::usage_text(), stdout);
        std::fputs(platform::batch_usage_text(), stdout);
        return 0;
    }
    if (line.version) {
        std::printf("vm7400init %s (%s)\n", vm7400::RELEASE_VERSION, vm7400::RELEASE_DATE);
        return 0;
    }
    if (!batch.error.empty())
        return fail(platform::kExitUsage, batch.error);
    if (!platform::batch_fits_line(line, batch, &error))
        return fail(platform::kExitUsage, error);
    if (!line.clock && !host_clock_fits(&error))
        return fail(platform::kExitUsage, error);

    // The trace first: a start that fails after it removes it again (or leaves an existing
    // one as it was).
    std::unique_ptr<platform::TraceFile> trace;
    if (!line.trace_path.empty()) {
        trace = std::make_unique<platform::TraceFile>();
        if (!trace->open(line.trace_path, &error))
            return fail(platform::kExitIoError, "--trace " + error);
    }
    std::unique_ptr<sim::DriveImage> drives[kUnits];
    std::unique_ptr<platform::BatchRun> batch_run;
    auto refuse = [&](int status, const std::string& message) {
        for (auto& drive : drives)
            if (drive)
                drive->remove_created();
        if (trace)
            trace->abandon();
        if (batch_run)
            batch_run->abandon();
        return message.empty() ? status : fail(status, message);
    };
    if (!platform::files_distinct(line, trace ? &trace->identity() : nullptr,
                                  trace ? trace->path() : "", &error))
        return refuse(platform::kExitUsage, error);

    // Every drive is inspected before any is made; an image without its description has
    // the geometry its parameter sector records.
    sim::DriveImage::set_geometry_finder(img::find_recorded_geometry);
    std::array<sim::Geometry, kUnits> geometries;
    for (int unit = 0; unit < kUnits; ++unit) {
        const platform::DriveOption& drive = line.drives[unit];
        if (drive.path.empty())
            continue;
        bool exists = false;
        sim::OpenFailure why = sim::OpenFailure::None;
        const sim::Geometry* requested = drive.geometry ? &*drive.geometry : nullptr;
        if (!sim::DriveImage::inspect(drive.path, requested, &geometries[unit], &exists, &error,
                                      drive.given(), &why))
            return refuse(why == sim::OpenFailure::Io ? platform::kExitIoError
                                                      : platform::kExitUsage,
                          platform::drive_option_error(unit, drive.path, error));
        // The card may write any block: a drive the size limit cuts short is refused here,
        // not ended by SIGXFSZ in the middle of a format.
        if (!files::within_size_limit(geometries[unit].bytes(), &error))
            return refuse(platform::kExitIoError,
                          platform::drive_option_error(unit, drive.path, error));
    }
    if (!platform::defects_fit(line, geometries, &error))
        return refuse(platform::kExitUsage, error);
    if (batch.batch) {
        // Every answer through the dialogue on a copy in memory before anything is made.
        batch_run = std::make_unique<platform::BatchRun>(line, batch, geometries);
        if (!batch_run->open_screen(trace ? &trace->identity() : nullptr, &error))
            return refuse(platform::kExitUsage, error);
        int checked = batch_run->check(&error);
        if (platform::host_interrupt_seen()) {
            refuse(1, "");
            platform::host_die_by_interrupt();
        }
        if (checked >= 0)
            return refuse(checked, error);
    }
    for (int unit = 0; unit < kUnits; ++unit) {
        const platform::DriveOption& drive = line.drives[unit];
        if (drive.path.empty())
            continue;
        sim::OpenFailure why = sim::OpenFailure::None;
        drives[unit] =
            sim::DriveImage::open(drive.path, &geometries[unit], &error, drive.given(), &why);
        if (!drives[unit])
            return refuse(why == sim::OpenFailure::Usage ? platform::kExitUsage
                                                         : platform::kExitIoError,
                          platform::drive_option_error(unit, drive.path, error));
        // The look for a prepared unit again, now that the drive is this run's.
        if (batch_run) {
            int again = batch_run->look_again(unit, *drives[unit], &error);
            if (again >= 0)
                return refuse(again, error);
        }
        // A drive that exists is prepared anew only if its map of bad tracks passes the
        // checks vm7400img check makes of it.
        std::vector<img::Problem> faults = drives[unit]->created()
                                               ? std::vector<img::Problem>{}
                                               : img::track_map_faults(*drives[unit]);
        if (!faults.empty())
            return refuse(platform::kExitUsage, platform::drive_option_error(
                                                    unit, drive.path,
                                                    sim::DriveImage::description_path(drive.path) +
                                                        ": " + faults.front().text));
    }
    if (trace && !trace->begin(&error))
        return refuse(platform::kExitIoError, "--trace " + error);
    if (platform::host_interrupt_seen()) {
        refuse(1, "interrupted");
        platform::host_die_by_interrupt();
    }

    std::array<sim::DriveImage*, kUnits> attached{};
    for (int unit = 0; unit < kUnits; ++unit)
        attached[unit] = drives[unit].get();
    auto machine = platform::machine_for(line, attached);
    if (trace)
        machine->card.set_trace_sink(
            [&trace](const std::string& text) { trace->write_line(text); });
    platform::begin_session(line, machine.get());
    if (batch_run && !batch_run->begin(&error))
        return refuse(platform::kExitIoError, error);
    // An operator whose terminal shows standard error reads a unit's note on its drive there
    // before the unit's screen is cleared, and goes on with a key.
    platform::session.hold_drive_notes = !batch_run && ::isatty(0) == 1 && ::isatty(2) == 1;

    uint16_t status = platform::run_program();
    platform::host_keyboard_line_mode();

    machine->card.finish_trace();
    int batch_failure = batch_run ? batch_run->finish(status, status & 0xFF, attached) : 0;
    bool utility_reported = platform::session.utility_reported;
    platform::reset_session();
    // The host sees the low eight bits of the status: "ALLOC"'s 0x8007 arrives as 7.
    int result = status & 0xFF;
    if (status == 2 && !utility_reported) {
        const sim::Vm7400Card::Failure& failure = machine->card.last_failure();
        if (failure.happened)
            platform::host_report(drive_error_line(machine->card, drives[failure.unit].get()));
    }
    // Before the program ends, each drive's description is settled: in its usual order and
    // on the host's disk.
    for (auto& drive : drives) {
        if (drive && !drive->settle_description()) {
            platform::host_report(
                files::quoted(sim::DriveImage::description_path(drive->path())) +
                ": could not be written to the host's disk: " + std::strerror(drive->last_error()));
            if (result == 0)
                result = platform::kExitIoError;
        }
    }
    if (result == 0)
        result = batch_failure;
    if (trace && trace->error() != 0) {
        platform::host_report(files::quoted(trace->path()) +
                              ": the trace could not be written: " + std::strerror(trace->error()));
        if (result == 0)
            result = platform::kExitIoError;
    }
    if (status == 1 && platform::host_interrupt_seen()) {
        // The utility has stopped (channel 3 masked, output out): end as Ctrl-C ends a
        // program, so that a calling shell stops too.
        machine.reset();
        for (auto& drive : drives)
            drive.reset();
        trace.reset();
        platform::host_die_by_interrupt();
    }
    return result;
}

// Output that did not reach standard output (a full disk, a closed pipe's device) is said
// once at the end; the run is not a success then.
int finish_standard_output(int status) {
    if (int error = files::close_standard_output(); error != 0) {
        platform::host_report(std::string("standard output: ") + std::strerror(error));
        if (status == 0)
            status = platform::kExitIoError;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    return finish_standard_output(run_host(argc, argv));
}
