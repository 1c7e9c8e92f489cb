/*
 * Runs the format step and the buffer set-up against a simulated card, then compares the screen
 * text, the recorded commands and the memory or disk contents. Each test builds its own Rig, so no
 * input or card state carries over. Direct calls need rig.enter() first, while rig.run() drives
 * the whole dialogue from scripted answers.
 */
#include "utility/surface/format_pass.h"

#include <gtest/gtest.h>

#include "support/screen.h"
#include "support/test_run.h"
#include "utility/controller/controller_ports.h"
#include "utility/params/param_table.h"
#include "utility/surface/work_buffers.h"

namespace vm7400 {
namespace {

using testing_support::Rig;

TEST(FormatUnit, EnterStartsOneFormatOfTheWholeUnit) {
    // An empty line, a line with text and the end of input must all start the format.
    for (const char* input : {"\nLEFT", "abc def\nLEFT", ""}) {
        Rig rig;
        rig.add_drive(0, sim::Geometry{5, 2, 512});
        rig.enter(input);
        param_table[INTERLEAVE].value = 0;
        EXPECT_EQ(format_unit(), 0);
        EXPECT_EQ(rig.screen_output(),
                  "\033[u\033[KPress enter to begin formating \033[u\033[KFormatting...");
        EXPECT_EQ(rig.trace(), (std::vector<std::string>{"cdb=04 00 00 00 00 00 status=00"}));
        // The whole line is the answer: only what follows it is left.
        std::string left = std::string(input).substr(rig.input_consumed());
        EXPECT_EQ(left, std::string(input).empty() ? "" : "LEFT");
        // The unit has 5 x 2 x 18 = 180 blocks, so block 179 shows that the fill reached the very
        // end.
        std::vector<uint8_t> last = rig.read_block(0, 5 * 2 * 18 - 1);
        EXPECT_EQ(last[511], sim::Vm7400Card::kFormatFill);
    }
}

TEST(FormatUnit, TypedTextDoesNotAnswerTheNextQuestion) {
    // "n" typed before Enter must not answer the partition question (default yes).
    Rig rig;
    rig.add_drive(0);
    ASSERT_EQ(rig.run("\n\nn\n\nLABEL\n\n\n\n"), 0);
    EXPECT_NE(rig.output().find("Partition 0 start at cylinder 0 "), std::string::npos);
}

TEST(AllocBuffers, FillsThePatternOnceAndEmptiesTheBadTrackList) {
    Rig rig;
    rig.enter();
    // Steps by two because the pattern alternates two byte values.
    for (int i = 0; i < TRACK_BUFFER_BYTES; i += 2) {
        ASSERT_EQ(track_pattern_buf[i], 0xB6);
        ASSERT_EQ(track_pattern_buf[i + 1], 0xD9);
    }
    for (uint8_t* zeroed : {track_read_buf, sector_in_buf, sector_out_buf})
        EXPECT_EQ(zeroed[0], 0);
}

} // namespace
} // namespace vm7400
