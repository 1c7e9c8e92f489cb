#include "support/test_run.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "seam/session.h"
#include "support/fuse_mounts.h"
#include "utility/flow/data_segment.h"
#include "utility/flow/main_loop.h"
#include "utility/surface/work_buffers.h"

namespace testing_support {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vm7400test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

TempDir::~TempDir() {
    // A file system a test left mounted here (its body failed before the unmount) would
    // keep the folder, and removing it would reach into the mount.
    unmount_fuse_under(path_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Rig::Rig(const sim::MachineConfig& config) : config_(config) {
    new_machine(config);
}

Rig::~Rig() {
    platform::reset_session();
}

void Rig::new_machine(const sim::MachineConfig& config) {
    config_ = config;
    if (config_.segment == nullptr)
        config_.segment = vm7400::data_segment_bytes(); // the program's statics lie in it
    machine_ = std::make_unique<sim::Machine>(config_);
    machine_->card.keep_log(true);
    for (int unit = 0; unit < 8; ++unit)
        if (drives_[unit])
            machine_->card.attach(unit, drives_[unit].get());
}

sim::DriveImage& Rig::add_drive(int unit, sim::Geometry geometry) {
    std::string error;
    drives_[unit] =
        sim::DriveImage::open(dir_.file("unit" + std::to_string(unit) + ".img"), &geometry, &error);
    if (!drives_[unit])
        throw std::runtime_error(error);
    machine_->card.attach(unit, drives_[unit].get());
    return *drives_[unit];
}

void Rig::pin_clock(vm7400::LocalTime time) {
    clock_pinned_ = true;
    clock_ = time;
}

void Rig::connect(const std::string& input, size_t interrupt_at) {
    platform::reset_session();
    machine_->memory.load_program(); // a new run is a new program: its heap starts empty
    platform::session.machine = machine_.get();
    platform::session.scripted_input = true;
    platform::session.script = input;
    platform::session.interrupt_at = interrupt_at;
    platform::session.capture_output = true;
    platform::session.clock_pinned = clock_pinned_;
    platform::session.pinned = clock_;
    platform::session.clock_sequence = clock_readings_;
}

uint16_t Rig::run(const std::string& input, size_t interrupt_at) {
    connect(input, interrupt_at);
    uint16_t status = platform::run_program();
    output_ = platform::session.captured;
    diagnostics_ = platform::session.diagnostics;
    platform::reset_session();
    return status;
}

void Rig::enter(const std::string& input) {
    connect(input, platform::Session::kNever);
    platform::session.stop_at_end_of_input = false; // single functions see the -1
    vm7400::reset_program_state();
    vm7400::alloc_buffers();
}

std::string Rig::screen_output() const {
    return platform::session.captured;
}

size_t Rig::input_consumed() const {
    return platform::session.script_pos;
}

void Rig::keep_written() {
    machine_->card.observe_writes([this](const sim::Vm7400Card::WrittenRun& run) {
        uint32_t size = drives_[run.unit]->geometry().sector_size;
        for (uint32_t i = 0; i < run.count; ++i)
            written_[{run.unit, run.first_sector + i}] =
                run.data != nullptr ? std::vector<uint8_t>(run.data + size_t{size} * i,
                                                           run.data + size_t{size} * (i + 1))
                                    : std::vector<uint8_t>(size, run.fill);
    });
}

bool Rig::written_kept() {
    for (const auto& [where, bytes] : written_)
        if (read_block(where.first, where.second) != bytes)
            return false;
    return true;
}

std::vector<std::string> Rig::trace() const {
    std::vector<std::string> lines;
    for (const auto& record : machine_->card.log())
        lines.push_back(sim::Vm7400Card::format_record(record));
    return lines;
}

std::vector<sim::Vm7400Card::CommandRecord> Rig::commands(uint8_t opcode) const {
    std::vector<sim::Vm7400Card::CommandRecord> found;
    for (const auto& record : machine_->card.log())
        if (!record.cdb.empty() && record.cdb[0] == opcode)
            found.push_back(record);
    return found;
}

std::vector<uint8_t> Rig::read_block(int unit, uint64_t block, uint32_t count) {
    sim::DriveImage& image = *drives_[unit];
    std::vector<uint8_t> bytes(size_t{count} * image.geometry().sector_size);
    if (!image.read_sectors(block, count, bytes.data()))
        throw std::runtime_error("read past the image");
    return bytes;
}

std::string default_preparation(const std::string& label) {
    return "\n\n\n\n\n" + label + "\n";
}

Console::Console(const std::string& input, sim::Machine* machine) {
    platform::reset_session();
    platform::session.scripted_input = true;
    platform::session.script = input;
    platform::session.capture_output = true;
    platform::session.machine = machine;
    // The primitives' own answer to the end of input, without the host's stop.
    platform::session.stop_at_end_of_input = false;
    vm7400::reset_program_state();
}

Console::~Console() {
    platform::reset_session();
}

std::string Console::output() const {
    return platform::session.captured;
}

size_t Console::consumed() const {
    return platform::session.script_pos;
}

int exit_status_of(void (*body)(void*), void* context) {
    try {
        body(context);
    } catch (const platform::ProgramExit& end) {
        return end.status;
    }
    return -1;
}

std::string drive_note(int unit, int cylinders, int heads) {
    return "vm7400init: unit " + std::to_string(unit) + "'s drive is " + std::to_string(cylinders) +
           " cylinders x " + std::to_string(heads) + (heads == 1 ? " head" : " heads") +
           "; the card's defaults are 306 x 8: answer y to 'Assign Disk Parameter' and enter "
           "the drive's values\n";
}

std::string without_drive_note(const std::string& err) {
    // Every such line goes, whichever unit it is for and wherever it stands.
    std::string kept;
    size_t begin = 0;
    while (begin < err.size()) {
        size_t end = err.find('\n', begin);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(begin, end - begin);
        bool note = line.rfind("vm7400init: unit ", 0) == 0 &&
                    line.find("'s drive is ") != std::string::npos &&
                    line.find("enter the drive's values") != std::string::npos;
        if (!note)
            kept += line;
        begin = end;
    }
    return kept;
}

} // namespace testing_support
