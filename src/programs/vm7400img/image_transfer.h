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
#include <vector>

#include "files/replace_file.h"
#include "unit/prepared_unit.h"

namespace img {

int export_partition(PreparedUnit& unit, int partition, files::OutputFile& out);
// The whole unit as an MBR disk image of the drive's geometry (boot_records.h); partition
// `active` (-1: none) is marked as the one to start.
int export_unit(PreparedUnit& unit, files::OutputFile& out, int active = -1);

// What an import writes into a partition, once every check has passed.
struct ImportPlan {
    const PartitionRecord* record = nullptr;
    std::vector<uint8_t> image; // the volume as it goes to the drive, bad clusters marked
};
// Every check an import makes, with nothing written: the drive (every fault check finds
// but those of the partition's own volume, which the import replaces whole: a killed
// import is mended by importing again), IN (a regular file that is neither the drive nor
// its description, of the partition's size and geometry, a sound volume keeping no data
// on a cluster the drive cannot keep data on), and the drive as the import would leave
// it, which must pass check. False with the one-line refusal.
bool check_import(PreparedUnit& unit, int partition, const std::string& in_path, ImportPlan* plan,
                  Failure* failure);
// check_import, then the writes in the order above.
int import_partition(PreparedUnit& unit, int partition, const std::string& in_path);

// The steps of check_import, for several partitions at once (import --all):
// the image file at `path`, of exactly `expected` bytes (what `holder` holds), into *bytes;
bool read_input(const std::string& path, size_t expected, std::vector<uint8_t>* bytes,
                Failure* failure, const char* holder = "the partition");
// the drive passes every check that `check` makes but for faults of the volumes of the
// partitions `replaced`, and `in_path` is none of its files;
bool import_may_write(PreparedUnit& unit, const std::vector<int>& replaced,
                      const std::string& in_path, Failure* failure);
// the input at `path` is neither the drive's image nor its description, by identity;
bool input_is_no_drive_file(PreparedUnit& unit, const std::string& path, Failure* failure);
// plan->image, the partition's volume, is of its geometry, sound, keeps no data on a
// cluster the drive cannot keep data on (those it leaves free are marked bad in it), and
// the drive as the import leaves it passes check; `shown` names the image in a refusal.
bool check_partition_image(PreparedUnit& unit, const PartitionRecord& record,
                           const std::string& shown, ImportPlan* plan, Failure* failure);
// Checked plans written into their partitions one after the other, each in the order
// above, the signals held until the last step is done or has failed (false: *error).
bool write_imports(PreparedUnit& unit, const std::vector<const ImportPlan*>& plans,
                   std::string* error);
// The map of the unit's surface as an SVG picture.
int map_unit(PreparedUnit& unit, files::OutputFile& out);

} // namespace img
