/*
 * Builds the JSON document that describes a prepared unit, from the unit itself and what the
 * checks found of it. unit_document walks the drive's alternates and bad tracks, the partition
 * views and the faults, and leaves each piece to a small helper for a track, the parameters or a
 * partition. A value that is not known becomes null rather than a missing member, so a reader can
 * count on the same members each time. Text from the drive or the host passes through json_text
 * first, because the JSON library expects UTF-8.
 */
#include "unit/unit_schema.h"

namespace img {

// The same nine names, in the same order, are spelled out again as keys in parameters(); a change
// here has to be made there too.
const char* const kUnitParameterNames[9] = {
    "interleave", "cluster_size",           "sector_size", "step_width", "step_period",
    "step_mode",  "reduced_write_cylinder", "heads",       "cylinders",
};

namespace {

using Json = nlohmann::ordered_json;

// Reads one sequence at a time: the lead byte tells how many continuation bytes follow, and the
// code point is put together to rule out forms that have the right shape but are not allowed. An
// empty string passes.
bool is_utf8(const std::string& bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // 9 marks a byte that cannot begin a sequence: a stray continuation byte (0x80-0xBF) or
        // 0xF8 and above.
        size_t more = c < 0x80             ? 0
                      : (c & 0xE0) == 0xC0 ? 1
                      : (c & 0xF0) == 0xE0 ? 2
                      : (c & 0xF8) == 0xF0 ? 3
                                           : 9;
        // 0xC0 and 0xC1 could only begin an overlong two-byte form. The length test refuses a
        // sequence cut off by the end of the string, and must come before the loop below reads its
        // bytes.
        if (more == 9 || (more == 1 && c < 0xC2) || i + more >= bytes.size())
            return false;
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
        // more bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
        uint32_t point = more == 0 ? c : c & (0x3F >> more);
        for (size_t k = 1; k <= more; ++k) {
            unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = point << 6 | (next & 0x3F);
        }
        // Not the shortest form, a surrogate, or past U+10FFFF.
        if ((more == 2 && point < 0x800) || (more == 3 && (point < 0x10000 || point > 0x10FFFF)) ||
            (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

// The track's first block as the card numbers blocks, null for a head it does not count.
Json track(const LogicalGeometry& g, sim::Track t) {
    Json block = nullptr;
    // Without this test a head past the card's count would take another track's number: with 4
    // heads, cylinder 0 head 4 would come out as cylinder 1 head 0.
    if (t.head < g.heads)
        block = (uint64_t{t.cylinder} * g.heads + t.head) * g.sectors_per_track;
    return Json{{"cylinder", t.cylinder}, {"head", t.head}, {"block", block}};
}

// The form's values as the parameter sector keeps them: its copy of the drive
// characteristics command (interleave in the command block, the stepping values, the last
// head and cylinder and the reduced-write cylinder in its data) and partition 0's record.
Json parameters(const UnitLayout& layout) {
    // front() below needs at least one partition, so a valid sector without records gives null
    // too.
    if (!layout.valid || layout.partitions.empty())
        return nullptr;
    const uint8_t* command = layout.drive_setup;
    // The command block fills the first six bytes, so data[6] is byte 12 of the copy.
    const uint8_t* data = layout.drive_setup + 6;
    const PartitionRecord& first = layout.partitions.front();
    return Json{{"interleave", command[4]},
                {"cluster_size", first.sectors_per_cluster},
                {"sector_size", first.bytes_per_sector},
                {"step_width", data[0]},
                {"step_period", data[1]},
                {"step_mode", data[2]},
                {"reduced_write_cylinder", data[6]},
                {"heads", layout.setup_heads},
                {"cylinders", layout.setup_cylinders}};
}

Json partition(const PartitionView& view, uint32_t per_cylinder) {
    const PartitionRecord& r = *view.record;
    const VolumeReport& v = view.report;
    // Both are needed: `made` starts out true in a view, so it says nothing about a partition that
    // was not read.
    bool volume = view.read && view.made;
    auto count = [&](uint32_t n) { return volume ? Json(n) : Json(nullptr); };
    bool label = volume && v.label.present;
    // Start and size in cylinders are whole divisions that drop a remainder; a cylinder size of
    // zero gives 0 instead of dividing by it. "made" is null, not false, when the volume was not
    // read.
    return Json{{"number", r.index},
                {"start_cylinder", per_cylinder == 0 ? 0 : r.start_block / per_cylinder},
                {"cylinders", per_cylinder == 0 ? 0 : r.total_sectors / per_cylinder},
                {"start_block", r.start_block},
                {"sectors", r.total_sectors},
                {"bytes_per_sector", r.bytes_per_sector},
                {"sectors_per_cluster", r.sectors_per_cluster},
                {"reserved_sectors", r.reserved_sectors},
                {"fats", r.fat_count},
                {"sectors_per_fat", r.sectors_per_fat},
                {"root_entries", r.root_entries},
                {"data_start", r.data_start()},
                {"made", view.read ? Json(view.made) : Json(nullptr)},
                {"clusters", count(v.clusters)},
                {"free_clusters", count(v.free_clusters)},
                {"bad_clusters", count(v.bad_clusters)},
                {"files", count(v.files)},
                {"directories", count(v.directories)},
                {"label", label ? Json(json_text(trimmed_label(v.label.name))) : Json(nullptr)},
                {"label_date", label ? Json(format_date(v.label.date)) : Json(nullptr)},
                {"label_time", label ? Json(format_time(v.label.time)) : Json(nullptr)}};
}

} // namespace

// The choice is made for the whole string: one bad byte anywhere and each byte from 0x80 up is
// encoded on its own, even those that formed a good sequence.
std::string json_text(const std::string& bytes) {
    if (is_utf8(bytes))
        return bytes;
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A byte of 0x80-0xFF needs two bytes, the first 0xC2 or 0xC3: 0xE9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Reads exactly 11 bytes, so `name` needs no terminator. Blanks inside the label stay, and a label
// of blanks alone becomes empty.
std::string trimmed_label(const uint8_t* name) {
    std::string label(reinterpret_cast<const char*>(name), 11);
    while (!label.empty() && label.back() == ' ')
        label.pop_back();
    return label;
}

nlohmann::ordered_json unit_document(PreparedUnit& unit, const UnitFindings& findings) {
    const sim::Geometry& own = unit.drive().geometry();
    const LogicalGeometry& g = unit.unit().geometry();
    const UnitLayout& layout = unit.layout();
    Json recovered = Json::array(), not_recovered = Json::array();
    for (const auto& [bad, alternate] : unit.drive().alternates()) {
        Json entry = track(g, bad);
        entry["alternate"] = track(g, alternate);
        recovered.push_back(entry);
    }
    for (sim::Track t : unit.drive().unrecovered())
        not_recovered.push_back(track(g, t));
    Json partitions = Json::array();
    // One entry for each view, so findings made for a single partition list just that one.
    for (const PartitionView& view : findings.views)
        partitions.push_back(partition(view, g.cylinder_blocks()));
    Json problems = Json::array();
    for (const Problem& p : findings.faults)
        problems.push_back(json_text(p.text));
    for (const std::string& error : findings.read_errors)
        problems.push_back(json_text(error));
    Json card = nullptr;
    // Asks setup_valid alone, while parameters() asks layout.valid: the two members are decided
    // apart.
    if (layout.setup_valid)
        card = Json{{"cylinders", layout.setup_cylinders}, {"heads", layout.setup_heads}};
    // ordered_json keeps the members in the order written here. "found" is the sum of the two
    // lists, not a count taken from the drive.
    return Json{{"schema", kUnitSchema},
                {"drive", json_text(unit.drive().path())},
                {"geometry",
                 {{"cylinders", own.cylinders},
                  {"heads", own.heads},
                  {"sector_size", own.sector_size},
                  {"sectors_per_track", own.sectors_per_track()}}},
                {"card", card},
                {"parameters", parameters(layout)},
                {"bad_tracks",
                 {{"found", recovered.size() + not_recovered.size()},
                  {"recovered", recovered},
                  {"not_recovered", not_recovered}}},
                {"parameter_sector", layout.valid},
                {"partitions", partitions},
                {"problems", problems}};
}

} // namespace img
