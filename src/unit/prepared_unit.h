// A prepared unit opened for a look or for an import: its drive, the card's addressing
// of it, the parameter sector of block 0 and what it says of the partitions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "drive/drive_image.h"
#include "unit/fat_volume.h"
#include "unit/logical_unit.h"
#include "unit/parameter_sector.h"

namespace img {

// Exit statuses.
constexpr int kExitProblems = 1; // check found problems
constexpr int kExitUsage = 64;   // a bad command line, a partition the unit does not have
constexpr int kExitData = 65;    // a drive or image whose contents cannot be used as asked
constexpr int kExitIo = 74;      // a file that cannot be read or written

struct Failure {
    int status = 0;
    std::string message; // one line, without the program's name
};

// The geometry an image records in its parameter sector (recorded_geometry), read from
// the image's first bytes: the drive layer's GeometryFinder for an image without its
// description. Every program that opens prepared drives installs it.
bool find_recorded_geometry(const std::string& image_path, uint64_t bytes, sim::Geometry* found);

// "the unit has partitions 0 to N", or "the unit has only partition 0".
std::string partitions_held(int last_partition);

class PreparedUnit {
  public:
    // Opens DRIVE (reading: shared lock, read-only) and reads its parameter sector. The
    // geometry is the description's, else the parameter sector's, else `requested` (its
    // cylinders and heads when `given` names them).
    static std::unique_ptr<PreparedUnit> open(const std::string& path, sim::Access access,
                                              Failure* failure,
                                              const sim::Geometry* requested = nullptr,
                                              unsigned given = 0);
    // The same over a drive a program holds open already (the drives of a run it has just
    // prepared, or their copies in memory), which must outlive the unit.
    static std::unique_ptr<PreparedUnit> over(sim::DriveImage& drive, Failure* failure);

    sim::DriveImage& drive() { return *drive_; }
    LogicalUnit& unit() { return unit_; }
    const UnitLayout& layout() const { return layout_; }
    const std::vector<uint8_t>& parameter_sector() const { return block0_; }

    // The partition's whole volume, read through the alternate map.
    bool read_volume(const PartitionRecord& record, std::vector<uint8_t>* out, Failure* failure);
    // The partition's system area (the sectors before the data area) in `out`, read
    // through the alternate map; with `every_sector` the rest of the volume is read too, a
    // piece at a time, and not kept: what a check of a large volume reads without holding it.
    bool read_system_area(const PartitionRecord& record, std::vector<uint8_t>* out,
                          bool every_sector, Failure* failure);
    // One cluster of the partition's data area (2 and up) at `out`.
    bool read_cluster(const PartitionRecord& record, uint16_t cluster, uint8_t* out,
                      Failure* failure);
    // Clusters of the partition that lie on bad tracks without an alternate, from the
    // drive's description.
    std::vector<uint16_t> bad_clusters(const PartitionRecord& record) const;
    // The record of partition `index`, checked to be one a FAT reader can use.
    const PartitionRecord* usable_record(int index, Failure* failure) const;

  private:
    PreparedUnit(std::unique_ptr<sim::DriveImage> owned, sim::DriveImage& drive);
    bool read_layout(Failure* failure);
    std::unique_ptr<sim::DriveImage> owned_;
    sim::DriveImage* drive_;
    LogicalUnit unit_;
    UnitLayout layout_;
    std::vector<uint8_t> block0_;
};

} // namespace img
