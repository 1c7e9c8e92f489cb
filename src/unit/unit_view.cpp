/*
 * Shows one partition, or the whole unit as an MBR disk, as a flat run of blocks that can be read
 * and written at byte offsets. Most blocks of a partition map straight to the drive, but its first
 * block and everything between partitions are made on demand from the parameter sector and the
 * volume labels. The two factories set up where each partition lies, and the other methods look
 * that up through placed_at. A write is gathered into whole blocks, each block is checked, the
 * partitions it touches are validated as they would become, and only then does anything reach the
 * drive. Making a block takes the pending blocks into account, since a new label changes the boot
 * sectors and the disk signature.
 */
#include "unit/unit_view.h"

#include <algorithm>
#include <cstring>

#include "files/file_names.h"
#include "unit/unit_validator.h"

namespace img {

// Leaves the view with no partition placed; the factories below fill in the rest before handing it
// out.
UnitView::UnitView(PreparedUnit& unit, std::string name)
    : unit_(unit), name_(std::move(name)), block_size_(unit.unit().geometry().sector_size) {}

std::unique_ptr<UnitView> UnitView::partition(PreparedUnit& unit, int index, Failure* failure) {
    const PartitionRecord* record = unit.usable_record(index, failure);
    if (record == nullptr)
        return nullptr;
    std::unique_ptr<UnitView> view(new UnitView(unit, "partition " + std::to_string(index)));
    // The partition begins at block 0 of the view, while the boot sector is still given its start
    // on the unit as the hidden sectors. The record is held by pointer, so the unit's layout must
    // outlive the view.
    view->placed_.push_back({record, 0, record->start_block});
    view->blocks_ = record->total_sectors;
    return view;
}

std::unique_ptr<UnitView> UnitView::disk(PreparedUnit& unit, Failure* failure, int active) {
    const LogicalGeometry& g = unit.unit().geometry();
    if (g.sector_size != 512) {
        *failure = {kExitData, files::quoted(unit.drive().path()) +
                                   ": an MBR disk image has 512-byte sectors, this unit 256-byte "
                                   "ones: export its partitions one by one"};
        return nullptr;
    }
    const UnitLayout& layout = unit.layout();
    // One unusable partition refuses the whole disk. Without a valid layout the loop still runs
    // once, so that usable_record is asked about partition 0 and can give the reason.
    for (int i = 0; i <= (layout.valid ? layout.last_partition : 0); ++i)
        if (unit.usable_record(i, failure) == nullptr)
            return nullptr;
    // A negative `active` skips this test and is handed on to partition_tables as it is. The
    // message tells a partition that exists but is logical from one that does not exist.
    if (active >= 0 &&
        static_cast<size_t>(active) >= primary_partitions(layout.partitions.size())) {
        *failure = {kExitUsage, unit.drive().path() + ": partition " + std::to_string(active) +
                                    " cannot be the active one: " +
                                    (static_cast<size_t>(active) < layout.partitions.size()
                                         ? "it is a logical partition, and only a primary one "
                                           "is started"
                                         : partitions_held(layout.last_partition))};
        return nullptr;
    }
    std::unique_ptr<UnitView> view(new UnitView(unit, "the disk"));
    view->disk_ = true;
    view->active_ = active;
    view->disk_layout_ = plan_disk(layout.partitions, g);
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        uint32_t lba = view->disk_layout_.partition_lba[i];
        // On a disk the hidden sectors count from the disk's start, so both numbers are the LBA
        // the plan gave, not the block on the unit.
        view->placed_.push_back({&layout.partitions[i], lba, lba});
    }
    view->blocks_ = view->disk_layout_.total_sectors;
    return view;
}

// Null means the block lies in no partition of the view. Blocks run from p.first up to, not
// including, p.first plus the partition's size.
const UnitView::Placed* UnitView::placed_at(uint32_t block) const {
    for (const Placed& p : placed_)
        if (block >= p.first && block < p.first + p.record->total_sectors)
            return &p;
    return nullptr;
}

bool UnitView::label_of(const Placed& placed, const Overlay& overlay, VolumeLabel* label,
                        std::string* error) {
    const PartitionRecord& r = *placed.record;
    uint32_t count = r.root_sectors();
    std::vector<uint8_t> root(size_t{count} * block_size_);
    // The drive is read by unit block (start_block), while the overlay below is keyed by view
    // block (placed.first); the two differ on a disk.
    if (!unit_.unit().read(r.start_block + r.root_start(), count, root.data(), error))
        return false;
    // The root directory as it will be once the pending write is done.
    uint32_t first = placed.first + r.root_start();
    // Relies on the overlay being ordered by block. With the root at view blocks 107 to 120, a
    // pending block 110 replaces the fourth sector of the buffer.
    for (auto at = overlay.lower_bound(first); at != overlay.end() && at->first < first + count;
         ++at)
        std::memcpy(root.data() + size_t{at->first - first} * block_size_, at->second.data(),
                    block_size_);
    *label = find_volume_label(root.data(), r.root_entries);
    return true;
}

// Collects a label for every partition of the layout, in its order, even for those outside the
// view: the serials are worked out from the whole list, and make_block picks its own by partition
// index.
bool UnitView::serials(const Overlay& overlay, std::vector<uint32_t>* serials, std::string* error) {
    std::vector<VolumeLabel> labels;
    for (const PartitionRecord& record : unit_.layout().partitions) {
        VolumeLabel label;
        const Placed* placed = nullptr;
        // Compares addresses, not values, so the view's records must be the very ones in the
        // unit's layout.
        for (const Placed& p : placed_)
            if (p.record == &record)
                placed = &p;
        if (placed != nullptr) {
            if (!label_of(*placed, overlay, &label, error))
                return false;
        } else {
            // A partition outside the view counts with the label it has, or none where its
            // volume cannot be read, as in an export of the whole unit.
            Failure unusable;
            std::string unread;
            // A failure here is no error of the view: the label goes back to empty and the message
            // is dropped. The position 0 does not matter, as the overlay passed is empty.
            if (unit_.usable_record(record.index, &unusable) != nullptr &&
                !label_of({&record, 0, 0}, Overlay{}, &label, &unread))
                label = {};
        }
        labels.push_back(label);
    }
    *serials = volume_serials(labels);
    return true;
}

// Meant for blocks that are not kept on the drive as they appear: read_blocks and put call it only
// for a partition's first block or one outside every partition. It would answer a block further in
// with the boot sector.
bool UnitView::make_block(uint32_t block, const Overlay& overlay, uint8_t* out,
                          std::string* error) {
    // Clearing first lets the returns further down that write nothing stand for a block of zeros.
    std::memset(out, 0, block_size_);
    const LogicalGeometry& g = unit_.unit().geometry();
    if (const Placed* p = placed_at(block)) {
        // A partition's first block: its boot sector.
        VolumeLabel label;
        if (!label_of(*p, overlay, &label, error))
            return false;
        std::vector<uint32_t> serial;
        if (!serials(overlay, &serial, error))
            return false;
        build_boot_sector(*p->record, g, p->hidden, label,
                          serial[static_cast<size_t>(p->record->index)], out);
        return true;
    }
    // A single partition's view has no boot records around it, so a block past its end reads as
    // zeros.
    if (!disk_)
        return true;
    // Outside every partition: a boot record or the zeros around them. The disk
    // signature is one of its own, made from the volumes' serials.
    bool boot_record = block == 0;
    // Where the disk is extended, the slots from index 3 on start with a boot record too. Settling
    // this before the serials are worked out spares the reading of root directories for blocks
    // that are zeros anyway.
    for (size_t i = 3; disk_layout_.extended && i < disk_layout_.slot_lba.size(); ++i)
        boot_record = boot_record || block == disk_layout_.slot_lba[i];
    if (!boot_record)
        return true;
    // The signature follows from the serials and so from the labels: a pending label change alters
    // the boot records as well.
    std::vector<uint32_t> serial;
    if (!serials(overlay, &serial, error))
        return false;
    for (const BootRecord& record : partition_tables(disk_layout_, unit_.layout().partitions, g,
                                                     disk_signature(serial), active_))
        if (record.lba == block)
            std::memcpy(out, record.sector.data(), block_size_);
    return true;
}

bool UnitView::read_blocks(uint32_t first, uint32_t count, uint8_t* out, std::string* error) {
    for (uint32_t done = 0; done < count;) {
        uint32_t block = first + done;
        uint8_t* to = out + size_t{done} * block_size_;
        const Placed* p = placed_at(block);
        // Made blocks are done one at a time, as the next one may belong to a partition and come
        // from the drive.
        if (p == nullptr || block == p->first) {
            if (!make_block(block, Overlay{}, to, error))
                return false;
            ++done;
            continue;
        }
        // A run of the partition's own blocks, read as the card reads them.
        uint32_t at = block - p->first;
        // Stops at the partition's end. Reading 10 blocks from 145 in a partition of 50 that
        // starts at 100 takes 5 here; the next turn looks up block 150 afresh.
        uint32_t run = std::min(count - done, p->record->total_sectors - at);
        if (!unit_.unit().read(p->record->start_block + at, run, to, error))
            return false;
        done += run;
    }
    return true;
}

bool UnitView::read(uint64_t offset, size_t length, uint8_t* out, std::string* error) {
    // Also keeps offset + length - 1 below from wrapping round at offset 0.
    if (length == 0)
        return true;
    uint32_t first = static_cast<uint32_t>(offset / block_size_);
    uint32_t last = static_cast<uint32_t>((offset + length - 1) / block_size_);
    uint64_t skip = offset - uint64_t{first} * block_size_;
    // Whole blocks go straight into the caller's buffer. Otherwise the blocks are read aside and
    // cut: with 512-byte blocks, offset 700 and length 100 lie in block 1, 188 bytes in.
    if (skip == 0 && length % block_size_ == 0)
        return read_blocks(first, last - first + 1, out, error);
    std::vector<uint8_t> blocks(size_t{last - first + 1} * block_size_);
    if (!read_blocks(first, last - first + 1, blocks.data(), error))
        return false;
    std::memcpy(out, blocks.data() + skip, length);
    return true;
}

// Three outcomes: true with `why` set is a refusal, false with `error` empty lets the block be
// written, and false with `error` set is a failed read. `block` counts from the partition's start.
bool UnitView::unwritable(const Placed& placed, uint32_t block, std::string* why,
                          std::string* error) {
    const PartitionRecord& r = *placed.record;
    LogicalUnit& unit = unit_.unit();
    LogicalUnit::Place place{};
    if (!unit.locate(r.start_block + block, &place)) {
        *why = "lies past the drive";
        return true;
    }
    const std::vector<sim::Track>& unrecovered = unit_.drive().unrecovered();
    // physical equal to track means that no alternate stands in for it, so the write would land on
    // the bad track itself.
    if (place.physical == place.track &&
        std::find(unrecovered.begin(), unrecovered.end(), place.track) != unrecovered.end()) {
        *why = "lies on the bad track " + describe_track(place.track) + ", which has no alternate";
        return true;
    }
    // The system area belongs to no cluster, so there is no FAT entry to look up.
    if (block < r.data_start())
        return false;
    // Clusters are numbered from 2, which makes the last one clusters() + 1. With the data at
    // block 20 and 4 sectors a cluster, block 29 is in cluster 4.
    uint32_t cluster = 2 + (block - r.data_start()) / r.sectors_per_cluster;
    if (cluster > r.clusters() + 1)
        return false; // the end of the partition that no cluster covers
    // The entry as the drive's first FAT holds it now: one or two of its sectors.
    uint32_t byte = cluster * 3 / 2;
    // An entry takes a byte and a half and can cross a sector: cluster 341 starts at byte 511, so
    // with 512-byte sectors both the first and the second are needed.
    uint32_t sector = byte / block_size_;
    uint32_t sectors = (byte + 1) / block_size_ == sector ? 1 : 2;
    std::vector<uint8_t> fat(size_t{sectors} * block_size_);
    // Pending blocks are not looked at: a write that clears a bad mark cannot fill that cluster in
    // the same go.
    if (!unit.read(r.start_block + r.fat_start() + sector, sectors, fat.data(), error))
        return false;
    size_t at = byte - size_t{sector} * block_size_;
    uint16_t pair = static_cast<uint16_t>(fat[at] | fat[at + 1] << 8);
    // Two entries share three bytes; an odd cluster has the upper 12 bits of the pair, an even one
    // the lower 12.
    uint16_t entry =
        (cluster & 1) != 0 ? static_cast<uint16_t>(pair >> 4) : static_cast<uint16_t>(pair & 0xFFF);
    if (entry == kBadCluster) {
        *why = "is in cluster " + std::to_string(cluster) + ", which the FAT marks bad";
        return true;
    }
    return false;
}

bool UnitView::gather(const std::vector<PendingWrite>& writes, Overlay* blocks,
                      std::string* error) {
    // Taken in order, so where two writes cover the same bytes the later one wins.
    for (const PendingWrite& w : writes) {
        if (w.length == 0)
            continue;
        uint32_t first = static_cast<uint32_t>(w.offset / block_size_);
        uint32_t last = static_cast<uint32_t>((w.offset + w.length - 1) / block_size_);
        for (uint32_t b = first; b <= last; ++b) {
            // The part of the write that falls in block b. With 512-byte blocks, offset 500 and
            // length 30 give 12 bytes at the end of block 0 and 18 at the start of block 1.
            uint64_t from = std::max<uint64_t>(w.offset, uint64_t{b} * block_size_);
            uint64_t to = std::min<uint64_t>(w.offset + w.length, uint64_t{b + 1} * block_size_);
            std::vector<uint8_t>& block = (*blocks)[b];
            // Empty means the block is seen for the first time. A later write to it must not load
            // it again, or it would lose what an earlier one put there.
            if (block.empty()) {
                block.resize(block_size_);
                // Part of a block: the rest of it as it reads now.
                if (to - from != block_size_ && !read_blocks(b, 1, block.data(), error))
                    return false;
            }
            std::memcpy(block.data() + (from - uint64_t{b} * block_size_),
                        w.data + (from - w.offset), static_cast<size_t>(to - from));
        }
    }
    return true;
}

ViewWrite UnitView::gate(const Overlay& blocks, std::string* error) {
    // The drive's blocks as they will be, and the partitions whose system area (boot
    // records, FATs, root directory) changes: only there can a write leave a fault that
    // is not a FAT writer's work in progress. The parameter sector and the alternate map
    // are out of a view's reach.
    PendingBlocks pending;
    std::vector<const PartitionRecord*> touched;
    for (const auto& [b, data] : blocks) {
        const Placed* p = placed_at(b);
        // Made blocks never go to the drive, so they have no place among its pending blocks.
        if (p == nullptr || b == p->first)
            continue;
        uint32_t at = b - p->first;
        // Holds a pointer into `blocks`, which must stay unchanged until the checks are over.
        pending[p->record->start_block + at] = data.data();
        // A partition is listed once, and only for its system area: a write to file data alone
        // needs no validation, which reads the whole partition.
        if (at < p->record->data_start() &&
            std::find(touched.begin(), touched.end(), p->record) == touched.end())
            touched.push_back(p->record);
    }
    // validate_unit is told nothing of the write; it is through this object that its reads see the
    // pending blocks. It has to live until the last partition is checked.
    PendingState state(unit_.unit(), pending);
    for (const PartitionRecord* record : touched) {
        UnitFindings findings = validate_unit(unit_, record->index);
        if (findings.io_error()) {
            *error = findings.read_errors.front();
            return ViewWrite::HostError;
        }
        // Includes the faults of the unit's layout and track maps, and does not tell a fault that
        // was there before from one the write would bring.
        for (const Problem& fault : findings.faults) {
            if (fault.unfinished)
                continue;
            *error = files::quoted(unit_.drive().path()) + ": " + name_ +
                     ": the write would leave " + fault.text + "; nothing was written";
            return ViewWrite::Unwritable;
        }
    }
    return ViewWrite::Kept;
}

ViewWrite UnitView::put(const Overlay& blocks, bool write, std::string* error) {
    std::vector<uint8_t> made(block_size_);
    // Every block is looked at before any is written: a refused write changes nothing.
    for (const auto& [b, wanted] : blocks) {
        const Placed* p = placed_at(b);
        if (p != nullptr && b != p->first) {
            std::string why;
            bool refused = unwritable(*p, b - p->first, &why, error);
            // unwritable returns false for a failed read too, so the text decides. This works only
            // because `error` was cleared before the first block.
            if (!error->empty())
                return ViewWrite::HostError;
            if (refused) {
                *error = files::quoted(unit_.drive().path()) + ": " + name_ + ": block " +
                         std::to_string(b) + " " + why;
                return ViewWrite::Unwritable;
            }
            continue;
        }
        // Made with the pending blocks laid over, so a write that brings a new label together with
        // the boot sector that matches it is accepted.
        if (!make_block(b, blocks, made.data(), error))
            return ViewWrite::HostError;
        // Writing back the same bytes is allowed, so a whole image can be copied over the view;
        // only a difference is refused.
        if (std::memcmp(made.data(), wanted.data(), block_size_) != 0) {
            size_t at = static_cast<size_t>(
                std::mismatch(made.begin(), made.end(), wanted.begin()).first - made.begin());
            *error = files::quoted(unit_.drive().path()) + ": " + name_ + ": block " +
                     std::to_string(b) + " is made from the parameter " +
                     "sector and the volume label; byte " + std::to_string(at) +
                     " of it cannot be changed";
            return ViewWrite::Refused;
        }
    }
    // Comes after the checks of single blocks and before the first write. With `write` false the
    // outcome is the same but the drive is left alone.
    ViewWrite gated = gate(blocks, error);
    if (gated != ViewWrite::Kept || !write)
        return gated;
    // Runs of blocks that follow one another on a partition, each in one write.
    std::vector<uint8_t> run;
    for (auto at = blocks.begin(); at != blocks.end();) {
        const Placed* p = placed_at(at->first);
        if (p == nullptr || at->first == p->first) {
            ++at; // made as it was written
            continue;
        }
        uint32_t first = at->first;
        run.clear();
        // run.size() / block_size_ is the number of blocks gathered so far, so a gap ends the run,
        // as does the partition's end. Blocks 5, 6, 7 and 9 become one write of three and one of
        // one.
        while (at != blocks.end() && at->first == first + run.size() / block_size_ &&
               at->first < p->first + p->record->total_sectors) {
            run.insert(run.end(), at->second.begin(), at->second.end());
            ++at;
        }
        // From here on the promise that nothing was written no longer holds: if a run fails, those
        // before it are already on the drive.
        if (!unit_.unit().write(p->record->start_block + (first - p->first),
                                static_cast<uint32_t>(run.size() / block_size_), run.data(), error))
            return ViewWrite::HostError;
    }
    return ViewWrite::Kept;
}

ViewWrite UnitView::put(const std::vector<PendingWrite>& writes, bool write, std::string* error) {
    // Needed by the checks that follow, which take any text in `error` for a failed read.
    error->clear();
    Overlay blocks;
    if (!gather(writes, &blocks, error))
        return ViewWrite::HostError;
    return put(blocks, write, error);
}

ViewWrite UnitView::write_all(const std::vector<PendingWrite>& writes, std::string* error) {
    return put(writes, true, error);
}

// Gives the result and message write_all's checks would give, without writing.
ViewWrite UnitView::check_all(const std::vector<PendingWrite>& writes, std::string* error) {
    return put(writes, false, error);
}

ViewWrite UnitView::write(uint64_t offset, size_t length, const uint8_t* data, std::string* error) {
    // `data` is only pointed to until gather copies it, so it must stay valid for the length of
    // the call.
    return write_all({PendingWrite{offset, length, data}}, error);
}

} // namespace img
