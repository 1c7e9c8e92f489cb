// The browser edition's entry point, called by the page's worker with the same options as
// the command line (one per line): the drives live in the worker's in-memory file system,
// the console is the page's terminal, and the page gets the surface map of the unit the
// card works on, drawn as it goes.
#include <emscripten.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "flow/data_segment.h"
#include "flow/main_loop.h"
#include "platform/host/command_line.h"
#include "platform/host/host_console.h"
#include "platform/session.h"
#include "platform/sim/drive_image.h"
#include "platform/sim/machine.h"
#include "platform/web/web_host.h"
#include "vm7400img/logical_unit.h"
#include "vm7400img/parameter_sector.h"
#include "vm7400img/surface_map.h"

namespace {

constexpr int kUnits = sim::Vm7400Card::kUnits;

struct Watch {
    sim::Machine* machine = nullptr;
    std::unique_ptr<sim::DriveImage> drives[kUnits];
    std::unique_ptr<img::LiveSurface> surfaces[kUnits];
    bool block0_written[kUnits] = {};
    int unit = -1; // the unit of the card's last command
    std::chrono::steady_clock::time_point posted{};
};

Watch watch;
double busy_ms = 0; // the last run's time, less the time at questions

// One trace line of the card, with its line end.
void take_trace_line(std::FILE* trace, const std::string& text) {
    if (trace != nullptr)
        std::fputs(text.c_str(), trace);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    unsigned opcode = 0, b1 = 0, b2 = 0, b3 = 0;
    if (std::sscanf(line.c_str(), "cdb=%2x %2x %2x %2x", &opcode, &b1, &b2, &b3) != 4)
        return;
    int unit = static_cast<int>(b1 >> 5);
    if (!watch.surfaces[unit])
        return;
    watch.unit = unit;
    watch.surfaces[unit]->take_trace_line(unit, line);
    bool done = line.size() >= 9 && line.compare(line.size() - 9, 9, "status=00") == 0;
    uint32_t block = ((b1 & 0x1Fu) << 16) | (b2 << 8) | b3;
    // Block 0 written: the parameter sector, with the plan in it; a format forgets it.
    if (opcode == sim::Vm7400Card::kOpWrite && block == 0 && done)
        watch.block0_written[unit] = true;
    if (opcode == sim::Vm7400Card::kOpFormatDrive)
        watch.block0_written[unit] = false;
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
    return img::decode_parameter_sector(sector.data(), sector.size(), drive.geometry());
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
    if (watch.block0_written[unit])
        take_plan(unit, &map);
    web_post_map_svg(img::render_svg(map, "Unit " + std::to_string(unit)));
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
    watch = Watch{};
    for (int unit = 0; unit < kUnits; ++unit) {
        const platform::DriveOption& drive = line.drives[unit];
        if (drive.path.empty())
            continue;
        sim::OpenFailure why = sim::OpenFailure::None;
        const sim::Geometry* requested = drive.geometry ? &*drive.geometry : nullptr;
        watch.drives[unit] =
            sim::DriveImage::open(drive.path, requested, &error, drive.given(), &why);
        if (!watch.drives[unit]) {
            platform::host_report("--drive " + std::to_string(unit) + "=" + error);
            return why == sim::OpenFailure::Usage ? platform::kExitUsage : platform::kExitIoError;
        }
        watch.surfaces[unit] = std::make_unique<img::LiveSurface>(watch.drives[unit]->geometry());
        if (!watch.drives[unit]->created()) {
            // A drive the operator brought: its map as its files give it, until a format.
            watch.surfaces[unit]->set_baseline(
                img::map_of_drive(*watch.drives[unit], read_layout(unit, 0)));
        }
    }
    for (const platform::DefectOption& defect : line.defects) {
        const sim::Geometry& g = watch.drives[defect.unit]->geometry();
        if (defect.track.cylinder >= g.cylinders || defect.track.head >= g.heads) {
            platform::host_report("--defect " + defect.text + ": the track lies outside the drive");
            return platform::kExitUsage;
        }
    }
    std::FILE* trace = trace_path != nullptr && *trace_path ? std::fopen(trace_path, "w") : nullptr;

    sim::MachineConfig config;
    config.segment = vm7400::data_segment_bytes();
    auto machine = std::make_unique<sim::Machine>(config);
    for (int unit = 0; unit < kUnits; ++unit)
        if (watch.drives[unit])
            machine->card.attach(unit, watch.drives[unit].get());
    for (const platform::DefectOption& defect : line.defects)
        machine->card.add_defect(defect.unit, defect.track, defect.kind);
    machine->card.set_track_time(line.track_time_ms);
    machine->card.set_trace_sink(
        [trace](const std::string& text) { take_trace_line(trace, text); });
    watch.machine = machine.get();

    platform::reset_session();
    platform::session.machine = machine.get();
    platform::session.host_keyboard = true;
    if (line.clock) {
        platform::session.clock_pinned = true;
        platform::session.pinned = *line.clock;
    }
    auto started = std::chrono::steady_clock::now();
    auto at_questions = platform::web_time_at_questions();
    uint16_t status = vm7400::run_program();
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
