#include "unit/surface_map.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "machine/vm7400_card.h"

namespace img {

namespace {

constexpr std::string_view kClasses[kTrackStates] = {"unformatted",   "formatted", "good",
                                                     "bad-alternate", "alternate", "bad"};
constexpr std::string_view kLegends[kTrackStates] = {
    "not yet formatted",    "formatted",
    "verified good",        "bad, with an alternate",
    "used as an alternate", "bad, without an alternate"};
constexpr std::string_view kColours[kTrackStates] = {"#d9d9d9", "#9ecae1", "#41ab5d",
                                                     "#fd8d3c", "#807dba", "#cb181d"};

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Hex bytes of a trace line's field ("cdb=C2 00 ..."), up to the next field: the words of
// two hex digits after "KEY=". The card traces every command, a few lines a track, so this
// reads the line in place.
std::vector<uint8_t> field_bytes(std::string_view line, std::string_view key) {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    for (;; ++at) {
        at = line.find(key, at);
        if (at == std::string_view::npos)
            return bytes;
        if (at + key.size() < line.size() && line[at + key.size()] == '=')
            break;
    }
    for (size_t i = at + key.size() + 1;;) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        size_t end = i;
        while (end < line.size() && !is_blank(line[end]))
            ++end;
        int high = end - i == 2 ? hex_digit(line[i]) : -1;
        int low = end - i == 2 ? hex_digit(line[i + 1]) : -1;
        if (high < 0 || low < 0)
            return bytes;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        i = end;
    }
}

std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F)
            out += c;
        else
            out += '?';
    }
    return out;
}

// The picture's text, put together in one buffer: a drawing of a 1023x8 drive has some
// 8,000 rectangles of five numbers and a title each, and a live map is drawn again several
// times a second. Fixed texts are copied with their length known (no strlen, no string
// call per piece: in WebAssembly those calls cost more than the copying).
class SvgText {
  public:
    explicit SvgText(size_t reserve) : text_(reserve, '\0') {}
    template <size_t N> SvgText& operator<<(const char (&text)[N]) { return put(text, N - 1); }
    SvgText& operator<<(std::string_view text) { return put(text.data(), text.size()); }
    SvgText& operator<<(const std::string& text) { return put(text.data(), text.size()); }
    template <typename Number>
    requires std::is_integral_v<Number> &&(!std::is_same_v<Number, char>)SvgText&
    operator<<(Number value) {
        room(24);
        used_ = static_cast<size_t>(std::to_chars(&text_[used_], &text_[used_] + 24, value).ptr -
                                    text_.data());
        return *this;
    }
    std::string take() {
        text_.resize(used_);
        return std::move(text_);
    }

  private:
    void room(size_t n) {
        if (text_.size() - used_ < n)
            text_.resize(std::max(text_.size() * 2, used_ + n));
    }
    SvgText& put(const char* text, size_t n) {
        room(n);
        std::memcpy(&text_[used_], text, n);
        used_ += n;
        return *this;
    }
    std::string text_; // its first used_ bytes are the picture so far
    size_t used_ = 0;
};

} // namespace

size_t SurfaceMap::count(TrackState state) const {
    return static_cast<size_t>(std::count(tracks.begin(), tracks.end(), state));
}

int trace_line_unit(std::string_view line) {
    if (line.size() < 9 || line.substr(0, 4) != "cdb=" || line[6] != ' ' ||
        hex_digit(line[4]) < 0 || hex_digit(line[5]) < 0 || hex_digit(line[7]) < 0 ||
        hex_digit(line[8]) < 0)
        return -1;
    return hex_digit(line[7]) >> 1;
}

bool same_picture(const SurfaceMap& a, const SurfaceMap& b) {
    return a.geometry == b.geometry && a.tracks == b.tracks && a.partitions == b.partitions &&
           (a.partitions.empty() || a.logical_heads == b.logical_heads);
}

void SurfaceMap::mark_bad_tracks(const std::map<sim::Track, sim::Track>& alternates,
                                 const std::vector<sim::Track>& unrecovered) {
    for (const auto& [bad, alternate] : alternates) {
        if (contains(bad))
            at(bad) = TrackState::BadWithAlternate;
        if (contains(alternate))
            at(alternate) = TrackState::Alternate;
    }
    for (const sim::Track& bad : unrecovered)
        if (contains(bad))
            at(bad) = TrackState::BadWithout;
}

void SurfaceMap::take_partitions(const UnitLayout& layout) {
    partitions.clear();
    if (!layout.valid)
        return;
    if (layout.setup_valid)
        logical_heads = layout.setup_heads;
    for (const PartitionRecord& record : layout.partitions)
        partitions.push_back(
            MapPartition{record.index, record.start_block, record.total_sectors,
                         std::min<uint32_t>(record.data_start(), record.total_sectors)});
}

SurfaceMap map_of_drive(sim::DriveImage& drive, const UnitLayout& layout) {
    SurfaceMap map(drive.geometry());
    const sim::Geometry& g = drive.geometry();
    std::vector<uint8_t> sector(g.sector_size);
    for (uint16_t c = 0; c < g.cylinders; ++c) {
        for (uint16_t h = 0; h < g.heads; ++h) {
            TrackState state = TrackState::Good;
            if (!layout.valid) {
                uint64_t first = (uint64_t{c} * g.heads + h) * g.sectors_per_track();
                bool fill = drive.read_sectors(first, 1, sector.data()) &&
                            std::all_of(sector.begin(), sector.end(), [](uint8_t b) {
                                return b == sim::Vm7400Card::kFormatFill;
                            });
                state = fill ? TrackState::Formatted : TrackState::Unformatted;
            }
            map.at(sim::Track{c, h}) = state;
        }
    }
    map.mark_bad_tracks(drive.alternates(), drive.unrecovered());
    map.take_partitions(layout);
    return map;
}

void LiveSurface::take_trace_line(int unit, std::string_view line) {
    std::vector<uint8_t> cdb = field_bytes(line, "cdb");
    if (cdb.size() != 6 || (cdb[1] >> 5) != unit)
        return;
    bool done = line.size() >= 9 && line.compare(line.size() - 9, 9, "status=00") == 0;
    uint32_t block = (uint32_t{cdb[1] & 0x1Fu} << 16) | (uint32_t{cdb[2]} << 8) | cdb[3];
    switch (cdb[0]) {
    case sim::Vm7400Card::kOpDriveCharacteristics: {
        std::vector<uint8_t> out = field_bytes(line, "out");
        if (done && out.size() >= 4)
            heads_ = static_cast<uint16_t>(out[3] + 1);
        break;
    }
    case sim::Vm7400Card::kOpWrite:
        // Block 0: the parameter sector, with the plan in it.
        if (done && block == 0)
            plan_written_ = true;
        break;
    case sim::Vm7400Card::kOpFormatDrive:
        plan_written_ = false;
        if (done) {
            format_done_ = true;
            verified_.clear();
        }
        break;
    case sim::Vm7400Card::kOpRead: {
        // A whole track read back without error: verified, unless it turns out bad.
        uint16_t heads = heads_ != 0 ? heads_ : geometry_.heads;
        uint32_t per_track = geometry_.sectors_per_track();
        if (done && cdb[4] == per_track && block % per_track == 0)
            verified_.insert(sim::Track{static_cast<uint16_t>(block / per_track / heads),
                                        static_cast<uint16_t>(block / per_track % heads)});
        break;
    }
    default:
        break;
    }
}

void LiveSurface::take_format_progress(uint32_t done, uint16_t heads) {
    formatted_ = done;
    format_heads_ = heads;
    format_done_ = false;
    verified_.clear();
}

SurfaceMap LiveSurface::map(const sim::DriveImage& drive) const {
    // Until a format is under way or done, a brought drive is as its files say.
    if (baseline_ && !format_done_ && format_heads_ == 0) {
        SurfaceMap map = *baseline_;
        map.mark_bad_tracks(drive.alternates(), drive.unrecovered());
        return map;
    }
    SurfaceMap map(geometry_);
    map.logical_heads = heads_;
    uint16_t heads = format_heads_ != 0 ? format_heads_ : geometry_.heads;
    uint32_t formatted = format_done_ ? uint32_t{geometry_.cylinders} * heads : formatted_;
    for (uint32_t t = 0; t < formatted; ++t) {
        sim::Track track{static_cast<uint16_t>(t / heads), static_cast<uint16_t>(t % heads)};
        if (map.contains(track))
            map.at(track) = TrackState::Formatted;
    }
    for (const sim::Track& track : verified_)
        if (map.contains(track))
            map.at(track) = TrackState::Good;
    map.mark_bad_tracks(drive.alternates(), drive.unrecovered());
    return map;
}

std::string render_svg(const SurfaceMap& map, const std::string& title) {
    const sim::Geometry& g = map.geometry;
    // At least two pixels a cylinder: a drive of 1023 is drawn 2046 wide, for a viewer to
    // scroll and zoom, rather than one pixel that no eye can tell from its neighbours.
    const int cell_w = std::clamp(960 / std::max<int>(g.cylinders, 1), 2, 8);
    const int cell_h = 14;
    const int left = 56, top = 46;
    const int grid_w = cell_w * g.cylinders, grid_h = cell_h * g.heads;
    const int band = 20; // the partitions' band under the grid
    const int axis = 18; // the cylinders' ticks under the band
    const int legend_top = top + grid_h + band + axis + 28;
    const int width = std::max(left + grid_w + 16, 620);
    const int height = legend_top + 3 * 20 + 16;
    uint16_t heads = map.logical_heads != 0 ? map.logical_heads : g.heads;
    uint32_t per_track = g.sectors_per_track();
    uint32_t cylinder_blocks = uint32_t{heads} * per_track;

    // About 120 bytes a track, and the frame, the partitions and the legend.
    SvgText svg(size_t{g.cylinders} * g.heads * 128 + 8192);
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n<style>";
    for (int s = 0; s < kTrackStates; ++s)
        svg << "." << kClasses[s] << "{fill:" << kColours[s] << "}";
    svg << ".system{fill:url(#hatch)}.partition{fill:none;stroke:#08306b;stroke-width:1.5}"
           ".band0{fill:#f2e394}.band1{fill:#c9b458}.tick{stroke:#555}</style>\n"
           "<defs><pattern id=\"hatch\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\">"
           "<rect width=\"4\" height=\"4\" fill=\"#08306b\" fill-opacity=\"0.25\"/>"
           "<path d=\"M0,4 L4,0\" stroke=\"#08306b\" stroke-width=\"1\"/></pattern></defs>\n";
    svg << "<text x=\"" << left << "\" y=\"18\" font-size=\"14\" font-weight=\"bold\">"
        << escape(title) << "</text>\n";
    svg << "<text x=\"" << left << "\" y=\"34\">" << g.cylinders << " cylinders x " << g.heads
        << " heads, " << g.sector_size << "-byte sectors; "
        << map.count(TrackState::BadWithAlternate) << " bad tracks with an alternate, "
        << map.count(TrackState::BadWithout) << " without</text>\n";
    for (uint16_t h = 0; h < g.heads; ++h)
        svg << "<text x=\"" << left - 6 << "\" y=\"" << top + h * cell_h + cell_h - 3
            << "\" text-anchor=\"end\">head " << h << "</text>\n";
    // Each track says what it is when pointed at.
    auto track_rect = [&](uint16_t c, uint16_t h) {
        int state = static_cast<int>(map.at(sim::Track{c, h}));
        svg << "<rect class=\"" << kClasses[state] << "\" x=\"" << left + c * cell_w << "\" y=\""
            << top + h * cell_h << "\" width=\"" << cell_w << "\" height=\"" << cell_h - 1
            << "\"><title>cylinder " << c << ", head " << h << ": " << kLegends[state]
            << "</title></rect>\n";
    };
    svg << "<g id=\"tracks\">\n";
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t h = 0; h < g.heads; ++h)
            track_rect(c, h);
    svg << "</g>\n<g id=\"partitions\">\n";
    for (const MapPartition& p : map.partitions) {
        if (cylinder_blocks == 0)
            break;
        uint32_t first_c = p.first_block / cylinder_blocks;
        uint32_t end_c = (p.first_block + p.blocks + cylinder_blocks - 1) / cylinder_blocks;
        end_c = std::min<uint32_t>(end_c, g.cylinders);
        if (first_c >= end_c)
            continue;
        int x = left + static_cast<int>(first_c) * cell_w;
        int w = static_cast<int>(end_c - first_c) * cell_w;
        svg << "<rect class=\"partition\" data-partition=\"" << p.index << "\" x=\"" << x
            << "\" y=\"" << top << "\" width=\"" << w << "\" height=\"" << grid_h << "\"/>\n";
        svg << "<rect class=\"band" << p.index % 2 << "\" x=\"" << x << "\" y=\""
            << top + grid_h + 2 << "\" width=\"" << w << "\" height=\"" << band - 4 << "\"/>\n";
        if (w >= 16)
            svg << "<text x=\"" << x + 3 << "\" y=\"" << top + grid_h + band - 6 << "\">" << p.index
                << "</text>\n";
        // The system area, track by track as the card addresses them.
        if (p.system_blocks == 0)
            continue;
        uint32_t last = (p.first_block + p.system_blocks - 1) / per_track;
        for (uint32_t track = p.first_block / per_track; track <= last; ++track) {
            uint32_t c = track / heads, h = track % heads;
            if (c >= g.cylinders || h >= g.heads)
                continue;
            svg << "<rect class=\"system\" data-partition=\"" << p.index << "\" x=\""
                << left + static_cast<int>(c) * cell_w << "\" y=\""
                << top + static_cast<int>(h) * cell_h << "\" width=\"" << cell_w << "\" height=\""
                << cell_h - 1 << "\"/>\n";
        }
    }
    // The bad tracks and alternates once more over the partitions' outlines and system
    // areas, so that none of them is hidden under a partition's edge.
    svg << "</g>\n<g id=\"marks\">\n";
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t h = 0; h < g.heads; ++h) {
            TrackState state = map.at(sim::Track{c, h});
            if (state == TrackState::BadWithAlternate || state == TrackState::Alternate ||
                state == TrackState::BadWithout)
                track_rect(c, h);
        }
    // A tick every 100 cylinders, and the first and last cylinder by name.
    const int axis_y = top + grid_h + band;
    svg << "</g>\n<g id=\"axis\">\n";
    for (int c = 0; c < g.cylinders; c += 100) {
        int x = left + c * cell_w;
        svg << "<line class=\"tick\" x1=\"" << x << "\" y1=\"" << axis_y - 2 << "\" x2=\"" << x
            << "\" y2=\"" << axis_y + 4 << "\"/>\n";
        if (c > 0 && x + 20 < left + grid_w - 70)
            svg << "<text x=\"" << x << "\" y=\"" << axis_y + 16 << "\" text-anchor=\"middle\">"
                << c << "</text>\n";
    }
    svg << "</g>\n<text x=\"" << left << "\" y=\"" << axis_y + axis + 12
        << "\">cylinder 0</text>\n<text x=\"" << left + grid_w << "\" y=\"" << axis_y + axis + 12
        << "\" text-anchor=\"end\">cylinder " << g.cylinders - 1 << "</text>\n<g id=\"legend\">\n";
    for (int s = 0; s < kTrackStates + 2; ++s) {
        int x = left + (s % 3) * 190, y = legend_top + (s / 3) * 20;
        std::string_view cls = s < kTrackStates    ? kClasses[s]
                               : s == kTrackStates ? "band0"
                                                   : "system";
        std::string_view words = s < kTrackStates    ? kLegends[s]
                                 : s == kTrackStates ? "partition"
                                                     : "system area (parameter sector, FATs, root)";
        svg << "<rect class=\"" << cls << "\" x=\"" << x << "\" y=\"" << y - 10
            << "\" width=\"12\" height=\"12\"/><text x=\"" << x + 16 << "\" y=\"" << y << "\">"
            << words << "</text>\n";
    }
    svg << "</g>\n</svg>\n";
    return svg.take();
}

} // namespace img
