/*
 * Decodes fuzz bytes into a drive shape, faults, key presses and console text, runs the whole
 * utility once against a simulated machine built from them, and then judges what was left behind.
 * Decoding consumes the bytes strictly in sequence, so moving or adding one read changes the
 * meaning of everything after it. During the run, a write observer and a port hook collect
 * evidence in locals of the run; the checks afterwards compare it with the drives and the
 * machine's fault counters. The platform session, the utility's tables and the image paths are
 * shared by the process, so runs must not overlap.
 */
#include "fuzz/program_harness.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "drive/drive_image.h"
#include "machine/machine.h"
#include "seam/session.h"
#include "utility/flow/data_segment.h"
#include "utility/flow/main_loop.h"
#include "utility/params/param_table.h"
#include "utility/volumes/partition_plan.h"

namespace harness {

namespace {

// Ends a card that never answers, long after any real run is over.
constexpr uint64_t kLatePoll = 1'000'000;

// A cursor over borrowed bytes, which must outlive it. Reading past the end yields the given
// default and leaves the position alone, so an input of any length, even zero, decodes to a
// complete case.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t next(uint8_t otherwise = 0) { return pos_ < size_ ? data_[pos_++] : otherwise; }
    std::string rest() const {
        return pos_ < size_ ? std::string(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_)
                            : std::string();
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A private directory for this process's drive images, removed at exit. (Kept on the
// heap for good: the exit handler must still find its name after statics are destroyed.)
const std::string& work_dir() {
    static const std::string* dir = [] {
        std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/vm7400fuzz.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
        // terminating zero.
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr)
            std::abort();
        auto* made = new std::string(name.data());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(work_dir(), ignored);
        });
        return made;
    }();
    return *dir;
}

// One hash per sector stands in for its contents, which keeps the record of a large format small.
// Different hashes prove different bytes; equal ones are only very strong evidence of equal bytes.
uint64_t digest(const uint8_t* bytes, size_t length) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes), length));
}

} // namespace

// Writes the ten leading bytes that run_case decodes. The layout is fixed only because the defect
// and key counts are zero, so no three-byte groups follow them. The cylinder and head arguments
// are raw input bytes, not counts: 19 and 1 give 20 cylinders and 2 heads.
std::string encode_case(uint8_t cylinders, uint8_t heads, const std::string& console) {
    // No defects, no misbehaviour, no keys, no Ctrl-C at a prompt.
    std::string bytes = {
        static_cast<char>(cylinders), static_cast<char>(heads), 0, 0, 0, 0, 0, 0, 0,
        static_cast<char>(0xFF)};
    return bytes + console;
}

Verdict run_case(const uint8_t* data, size_t size,
                 const std::function<void(sim::DriveImage&)>& tamper) {
    using sim::Vm7400Card;
    Reader in(data, size);
    Verdict verdict;

    uint8_t b0 = in.next(19), b1 = in.next(1);
    // For example, b1 = 0xC3 gives 1 + 195 % 8 = 4 heads, 256-byte sectors and a second drive.
    sim::Geometry geometry{static_cast<uint16_t>((b0 & 0x80) ? 306 : 1 + b0 % 48),
                           static_cast<uint16_t>(1 + b1 % 8),
                           static_cast<uint16_t>((b1 & 0x80) ? 256 : 512)};
    bool second_drive = (b1 & 0x40) != 0;

    struct Defect {
        sim::Track track;
        Vm7400Card::Defect kind;
    };
    std::vector<Defect> defects;
    for (int n = in.next() % 4; n > 0; --n) {
        uint8_t c = in.next(), h = in.next(), k = in.next();
        // The remainders keep each defect on the drive: cylinder byte 200 on a 48-cylinder drive
        // becomes 8.
        defects.push_back({{static_cast<uint16_t>(c % geometry.cylinders),
                            static_cast<uint16_t>(h % geometry.heads)},
                           static_cast<Vm7400Card::Defect>(k % 3)});
    }
    Vm7400Card::Misbehaviour misbehaviour;
    misbehaviour.kind = static_cast<Vm7400Card::Misbehaviour::Kind>(in.next() % 6);
    uint32_t low = in.next(), high = in.next();
    // Commands count from 1: low 2 and high 1 give 1 + 258 = 259.
    misbehaviour.command = 1 + (low | high << 8);
    misbehaviour.extra = 8u * in.next(75);
    misbehaviour.stale_status = in.next();

    std::vector<sim::Keyboard::Key> keys;
    for (int n = in.next() % 4; n > 0; --n) {
        uint32_t poll_low = in.next(), poll_high = in.next();
        static const uint8_t kKeys[] = {3, 0x13, 'a'};
        keys.push_back({16ull * (poll_low | poll_high << 8), kKeys[in.next() % 3]});
    }
    // The input may name its polls in any order; sorting lets the keys be scheduled from earliest
    // to latest.
    std::sort(keys.begin(), keys.end(),
              [](const sim::Keyboard::Key& a, const sim::Keyboard::Key& b) {
                  return a.at_poll < b.at_poll;
              });
    uint8_t prompt_stop = in.next(0xFF);
    std::string console = in.rest();

    // The drives, new for every case.
    std::unique_ptr<sim::DriveImage> drives[2];
    std::string paths[2];
    for (int unit = 0; unit < (second_drive ? 2 : 1); ++unit) {
        paths[unit] = work_dir() + "/unit" + std::to_string(unit) + ".img";
        // Both files must go: an old image would be opened with its old contents, and a
        // description left without its image makes open refuse.
        std::filesystem::remove(paths[unit]);
        std::filesystem::remove(sim::DriveImage::description_path(paths[unit]));
        std::string error;
        drives[unit] = sim::DriveImage::open(paths[unit], &geometry, &error);
        if (!drives[unit]) {
            verdict.ok = false;
            verdict.problem = "cannot make a drive: " + error;
            return verdict;
        }
    }

    sim::MachineConfig config;
    config.segment = vm7400::data_segment_bytes();
    sim::Machine machine(config);
    for (int unit = 0; unit < 2; ++unit)
        if (drives[unit])
            machine.card.attach(unit, drives[unit].get());
    for (const Defect& d : defects)
        machine.card.add_defect(0, d.track, d.kind);
    machine.card.set_misbehaviour(misbehaviour);
    for (const auto& key : keys)
        machine.keyboard.schedule(key.at_poll, key.code);
    machine.keyboard.schedule(kLatePoll, 3);

    // What the card reported as written, sector by sector.
    std::map<std::pair<int, uint64_t>, uint64_t> written;
    // A single-block write is a volume's: it must fall inside a partition of the plan.
    bool outside_partition = false;
    // Null data marks a fill, whose sectors all hold run.fill. Only single sectors with data go
    // through the partition check, but every run is recorded below.
    machine.card.observe_writes([&](const Vm7400Card::WrittenRun& run) {
        if (run.data != nullptr && run.count == 1) {
            const sim::Geometry& g = drives[run.unit]->geometry();
            uint32_t per_track = g.sectors_per_track();
            // With 18 sectors a track and 2 heads, sector 100 is on track 5, which is cylinder 2,
            // head 1, at offset 10.
            sim::Track physical{uint16_t(run.first_sector / per_track / g.heads),
                                uint16_t(run.first_sector / per_track % g.heads)};
            sim::Track logical = physical;
            // A write that landed on an alternate track belongs to the bad track it replaces, and
            // the partition plan counts blocks by that original position.
            for (const auto& [bad, alternate] : drives[run.unit]->alternates())
                if (alternate == physical)
                    logical = bad;
            // The block number uses the utility's own heads and sectors per track, as the plan
            // does, because these parameters can differ from the drive's real geometry.
            int32_t heads = vm7400::param_table[vm7400::HEADS].value;
            int32_t block = (int32_t{logical.cylinder} * heads + logical.head) *
                                vm7400::param_table[vm7400::SECTORS_PER_TRACK].value +
                            static_cast<int32_t>(run.first_sector % per_track);
            bool inside = false;
            for (int16_t i = 0; i <= vm7400::param_table[vm7400::LAST_PARTITION].value; ++i) {
                int32_t start = vm7400::partition_table[i].start_block;
                int32_t blocks = int32_t{vm7400::partition_table[i].cylinder_count} * heads *
                                 vm7400::param_table[vm7400::SECTORS_PER_TRACK].value;
                // Ranges are half open: a start of 36 and one cylinder of 2 heads by 18 sectors
                // cover blocks 36 to 71.
                inside = inside || (block >= start && block < start + blocks);
            }
            outside_partition = outside_partition || !inside;
        }
        uint32_t sector_size = drives[run.unit]->geometry().sector_size;
        std::vector<uint8_t> fill(sector_size, run.fill);
        for (uint32_t i = 0; i < run.count; ++i) {
            const uint8_t* bytes =
                run.data != nullptr ? run.data + size_t{i} * sector_size : fill.data();
            // A later write to the same sector replaces the earlier digest, so only the final
            // contents are compared.
            written[{run.unit, run.first_sector + i}] = digest(bytes, sector_size);
        }
    });

    // Every command goes to the unit being offered: byte 1 of each command block carries it.
    bool wrong_unit = false;
    // The session outlives this call, while the machine pointer and the hook set below refer to
    // its locals; hence the second reset once the program returns.
    platform::reset_session();
    platform::session.machine = &machine;
    platform::session.scripted_input = true;
    platform::session.script = console;
    // A byte of 2 interrupts at console position 14; 16 and above, including the default 0xFF,
    // mean no interrupt.
    platform::session.interrupt_at =
        prompt_stop < 16 ? size_t{prompt_stop} * 7u : platform::Session::kNever;
    platform::session.capture_output = true;
    platform::session.clock_pinned = true;
    // A fixed clock keeps the same input giving the same run, whatever the day.
    platform::session.pinned = vm7400::LocalTime{1984, 3, 3, 14, 35, 42};
    platform::session.port_out_hook = [&](uint16_t port, uint8_t value) {
        // The phase and byte count are examined before the value is passed on, since the card's
        // state may move with the write. The unit sits in the top three bits: 0x20 >> 5 is 1.
        if (port == Vm7400Card::kDataPort && machine.card.phase() == Vm7400Card::Phase::Command &&
            machine.card.command_bytes() == 1 && (value >> 5) != vm7400::unit_number)
            wrong_unit = true;
        machine.out(port, value);
    };

    verdict.status = platform::run_program();
    platform::reset_session();
    machine.card.finish_trace();
    verdict.commands = machine.card.commands_started();

    if (tamper)
        tamper(*drives[0]);
    // Keeps only the first problem, so the order of the checks below decides which one is
    // reported.
    auto fail = [&](const std::string& problem) {
        if (verdict.ok) {
            verdict.ok = false;
            verdict.problem = problem;
        }
    };
    if (verdict.status != 0 && verdict.status != 1 && verdict.status != 2 &&
        verdict.status != 0x8007)
        fail("exit status " + std::to_string(verdict.status));
    if (wrong_unit)
        fail("a command went to a unit other than the one offered");
    if (outside_partition)
        fail("a volume block was written outside every partition");
    if (machine.memory.strays().total() != 0)
        fail("a DMA byte went outside the program's buffers");
    if (machine.dma.faults().direction_mismatch != 0 ||
        machine.dma.faults().unsupported_mode != 0 || machine.dma.faults().unsupported_command != 0)
        fail("the program set up the DMA controller wrongly");
    if (machine.memory.bad_releases() != 0)
        fail("a release of memory the heap did not hand out");
    if (machine.card.protocol_faults() != 0)
        fail("the program broke the card's protocol");
    for (const auto& [where, expected] : written) {
        sim::DriveImage& drive = *drives[where.first];
        std::vector<uint8_t> sector(drive.geometry().sector_size);
        // A sector that cannot be read back counts as lost, just like one with different contents.
        if (!drive.read_sectors(where.second, 1, sector.data()) ||
            digest(sector.data(), sector.size()) != expected) {
            fail("sector " + std::to_string(where.second) + " of unit " +
                 std::to_string(where.first) + " lost what the card reported written");
            break;
        }
    }
    for (int unit = 0; unit < 2; ++unit) {
        if (!drives[unit])
            continue;
        // Destroying the drive settles its description on file, so the inspection sees what a
        // later run would find. No geometry is passed, so the files must explain themselves.
        drives[unit].reset();
        sim::Geometry found{};
        bool exists = false;
        std::string error;
        if (!sim::DriveImage::inspect(paths[unit], nullptr, &found, &exists, &error))
            fail("the drive's description is unreadable: " + error);
    }
    return verdict;
}

} // namespace harness
