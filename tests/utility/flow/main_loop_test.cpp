/*
 * Runs the whole program on scripted answers and checks its output, exit status and the commands
 * that reached the card. Each input line answers one question: the unit question first, then, if
 * the unit is declined, "Format another", where a yes brings a fresh banner and the next unit. The
 * helpers build the exact bytes expected, while Screen renders the output to check positions, bold
 * and blink.
 */
#include "utility/flow/main_loop.h"

#include <gtest/gtest.h>

#include <string>

#include "support/screen.h"
#include "support/test_run.h"

namespace vm7400 {
namespace {

using testing_support::Rig;
using testing_support::Screen;

const std::string kRule(74, '_');

// The last newline leaves the cursor on row 6, so the two newlines that open the unit question put
// it on row 8.
std::string banner() {
    return "\033[2J\033[H\033[1m" + kRule + "\n\n" +
           "\tVelmora Co. VM7400 Hard Disk Initialization Utility\n" +
           "\t\tRelease 2026-12-21, version 1.0.0\n" + kRule + "\n\033[0m";
}

std::string unit_question(int unit) {
    return "\n\n\033[sFormat hard disk for unit " + std::to_string(unit) +
           ": (Y/N) [\033[5mY\033[0m] ? \n";
}

const std::string kFormatAnother = "\nFormat another (Y/N) [\033[5mN\033[0m] ? \n";
const std::string kBoot = "Please boot the system. \n";

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(MainLoop, DecliningUnitZeroGivesBannerQuestionsAndBoot) {
    Rig rig;
    // The n declines unit 0, and the empty line takes the default N of "Format another".
    EXPECT_EQ(rig.run("n\n\n"), 0);
    EXPECT_EQ(rig.output(), banner() + unit_question(0) + kFormatAnother + kBoot);
    EXPECT_TRUE(rig.trace().empty()) << "a declined unit gets no command";
}

TEST(MainLoop, ScreenShowsBoldBannerAndTheUnitQuestionOnRowEight) {
    Rig rig;
    ASSERT_EQ(rig.run("n\n\n"), 0);
    Screen screen;
    screen.feed(rig.output());
    EXPECT_EQ(screen.row_text(1), kRule);
    EXPECT_EQ(screen.row_text(2), "");
    EXPECT_EQ(screen.row_text(3), "        Velmora Co. VM7400 Hard Disk Initialization Utility");
    EXPECT_EQ(screen.row_text(4), "                Release 2026-12-21, version 1.0.0");
    EXPECT_EQ(screen.row_text(5), kRule);
    EXPECT_TRUE(screen.all_bold(1, 1, 74));
    EXPECT_TRUE(screen.all_bold(3, 9, 51));
    EXPECT_TRUE(screen.all_bold(4, 17, 33));
    EXPECT_TRUE(screen.all_bold(5, 1, 74));
    EXPECT_EQ(screen.row_text(8), "Format hard disk for unit 0: (Y/N) [Y] ?");
    // The default letter blinks, and only it; nothing after the banner is bold.
    EXPECT_TRUE(screen.cell(8, 37).blink);
    EXPECT_EQ(screen.cell(8, 37).ch, 'Y');
    EXPECT_FALSE(screen.cell(8, 36).blink);
    EXPECT_FALSE(screen.cell(8, 1).bold);
    EXPECT_EQ(screen.row_text(10), "Format another (Y/N) [N] ?");
    EXPECT_TRUE(screen.cell(10, 23).blink);
    EXPECT_EQ(screen.row_text(11), "Please boot the system.");
}

TEST(MainLoop, UnitsAreOfferedInOrderWhateverTheAnswer) {
    Rig rig;
    // The lines come in pairs, a unit answer and a "Format another" answer; the final n ends the
    // run.
    EXPECT_EQ(rig.run("n\ny\nn\ny\nn\nn\n"), 0);
    std::string expected = banner() + unit_question(0) + kFormatAnother + banner() +
                           unit_question(1) + kFormatAnother + banner() + unit_question(2) +
                           kFormatAnother + kBoot;
    EXPECT_EQ(rig.output(), expected);
}

TEST(MainLoop, FormatAnotherTakesOnlyAYes) {
    struct Case {
        const char* answer;
        bool another;
    };
    const Case cases[] = {{"n\n", false}, {"N\n", false},    {"x\n", false},
                          {"\n", false},  {"", false},       {"y\n", true},
                          {"Y\n", true},  {"  \tY\n", true}, {"yes\n", true}};
    for (const Case& c : cases) {
        Rig rig;
        // The trailing lines decline unit 1 and stop, should it be offered. With the empty answer,
        // the first of them becomes the reply to "Format another", again a no.
        EXPECT_EQ(rig.run(std::string("n\n") + c.answer + "n\nn\n"), 0) << c.answer;
        EXPECT_EQ(count(rig.output(), "Format hard disk for unit 1:"), c.another ? 1 : 0)
            << c.answer;
        EXPECT_EQ(count(rig.output(), kBoot), 1);
    }
}

TEST(MainLoop, NoUnitAboveSevenIsOffered) {
    Rig rig;
    std::string input;
    // Ten pairs are supplied for eight units, so a missing limit would show as a ninth unit
    // question and not as end of input.
    for (int unit = 0; unit < 10; ++unit)
        input += "n\ny\n";
    EXPECT_EQ(rig.run(input), 0);
    EXPECT_EQ(count(rig.output(), "Format hard disk for unit "), 8);
    EXPECT_EQ(count(rig.output(), "Format hard disk for unit 7:"), 1);
    // One fewer than the units: after unit 7 there is no next unit to ask about, and the boot line
    // follows directly.
    EXPECT_EQ(count(rig.output(), "Format another"), 7);
    std::string tail = unit_question(7) + kBoot;
    EXPECT_EQ(rig.output().substr(rig.output().size() - tail.size()), tail);
}

TEST(MainLoop, CtrlCAtAPromptEndsTheProgramWithStatusOne) {
    for (size_t at : {size_t{0}, size_t{2}}) {
        Rig rig;
        EXPECT_EQ(rig.run("n\ny\nn\n", at), 1) << at;
        EXPECT_EQ(rig.output().find(kBoot), std::string::npos);
    }
}

TEST(MainLoop, EndOfInputAtAQuestionStopsWithoutTakingItsDefault) {
    // Cut after 0, 1, 2 and 6 answers: at the unit question, the parameter question, the
    // Enter of the format and "Format another". No default may start a format.
    struct Case {
        std::string input;
        size_t commands; // what went to the card before the stop
    };
    // Two Enters get past the parameter question, and one command has gone out. The last count is
    // 2 + 4896 + 86 = 4984, where 4896 is two for each of the 306 * 8 = 2448 tracks.
    const Case cases[] = {{"", 0}, {"\n", 0}, {"\n\n", 1}, {"\n\n\n\n\nL\n", 2 + 2 * 306 * 8 + 86}};
    for (const Case& c : cases) {
        Rig rig;
        rig.add_drive(0);
        EXPECT_EQ(rig.run(c.input), 1) << c.input.size();
        // Ctrl-C ends with status 1 as well, so this message tells the two stops apart.
        EXPECT_EQ(rig.diagnostics(), "vm7400init: end of input\n");
        EXPECT_EQ(rig.machine().card.commands_started(), c.commands) << c.input.size();
        EXPECT_EQ(rig.output().find(kBoot), std::string::npos);
    }
    // A last line without its line end still answers.
    Rig rig;
    rig.add_drive(0);
    EXPECT_EQ(rig.run("n\nn"), 0);
}

TEST(MainLoop, AWordAtTheUnitQuestionAnswersOnlyThatQuestion) {
    // "yes" must not leave "s" to answer the parameter question: the next line does.
    Rig rig;
    rig.add_drive(0);
    EXPECT_EQ(rig.run("yes\ny\n"), 1) << "the input ends at the first value";
    // A leftover "s" would be neither y nor n, take the default N and skip the editor, and
    // "Current" would not be printed.
    EXPECT_NE(rig.output().find("Current"), std::string::npos);
}

TEST(MainLoop, MemoryThatCannotBeHadEndsWithAlloc) {
    sim::MachineConfig small;
    small.heap_end = small.heap_start + 9216 * 2; // room for the filler and one buffer
    Rig rig(small);
    EXPECT_EQ(rig.run("n\n\n"), 0x8007);
    // No banner comes before it: the buffers are allocated before anything is printed.
    EXPECT_EQ(rig.output(), "ALLOC");
}

TEST(MainLoop, EachRunStartsFromProgramStartValues) {
    // Two runs in one process: the second sees unit 0 again and the default table.
    Rig rig;
    // This run ends at unit 1, so a unit number carried over would show in the next run's
    // question.
    ASSERT_EQ(rig.run("n\ny\nn\nn\n"), 0);
    ASSERT_EQ(rig.run("n\n\n"), 0);
    EXPECT_EQ(rig.output(), banner() + unit_question(0) + kFormatAnother + kBoot);
}

} // namespace
} // namespace vm7400
