/*
 * Prints what a validation pass finds in a prepared unit: as a readable report, as one JSON
 * document, or as a bare list of problems. Both entry points begin with validate_unit, and the
 * helpers work from the findings it returns together with the drive, geometry and layout that the
 * unit holds. The two report forms build their whole output in memory and write it at the end, the
 * text form with the problems last. They return 0 whatever the findings hold; the status that
 * tells a faulty unit from a good one comes from check_unit.
 */
#include "programs/vm7400img/unit_report.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "files/file_names.h"
#include "unit/fat_names.h"
#include "unit/unit_schema.h"

namespace img {

namespace {

// The track's first block as the card numbers blocks, -1 for a head it does not count.
long track_block(const LogicalGeometry& g, sim::Track t) {
    // Without this test a head past the card's count would get another track's number: with 4
    // heads, head 4 would look like head 0 of the next cylinder.
    if (t.head >= g.heads)
        return -1;
    // Sectors count fastest, then heads, then cylinders. With 4 heads and 17 sectors a track,
    // cylinder 2 head 1 starts at (2 * 4 + 1) * 17 = 153.
    return (long{t.cylinder} * g.heads + t.head) * g.sectors_per_track;
}

// The name field of a directory entry has no terminator, so its 11 bytes are taken by an explicit
// length.
std::string label_text(const uint8_t* name) {
    return shown_name(std::string(reinterpret_cast<const char*>(name), 11));
}

std::string text_track(const LogicalGeometry& g, sim::Track t) {
    long block = track_block(g, t);
    return describe_track(t) +
           (block < 0 ? std::string(" (no block)") : " (block " + std::to_string(block) + ")");
}

// Every fault the checks find, and the sectors that could not be read.
std::vector<std::string> unit_problems(const UnitFindings& findings) {
    std::vector<std::string> lines;
    for (const Problem& p : findings.faults)
        lines.push_back(p.text);
    for (const std::string& error : findings.read_errors)
        lines.push_back(error);
    return lines;
}

// "1 head", "2 heads".
std::string counted(uint64_t n, const char* one, const char* many) {
    // Zero takes the plural, as in "0 files".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

int info_text(PreparedUnit& unit, const UnitFindings& findings) {
    const std::vector<PartitionView>& views = findings.views;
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
    // Records keep starts and sizes in blocks, so cylinders come from a whole division that drops
    // any remainder: at 68 blocks a cylinder, block 680 is cylinder 10.
    uint32_t per_cylinder = g.cylinder_blocks();
    for (const PartitionView& view : views) {
        const PartitionRecord& r = *view.record;
        out << "  " << r.index << ": start cylinder " << r.start_block / per_cylinder << " (block "
            << r.start_block << "), "
            << counted(r.total_sectors / per_cylinder, "cylinder", "cylinders") << ", "
            << r.total_sectors << " sectors of " << r.bytes_per_sector << " bytes\n"
            << "     " << unsigned{r.sectors_per_cluster} << " sectors a cluster, "
            << unsigned{r.fat_count} << " FATs of " << r.sectors_per_fat << " sectors, "
            << r.root_entries << " root entries, data from sector " << r.data_start() << "\n";
        // The lines above come from the partition record alone, so they are printed even for a
        // volume that was not read; the counts below need the volume's report.
        if (!view.read)
            continue;
        if (!view.made) {
            // What its blocks hold is no volume's: no counts, no label.
            out << "     not made: no parameter sector, no FAT\n";
            continue;
        }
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
    std::vector<std::string> problems = unit_problems(findings);
    for (const std::string& line : problems)
        out << "Cannot be read as it should: " << line << "\n";
    std::fputs(out.str().c_str(), stdout);
    return 0;
}

int info_json(PreparedUnit& unit, const UnitFindings& findings) {
    std::string out = unit_document(unit, findings).dump(2) + "\n";
    std::fputs(out.c_str(), stdout);
    return 0;
}

} // namespace

int show_info(PreparedUnit& unit, bool json) {
    UnitFindings findings = validate_unit(unit);
    return json ? info_json(unit, findings) : info_text(unit, findings);
}

int check_unit(PreparedUnit& unit, int partition) {
    UnitFindings findings = validate_unit(unit, partition);
    size_t found = 0;
    for (const Problem& p : findings.faults) {
        // A fault that does not concern the chosen partition is neither printed nor counted, so it
        // cannot change the exit status.
        if (partition < 0 || p.concerns(partition)) {
            std::printf("%s\n", p.text.c_str());
            ++found;
        }
    }
    for (const std::string& error : findings.read_errors)
        std::fprintf(stderr, "vm7400img: %s\n", error.c_str());
    // A read error outranks the problems: with three problems and one read error all four lines
    // are written, but the status is the one for input and output.
    if (findings.io_error())
        return kExitIo;
    if (found != 0)
        return kExitProblems;
    size_t views = findings.views.size();
    std::printf("%s: %zu partition%s checked, no problems\n",
                files::quoted(unit.drive().path()).c_str(), views, views == 1 ? "" : "s");
    return 0;
}

} // namespace img
