// A map of a drive's surface: a grid of cylinders by heads, each track coloured by what is
// known of it, with the partitions and their system areas (parameter sector, FATs, root
// directory) shaded over it, drawn as a self-contained SVG.
//
// Two makers fill it: `map_of_prepared_unit` from a drive's files (its description and its
// parameter sector), and a host that watches the card at work (`LiveSurface`), which sees
// the format lay tracks down, the verify pass read them back and alternates assigned.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drive/drive_image.h"
#include "unit/parameter_sector.h"

namespace img {

enum class TrackState : uint8_t {
    Unformatted,      // not yet formatted (or not known to be)
    Formatted,        // formatted, not verified
    Good,             // verified good
    BadWithAlternate, // bad, served by an alternate
    Alternate,        // the alternate of a bad track
    BadWithout,       // bad, with no alternate: no data is kept on it
};
constexpr int kTrackStates = 6;

// A partition as the map shades it: its blocks on the unit and those of its system area.
struct MapPartition {
    int index = 0;
    uint32_t first_block = 0;
    uint32_t blocks = 0;
    uint32_t system_blocks = 0;
    bool operator==(const MapPartition&) const = default;
};

struct SurfaceMap {
    sim::Geometry geometry;
    uint16_t logical_heads = 0;     // heads the card counts blocks with (0: the drive's)
    std::vector<TrackState> tracks; // cylinder by cylinder, head by head
    std::vector<MapPartition> partitions;

    explicit SurfaceMap(const sim::Geometry& drive)
        : geometry(drive), tracks(size_t{drive.cylinders} * drive.heads, TrackState::Unformatted) {}
    TrackState& at(sim::Track track) {
        return tracks[size_t{track.cylinder} * geometry.heads + track.head];
    }
    TrackState at(sim::Track track) const {
        return tracks[size_t{track.cylinder} * geometry.heads + track.head];
    }
    bool contains(sim::Track track) const {
        return track.cylinder < geometry.cylinders && track.head < geometry.heads;
    }
    size_t count(TrackState state) const;
    // Marks bad tracks, their alternates and the bad tracks without one.
    void mark_bad_tracks(const std::map<sim::Track, sim::Track>& alternates,
                         const std::vector<sim::Track>& unrecovered);
    // Takes the partitions of a parameter sector, whose records the card's heads address.
    void take_partitions(const UnitLayout& layout);
};

// The unit a card's trace line addresses ("cdb=OP XX ...": bits 7-5 of the command's second
// byte), read in place; -1 for a line that is not a command's.
int trace_line_unit(std::string_view line);

// Whether render_svg draws the two maps alike (under the same title): the same drive, track
// states and partitions; the heads the card counts blocks with only place partitions.
bool same_picture(const SurfaceMap& a, const SurfaceMap& b);

// The map of a drive from its files: bad tracks from the description; with a parameter
// sector the preparation verified every other track, without one a track whose first
// sector holds the format's fill is formatted and any other is not known.
SurfaceMap map_of_drive(sim::DriveImage& drive, const UnitLayout& layout);

std::string render_svg(const SurfaceMap& map, const std::string& title);

// What a host sees of the card at work, from its trace lines and its format progress.
class LiveSurface {
  public:
    explicit LiveSurface(const sim::Geometry& drive) : geometry_(drive) {}
    // What was known of the drive before the card touched it (a drive of its own that the
    // operator brought): the map until the next format.
    void set_baseline(const SurfaceMap& map) { baseline_ = map; }
    // One trace line of the card (a command of any unit; `unit` is the one watched).
    void take_trace_line(int unit, std::string_view line);
    void take_format_progress(uint32_t done, uint16_t heads);
    // Whether the parameter sector (block 0) has been written since the last format: the
    // partitions can be read from it.
    bool plan_written() const { return plan_written_; }
    // The map as it stands, with the drive's own alternates and bad tracks.
    SurfaceMap map(const sim::DriveImage& drive) const;

  private:
    sim::Geometry geometry_;
    uint16_t heads_ = 0;        // of the last drive characteristics, 0 before
    uint32_t formatted_ = 0;    // tracks the last format laid down, in its order
    uint16_t format_heads_ = 0; // heads that format went over
    bool format_done_ = false;
    bool plan_written_ = false;
    std::set<sim::Track> verified_;
    std::optional<SurfaceMap> baseline_;
};

} // namespace img
