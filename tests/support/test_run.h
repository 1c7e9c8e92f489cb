// In-process runs of the utility on a simulated machine with real image files in a
// temporary directory, scripted console input and captured output.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drive/drive_image.h"
#include "machine/machine.h"
#include "utility/platform.h"

namespace testing_support {

// A temporary directory, removed with everything in it and any FUSE mount in it first.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

class Rig {
  public:
    explicit Rig(const sim::MachineConfig& config = {});
    ~Rig();

    // A drive image at unit `unit`, created in the rig's directory.
    sim::DriveImage& add_drive(int unit, sim::Geometry geometry = {});
    sim::DriveImage& drive(int unit) { return *drives_[unit]; }
    sim::Machine& machine() { return *machine_; }
    // A fresh machine (card, 8237, memory, keyboard) with the same drives attached.
    void new_machine(const sim::MachineConfig& config = {});

    void pin_clock(vm7400::LocalTime time);
    // Readings the clock gives first, one per reading, before the pinned time.
    void set_clock_readings(std::vector<vm7400::LocalTime> readings) {
        clock_readings_ = std::move(readings);
    }
    // Runs the program with this console input; returns its exit status.
    uint16_t run(const std::string& input, size_t interrupt_at = static_cast<size_t>(-1));

    // Connects the session to this rig's machine with scripted input and captured output,
    // every global of the utility at its program-start value, and the work buffers
    // allocated: for tests that call the utility's functions one by one.
    void enter(const std::string& input = "");
    std::string screen_output() const;
    size_t input_consumed() const;

    // From now on remembers every sector the card reports as written; written_kept() then
    // tells whether the drives still hold all of them.
    void keep_written();
    bool written_kept();

    const std::string& output() const { return output_; }
    // The lines the last run had for standard error.
    const std::string& diagnostics() const { return diagnostics_; }
    std::vector<std::string> trace() const;
    // The commands' records with this opcode.
    std::vector<sim::Vm7400Card::CommandRecord> commands(uint8_t opcode) const;
    std::vector<uint8_t> read_block(int unit, uint64_t block, uint32_t count = 1);
    const TempDir& dir() const { return dir_; }

  private:
    void connect(const std::string& input, size_t interrupt_at);

    TempDir dir_;
    sim::MachineConfig config_;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::DriveImage> drives_[8];
    bool clock_pinned_ = false;
    vm7400::LocalTime clock_{};
    std::vector<vm7400::LocalTime> clock_readings_;
    std::string output_;
    std::string diagnostics_;
    std::map<std::pair<int, uint64_t>, std::vector<uint8_t>> written_;
};

// Answers for one whole default preparation of unit 0 and no further unit: unit question,
// parameter question, Enter to format, partition question, size, label ("Format another"
// left to the caller).
std::string default_preparation(const std::string& label = "");

// The line the host writes on standard error before unit `unit`'s first question when its
// drive is not the card's default 306x8 drive of 512-byte sectors.
std::string drive_note(int unit, int cylinders, int heads);
// Standard error without those lines, for a test about what follows them.
std::string without_drive_note(const std::string& err);

// Sets up the session for calling single functions of the utility: scripted input,
// captured output, and optionally a machine. Restores a clean session when destroyed.
class Console {
  public:
    explicit Console(const std::string& input, sim::Machine* machine = nullptr);
    ~Console();
    std::string output() const;
    size_t consumed() const;
};

// Runs `body` and returns the status it ended the program with, or -1 when it returned.
int exit_status_of(void (*body)(void*), void* context);

template <typename F> int exit_status(F&& f) {
    return exit_status_of([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

} // namespace testing_support
