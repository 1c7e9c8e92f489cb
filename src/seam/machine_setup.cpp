/*
 * Turns a parsed command line into a simulated machine and the global session that runs on it. The
 * checks come first: files_distinct and defects_fit stop at the first conflict, fill *error and
 * return false. machine_for and begin_session repeat none of these checks, so a caller has to act
 * on a false result before going on to them. The machine must exist before begin_session, which
 * stores a plain pointer to it.
 */
#include "seam/machine_setup.h"

#include <vector>

#include "files/file_names.h"
#include "seam/session.h"
#include "utility/flow/data_segment.h"

namespace platform {

std::string drive_option_error(int unit, const std::string& path, const std::string& error) {
    std::string name = files::quoted(path);
    std::string option = "--drive " + std::to_string(unit) + "=" + name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // With the quoted name Q and unit 2, "Q: cannot open" becomes "--drive 2=Q: cannot open", and
    // a plain "cannot open" gives the same text.
    if (error.rfind(name + ": ", 0) == 0)
        return option + error.substr(name.size());
    return option + ": " + error;
}

files::GuardedFiles guarded_files(const CommandLine& line) {
    files::GuardedFiles guarded;
    for (int unit = 0; unit < 8; ++unit) {
        const std::string& path = line.drives[unit].path;
        if (path.empty())
            continue;
        guarded.add(path, "the image of unit " + std::to_string(unit));
        guarded.add(sim::DriveImage::description_path(path),
                    "the description of unit " + std::to_string(unit));
    }
    return guarded;
}

bool files_distinct(const CommandLine& line, const files::FileIdentity* trace,
                    const std::string& trace_path, std::string* error) {
    struct Named {
        std::string path;
        int unit;
        const char* what;
        files::FileIdentity id;
    };
    std::vector<Named> files;
    for (int unit = 0; unit < 8; ++unit) {
        const std::string& path = line.drives[unit].path;
        if (path.empty())
            continue;
        files.push_back({path, unit, "image", files::identify(path)});
        std::string description = sim::DriveImage::description_path(path);
        files.push_back({description, unit, "description", files::identify(description)});
    }
    // Each file is compared only with those before it, so every pair is met once: two drives give
    // four files and six pairs. The error therefore names the --drive option of the later file. A
    // drive's own image and description are compared too.
    for (size_t i = 0; i < files.size(); ++i) {
        if (trace != nullptr && files::same_file(*trace, files[i].id)) {
            *error = "--trace " + files::quoted(trace_path) + " is the " + files[i].what +
                     " of unit " + std::to_string(files[i].unit);
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            if (!files::same_file(files[i].id, files[j].id))
                continue;
            *error = drive_option_error(files[i].unit, line.drives[files[i].unit].path,
                                        files::quoted(files[j].path) + " (the " + files[j].what +
                                            " of unit " + std::to_string(files[j].unit) + ") and " +
                                            files::quoted(files[i].path) + " (the " +
                                            files[i].what + " of unit " +
                                            std::to_string(files[i].unit) + ") are the same file");
            return false;
        }
    }
    return true;
}

bool defects_fit(const CommandLine& line, const std::array<sim::Geometry, 8>& geometries,
                 std::string* error) {
    for (const DefectOption& defect : line.defects) {
        const sim::Geometry& g = geometries[defect.unit];
        // Cylinders and heads count from 0, so a drive of 4 heads has heads 0 to 3 and head 4 is
        // refused.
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
    // Set before the Machine is built, because its constructor takes the configuration.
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
    // This replaces the whole session, so it has to precede the assignments below, which it would
    // otherwise wipe out.
    reset_session();
    session.machine = machine;
    session.host_keyboard = true;
    // Without a pinned clock, local_time falls back to the host's time.
    if (line.clock) {
        session.clock_pinned = true;
        session.pinned = *line.clock;
    }
}

} // namespace platform
