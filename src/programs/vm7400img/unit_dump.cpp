#include "programs/vm7400img/unit_dump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "files/file_names.h"
#include "unit/fat_names.h"
#include "unit/unit_schema.h"

namespace img {

namespace {

// Why the batch options cannot give this label as it is stored ("" when they can).
std::string label_unsaid(const std::string& label) {
    for (unsigned char c : label) {
        if (!label_character(c))
            return "holds a character the batch options refuse";
        if (c >= 'a' && c <= 'z')
            return "holds lower case, which the batch options fold";
    }
    return "";
}

} // namespace

int dump_unit(PreparedUnit& unit) {
    const UnitLayout& layout = unit.layout();
    const std::string name = files::quoted(unit.drive().path());
    if (!layout.valid || layout.partitions.empty() || !layout.setup_valid) {
        std::fprintf(stderr, "vm7400img: %s: %s\n", name.c_str(),
                     layout.valid ? "the parameter sector holds no drive characteristics"
                                  : layout.not_valid.c_str());
        return kExitData;
    }
    const sim::Geometry& own = unit.drive().geometry();
    const LogicalGeometry& g = unit.unit().geometry();
    std::ostringstream out;
    out << "# vm7400init --batch options that make the unit of " << name
        << " again on a drive of its geometry\n";
    // The drive's own bad tracks: found again by the verification of a drive that has them.
    std::string defects, tracks;
    std::vector<sim::Track> bad;
    for (const auto& [track, alternate] : unit.drive().alternates())
        bad.push_back(track);
    for (sim::Track track : unit.drive().unrecovered())
        bad.push_back(track);
    std::sort(bad.begin(), bad.end());
    for (sim::Track t : bad)
        defects += " --defect " + std::to_string(t.cylinder) + ":" + std::to_string(t.head);
    if (!defects.empty())
        out << "# the drive's own bad tracks, which no option makes (on a simulated drive:"
            << defects << ")\n";
    out << "--geometry=" << own.cylinders << "x" << own.heads << "\n"
        << "--sector-size=" << own.sector_size << "\n";

    // The form's values, as the parameter sector keeps them.
    UnitFindings none;
    nlohmann::ordered_json document = unit_document(unit, none);
    const nlohmann::ordered_json& parameters = document["parameters"];
    for (const char* key : kUnitParameterNames) {
        std::string option = key;
        std::replace(option.begin(), option.end(), '_', '-');
        out << "--parameter=" << option << "=" << parameters[key].dump() << "\n";
    }

    // The plan: each partition's size as typed is the distance to the next one's start (a
    // partition of the largest size is written one cylinder shorter); the last one's is
    // its size, or one more when the plan could not have ended after it otherwise. A plan
    // ends when 10 cylinders or fewer are left, at the eighth partition, or where the next
    // partition's system area would pass block 65535.
    uint32_t per_cylinder = g.cylinder_blocks();
    long unit_cylinders = layout.setup_cylinders;
    for (const auto& [track, alternate] : unit.drive().alternates())
        unit_cylinders = std::min<long>(unit_cylinders, alternate.cylinder);
    std::string list;
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        const PartitionRecord& r = layout.partitions[i];
        long start = r.start_block / per_cylinder;
        long size = r.total_sectors / per_cylinder;
        if (i + 1 < layout.partitions.size()) {
            size = layout.partitions[i + 1].start_block / per_cylinder - start;
        } else {
            long end = start + size;
            long system = g.sector_size == 256 ? 98 : 82;
            bool ends = unit_cylinders - end <= 10 || i + 1 == kMaxPartitions ||
                        end * long{per_cylinder} + system > 65536;
            if (!ends)
                ++size;
        }
        std::string label;
        std::vector<uint8_t> volume;
        Failure failure;
        if (unit.read_volume(r, &volume, &failure)) {
            VolumeLabel found = find_volume_label(
                volume.data() + size_t{r.root_start()} * r.bytes_per_sector, r.root_entries);
            if (found.present)
                label = trimmed_label(found.name);
        }
        if (std::string why = label_unsaid(label); !why.empty())
            out << "# partition " << i << "'s label " << files::quoted_word(label) << " " << why
                << "\n";
        if (i > 0)
            list += ',';
        list += std::to_string(size);
        list += ':';
        list += label;
    }
    out << "--partitions=" << list << "\n";
    std::fputs(out.str().c_str(), stdout);
    return 0;
}

} // namespace img
