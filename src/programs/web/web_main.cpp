// The browser edition's entry point, called by the page's worker with the same options as
// the command line (one per line): the drives live in the worker's in-memory file system,
// the console is the page's terminal, and the page gets the surface map of the unit the
// card works on, drawn as it goes.
#include <emscripten.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "drive/drive_image.h"
#include "files/file_identity.h"
#include "machine/machine.h"
#include "programs/web/web_host.h"
#include "seam/busy_looks.h"
#include "seam/command_line.h"
#include "seam/host_console.h"
#include "seam/machine_setup.h"
#include "seam/session.h"
#include "unit/logical_unit.h"
#include "unit/parameter_sector.h"
#include "unit/prepared_unit.h"
#include "unit/surface_map.h"
#include "unit/unit_validator.h"
#include "utility/flow/main_loop.h"

namespace {

constexpr int kUnits = sim::Vm7400Card::kUnits;

struct Watch {
    sim::Machine* machine = nullptr;
    std::unique_ptr<sim::DriveImage> drives[kUnits];
    std::unique_ptr<img::LiveSurface> surfaces[kUnits];
    int unit = -1; // the unit of the card's last command
    std::chrono::steady_clock::time_point posted{};
    platform::EveryNthLook clock_refreshes{8}; // the refreshes that read the clock
    // The map the page shows, and its unit's number: a refresh that would draw it again
    // posts nothing (a drawing of a 1023x8 drive is a megabyte of SVG).
    std::optional<img::SurfaceMap> shown;
    int shown_unit = -1;
};

Watch watch;
double busy_ms = 0; // the last run's time, less the time at questions

// One trace line of the card, with its line end.
void take_trace_line(std::FILE* trace, const std::string& text) {
    if (trace != nullptr)
        std::fputs(text.c_str(), trace);
    int unit = img::trace_line_unit(text);
    if (unit < 0 || !watch.surfaces[unit])
        return;
    size_t length = text.size();
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    watch.unit = unit;
    watch.surfaces[unit]->take_trace_line(unit, std::string_view(text).substr(0, length));
}

// The unit's parameter sector, read as the card addresses it with `heads` (0: the drive's).
img::UnitLayout read_layout(int unit, uint16_t heads) {
    sim::DriveImage& drive = *watch.drives[unit];
    img::LogicalUnit logical(drive);
    if (heads != 0)
        logical.set_characteristics(heads, drive.geometry().cylinders);
    std::vector<uint8_t> sector(drive.geometry().sector_size);
    std::string error;
    if (!logical.read(0, 1, sector.data(), &error))
        return img::UnitLayout{};
    return img::readable_layout(
        img::decode_parameter_sector(sector.data(), sector.size(), drive.geometry()),
        logical.geometry());
}

// The partitions of the plan the unit's parameter sector holds.
void take_plan(int unit, img::SurfaceMap* map) {
    map->take_partitions(read_layout(unit, map->logical_heads));
}

} // namespace

namespace platform {

void web_refresh_map(bool now) {
    if (watch.machine == nullptr)
        return;
    sim::Vm7400Card::FormatProgress progress;
    bool formatting = watch.machine->card.format_progress(&progress);
    if (formatting && watch.surfaces[progress.unit]) {
        watch.unit = progress.unit;
        watch.surfaces[progress.unit]->take_format_progress(progress.done, progress.heads);
    }
    // The clock is a call out of WebAssembly that costs about a microsecond: a busy refresh
    // reads it at every 8th call (still hundreds of times a second).
    if (!watch.clock_refreshes.due(now))
        return;
    auto time = std::chrono::steady_clock::now();
    if (!now && time - watch.posted < std::chrono::milliseconds(150))
        return;
    int unit = watch.unit;
    if (unit < 0) {
        for (int u = 0; u < kUnits && unit < 0; ++u)
            if (watch.drives[u])
                unit = u;
        if (unit < 0)
            return;
    }
    watch.posted = time;
    img::SurfaceMap map = watch.surfaces[unit]->map(*watch.drives[unit]);
    if (watch.surfaces[unit]->plan_written())
        take_plan(unit, &map);
    if (unit == watch.shown_unit && watch.shown && img::same_picture(*watch.shown, map))
        return;
    web_post_map_svg(img::render_svg(map, "Unit " + std::to_string(unit)));
    watch.shown = std::move(map);
    watch.shown_unit = unit;
}

} // namespace platform

// Runs the utility once. `options`: the command line's options, one per line. The return
// value is the utility's status as the host sees it (the low eight bits), 64 for options
// that cannot be used, 74 for a drive that cannot be made or opened.
extern "C" EMSCRIPTEN_KEEPALIVE int vm7400_web_run(const char* options, const char* trace_path) {
    std::vector<std::string> words{"vm7400init"};
    std::istringstream in(options);
    for (std::string word; std::getline(in, word);)
        if (!word.empty())
            words.push_back(word);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // The in-memory file system has no login to give new files their mode: rw-r--r--.
    ::umask(022);
    platform::CommandLine line;
    std::string error;
    if (!platform::parse_command_line(static_cast<int>(words.size()), argv.data(), &line, &error)) {
        platform::host_report(error);
        return platform::kExitUsage;
    }
    std::string trace_name = trace_path != nullptr ? trace_path : "";
    files::FileIdentity trace_id = files::identify(trace_name);
    if (!platform::files_distinct(line, trace_name.empty() ? nullptr : &trace_id, trace_name,
                                  &error)) {
        platform::host_report(error);
        return platform::kExitUsage;
    }
    watch = Watch{};
    // A brought image without its description has the geometry its parameter sector
    // records, as vm7400img reads it.
    sim::DriveImage::set_geometry_finder(img::find_recorded_geometry);
    for (int unit = 0; unit < kUnits; ++unit) {
        const platform::DriveOption& drive = line.drives[unit];
        if (drive.path.empty())
            continue;
        sim::OpenFailure why = sim::OpenFailure::None;
        const sim::Geometry* requested = drive.geometry ? &*drive.geometry : nullptr;
        watch.drives[unit] =
            sim::DriveImage::open(drive.path, requested, &error, drive.given(), &why);
        if (!watch.drives[unit]) {
            platform::host_report(platform::drive_option_error(unit, drive.path, error));
            return why == sim::OpenFailure::Usage ? platform::kExitUsage : platform::kExitIoError;
        }
        std::vector<img::Problem> faults = watch.drives[unit]->created()
                                               ? std::vector<img::Problem>{}
                                               : img::track_map_faults(*watch.drives[unit]);
        if (!faults.empty()) {
            platform::host_report(platform::drive_option_error(
                unit, drive.path,
                sim::DriveImage::description_path(drive.path) + ": " + faults.front().text));
            watch.drives[unit].reset();
            return platform::kExitUsage;
        }
        watch.surfaces[unit] = std::make_unique<img::LiveSurface>(watch.drives[unit]->geometry());
        if (!watch.drives[unit]->created()) {
            // A drive the operator brought: its map as its files give it, until a format.
            watch.surfaces[unit]->set_baseline(
                img::map_of_drive(*watch.drives[unit], read_layout(unit, 0)));
        }
    }
    std::array<sim::Geometry, kUnits> geometries;
    std::array<sim::DriveImage*, kUnits> attached{};
    for (int unit = 0; unit < kUnits; ++unit) {
        attached[unit] = watch.drives[unit].get();
        if (attached[unit] != nullptr)
            geometries[unit] = attached[unit]->geometry();
    }
    if (!platform::defects_fit(line, geometries, &error)) {
        platform::host_report(error);
        return platform::kExitUsage;
    }
    std::FILE* trace = trace_path != nullptr && *trace_path ? std::fopen(trace_path, "w") : nullptr;

    auto machine = platform::machine_for(line, attached);
    machine->card.set_trace_sink(
        [trace](const std::string& text) { take_trace_line(trace, text); });
    watch.machine = machine.get();
    platform::begin_session(line, machine.get());
    auto started = std::chrono::steady_clock::now();
    auto at_questions = platform::web_time_at_questions();
    uint16_t status = platform::run_program();
    auto busy = std::chrono::steady_clock::now() - started -
                (platform::web_time_at_questions() - at_questions);
    busy_ms = std::chrono::duration<double, std::milli>(busy).count();
    machine->card.finish_trace();
    platform::reset_session();
    platform::web_refresh_map(true);
    watch.machine = nullptr;
    if (trace != nullptr)
        std::fclose(trace);
    for (auto& drive : watch.drives)
        drive.reset();
    return status & 0xFF;
}

// The last run's time in milliseconds, from its start to its end, less the time its
// questions waited for the operator: what the benchmark compares with the native program.
extern "C" EMSCRIPTEN_KEEPALIVE double vm7400_web_busy_ms() {
    return busy_ms;
}

int main() {
    return 0;
}
