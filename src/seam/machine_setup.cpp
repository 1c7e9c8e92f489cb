#include "seam/machine_setup.h"

#include "files/file_names.h"
#include "seam/session.h"
#include "utility/flow/data_segment.h"

namespace platform {

std::string drive_option_error(int unit, const std::string& path, const std::string& error) {
    std::string name = files::quoted(path);
    std::string option = "--drive " + std::to_string(unit) + "=" + name;
    if (error.rfind(name + ": ", 0) == 0)
        return option + error.substr(name.size());
    return option + ": " + error;
}

bool defects_fit(const CommandLine& line, const std::array<sim::Geometry, 8>& geometries,
                 std::string* error) {
    for (const DefectOption& defect : line.defects) {
        const sim::Geometry& g = geometries[defect.unit];
        if (defect.track.cylinder >= g.cylinders || defect.track.head >= g.heads) {
            *error = "--defect " + defect.text + ": the track lies outside the drive";
            return false;
        }
    }
    return true;
}

std::unique_ptr<sim::Machine> machine_for(const CommandLine& line,
                                          const std::array<sim::DriveImage*, 8>& drives) {
    sim::MachineConfig config;
    config.segment = vm7400::data_segment_bytes(); // the program's statics lie in it
    auto machine = std::make_unique<sim::Machine>(config);
    for (int unit = 0; unit < 8; ++unit)
        if (drives[unit] != nullptr)
            machine->card.attach(unit, drives[unit]);
    for (const DefectOption& defect : line.defects)
        machine->card.add_defect(defect.unit, defect.track, defect.kind);
    machine->card.set_track_time(line.track_time_ms);
    return machine;
}

void begin_session(const CommandLine& line, sim::Machine* machine) {
    reset_session();
    session.machine = machine;
    session.host_keyboard = true;
    if (line.clock) {
        session.clock_pinned = true;
        session.pinned = *line.clock;
    }
}

} // namespace platform
