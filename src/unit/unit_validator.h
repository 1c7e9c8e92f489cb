// The one set of checks a prepared unit must pass before anything writes through it. `check`
// shows what they find and `info` lists it; `import` writes nothing while they find any
// fault at all (65); `export` refuses a partition whose place on the unit is at fault (its
// blocks would carry another's), `map` and the browser page shade only the partitions whose
// records can be read.
//
// What is checked, in the order the faults are told:
//   the parameter sector: its signature, the copy of the drive characteristics, the
//       records past the last partition
//   each record against the FAT format, the cylinders and the unit's end; the records
//       against each other (overlaps)
//   the drive's map of bad tracks: an alternate that is itself a bad track, a bad track
//       given both with an alternate and without
//   the alternate map against the unit: an alternate the card cannot reach (past the
//       heads or cylinders it was given), an alternate inside a partition or its system area
//   each partition: its first block is the unit's parameter sector, its system area lies
//       on no bad track without an alternate, and its FAT volume is sound (fat_volume.h);
//       a partition with neither a parameter sector nor a FAT is one fault, "not made",
//       its volume's own faults untold (there is no volume)
// The description itself (its syntax, every track on the drive, one alternate a bad track,
// one bad track an alternate, never a bad track's own) is checked whenever a drive is
// opened (drive_image.h), by every program alike: such a drive is not opened at all.
#pragma once

#include <string>
#include <vector>

#include "unit/prepared_unit.h"

namespace img {

// One partition as far as it could be read.
struct PartitionView {
    const PartitionRecord* record = nullptr;
    bool readable = false; // its record describes a FAT volume inside the unit
    bool read = false;     // and its sectors were read
    // False for a partition whose volume was never written: its first block is not the
    // unit's parameter sector and its FAT does not begin with the media descriptor. What
    // vm7400init leaves of a partition it did not make (a bad track without an alternate in
    // its system area), while the other partitions' parameter sectors still record it.
    bool made = true;
    std::string read_error;
    std::vector<uint8_t> system_area; // the volume's sectors before its data area
    VolumeReport report;
};

struct UnitFindings {
    std::vector<PartitionView> views;     // the partitions looked at, in order
    std::vector<Problem> faults;          // every fault found, in the order above
    std::vector<std::string> read_errors; // sectors the host could not read
    bool io_error() const { return !read_errors.empty(); }
    // Faults of the unit's layout (the parameter sector, the records, the alternate map):
    // all of them for `index` -1, else those of partition `index` and of the unit as a whole.
    std::vector<Problem> layout_faults(int index) const;
};

// The faults of the drive's own map of bad tracks, whatever unit it holds: an alternate
// that is itself a bad track, a bad track given both with an alternate and without one.
// What a program that prepares the drive anew (and so replaces the unit whole) checks of an
// existing drive at its start.
std::vector<Problem> track_map_faults(const sim::DriveImage& drive);

// The faults of the alternate map against the unit's layout and the card's geometry (with a
// parameter sector; without one there is nothing to hold them to).
std::vector<Problem> track_faults(const sim::DriveImage& drive, const UnitLayout& layout,
                                  const LogicalGeometry& geometry);

// Whether the partition's volume (`volume`: from its first sector, its system area at least)
// was ever written: its first block is the unit's parameter sector, or its FAT begins with
// the media descriptor.
bool volume_made(const PreparedUnit& unit, const PartitionRecord& record,
                 const std::vector<uint8_t>& volume);

// Checks the unit's layout and the contents of every partition, or of partition `only`
// alone (the layout is checked whole either way). `read_volumes` false: the layout only,
// no partition is read. `every_sector` false: of a volume only what the examination looks
// at is read (its system area and its directories), for a program that has just written
// and verified every track and reads the unit back to say what it holds; a check reads
// every sector, so that one the host cannot read is found.
UnitFindings validate_unit(PreparedUnit& unit, int only = -1, bool read_volumes = true,
                           bool every_sector = true);

// The layout with only the partitions whose records describe a FAT volume inside the unit:
// what a picture of the surface may shade.
UnitLayout readable_layout(const UnitLayout& layout, const LogicalGeometry& geometry);

// Every fault `check` finds on the whole unit, in its order (empty: nothing stops a write
// through it). The sectors the host could not read are not faults of the unit; they are
// in validate_unit's read_errors.
std::vector<Problem> unit_faults(PreparedUnit& unit);

// The same as one line each, for a program that serves the unit only when it has none;
// false with the first sector the host could not read when the drive cannot be read.
bool unit_faults(PreparedUnit& unit, std::vector<std::string>* faults, std::string* error);

} // namespace img
