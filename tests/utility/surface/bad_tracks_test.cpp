#include "utility/surface/bad_tracks.h"

#include <gtest/gtest.h>

#include "seam/session.h"

#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/test_run.h"
#include "utility/controller/controller_ports.h"
#include "utility/params/param_table.h"

namespace vm7400 {
namespace {

using sim::Track;
using sim::Vm7400Card;
using testing_support::Rig;

struct Alternate {
    int bad_cylinder, bad_head, alt_cylinder, alt_head;
    bool operator==(const Alternate&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Alternate& a) {
    return out << "(" << a.bad_cylinder << "," << a.bad_head << ")->(" << a.alt_cylinder << ","
               << a.alt_head << ")";
}

struct RecoveryCase {
    const char* what;
    int heads;
    std::vector<Track> defects;
    std::vector<Alternate> alternates; // in the order assigned
    int cylinders_after;
};

// Verification and recovery of a 306-cylinder unit whose parameters match its drive.
std::string case_name(const RecoveryCase& c) {
    return testing_support::camel_name(c.what);
}

void PrintTo(const RecoveryCase& c, std::ostream* out) {
    *out << case_name(c);
}

class Recovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(Recovery, AssignsAlternatesFromTheTopDown) {
    const RecoveryCase& c = GetParam();
    Rig rig;
    rig.add_drive(0, sim::Geometry{306, uint16_t(c.heads), 512});
    for (Track t : c.defects)
        rig.machine().card.add_defect(0, t, Vm7400Card::Defect::CorruptRead);
    rig.enter();
    param_table[HEADS].value = static_cast<int16_t>(c.heads);
    derive_parameters();
    verify_and_recover();

    std::vector<Alternate> assigned;
    int per_track = 18, heads = c.heads;
    for (const auto& record : rig.commands(OP_ASSIGN_ALTERNATE)) {
        int bad = (record.cdb[1] & 0x1F) << 16 | record.cdb[2] << 8 | record.cdb[3];
        int alt = record.out[0] << 16 | record.out[1] << 8 | record.out[2];
        assigned.push_back({bad / per_track / heads, bad / per_track % heads,
                            alt / per_track / heads, alt / per_track % heads});
        EXPECT_EQ(record.cdb[4], 3) << "interleave";
        EXPECT_EQ(record.out[3], 0);
        EXPECT_EQ(record.status, 0);
    }
    EXPECT_EQ(assigned, c.alternates) << c.what;
    EXPECT_EQ(param_table[CYLINDERS].value, c.cylinders_after) << c.what;
    EXPECT_EQ(bad_track_list, nullptr) << "nothing is left for the next unit";
    // Every bad track is either served or reported: the screen says how many are not, the
    // host is told which, and the volumes get the list.
    size_t left = c.defects.size() - c.alternates.size();
    std::string message =
        "\033[u\033[K" + std::to_string(c.alternates.size()) + " bad tracks are recovered...";
    if (left != 0)
        message += "\033[u\033[K" + std::to_string(left) + " bad tracks are not recovered...";
    const std::string out = rig.screen_output();
    EXPECT_EQ(out.substr(out.size() - message.size()), message) << c.what;
    EXPECT_EQ(unrecovered_count, static_cast<int16_t>(left)) << c.what;
    EXPECT_EQ(rig.drive(0).unrecovered().size(), left) << c.what;
    size_t lines = 0;
    for (size_t at = 0;
         (at = platform::session.diagnostics.find("has no alternate", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, left) << platform::session.diagnostics;
    // The card serves every bad track from its alternate now.
    for (const Alternate& a : c.alternates)
        EXPECT_EQ(
            rig.drive(0).alternates().at(Track{uint16_t(a.bad_cylinder), uint16_t(a.bad_head)}),
            (Track{uint16_t(a.alt_cylinder), uint16_t(a.alt_head)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Recovery,
    ::testing::Values(
        RecoveryCase{"no bad track", 4, {}, {}, 306},
        RecoveryCase{"one bad track", 4, {{10, 2}}, {{10, 2, 305, 3}}, 305},
        RecoveryCase{"bad track on the top cylinder", 4, {{305, 1}}, {{305, 1, 304, 3}}, 304},
        RecoveryCase{"candidate on the bad track's head", 4, {{10, 3}}, {{10, 3, 305, 2}}, 305},
        RecoveryCase{"two bad tracks, last found first",
                     4,
                     {{200, 3}, {305, 3}},
                     {{305, 3, 304, 2}, {200, 3, 304, 1}},
                     304},
        RecoveryCase{"a bad track is never an alternate",
                     4,
                     {{305, 3}, {304, 2}},
                     {{305, 3, 304, 1}, {304, 2, 303, 3}},
                     303},
        RecoveryCase{"a served bad track is never an alternate",
                     4,
                     {{302, 0}, {302, 1}, {304, 3}},
                     {{304, 3, 305, 2}, {302, 1, 305, 0}, {302, 0, 304, 2}},
                     304},
        RecoveryCase{"one head: no candidate passes", 1, {{5, 0}}, {}, 306}),
    testing_support::CaseName());

TEST(Recovery, TheAssignAlternateCommandCarriesBothBlockAddresses) {
    Rig rig;
    rig.add_drive(0, sim::Geometry{306, 4, 512});
    rig.machine().card.add_defect(0, Track{10, 2}, Vm7400Card::Defect::CorruptRead);
    rig.enter();
    param_table[HEADS].value = 4;
    derive_parameters();
    verify_and_recover();
    auto records = rig.commands(OP_ASSIGN_ALTERNATE);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Vm7400Card::format_record(records[0]),
              "cdb=0E 00 02 F4 03 00 out=00 55 FE 00 status=00");
}

TEST(Recovery, AFailedWriteMakesTheTrackBadWithoutARead) {
    Rig rig;
    rig.add_drive(0, sim::Geometry{306, 2, 512});
    rig.machine().card.add_defect(0, Track{7, 1}, Vm7400Card::Defect::FailWrite);
    rig.machine().card.add_defect(0, Track{9, 0}, Vm7400Card::Defect::FailRead);
    rig.enter();
    param_table[HEADS].value = 2;
    derive_parameters();
    verify_and_recover();
    int block_7_1 = (7 * 2 + 1) * 18;
    int reads_of_7_1 = 0;
    for (const auto& record : rig.commands(OP_READ))
        if ((record.cdb[2] << 8 | record.cdb[3]) == block_7_1)
            ++reads_of_7_1;
    EXPECT_EQ(reads_of_7_1, 0);
    EXPECT_EQ(rig.commands(OP_ASSIGN_ALTERNATE).size(), 2u);
    EXPECT_EQ(param_table[CYLINDERS].value, 305);
}

TEST(Recovery, AllocComesWhenTheSegmentHasNoRoomForTheNextSixByteNode) {
    // The default machine, a 1023x8 drive whose every track refuses the write: after the
    // work buffers, the heap has 33,792 bytes left, room for 5,632 nodes of six bytes.
    Rig rig;
    rig.add_drive(0, sim::Geometry{1023, 8, 512});
    for (uint16_t c = 0; c < 1023; ++c)
        for (uint16_t h = 0; h < 8; ++h)
            rig.machine().card.add_defect(0, Track{c, h}, Vm7400Card::Defect::FailWrite);
    rig.enter();
    param_table[CYLINDERS].value = 1023;
    derive_parameters();
    EXPECT_EQ(testing_support::exit_status([] { verify_and_recover(); }), 0x8007);
    EXPECT_EQ(rig.commands(OP_WRITE).size(), 5633u) << "the 5,633rd bad track finds no room";
    EXPECT_EQ(rig.machine().memory.bytes_in_use() - 2 * 9216 - 2 * 512 - 0x2000, 5632u * 6);
}

TEST(Recovery, UnassignedBadTracksNeverReachTheNextUnit) {
    // Unit 0 has one head, so its bad track gets no alternate; unit 1 has none bad.
    Rig rig;
    rig.add_drive(0, sim::Geometry{306, 1, 512});
    rig.add_drive(1, sim::Geometry{306, 1, 512});
    rig.machine().card.add_defect(0, Track{5, 0}, Vm7400Card::Defect::CorruptRead);
    // Both units: edit heads to 1, keep the rest, one partition with an empty label.
    std::string unit = "\ny\n\n\n\n\n\n\n\n1\n\n\nn\n\n";
    EXPECT_EQ(rig.run(unit + "y\n" + unit + "n\n"), 0);
    EXPECT_TRUE(rig.commands(OP_ASSIGN_ALTERNATE).empty());
    EXPECT_EQ(bad_track_list, nullptr);
}

// The bad-track lists give their nodes back to the heap: the tracks an alternate served at
// the end of the verification, the unit's unrecovered ones when the next verification
// begins. A session that prepares unit after unit would otherwise run out of memory.
TEST(Recovery, TheListsGiveTheirNodesBack) {
    auto in_use_after_verification = [](uint16_t heads, const std::vector<Track>& defects,
                                        int passes) {
        Rig rig;
        rig.add_drive(0, sim::Geometry{306, heads, 512});
        for (const Track& t : defects)
            rig.machine().card.add_defect(0, t, Vm7400Card::Defect::FailWrite);
        rig.enter();
        param_table[HEADS].value = static_cast<int16_t>(heads);
        derive_parameters();
        for (int pass = 0; pass < passes; ++pass)
            verify_and_recover();
        return rig.machine().memory.bytes_in_use();
    };
    // Two heads: both bad tracks get alternates, and their nodes come back.
    uint32_t clean = in_use_after_verification(2, {}, 1);
    EXPECT_EQ(in_use_after_verification(2, {{7, 1}, {9, 0}}, 1), clean);
    // One head: three tracks stay bad, six bytes each, however often the unit is verified.
    uint32_t one_head = in_use_after_verification(1, {}, 1);
    const std::vector<Track> three = {{5, 0}, {6, 0}, {7, 0}};
    EXPECT_EQ(in_use_after_verification(1, three, 1), one_head + 3 * 6);
    EXPECT_EQ(in_use_after_verification(1, three, 3), one_head + 3 * 6);
}

} // namespace
} // namespace vm7400
