/*
 * Checks a prepared unit and gathers what is wrong with it, as faults of the unit and, apart from
 * them, sectors the host could not read. validate_unit takes the faults of the layout first, then
 * those of the bad-track map alone, then that map against the partitions, and last each
 * partition's volume; this is also the order in which the faults are told. For each partition
 * looked at it keeps a view holding the system area and the examination's report. The remaining
 * functions are the pieces of that walk or shorter forms of its result.
 */
#include "unit/unit_validator.h"

#include <algorithm>

namespace img {

namespace {

std::string partition_name(int index) {
    return "partition " + std::to_string(index) + ": ";
}

} // namespace

namespace {

// The size test comes first because std::equal reads as many bytes of `volume` as block0 has.
bool begins_with_parameter_sector(const PreparedUnit& unit, const std::vector<uint8_t>& volume) {
    const std::vector<uint8_t>& block0 = unit.parameter_sector();
    return volume.size() >= block0.size() &&
           std::equal(block0.begin(), block0.end(), volume.begin());
}

// The first FAT's first bytes as every volume begins it: entry 0 the media descriptor with
// the high bits set, entry 1 0xFFF.
bool fat_begun(const PartitionRecord& r, const std::vector<uint8_t>& volume) {
    // The offset counts in the record's own sector size. Two 12-bit entries fill three bytes, low
    // bits first: with media 0xF8 the entries 0xFF8 and 0xFFF are stored as F8 FF FF.
    size_t at = size_t{r.fat_start()} * r.bytes_per_sector;
    return volume.size() >= at + 3 && volume[at] == r.media && volume[at + 1] == 0xFF &&
           volume[at + 2] == 0xFF;
}

} // namespace

// validate_unit makes the same test in two steps, as it needs the first answer by itself; the two
// must stay in agreement. A `volume` too short to reach the FAT counts as having none.
bool volume_made(const PreparedUnit& unit, const PartitionRecord& r,
                 const std::vector<uint8_t>& volume) {
    return begins_with_parameter_sector(unit, volume) || fat_begun(r, volume);
}

// Faults of a volume's contents are left out whatever the index; a negative index takes all the
// others.
std::vector<Problem> UnitFindings::layout_faults(int index) const {
    std::vector<Problem> found;
    for (const Problem& p : faults)
        if (!p.contents && (index < 0 || p.concerns(index)))
            found.push_back(p);
    return found;
}

std::vector<Problem> track_map_faults(const sim::DriveImage& drive) {
    std::vector<Problem> faults;
    const std::vector<sim::Track>& unrecovered = drive.unrecovered();
    // A track is bad if it is listed either way, with an alternate or without one.
    auto is_bad = [&](sim::Track t) {
        return drive.alternates().count(t) != 0 ||
               std::find(unrecovered.begin(), unrecovered.end(), t) != unrecovered.end();
    };
    for (sim::Track t : unrecovered)
        if (drive.alternates().count(t) != 0)
            faults.push_back({-1, -1,
                              "the bad track " + describe_track(t) +
                                  " is given both with an alternate and without one"});
    // Finds chains: if A is served by B and B is itself served by C, the fault names A and its
    // alternate B.
    for (const auto& [bad, alternate] : drive.alternates())
        if (is_bad(alternate))
            // The card takes an alternate from the tracks it verified good; a bad one would
            // lose whatever the bad track's blocks hold.
            faults.push_back({-1, -1,
                              "the alternate of " + describe_track(bad) + " (alternate " +
                                  describe_track(alternate) + ") is itself a bad track"});
    return faults;
}

std::vector<Problem> track_faults(const sim::DriveImage& drive, const UnitLayout& layout,
                                  const LogicalGeometry& g) {
    std::vector<Problem> faults;
    // Without a parameter sector the list of partitions means nothing, so there is nothing to
    // compare.
    if (!layout.valid)
        return faults;
    // Must hold before first_block is used: a head past the card's count would give the number of
    // a block on another track.
    auto reached = [&](sim::Track t) { return t.cylinder < g.cylinders && t.head < g.heads; };
    // The track's blocks as the card numbers them.
    auto first_block = [&](sim::Track t) {
        return (uint32_t{t.cylinder} * g.heads + t.head) * g.sectors_per_track;
    };
    // Both ranges leave out their end, so touching is not overlapping: with 17 sectors a track, a
    // track at block 17 ends before a partition that starts at 34.
    auto inside = [&](sim::Track t, const PartitionRecord& r) {
        uint32_t first = first_block(t);
        return first < r.end_block() && r.start_block < first + g.sectors_per_track;
    };
    for (const auto& [bad, alternate] : drive.alternates()) {
        std::string pair = describe_track(bad) + " (alternate " + describe_track(alternate) + ")";
        if (!reached(bad) || !reached(alternate)) {
            // The card names both tracks by block addresses of its own geometry: it could
            // not have assigned this alternate, nor can it use it.
            faults.push_back({-1, -1,
                              "the alternate of " + pair + " lies outside the " +
                                  std::to_string(g.cylinders) + " cylinders and " +
                                  std::to_string(g.heads) + " heads the card was given"});
            continue;
        }
        for (const PartitionRecord& r : layout.partitions) {
            if (inside(alternate, r)) {
                // A track that straddles the start of the data area counts as system area, the
                // graver case.
                bool system = first_block(alternate) < r.start_block + r.data_start();
                faults.push_back({r.index, -1,
                                  partition_name(r.index) +
                                      (system ? "its system area holds" : "it holds") +
                                      " the alternate track of " + pair});
            }
        }
    }
    return faults;
}

// `only` narrows the partitions walked below and nothing else; the faults of the layout and of the
// track maps are still those of the whole unit.
UnitFindings validate_unit(PreparedUnit& unit, int only, bool read_volumes, bool every_sector) {
    UnitFindings findings;
    const UnitLayout& layout = unit.layout();
    const LogicalGeometry& g = unit.unit().geometry();
    if (!layout.valid)
        findings.faults.push_back({-1, -1, layout.not_valid});
    for (const Problem& p : layout.problems)
        findings.faults.push_back(p);
    for (Problem& p : track_map_faults(unit.drive()))
        findings.faults.push_back(std::move(p));
    for (Problem& p : track_faults(unit.drive(), layout, g))
        findings.faults.push_back(std::move(p));

    for (const PartitionRecord& r : layout.partitions) {
        if (only >= 0 && r.index != only)
            continue;
        PartitionView view;
        // Points into the unit's layout, so the findings must not be used after that layout is
        // gone.
        view.record = &r;
        Failure failure;
        // An unusable record leaves its reason in `failure`, which ends up in read_error but not
        // in read_errors: the host did not fail to read anything.
        view.readable = unit.usable_record(r.index, &failure) != nullptr;
        if (view.readable && read_volumes) {
            // Only the system area is held (with `every_sector`, every other sector is read
            // too and let go): the walk reads the directories' clusters as it comes to them.
            view.read = unit.read_system_area(r, &view.system_area, every_sector, &failure);
            if (!view.read)
                findings.read_errors.push_back(failure.message);
        }
        if (!view.read)
            view.read_error = failure.message;
        // The last flag marks a fault that a FAT writer may leave halfway through its work;
        // UnitView's gate lets those pass.
        auto fault = [&](const std::string& text, bool volume, bool unfinished) {
            findings.faults.push_back(
                {r.index, -1, partition_name(r.index) + text, true, volume, unfinished});
        };
        if (view.read) {
            bool parameter_sector = begins_with_parameter_sector(unit, view.system_area);
            view.made = parameter_sector || fat_begun(r, view.system_area);
            // A volume that was not made is never examined, so its report stays as constructed and
            // the loop over its problems adds nothing.
            if (!view.made) {
                fault("not made: its first block is not the unit's parameter sector and it "
                      "holds no FAT",
                      true, false);
            } else {
                if (!parameter_sector)
                    fault("its first block is not the unit's parameter sector", true, false);
                bool unread = false;
                ClusterReader read_cluster = [&](uint16_t cluster, uint8_t* out) {
                    Failure lost;
                    // After the first failure the reader does no more reads and leaves `out`
                    // alone, so one bad spot gives one message for the partition instead of one
                    // for each cluster that follows.
                    if (!unread && !unit.read_cluster(r, cluster, out, &lost)) {
                        unread = true;
                        findings.read_errors.push_back(lost.message);
                    }
                };
                view.report =
                    examine_volume(view.system_area.data(), r, unit.bad_clusters(r), read_cluster);
            }
            for (sim::Track t : unit.drive().unrecovered()) {
                if (t.head >= g.heads)
                    continue; // a head the card does not count holds no block
                uint32_t first = (uint32_t{t.cylinder} * g.heads + t.head) * g.sectors_per_track;
                // Overlap of the track with the system area, ends left out. With 4 heads and 17
                // sectors, cylinder 2 head 1 starts at block 153; a partition at 136 whose data
                // starts 20 blocks in has its system area up to 155, so the track hits it.
                if (first < r.start_block + r.data_start() &&
                    first + g.sectors_per_track > r.start_block)
                    fault("its system area lies on the bad track " + describe_track(t) +
                              ", which has no alternate",
                          false, false);
            }
            // problems and unfinished run in parallel: entry i of one belongs to entry i of the
            // other.
            for (size_t i = 0; i < view.report.problems.size(); ++i)
                fault(view.report.problems[i], true, view.report.unfinished[i]);
        }
        // A partition that could not be read gets its view too, with the reason in read_error.
        findings.views.push_back(std::move(view));
    }
    return findings;
}

UnitLayout readable_layout(const UnitLayout& layout, const LogicalGeometry& g) {
    UnitLayout readable = layout;
    // Each record is judged by itself, so partitions that overlap one another can both stay. The
    // layout's other fields are copied unchanged, last_partition among them.
    std::erase_if(readable.partitions, [&](const PartitionRecord& r) {
        return !record_faults(r, g.sector_size, g.blocks()).empty();
    });
    return readable;
}

std::vector<Problem> unit_faults(PreparedUnit& unit) {
    // The defaults read every sector of every usable partition. Read errors are dropped here; a
    // caller that must know of them uses validate_unit or the overload below.
    return validate_unit(unit).faults;
}

bool unit_faults(PreparedUnit& unit, std::vector<std::string>* faults, std::string* error) {
    UnitFindings findings = validate_unit(unit);
    // An unreadable sector comes before any fault: `faults` is left as it was and only the first
    // message is given.
    if (findings.io_error()) {
        *error = findings.read_errors.front();
        return false;
    }
    // Appends; what the caller already had in `faults` stays.
    for (const Problem& p : findings.faults)
        faults->push_back(p.text);
    return true;
}

} // namespace img
