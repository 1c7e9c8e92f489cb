// Partitions out of a unit as standard FAT12 image files, and back in.
//
// An export goes to OUT, opened by the caller as files::OutputFile: a regular file is
// replaced whole (the old file or the whole new image, never a part), a stream written
// through; OUT is never the drive or its description.
//
// An import writes the partition's sectors in an order that never leaves a volume that
// looks sound half-written: first both FATs' first sectors are cleared (a FAT without its
// media entry, which every reader refuses), then every other sector but the parameter
// sector, then the FATs' first sectors, then the partition's own parameter sector; the
// drive is flushed between the steps. SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGXFSZ wait
// until the last step is done or has failed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "files/replace_file.h"
#include "unit/prepared_unit.h"

namespace img {

int export_partition(PreparedUnit& unit, int partition, files::OutputFile& out);
// The whole unit as an MBR disk image of the drive's geometry (boot_records.h); partition
// `active` (-1: none) is marked as the one to start.
int export_unit(PreparedUnit& unit, files::OutputFile& out, int active = -1);
int import_partition(PreparedUnit& unit, int partition, const std::string& in_path);

// The steps of an import, for one of several partitions at once (import --all):
// the image file at `path`, of exactly `expected` bytes (what `holder` holds), into *bytes;
bool read_input(const std::string& path, size_t expected, std::vector<uint8_t>* bytes,
                Failure* failure, const char* holder = "the partition");
// the drive passes every check that `check` makes, and `in_path` is none of its files;
bool import_may_write(PreparedUnit& unit, const std::string& in_path, Failure* failure);
// the image is of the partition's geometry, its volume sound, and it keeps no data on a
// cluster the drive cannot keep data on (those it leaves free are marked bad in *image);
// `shown` names it in a refusal;
bool checked_partition_image(PreparedUnit& unit, const PartitionRecord& record,
                             const std::string& shown, std::vector<uint8_t>* image,
                             Failure* failure);
// checked images written into their partitions one after the other, each in the order
// above, the signals held until the last step is done or has failed (false: *error).
using ImageOfPartition = std::pair<const PartitionRecord*, const std::vector<uint8_t>*>;
bool write_partition_images(PreparedUnit& unit, const std::vector<ImageOfPartition>& images,
                            std::string* error);

// The map of the unit's surface as an SVG picture.
int map_unit(PreparedUnit& unit, files::OutputFile& out);

} // namespace img
