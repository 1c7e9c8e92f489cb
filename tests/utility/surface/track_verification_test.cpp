/*
 * Checks the word comparison, the write-read-compare pass over one track, and the position text
 * printed on the way. Most tests set the parameters to match the simulated drive, call
 * derive_parameters() so that the track size and block addresses follow, and then call
 * verify_track() directly. The recorded commands tell a transfer error from a data mismatch, and
 * the terminal tests replay the output to see what stays visible.
 */
#include "utility/surface/track_verification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/screen.h"
#include "support/test_run.h"
#include "utility/controller/controller_ports.h"
#include "utility/params/param_table.h"
#include "utility/surface/work_buffers.h"

namespace vm7400 {
namespace {

using testing_support::Rig;
using testing_support::Screen;

TEST(CompareWords, EveryWordCountsTheLastIncluded) {
    uint16_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint16_t b[8];
    std::memcpy(b, a, sizeof a);
    EXPECT_EQ(compare_words(a, b, 8), 0);
    EXPECT_EQ(compare_words(a, b, 0), 0);
    // A difference in the first word must show even when only one word is compared.
    b[0] = 0;
    EXPECT_NE(compare_words(a, b, 8), 0);
    EXPECT_NE(compare_words(a, b, 1), 0);
    b[0] = 1;
    // The last word decides the result for a count of 8 but is ignored for 7, so the count is
    // exact at both ends.
    b[7] = 0;
    EXPECT_NE(compare_words(a, b, 8), 0);
    EXPECT_EQ(compare_words(a, b, 7), 0);
}

TEST(VerifyTrack, WritesAndReadsTheWholeTrackWithThePattern) {
    Rig rig;
    rig.add_drive(0, sim::Geometry{513, 8, 512});
    rig.enter();
    param_table[CYLINDERS].value = 513;
    derive_parameters();
    // Cylinder 512 x 8 heads x 18 sectors gives block 73,728, or 0x12000, which appears in the
    // command as 01 20 00. The next byte, 0x12, is the 18 blocks of the track, 9216 bytes.
    EXPECT_EQ(verify_track(512, 0), 0);
    auto trace = rig.trace();
    ASSERT_EQ(trace.size(), 2u);
    // Block address 73,728: beyond 16 bits, carried whole.
    EXPECT_EQ(trace[0], "cdb=0A 01 20 00 12 C0 dma-out=9216 status=00");
    EXPECT_EQ(trace[1], "cdb=08 01 20 00 12 C0 dma-in=9216 status=00");
    std::vector<uint8_t> track = rig.read_block(0, 73728, 18);
    for (size_t i = 0; i < track.size(); i += 2) {
        ASSERT_EQ(track[i], PATTERN_EVEN) << i;
        ASSERT_EQ(track[i + 1], PATTERN_ODD) << i;
    }
    EXPECT_EQ(rig.screen_output(), "\033[15Dcyl 512, head 0");
}

TEST(VerifyTrack, TwoHundredFiftySixByteSectorsCompareTheirOwnWords) {
    Rig rig;
    rig.add_drive(0, sim::Geometry{4, 2, 256});
    rig.enter();
    // The value 1 selects 256-byte sectors, 33 to a track: 33 x 256 = 8448 bytes. Track (3,1) then
    // starts at block (3 x 2 + 1) x 33 = 231, the E7 in the command below, and 0x21 is the count
    // of 33.
    param_table[SECTOR_SIZE].value = 1;
    param_table[HEADS].value = 2;
    derive_parameters();
    // What lies past the track's 8448 bytes in the read buffer plays no part.
    std::memset(track_read_buf + 8448, 0x00, TRACK_BUFFER_BYTES - 8448);
    EXPECT_EQ(verify_track(3, 1), 0);
    EXPECT_EQ(rig.trace()[0], "cdb=0A 00 00 E7 21 C0 dma-out=8448 status=00");
}

TEST(VerifyTrack, ACorruptedReadIsBadWhereverOnTheTrack) {
    using Defect = sim::Vm7400Card::Defect;
    // Every sector, or only the track's first or last word: the comparison takes every
    // word of the track, the first and the last included, in either sector size.
    for (Defect defect : {Defect::CorruptRead, Defect::CorruptFirstWord, Defect::CorruptLastWord})
        for (uint16_t size : {uint16_t{512}, uint16_t{256}}) {
            Rig rig;
            rig.add_drive(0, sim::Geometry{4, 2, size});
            rig.machine().card.add_defect(0, sim::Track{1, 1}, defect);
            rig.enter();
            param_table[SECTOR_SIZE].value = size == 512 ? 2 : 1;
            param_table[HEADS].value = 2;
            derive_parameters();
            // The good neighbour on the same cylinder must pass, so the defect is pinned to its
            // own head.
            EXPECT_EQ(verify_track(1, 0), 0);
            EXPECT_EQ(verify_track(1, 1), -1) << int(defect) << " " << size;
            // Two tracks with one write and one read each make four commands. A failed transfer
            // would have ended the second pair early.
            EXPECT_EQ(rig.trace().size(), 4u) << "the read went through; the data differed";
        }
}

TEST(Verification, ThePositionTextOverwritesItselfOnTheDialogueLine) {
    Rig rig;
    rig.add_drive(0);
    ASSERT_EQ(rig.run("\n\n\n\n\n\n\n"), 0);
    std::string out = rig.output();
    Screen screen;
    // Cutting the output just before the result line keeps the last position text on the screen;
    // the result's restore-and-erase sequence would wipe it.
    screen.feed(out.substr(0, out.find("\033[u\033[K0 bad tracks")));
    EXPECT_EQ(screen.row_text(14), "Verifying......cyl 305, head 7");
    Screen after;
    after.feed(out.substr(0, out.find("\033[u\033[KPartition for")));
    EXPECT_EQ(after.row_text(14), "0 bad tracks are recovered...");
}

TEST(Verification, EachPositionTextMovesBackByTheWidthOfThePreviousOne) {
    // Past cylinder 999 the text is 16 columns wide; moving back 15 would leave one
    // character behind at every track, which wraps into the rows below on a terminal.
    Rig rig;
    rig.add_drive(0, sim::Geometry{1002, 1, 512});
    rig.enter();
    param_table[HEADS].value = 1;
    param_table[CYLINDERS].value = 1002;
    derive_parameters();
    size_t previous_width = 15; // over the dots of "Verifying....."
    // The widths are 15, 15, 16 and 16, so the moves back must be 15, 15, 15 and 16: the wider
    // step comes one call after the text grows.
    for (int16_t c : {int16_t{998}, int16_t{999}, int16_t{1000}, int16_t{1001}}) {
        // The screen output accumulates, so each pass looks only at what its own call added.
        size_t from = rig.screen_output().size();
        verify_track(c, 0);
        std::string text = rig.screen_output().substr(from);
        std::string position = "cyl " + std::to_string(c) + ", head 0";
        EXPECT_EQ(text, "\033[" + std::to_string(previous_width) + "D" + position) << c;
        previous_width = position.size();
    }
}

} // namespace
} // namespace vm7400
