#include "programs/vm7400img/disk_import.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "files/file_names.h"
#include "files/size_limit.h"
#include "programs/vm7400img/image_transfer.h"
#include "unit/boot_records.h"
#include "unit/unit_view.h"

namespace img {

namespace {

constexpr uint32_t kSector = 512;
constexpr size_t kDiskSignature = 440;  // 4 bytes of the master boot record
constexpr size_t kPartitionTable = 446; // 4 entries of 16 bytes, the first the status

int fail(const Failure& failure) {
    std::fprintf(stderr, "vm7400img: %s\n", failure.message.c_str());
    return failure.status;
}

// Whether `value` at byte `at` of the boot record at `lba` is one the drive does not keep:
// a table entry's status (0x80 the partition to start, else 0) and, in the master boot
// record, the disk signature.
bool not_kept(uint32_t lba, size_t at, uint8_t value) {
    if (lba == 0 && at >= kDiskSignature && at < kDiskSignature + 4)
        return true;
    return at >= kPartitionTable && at < kPartitionTable + 64 && (at - kPartitionTable) % 16 == 0 &&
           (value == 0x00 || value == 0x80);
}

// The first byte outside the partitions that is not what export writes there, as the
// refusal's words; empty when there is none.
std::string made_difference(const std::vector<uint8_t>& disk, const DiskLayout& layout,
                            const std::vector<PartitionRecord>& records,
                            const LogicalGeometry& geometry) {
    std::vector<uint8_t> made(disk.size(), 0);
    std::vector<bool> boot_record(layout.total_sectors, false);
    for (const BootRecord& record : partition_tables(layout, records, geometry, 0)) {
        std::copy(record.sector.begin(), record.sector.end(),
                  made.begin() + size_t{record.lba} * kSector);
        boot_record[record.lba] = true;
    }
    std::vector<bool> in_partition(layout.total_sectors, false);
    for (size_t i = 0; i < records.size(); ++i)
        std::fill_n(in_partition.begin() + layout.partition_lba[i], records[i].total_sectors, true);
    for (uint32_t lba = 0; lba < layout.total_sectors; ++lba) {
        if (in_partition[lba])
            continue;
        for (size_t at = 0; at < kSector; ++at) {
            size_t byte = size_t{lba} * kSector + at;
            if (disk[byte] == made[byte] || (boot_record[lba] && not_kept(lba, at, disk[byte])))
                continue;
            std::string where =
                boot_record[lba] ? (lba == 0 ? "the master boot record" : "an extended boot record")
                                 : "a sector outside the partitions";
            return "sector " + std::to_string(lba) + " (" + where + "), byte " +
                   std::to_string(at) +
                   ", is not what export --all writes there, and the "
                   "drive has no place to keep it";
        }
    }
    return "";
}

} // namespace

int import_unit(PreparedUnit& unit, const std::string& in_path) {
    // The unit as a disk of 512-byte sectors with every partition's record usable.
    Failure failure;
    if (!UnitView::disk(unit, &failure))
        return fail(failure);
    const std::vector<PartitionRecord>& records = unit.layout().partitions;
    std::vector<int> replaced;
    for (const PartitionRecord& record : records)
        replaced.push_back(record.index);
    if (!import_may_write(unit, replaced, in_path, &failure))
        return fail(failure);
    const LogicalGeometry& geometry = unit.unit().geometry();
    DiskLayout layout = plan_disk(records, geometry);
    std::vector<uint8_t> disk;
    if (!read_input(in_path, size_t{layout.total_sectors} * kSector, &disk, &failure,
                    "the unit's disk"))
        return fail(failure);
    if (std::string difference = made_difference(disk, layout, records, geometry);
        !difference.empty())
        return fail(
            {kExitData, files::quoted(in_path) + ": " + difference + "; nothing was written"});
    // Every partition is checked before the first is written.
    std::vector<ImportPlan> plans(records.size());
    std::vector<const ImportPlan*> checked;
    for (size_t i = 0; i < records.size(); ++i) {
        auto first = disk.begin() + size_t{layout.partition_lba[i]} * kSector;
        plans[i].image.assign(first, first + size_t{records[i].total_sectors} * kSector);
        std::string shown =
            files::quoted(in_path) + ": partition " + std::to_string(records[i].index);
        if (!check_partition_image(unit, records[i], shown, &plans[i], &failure))
            return fail(failure);
        checked.push_back(&plans[i]);
    }
    // A size limit that cuts the drive short would stop the import between its steps.
    std::string beyond;
    if (!files::within_size_limit(unit.drive().geometry().bytes(), &beyond))
        return fail({kExitIo,
                     files::quoted(unit.drive().path()) + ": " + beyond + "; nothing was written"});
    std::string error;
    if (!write_imports(unit, checked, &error))
        return fail({kExitIo, error});
    return 0;
}

} // namespace img
