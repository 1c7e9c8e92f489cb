// vm7400init on a Linux host: the command line sets up the simulated machine, the host's
// terminal is the console, and the utility runs until it ends itself.
#include <cstdio>
#include <memory>
#include <string>

#include "flow/main_loop.h"
#include "platform/host/command_line.h"
#include "platform/host/host_console.h"
#include "platform/session.h"
#include "platform/sim/drive_image.h"
#include "platform/sim/machine.h"

namespace {

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "vm7400init: %s\n", message.c_str());
    return status;
}

} // namespace

int main(int argc, char** argv) {
    platform::CommandLine line;
    std::string error;
    if (!platform::parse_command_line(argc, argv, &line, &error))
        return fail(platform::kExitUsage, error);
    if (line.help) {
        std::fputs(platform::usage_text(), stdout);
        return 0;
    }
    if (line.version) {
        std::printf("vm7400init %s (%s)\n", vm7400::RELEASE_VERSION, vm7400::RELEASE_DATE);
        return 0;
    }

    // Everything is checked before anything is written.
    sim::Geometry geometries[8];
    for (int unit = 0; unit < 8; ++unit) {
        const platform::DriveOption& drive = line.drives[unit];
        if (drive.path.empty())
            continue;
        for (int other = 0; other < unit; ++other)
            if (line.drives[other].path == drive.path)
                return fail(platform::kExitUsage, drive.path + " is attached to units " +
                                                      std::to_string(other) + " and " +
                                                      std::to_string(unit));
        bool exists = false;
        const sim::Geometry* requested = drive.geometry ? &*drive.geometry : nullptr;
        if (!sim::DriveImage::inspect(drive.path, requested, &geometries[unit], &exists, &error))
            return fail(platform::kExitUsage, error);
    }
    for (const platform::DefectOption& defect : line.defects) {
        const sim::Geometry& g = geometries[defect.unit];
        if (defect.track.cylinder >= g.cylinders || defect.track.head >= g.heads)
            return fail(platform::kExitUsage, "--defect " + std::to_string(defect.unit) + ":" +
                                                  std::to_string(defect.track.cylinder) + ":" +
                                                  std::to_string(defect.track.head) +
                                                  " lies outside the drive");
    }

    std::unique_ptr<sim::DriveImage> drives[8];
    for (int unit = 0; unit < 8; ++unit) {
        const platform::DriveOption& drive = line.drives[unit];
        if (drive.path.empty())
            continue;
        drives[unit] = sim::DriveImage::open(drive.path, &geometries[unit], &error);
        if (!drives[unit])
            return fail(platform::kExitIoError, error);
    }
    std::FILE* trace = nullptr;
    if (!line.trace_path.empty()) {
        trace = std::fopen(line.trace_path.c_str(), "w");
        if (trace == nullptr)
            return fail(platform::kExitIoError, line.trace_path + ": cannot be written");
    }

    auto machine = std::make_unique<sim::Machine>();
    for (int unit = 0; unit < 8; ++unit)
        if (drives[unit])
            machine->card.attach(unit, drives[unit].get());
    for (const platform::DefectOption& defect : line.defects)
        machine->card.add_defect(defect.unit, defect.track, defect.kind);
    machine->card.set_trace(trace);

    platform::reset_session();
    platform::session.machine = machine.get();
    platform::session.host_keyboard = true;
    if (line.clock) {
        platform::session.clock_pinned = true;
        platform::session.pinned = *line.clock;
    }
    platform::host_console_install();

    uint16_t status = vm7400::run_program();

    machine->card.finish_trace();
    if (trace != nullptr)
        std::fclose(trace);
    platform::reset_session();
    // The host sees the low eight bits of the status: "ALLOC"'s 0x8007 arrives as 7.
    return status & 0xFF;
}
