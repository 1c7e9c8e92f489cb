// A prepared unit as one JSON document: the one description every program gives of a unit
// (vm7400img info --json, vm7400init --batch --json, and whatever lists a unit later), its
// members always present, null where a value is not known. Schema 1:
//
//   "schema": 1
//   "drive": the drive's image as named
//   "geometry": {"cylinders", "heads", "sector_size", "sectors_per_track"} of the drive
//   "card": {"cylinders", "heads"} the drive characteristics the card was given, or null
//   "parameters": the nine values of the parameter form the unit was prepared with, as
//          read back from the parameter sector (its copy of the drive characteristics and
//          partition 0's record): {"interleave", "cluster_size", "sector_size",
//          "step_width", "step_period", "step_mode", "reduced_write_cylinder", "heads",
//          "cylinders"}, or null without a parameter sector
//   "bad_tracks": {"found": N, "recovered": [TRACK + "alternate": TRACK, ...],
//          "not_recovered": [TRACK, ...]} as the drive's description keeps them
//   "parameter_sector": whether block 0 is a parameter sector
//   "partitions": [PARTITION, ...]
//   "problems": ["...", ...] every fault check finds, and the sectors that could not be read
// TRACK: {"cylinder", "head", "block"}, block the track's first as the card numbers blocks,
//   null for a head the card does not count.
// PARTITION: {"number", "start_cylinder", "cylinders", "start_block", "sectors",
//   "bytes_per_sector", "sectors_per_cluster", "reserved_sectors", "fats",
//   "sectors_per_fat", "root_entries", "data_start", "made", "clusters", "free_clusters",
//   "bad_clusters", "files", "directories", "label", "label_date", "label_time"}; "made"
//   false for a partition whose volume was never written (neither a parameter sector nor
//   a FAT in its system area); the counts and the label null when the volume cannot be
//   read or was not made, the label without the blanks that pad it to 11 characters.
// Text (the drive's name, labels, problems): UTF-8 as it is; a string that is not UTF-8
// has each byte as its own code point (U+0000-U+00FF). Control characters are escaped, as
// JSON escapes them, never written raw.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "unit/prepared_unit.h"
#include "unit/unit_validator.h"

namespace img {

constexpr int kUnitSchema = 1;

// The parameter form's names for the nine values, in the form's order, as the document and
// vm7400init's --parameter name them (with '-' for '_' there).
extern const char* const kUnitParameterNames[9];

// The document of `unit` with what the checks found of it.
nlohmann::ordered_json unit_document(PreparedUnit& unit, const UnitFindings& findings);

// Bytes as a JSON string's text (see above).
std::string json_text(const std::string& bytes);

// A label of 11 bytes without its padding blanks.
std::string trimmed_label(const uint8_t* name);

} // namespace img
