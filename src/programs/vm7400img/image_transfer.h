// Partitions out of a unit as standard FAT12 image files, and back in.
//
// An export is written under a unique temporary name beside OUT (created exclusively),
// flushed, and then renamed to OUT, so OUT is the old file or the whole new image, never
// a part; a symbolic link at OUT is replaced, not followed. OUT may not be the drive or its
// description.
//
// An import writes the partition's sectors in an order that never leaves a volume that
// looks sound half-written: first both FATs' first sectors are cleared (a FAT without its
// media entry, which every reader refuses), then every other sector but the parameter
// sector, then the FATs' first sectors, then the partition's own parameter sector; the
// drive is flushed between the steps. SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGXFSZ wait
// until the last step is done or has failed.
#pragma once

#include <string>
#include <vector>

#include "unit/prepared_unit.h"

namespace img {

int export_partition(PreparedUnit& unit, int partition, const std::string& out_path);
int export_unit(PreparedUnit& unit, const std::string& out_path);
int import_partition(PreparedUnit& unit, int partition, const std::string& in_path);
// The map of the unit's surface as an SVG picture.
int map_unit(PreparedUnit& unit, const std::string& out_path);

} // namespace img
