// vm7400img map: the picture of a drive's surface, judged as XML by xmllint and by the
// tracks and partitions it draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "drive/drive_image.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"
#include "unit/surface_map.h"

namespace {

using testing_support::image_tool;
using testing_support::read_file;
using testing_support::shell;
using testing_support::TempDir;

// The grid's geometry as the map draws a 306-cylinder drive: 3 pixels a cylinder, 14 a head,
// from (56, 46).
constexpr int kLeft = 56, kTop = 46, kCellWidth = 3, kCellHeight = 14;

// How many tracks of each state the tracks group holds.
std::map<std::string, int> track_states(const std::string& svg) {
    std::map<std::string, int> states;
    size_t from = svg.find("<g id=\"tracks\">"), to = svg.find("</g>", from);
    std::string tracks = svg.substr(from, to - from);
    std::regex rect("<rect class=\"([a-z-]+)\"");
    for (auto it = std::sregex_iterator(tracks.begin(), tracks.end(), rect);
         it != std::sregex_iterator(); ++it)
        ++states[(*it)[1]];
    return states;
}

bool has_track(const std::string& svg, const char* state, int cylinder, int head) {
    std::string rect = std::string("<rect class=\"") + state + "\" x=\"" +
                       std::to_string(kLeft + cylinder * kCellWidth) + "\" y=\"" +
                       std::to_string(kTop + head * kCellHeight) + "\"";
    return svg.find(rect) != std::string::npos;
}

TEST(SurfaceMap, APreparedDriveShowsItsBadTracksAlternatesAndPartitions) {
    TempDir dir;
    ASSERT_EQ(testing_support::prepare_drive(dir.path(),
                                             {"--defect", "0:10:2", "--defect", "0:200:5"},
                                             testing_support::kThreePartitionAnswers)
                  .status,
              0);
    auto result = image_tool({"map", "vm7400-unit0.img", "surface.svg"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(shell("xmllint --noout surface.svg", dir.path()).status, 0);
    std::string svg = read_file(dir.file("surface.svg"));
    std::map<std::string, int> expected{{"bad-alternate", 2}, {"alternate", 2}, {"good", 2444}};
    EXPECT_EQ(track_states(svg), expected);
    EXPECT_TRUE(has_track(svg, "bad-alternate", 10, 2));
    EXPECT_TRUE(has_track(svg, "bad-alternate", 200, 5));
    EXPECT_TRUE(has_track(svg, "alternate", 305, 7));
    // Three partitions from cylinders 0, 100 and 200, each with a system area of 82 blocks:
    // five tracks, the first five of its first cylinder.
    for (int p = 0; p < 3; ++p) {
        std::string frame = "<rect class=\"partition\" data-partition=\"" + std::to_string(p) +
                            "\" x=\"" + std::to_string(kLeft + 100 * p * kCellWidth) + "\"";
        EXPECT_NE(svg.find(frame), std::string::npos) << frame;
        std::regex system("<rect class=\"system\" data-partition=\"" + std::to_string(p) + "\"");
        EXPECT_EQ(std::distance(std::sregex_iterator(svg.begin(), svg.end(), system),
                                std::sregex_iterator()),
                  5);
    }
    EXPECT_NE(svg.find("2 bad tracks with an alternate, 0 without"), std::string::npos);
    // The picture is as wide as the grid: the last cylinder's tracks are inside it.
    std::smatch width;
    ASSERT_TRUE(std::regex_search(svg, width, std::regex("<svg [^>]*width=\"([0-9]+)\"")));
    EXPECT_GE(std::stoi(width[1]), kLeft + 306 * kCellWidth);
    // And as high as what it draws: every box and every line of text (the legend's last
    // row lowest) lies inside it.
    std::smatch height;
    ASSERT_TRUE(std::regex_search(svg, height, std::regex("<svg [^>]*height=\"([0-9]+)\"")));
    int bottom = 0;
    std::regex box("<rect [^>]*y=\"([0-9]+)\" [^>]*height=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), box); it != std::sregex_iterator();
         ++it)
        bottom = std::max(bottom, std::stoi((*it)[1]) + std::stoi((*it)[2]));
    std::regex text("<text [^>]*y=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator();
         ++it)
        bottom = std::max(bottom, std::stoi((*it)[1]) + 4); // a descender below the baseline
    EXPECT_LE(bottom, std::stoi(height[1]));
    EXPECT_GE(bottom, std::stoi(height[1]) - 40) << "no wide empty band below the legend";
}

TEST(SurfaceMap, APartitionWhoseRecordCannotBeReadIsNotShaded) {
    TempDir dir;
    ASSERT_EQ(
        testing_support::prepare_drive(dir.path(), {}, testing_support::kThreePartitionAnswers)
            .status,
        0);
    // Partition 2's total sectors (15408) run past the unit's end, in every copy.
    for (size_t block : {0u, 14400u, 28800u})
        testing_support::patch_file(dir.file("vm7400-unit0.img"), block * 512 + 11 + 2 * 21 + 8,
                                    std::string("\x30\x3C", 2));
    auto result = image_tool({"map", "vm7400-unit0.img", "surface.svg"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    std::string svg = read_file(dir.file("surface.svg"));
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(svg.find("data-partition=\"" + std::to_string(p) + "\"") != std::string::npos,
                  p < 2)
            << p;
}

TEST(SurfaceMap, ADriveWithoutAParameterSectorShowsWhatTheFormatLeft) {
    TempDir dir;
    // A new drive, never formatted, and one track whose first sector holds the format's fill.
    ASSERT_EQ(testing_support::run_process(testing_support::utility_binary(),
                                           {"--drive", "0=d.img", "--geometry", "0=20x2"}, "n\n\n",
                                           dir.path())
                  .status,
              0);
    testing_support::patch_file(dir.file("d.img"), (3 * 2 + 1) * 18 * 512,
                                std::string(512, '\xE5'));
    auto result = image_tool({"map", "d.img", "d.svg"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    std::map<std::string, int> expected{{"formatted", 1}, {"unformatted", 39}};
    EXPECT_EQ(track_states(read_file(dir.file("d.svg"))), expected);
    EXPECT_EQ(read_file(dir.file("d.svg")).find("class=\"partition\""), std::string::npos);
    // The picture never lands on the drive's own files.
    auto refused = image_tool({"map", "d.img", "d.img.drive"}, dir.path());
    EXPECT_EQ(refused.status, 64);
    EXPECT_NE(read_file(dir.file("d.img.drive")).find("cylinders 20"), std::string::npos);
}

// The browser's live map, fed the card's trace as it comes: the heads of the unit's drive
// characteristics, its format, the tracks read back whole and without error, the
// parameter sector written; another unit's commands and a failed read change nothing.
TEST(LiveSurface, FollowsTheTraceOfItsOwnUnit) {
    TempDir dir;
    std::string error;
    sim::Geometry geometry{20, 4, 512};
    auto drive = sim::DriveImage::open(dir.file("d.img"), &geometry, &error);
    ASSERT_TRUE(drive) << error;
    img::LiveSurface live(geometry);
    for (const char* line : {
             "cdb=C2 00 00 00 03 00 out=01 01 00 01 00 13 80 00 00 00 status=00", // 2 heads
             "cdb=04 00 00 00 03 00 status=00",
             "cdb=08 00 00 12 12 C0 dma-in=9216 status=00", // block 18: cylinder 0, head 1
             "cdb=08 00 00 24 12 C0 dma-in=9216 status=02", // block 36: failed
             "cdb=08 20 00 00 12 C0 dma-in=9216 status=00", // unit 1's block 0
         })
        live.take_trace_line(0, line);
    EXPECT_FALSE(live.plan_written());
    img::SurfaceMap map = live.map(*drive);
    EXPECT_EQ(map.logical_heads, 2);
    EXPECT_EQ(map.at(sim::Track{0, 1}), img::TrackState::Good);
    EXPECT_EQ(map.at(sim::Track{0, 0}), img::TrackState::Formatted);
    EXPECT_EQ(map.at(sim::Track{1, 0}), img::TrackState::Formatted);
    EXPECT_EQ(map.count(img::TrackState::Good), 1u);
    live.take_trace_line(0, "cdb=0A 00 00 00 01 00 dma-out=512 status=00");
    EXPECT_TRUE(live.plan_written());
    live.take_trace_line(0, "cdb=04 00 00 00 03 00 status=--");
    EXPECT_FALSE(live.plan_written()) << "a new format makes the plan unknown again";
    // Once that format is done, no track is verified any more.
    live.take_trace_line(0, "cdb=04 00 00 00 03 00 status=00");
    EXPECT_EQ(live.map(*drive).count(img::TrackState::Good), 0u);
}

TEST(LiveSurface, ATraceLineNamesTheUnitOfItsCommand) {
    const std::pair<const char*, int> cases[] = {
        {"cdb=08 00 00 12 12 C0 dma-in=9216 status=00", 0},
        {"cdb=08 20 00 00 12 C0 dma-in=9216 status=00", 1},
        {"cdb=0A FF 00 00 01 00 dma-out=512 status=00", 7},
        {"cdb=03 E0 00 00 04 00 in=70 00 status=00", 7},
        {"cdb=08 4", -1},             // cut short
        {"cdb=0820 00 00 12 C0", -1}, // not words of two digits
        {"cdb=08 G0 00 00 12 C0", -1},
        {"out=08 20 00 00 12 C0", -1},
        {"", -1},
    };
    for (const auto& [line, unit] : cases)
        EXPECT_EQ(img::trace_line_unit(line), unit) << line;
}

// A live map is posted again only when its picture changes: maps that same_picture calls
// alike draw byte for byte alike, and each change it sees changes the drawing.
TEST(SurfaceMap, SamePictureIsWhatTheDrawingShows) {
    sim::Geometry geometry{20, 4, 512};
    img::SurfaceMap base(geometry);
    base.at(sim::Track{3, 1}) = img::TrackState::Good;
    img::SurfaceMap planned = base;
    planned.logical_heads = 4;
    planned.partitions.push_back(img::MapPartition{1, 0, 20 * 4 * 18, 100});
    struct Case {
        const char* what;
        img::SurfaceMap a, b;
        bool same;
    };
    auto with = [](img::SurfaceMap map, auto change) {
        change(map);
        return map;
    };
    const Case cases[] = {
        {"the heads counted, before any partition", base,
         with(base, [](img::SurfaceMap& m) { m.logical_heads = 2; }), true},
        {"the heads counted, with a partition", planned,
         with(planned, [](img::SurfaceMap& m) { m.logical_heads = 2; }), false},
        {"a track's state", base,
         with(base,
              [](img::SurfaceMap& m) {
                  m.at(sim::Track{19, 3}) = img::TrackState::Formatted;
              }),
         false},
        {"a partition", base, planned, false},
        {"a partition's system area", planned,
         with(planned, [](img::SurfaceMap& m) { m.partitions[0].system_blocks = 40; }), false},
        {"the drive", base, img::SurfaceMap(sim::Geometry{20, 2, 512}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(img::same_picture(c.a, c.b), c.same) << c.what;
        EXPECT_EQ(img::render_svg(c.a, "Unit 0") == img::render_svg(c.b, "Unit 0"), c.same)
            << c.what;
    }
}

// A system area is hatched track by track as the card counts them, up to the track that
// holds its last block and no further; a partition's number is written in its band when the
// band is wide enough for it (16 pixels: two cylinders of a 20-cylinder drive, 8 pixels each).
TEST(SurfaceMap, SystemAreasAndLabelsEndWhereThePartitionsDo) {
    constexpr int kCylinderBlocks = 4 * 18;
    struct Case {
        const char* what;
        img::MapPartition partition;
        std::vector<std::pair<int, int>> hatched; // cylinder, head
        bool labelled;
    };
    const Case cases[] = {
        {"a system area of whole tracks",
         {3, 0, 2 * kCylinderBlocks, 72},
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}},
         true},
        {"one block into the next track",
         {3, 0, 2 * kCylinderBlocks, 73},
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}},
         true},
        {"a single block, from cylinder 5",
         {3, 5 * kCylinderBlocks, kCylinderBlocks, 1},
         {{5, 0}},
         false},
        // One cylinder's blocks from the last block of a track: over two cylinders.
        {"from the middle of a track",
         {3, 5 * kCylinderBlocks + 17, kCylinderBlocks, 2},
         {{5, 0}, {5, 1}},
         true},
    };
    for (const Case& c : cases) {
        img::SurfaceMap map(sim::Geometry{20, 4, 512});
        map.partitions.push_back(c.partition);
        std::string svg = img::render_svg(map, "Unit 0");
        std::vector<std::pair<int, int>> hatched;
        std::regex system("<rect class=\"system\" data-partition=\"3\" x=\"([0-9]+)\" "
                          "y=\"([0-9]+)\"");
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), system);
             it != std::sregex_iterator(); ++it)
            hatched.emplace_back((std::stoi((*it)[1]) - kLeft) / 8,
                                 (std::stoi((*it)[2]) - kTop) / kCellHeight);
        EXPECT_EQ(hatched, c.hatched) << c.what;
        std::string label = ">3</text>";
        EXPECT_EQ(svg.find(label) != std::string::npos, c.labelled) << c.what;
    }
}

} // namespace

namespace {

// A drive of 1023 cylinders, drawn to be read: two pixels a cylinder, a tick every 100
// cylinders, each track named when pointed at, the partitions' band in a colour no track
// has, and a bad track at a partition's edge drawn over the partition's outline.
TEST(SurfaceMap, AWideDriveIsDrawnToBeRead) {
    TempDir dir;
    auto prepared =
        testing_support::run_process(testing_support::utility_binary(),
                                     {"--batch", "--drive", "0=wide.img", "--geometry", "0=1023x8",
                                      "--defect", "0:0:7", "--partitions", "0=448:A,448:B"},
                                     "", dir.path());
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    ASSERT_EQ(image_tool({"map", "wide.img", "wide.svg"}, dir.path()).status, 0);
    EXPECT_EQ(shell("xmllint --noout wide.svg", dir.path()).status, 0);
    std::string svg = read_file(dir.file("wide.svg"));

    std::smatch width;
    ASSERT_TRUE(std::regex_search(svg, width, std::regex("<svg [^>]*width=\"([0-9]+)\"")));
    EXPECT_GE(std::stoi(width[1]), kLeft + 1023 * 2);
    std::string axis = svg.substr(svg.find("<g id=\"axis\">"));
    axis = axis.substr(0, axis.find("</g>"));
    for (int c = 100; c <= 900; c += 100)
        EXPECT_NE(axis.find(std::string(">").append(std::to_string(c)).append("</text>")),
                  std::string::npos)
            << c;
    std::ostringstream edge;
    edge << "<rect class=\"bad-alternate\" x=\"" << kLeft << "\" y=\"" << kTop + 7 * kCellHeight
         << "\" width=\"2\" height=\"13\"><title>cylinder 0, head 7: bad, with an "
            "alternate</title></rect>";
    EXPECT_NE(svg.find(edge.str()), std::string::npos);
    EXPECT_NE(svg.find("<title>cylinder 1022, head 6: used as an alternate</title>"),
              std::string::npos);
    // Drawn after the outlines: the marks come last.
    size_t partitions = svg.find("<g id=\"partitions\">"), marks = svg.find("<g id=\"marks\">");
    ASSERT_NE(marks, std::string::npos);
    EXPECT_GT(marks, partitions);
    EXPECT_NE(svg.substr(marks, svg.find("</g>", marks) - marks).find("class=\"bad-alternate\""),
              std::string::npos);
    // The band's colours are none of the tracks'.
    std::smatch style;
    ASSERT_TRUE(std::regex_search(svg, style, std::regex("<style>(.*)</style>")));
    std::map<std::string, std::string> fills;
    std::string css = style[1];
    std::regex rule("\\.([a-z0-9-]+)\\{fill:(#[0-9a-f]{6})\\}");
    for (auto it = std::sregex_iterator(css.begin(), css.end(), rule); it != std::sregex_iterator();
         ++it)
        fills[(*it)[1]] = (*it)[2];
    for (const char* state :
         {"unformatted", "formatted", "good", "bad-alternate", "alternate", "bad"}) {
        ASSERT_TRUE(fills.count(state)) << state;
        EXPECT_NE(fills[state], fills["band0"]) << state;
        EXPECT_NE(fills[state], fills["band1"]) << state;
    }
}

// Once a format is under way the drive's map is the one the verify pass builds anew: its
// alternates and bad tracks stay in the picture, with a baseline from before or without.
TEST(LiveSurface, AFormatUnderWayKeepsTheDrivesBadTracks) {
    TempDir dir;
    std::string error;
    sim::Geometry geometry{20, 4, 512};
    auto drive = sim::DriveImage::open(dir.file("d.img"), &geometry, &error);
    ASSERT_TRUE(drive) << error;
    ASSERT_TRUE(drive->assign_alternate({3, 1}, {19, 3}));
    ASSERT_TRUE(drive->record_unrecovered({7, 2}));
    for (bool baseline : {false, true}) {
        SCOPED_TRACE(baseline ? "with a baseline" : "without a baseline");
        img::LiveSurface live(geometry);
        if (baseline)
            live.set_baseline(img::SurfaceMap(geometry));
        live.take_format_progress(10, 4);
        img::SurfaceMap map = live.map(*drive);
        EXPECT_EQ(map.at(sim::Track{3, 1}), img::TrackState::BadWithAlternate);
        EXPECT_EQ(map.at(sim::Track{19, 3}), img::TrackState::Alternate);
        EXPECT_EQ(map.at(sim::Track{7, 2}), img::TrackState::BadWithout);
        EXPECT_EQ(map.at(sim::Track{0, 0}), img::TrackState::Formatted);
        live.take_trace_line(0, "cdb=04 00 00 00 03 00 status=00"); // the format done
        map = live.map(*drive);
        EXPECT_EQ(map.at(sim::Track{3, 1}), img::TrackState::BadWithAlternate);
        EXPECT_EQ(map.at(sim::Track{7, 2}), img::TrackState::BadWithout);
    }
}

// The legend's entries stand side by side, three a row, none over another's words.
TEST(SurfaceMap, TheLegendsEntriesOfARowStandApart) {
    img::SurfaceMap map(sim::Geometry{306, 8, 512});
    std::string svg = img::render_svg(map, "d.img");
    std::string legend = svg.substr(svg.find("<g id=\"legend\">"));
    legend = legend.substr(0, legend.find("</g>"));
    std::regex entry("<rect class=\"[a-z0-9-]+\" x=\"([0-9]+)\" y=\"([0-9]+)\"[^>]*/><text "
                     "x=\"[0-9]+\" y=\"[0-9]+\">([^<]*)</text>");
    std::map<int, std::vector<std::pair<int, std::string>>> rows;
    for (auto it = std::sregex_iterator(legend.begin(), legend.end(), entry);
         it != std::sregex_iterator(); ++it)
        rows[std::stoi((*it)[2])].push_back({std::stoi((*it)[1]), (*it)[3]});
    ASSERT_EQ(rows.size(), 3u) << legend;
    size_t entries = 0;
    for (auto& [y, row] : rows) {
        entries += row.size();
        std::sort(row.begin(), row.end());
        // A 12-pixel box, a gap, then the words at some 6 pixels a character or more.
        for (size_t i = 1; i < row.size(); ++i)
            EXPECT_GE(row[i].first - row[i - 1].first,
                      16 + 6 * static_cast<int>(row[i - 1].second.size()))
                << "row at " << y << ": " << row[i - 1].second << " and " << row[i].second;
    }
    EXPECT_EQ(entries, 8u);
}

// A title far longer than the picture's size estimate allows for (each & five bytes
// escaped): the text grows to hold it, whole.
TEST(SurfaceMap, TextPastItsSizeEstimateIsKeptWhole) {
    img::SurfaceMap map(sim::Geometry{1, 1, 512});
    std::string title(200000, '&');
    std::string svg = img::render_svg(map, title);
    std::string escaped;
    for (size_t i = 0; i < title.size(); ++i)
        escaped += "&amp;";
    EXPECT_NE(svg.find(">" + escaped + "</text>"), std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_NE(svg.find("<title>cylinder 0, head 0: not yet formatted</title>"), std::string::npos);
}

} // namespace
