/*
 * Reads the partitions of an opened unit into a list of views and turns them into a text report, a
 * JSON document or a list of problems with an exit status. view_partitions does the reading and
 * examining of volumes first; the functions after it only format or compare what it gathered,
 * together with the unit's layout. The views point to records inside that layout, so the unit has
 * to outlive them. Both info forms succeed whatever they find, while check turns findings into its
 * status.
 */
#include "programs/vm7400img/unit_report.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "files/file_names.h"

namespace img {

namespace {

// One partition as far as it can be read.
struct PartitionView {
    // Not owned: points to the record in the unit's layout.
    const PartitionRecord* record = nullptr;
    bool readable = false; // its record describes a FAT volume inside the unit
    bool read = false;     // and its sectors were read
    // Set only when `read` is false, by whichever step failed, the record's check or the reading
    // of the sectors; `readable` tells which of the two it was.
    std::string read_error;
    // The partition's bytes, kept after the examination because check_unit compares the first
    // block with the parameter sector.
    std::vector<uint8_t> volume;
    // Filled only when `read` is true. Before that its counts say nothing, so the reports test
    // `read` first.
    VolumeReport report;
};

// Makes one view for each record of the layout, or only for the one with index `only` (-1: all);
// an index no record has gives an empty list. *io_error is set on a failed read and never cleared,
// so the caller has to start it as false.
std::vector<PartitionView> view_partitions(PreparedUnit& unit, int only, bool* io_error) {
    std::vector<PartitionView> views;
    const UnitLayout& layout = unit.layout();
    for (const PartitionRecord& record : layout.partitions) {
        if (only >= 0 && record.index != only)
            continue;
        PartitionView view;
        view.record = &record;
        Failure failure;
        // A record that describes no usable volume is a matter of the unit's contents, not a read
        // error, so it leaves *io_error alone.
        view.readable = unit.usable_record(record.index, &failure) != nullptr;
        if (view.readable) {
            // A failed read does not end the loop: the partitions after it are still viewed.
            view.read = unit.read_volume(record, &view.volume, &failure);
            if (view.read)
                view.report = examine_volume(view.volume.data(), record, unit.bad_clusters(record));
            else
                *io_error = true;
        }
        if (!view.read)
            view.read_error = failure.message;
        views.push_back(std::move(view));
    }
    return views;
}

// The track's first block as the card numbers blocks, -1 for a head it does not count.
long track_block(const LogicalGeometry& g, sim::Track t) {
    // The drive may have more heads than the card was told of. A track on such a head has no block
    // number, and computing one would give the number of a track on the next cylinder.
    if (t.head >= g.heads)
        return -1;
    // With 4 heads and 18 sectors a track, cylinder 2, head 1 starts at block (2 * 4 + 1) * 18 =
    // 162.
    return (long{t.cylinder} * g.heads + t.head) * g.sectors_per_track;
}

// Takes exactly 11 bytes, with no terminator looked for, and keeps padding blanks. The backslash
// is escaped too, as \x5C, so that an escape in the output cannot be mistaken for label text.
std::string label_text(const uint8_t* name) {
    std::string text;
    for (int i = 0; i < 11; ++i) {
        uint8_t b = name[i];
        if (b < 0x20 || b >= 0x7F || b == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            text += esc;
        } else {
            text += static_cast<char>(b);
        }
    }
    return text;
}

// JSON text of a string of bytes, each byte its own code point (printable ASCII as it is).
std::string json_string(const std::string& bytes) {
    std::string out = "\"";
    for (char c : bytes) {
        uint8_t b = static_cast<uint8_t>(c);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", b);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A track on a head the card does not count still gets its "block" key, with null.
std::string json_track(const LogicalGeometry& g, sim::Track t) {
    long block = track_block(g, t);
    return "{\"cylinder\": " + std::to_string(t.cylinder) +
           ", \"head\": " + std::to_string(t.head) +
           ", \"block\": " + (block < 0 ? std::string("null") : std::to_string(block)) + "}";
}

std::string text_track(const LogicalGeometry& g, sim::Track t) {
    long block = track_block(g, t);
    return describe_track(t) +
           (block < 0 ? std::string(" (no block)") : " (block " + std::to_string(block) + ")");
}

// The problems both info forms show. check_unit gathers its own list, since it leaves out what
// concerns other partitions and sends read errors to standard error.
std::vector<std::string> unit_problems(PreparedUnit& unit,
                                       const std::vector<PartitionView>& views) {
    std::vector<std::string> lines;
    const UnitLayout& layout = unit.layout();
    if (!layout.valid)
        lines.push_back(layout.not_valid);
    for (const Problem& p : layout.problems)
        lines.push_back(p.text);
    for (const PartitionView& view : views)
        if (view.readable && !view.read)
            lines.push_back(view.read_error);
    return lines;
}

// "1 head", "2 heads".
std::string counted(uint64_t n, const char* one, const char* many) {
    // Zero takes the plural: "0 files".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

int info_text(PreparedUnit& unit, const std::vector<PartitionView>& views) {
    // Two geometries are in play: `own` is the drive's, `g` the one blocks are numbered by.
    // Cylinders and heads of the drive come from the first, block numbers and partition bounds
    // from the second.
    const sim::Geometry& own = unit.drive().geometry();
    const LogicalGeometry& g = unit.unit().geometry();
    const UnitLayout& layout = unit.layout();
    std::ostringstream out;
    out << "Drive " << files::quoted(unit.drive().path()) << ": "
        << counted(own.cylinders, "cylinder", "cylinders") << ", "
        << counted(own.heads, "head", "heads") << ", " << own.sectors_per_track() << " sectors of "
        << own.sector_size << " bytes a track (" << own.sectors() << " sectors)\n";
    if (layout.setup_valid)
        out << "The card was given " << counted(layout.setup_cylinders, "cylinder", "cylinders")
            << " and " << counted(layout.setup_heads, "head", "heads") << "; it reaches "
            << g.blocks() << " blocks\n";
    out << "Alternates: " << unit.drive().alternates().size() << "\n";
    for (const auto& [bad, alternate] : unit.drive().alternates())
        out << "  " << text_track(g, bad) << " -> " << text_track(g, alternate) << "\n";
    out << "Bad tracks without an alternate: " << unit.drive().unrecovered().size() << "\n";
    for (sim::Track t : unit.drive().unrecovered())
        out << "  " << text_track(g, t) << "\n";
    if (layout.valid)
        out << "Partitions: " << layout.partitions.size() << "\n";
    // Turns blocks into cylinders: at 72 blocks a cylinder, start block 720 is cylinder 10. The
    // division rounds down, so a partition that does not start on a cylinder's edge shows the
    // cylinder it starts in.
    uint32_t per_cylinder = g.cylinder_blocks();
    for (const PartitionView& view : views) {
        const PartitionRecord& r = *view.record;
        // The cluster size and the number of FATs are widened with unsigned{}, as a stream prints
        // a byte-sized integer as a character.
        out << "  " << r.index << ": start cylinder " << r.start_block / per_cylinder << " (block "
            << r.start_block << "), "
            << counted(r.total_sectors / per_cylinder, "cylinder", "cylinders") << ", "
            << r.total_sectors << " sectors of " << r.bytes_per_sector << " bytes\n"
            << "     " << unsigned{r.sectors_per_cluster} << " sectors a cluster, "
            << unsigned{r.fat_count} << " FATs of " << r.sectors_per_fat << " sectors, "
            << r.root_entries << " root entries, data from sector " << r.data_start() << "\n";
        // The record's own figures are shown for every partition; the counts and the label need
        // the volume itself.
        if (!view.read)
            continue;
        const VolumeReport& v = view.report;
        out << "     " << v.clusters << " clusters: " << v.free_clusters << " free, "
            << v.bad_clusters << " bad; " << counted(v.files, "file", "files") << ", "
            << counted(v.directories, "directory", "directories") << "\n";
        if (v.label.present)
            out << "     label \"" << label_text(v.label.name) << "\" of "
                << format_date(v.label.date) << " " << format_time(v.label.time) << "\n";
        else
            out << "     no label\n";
    }
    std::vector<std::string> problems = unit_problems(unit, views);
    for (const std::string& line : problems)
        out << "Cannot be read as it should: " << line << "\n";
    std::fputs(out.str().c_str(), stdout);
    // Problems are shown but do not change the status; check is the command that judges.
    return 0;
}

int info_json(PreparedUnit& unit, const std::vector<PartitionView>& views) {
    const sim::Geometry& own = unit.drive().geometry();
    const LogicalGeometry& g = unit.unit().geometry();
    const UnitLayout& layout = unit.layout();
    std::ostringstream out;
    out << "{\n  \"drive\": " << json_string(unit.drive().path())
        << ",\n  \"cylinders\": " << own.cylinders << ",\n  \"heads\": " << own.heads
        << ",\n  \"sector_size\": " << own.sector_size
        << ",\n  \"sectors_per_track\": " << own.sectors_per_track() << ",\n  \"card\": ";
    if (layout.setup_valid)
        out << "{\"heads\": " << layout.setup_heads << ", \"cylinders\": " << layout.setup_cylinders
            << "}";
    else
        out << "null";
    out << ",\n  \"alternates\": [";
    // Empty before the first element and "," after it, so it separates the elements and also
    // records whether there were any: an empty list closes as "[]", another with its bracket on a
    // line of its own. It has to be reset before each list.
    const char* comma = "";
    for (const auto& [bad, alternate] : unit.drive().alternates()) {
        out << comma << "\n    {\"bad\": " << json_track(g, bad)
            << ", \"alternate\": " << json_track(g, alternate) << "}";
        comma = ",";
    }
    out << (*comma ? "\n  ]" : "]") << ",\n  \"unrecovered\": [";
    comma = "";
    for (sim::Track t : unit.drive().unrecovered()) {
        out << comma << "\n    " << json_track(g, t);
        comma = ",";
    }
    out << (*comma ? "\n  ]" : "]")
        << ",\n  \"parameter_sector\": " << (layout.valid ? "true" : "false")
        << ",\n  \"partitions\": [";
    comma = "";
    uint32_t per_cylinder = g.cylinder_blocks();
    for (const PartitionView& view : views) {
        const PartitionRecord& r = *view.record;
        const VolumeReport& v = view.report;
        // Gives null, not 0, for a volume that was not read, so that a reader can tell "no files"
        // from "not known".
        auto count = [&](uint32_t n) { return view.read ? std::to_string(n) : "null"; };
        // One test for the label and its date and time, so the three are null together.
        bool label = view.read && v.label.present;
        // The label is built with its length of 11 given, because the field has no terminator;
        // trailing blanks stay in the JSON string.
        out << comma << "\n    {\"index\": " << r.index << ", \"start_block\": " << r.start_block
            << ", \"start_cylinder\": " << r.start_block / per_cylinder
            << ", \"cylinders\": " << r.total_sectors / per_cylinder
            << ", \"sectors\": " << r.total_sectors
            << ", \"bytes_per_sector\": " << r.bytes_per_sector
            << ", \"sectors_per_cluster\": " << unsigned{r.sectors_per_cluster}
            << ", \"reserved_sectors\": " << r.reserved_sectors
            << ", \"fats\": " << unsigned{r.fat_count}
            << ", \"sectors_per_fat\": " << r.sectors_per_fat
            << ", \"root_entries\": " << r.root_entries << ", \"data_start\": " << r.data_start()
            << ", \"clusters\": " << count(v.clusters)
            << ", \"free_clusters\": " << count(v.free_clusters)
            << ", \"bad_clusters\": " << count(v.bad_clusters) << ", \"files\": " << count(v.files)
            << ", \"directories\": " << count(v.directories) << ", \"label\": "
            << (label ? json_string(std::string(reinterpret_cast<const char*>(v.label.name), 11))
                      : "null")
            << ", \"label_date\": "
            << (label ? json_string(format_date(v.label.date)) : std::string("null"))
            << ", \"label_time\": "
            << (label ? json_string(format_time(v.label.time)) : std::string("null")) << "}";
        comma = ",";
    }
    out << (*comma ? "\n  ]" : "]") << ",\n  \"problems\": [";
    comma = "";
    // These lines go through json_string as well, since they may quote names with any bytes in
    // them.
    for (const std::string& line : unit_problems(unit, views)) {
        out << comma << "\n    " << json_string(line);
        comma = ",";
    }
    out << (*comma ? "\n  ]" : "]") << "\n}\n";
    std::fputs(out.str().c_str(), stdout);
    return 0;
}

} // namespace

// The io_error flag is not used here: a failed read shows up among the problems and the status
// stays 0.
int show_info(PreparedUnit& unit, bool json) {
    bool io_error = false;
    std::vector<PartitionView> views = view_partitions(unit, -1, &io_error);
    return json ? info_json(unit, views) : info_text(unit, views);
}

// Gathers every finding before printing the first, then picks the status: a read error outranks
// problems, and problems outrank success.
int check_unit(PreparedUnit& unit, int partition) {
    bool io_error = false;
    std::vector<PartitionView> views = view_partitions(unit, partition, &io_error);
    const UnitLayout& layout = unit.layout();
    std::vector<std::string> lines;
    if (!layout.valid)
        lines.push_back(layout.not_valid);
    // With one partition asked for, only the problems that concern it are kept. An invalid
    // parameter sector is reported in either case.
    for (const Problem& p : layout.problems)
        if (partition < 0 || p.concerns(partition))
            lines.push_back(p.text);
    const LogicalGeometry& g = unit.unit().geometry();
    const std::vector<uint8_t>& block0 = unit.parameter_sector();
    for (const PartitionView& view : views) {
        const PartitionRecord& r = *view.record;
        std::string name = "partition " + std::to_string(r.index) + ": ";
        // Without its bytes there is nothing to compare. A failed read is told on standard error,
        // so standard output holds only findings about the contents.
        if (!view.read) {
            if (view.readable)
                std::fprintf(stderr, "vm7400img: %s\n", view.read_error.c_str());
            continue;
        }
        // Compares as many bytes as the parameter sector has, so the volume has to be at least
        // that long.
        if (!std::equal(block0.begin(), block0.end(), view.volume.begin()))
            lines.push_back(name + "its first block is not the unit's parameter sector");
        for (sim::Track t : unit.drive().unrecovered()) {
            long first = track_block(g, t);
            // Two ranges of blocks overlap when each starts before the other ends. With 18 sectors
            // a track, a partition at block 72 and data from sector 20, the system area is blocks
            // 72 to 91: the track at 90 is hit (90 < 92 and 108 > 72), the one at 54 is not, as it
            // ends where the area starts. A track without a block number (-1) is passed over.
            if (first >= 0 && first < long{r.start_block} + long{r.data_start()} &&
                first + g.sectors_per_track > long{r.start_block})
                lines.push_back(name + "its system area lies on the bad track " +
                                describe_track(t) + ", which has no alternate");
        }
        for (const std::string& line : view.report.problems)
            lines.push_back(name + line);
    }
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    // Tested after the lines are printed, so what was found in the other partitions is not lost.
    if (io_error)
        return kExitIo;
    if (!lines.empty())
        return kExitProblems;
    // The count is of the views, that is the partitions looked at, so it is 1 when a single one
    // was asked for and found.
    std::printf("%s: %zu partition%s checked, no problems\n",
                files::quoted(unit.drive().path()).c_str(), views.size(),
                views.size() == 1 ? "" : "s");
    return 0;
}

} // namespace img
