// A prepared unit seen live as the standard images that `vm7400img export` writes: one
// partition as a standalone FAT12 volume, or the whole unit as an MBR disk. Every block of
// a view is one of two kinds:
//   - a block of the drive, found as the card finds it: by its block number on the unit,
//     on its track or, when the track is bad and has an alternate, on the alternate;
//   - a block the view makes, as export makes it: a partition's boot sector (in place of
//     the parameter sector that the partition's first block holds), and in the disk view
//     the master boot record, the extended boot records and the zeros of the tracks and
//     cylinder ends around the partitions.
// A made block is made afresh at every read, from the parameter sector's record and the
// volume label in the partition's root directory, so it follows what is written there.
//
// Writes go to the drive's blocks as the card would place them. A block the drive cannot
// keep data on (one of a bad track without an alternate, or of a cluster its FAT marks
// bad) is refused, and so is a made block that the write would change, unless the change
// has a home on the drive: a made block is kept when, made again after the write, it is
// what was written. So a made block may be written as it reads, and a boot sector whose
// volume label and serial number follow the label entry that the same write puts into the
// root directory is kept too (its home is that entry). A refused write changes nothing.
//
// A write is also refused whole when the drive, once it is done, would hold a fault that
// `check` finds (unit_validator.h) and that is not a FAT writer's work in progress: a
// cluster of a bad track without an alternate left free in the FAT, a FAT entry 0 or 1
// that is not the volume's. FAT copies, chains and directory entries that do not yet
// agree pass: a FAT writer changes them one write after another, and a FAT checker mends
// what a writer stopped halfway leaves. Several writes that belong together (one write of
// a client that reaches the view in pieces) are checked as one with write_all.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "unit/boot_records.h"
#include "unit/prepared_unit.h"

namespace img {

// What became of a write.
enum class ViewWrite {
    Kept,       // everything written is on the drive, or made as written
    Refused,    // a made block would change and the change has no home on the drive
    Unwritable, // a block of a bad track without an alternate, or of a cluster marked bad,
                // or a write that would leave the drive with a fault check finds
    HostError,  // the image file could not be read or written
};

// One write to a view: `length` bytes from `offset`.
struct PendingWrite {
    uint64_t offset = 0;
    size_t length = 0;
    const uint8_t* data = nullptr;
};

class UnitView {
  public:
    // Partition `index` as `export DRIVE index` writes it (hidden sectors: the
    // partition's first block on the unit).
    static std::unique_ptr<UnitView> partition(PreparedUnit& unit, int index, Failure* failure);
    // The unit as `export DRIVE --all [--active PART]` writes it (512-byte sectors only;
    // `active` a primary partition, -1 for none).
    static std::unique_ptr<UnitView> disk(PreparedUnit& unit, Failure* failure, int active = -1);

    uint32_t block_size() const { return block_size_; }
    uint64_t size() const { return uint64_t{blocks_} * block_size_; }
    // "partition N" or "the disk".
    const std::string& name() const { return name_; }

    // Bytes offset.. offset+length-1 of the view (the caller keeps inside size()). False
    // with a one-line reason when the image cannot be read.
    bool read(uint64_t offset, size_t length, uint8_t* out, std::string* error);
    ViewWrite write(uint64_t offset, size_t length, const uint8_t* data, std::string* error);
    // The writes, one after another, as one: every block they touch and the state they
    // leave together are checked before the first is done, and all are done or none (the
    // caller keeps each inside size()). A later write of a block wins.
    ViewWrite write_all(const std::vector<PendingWrite>& writes, std::string* error);
    // What write_all would answer, writing nothing.
    ViewWrite check_all(const std::vector<PendingWrite>& writes, std::string* error);

  private:
    // A partition's place in the view: its block 0 (the boot sector) at view block
    // `first`, and the sectors in front of it on its disk.
    struct Placed {
        const PartitionRecord* record;
        uint32_t first;
        uint32_t hidden;
    };
    // Whole blocks of a write not yet done (view block to its bytes), that made blocks are
    // made as if it had been done.
    using Overlay = std::map<uint32_t, std::vector<uint8_t>>;

    UnitView(PreparedUnit& unit, std::string name);
    const Placed* placed_at(uint32_t block) const;
    bool read_blocks(uint32_t first, uint32_t count, uint8_t* out, std::string* error);
    // The made block `block` (outside every partition's drive blocks) into `out`.
    bool make_block(uint32_t block, const Overlay& overlay, uint8_t* out, std::string* error);
    bool label_of(const Placed& placed, const Overlay& overlay, VolumeLabel* label,
                  std::string* error);
    // The serial numbers of the unit's volumes as export gives them (boot_records.h), from
    // their labels as they will be once `overlay` is written.
    bool serials(const Overlay& overlay, std::vector<uint32_t>* serials, std::string* error);
    // The writes as whole blocks, the parts of blocks they leave as they read now.
    bool gather(const std::vector<PendingWrite>& writes, Overlay* blocks, std::string* error);
    // Checks the blocks and, with `write`, writes them.
    ViewWrite put(const Overlay& blocks, bool write, std::string* error);
    ViewWrite put(const std::vector<PendingWrite>& writes, bool write, std::string* error);
    // Whether the state `blocks` leave passes check as a write must leave it (above).
    ViewWrite gate(const Overlay& blocks, std::string* error);
    // Why the drive block `block` of `placed`'s partition cannot keep data, empty if it can.
    bool unwritable(const Placed& placed, uint32_t block, std::string* why, std::string* error);

    PreparedUnit& unit_;
    std::string name_;
    uint32_t block_size_ = 0;
    uint32_t blocks_ = 0;
    std::vector<Placed> placed_;
    bool disk_ = false;
    int active_ = -1;
    DiskLayout disk_layout_;
};

} // namespace img
