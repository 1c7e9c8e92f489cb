// What `info` shows of a prepared unit, as text or as one JSON document, and what `check`
// finds wrong with it.
//
// The JSON document (keys always present; null where a value is unknown):
//   {"drive": PATH, "cylinders": N, "heads": N, "sector_size": 256|512,
//    "sectors_per_track": 18|33,
//    "card": {"heads": N, "cylinders": N} or null   (the drive characteristics it was given)
//    "alternates": [{"bad": TRACK, "alternate": TRACK}, ...],
//    "unrecovered": [TRACK, ...],
//    "parameter_sector": true|false,
//    "partitions": [PARTITION, ...],
//    "problems": ["...", ...]}
//   TRACK: {"cylinder": N, "head": N, "block": N or null}   (block: the track's first, as
//          the card numbers blocks)
//   PARTITION: {"index", "start_block", "start_cylinder", "cylinders", "sectors",
//          "bytes_per_sector", "sectors_per_cluster", "reserved_sectors", "fats",
//          "sectors_per_fat", "root_entries", "data_start", "clusters", "free_clusters",
//          "bad_clusters", "files", "directories", "label", "label_date", "label_time"}
//          the counts and the label are null when the volume cannot be read; label bytes
//          outside printable ASCII are given as the code points U+0000-U+00FF.
#pragma once

#include <string>

#include "unit/prepared_unit.h"
#include "unit/unit_validator.h"

namespace img {

// Writes the report to standard output. Returns the exit status.
int show_info(PreparedUnit& unit, bool json);

// Checks every partition (or only `partition`, -1 for all), one line on standard output
// for each problem. Returns 0 when there is none, 1 otherwise, 74 on a read error.
int check_unit(PreparedUnit& unit, int partition);

} // namespace img
