// The parameter box and the editor, as a person sees them after the output is rendered.
#include "utility/params/parameter_review.h"

#include <gtest/gtest.h>

#include <string>

#include "support/screen.h"
#include "support/test_run.h"
#include "utility/params/param_table.h"

namespace vm7400 {
namespace {

using testing_support::Rig;
using testing_support::Screen;

// Answers: unit question, the parameter question, then the editor's nine prompts.
std::string edit(const std::string& nine_answers) {
    return "\ny\n" + nine_answers;
}

// Runs on a machine without a drive: the drive characteristics command fails, so the run
// ends right after the parameter stage with the box on the screen.
struct Reviewed {
    Rig rig;
    Screen screen;
    uint16_t status;
    explicit Reviewed(const std::string& input) : status(rig.run(input)) {
        screen.feed(rig.output());
    }
};

// A box line as it stands on the screen: its text, blanks up to column 72, "|" in 73.
std::string box_line(const std::string& text) {
    return text + std::string(72 - text.size(), ' ') + "|";
}

TEST(ParameterBox, DefaultsKeptOnAnEmptyAnswer) {
    Reviewed r("\n\n");
    EXPECT_EQ(r.status, 2);
    const Screen& s = r.screen;
    EXPECT_EQ(s.row_text(8), "| Default Disk Parameters:");
    EXPECT_EQ(s.row_text(9),
              box_line("| Interleave factor  - 003  Cluster size  - 016  Sector size     - 512"));
    EXPECT_EQ(s.row_text(10),
              box_line("| Reduce wrt cur cyl - 128  No. of heads  - 008  No.of cylinders - 306"));
    EXPECT_EQ(s.row_text(11),
              box_line("| Step width (u sec) - 001  Step period   - 001  Step mode       - 000"));
    EXPECT_EQ(s.row_text(12), box_line("| Max partition size - 306  Cylinder size - 072k"));
    // The failed drive characteristics report where the cursor stood, after row 12.
    EXPECT_EQ(s.row_text(13), "Drive error");
    EXPECT_EQ(s.cell(9, 73).ch, '|');
    EXPECT_EQ(s.cell(12, 73).ch, '|');
    // Only the derived values are bold, where they stand.
    EXPECT_TRUE(s.all_bold(12, 24, 3));
    EXPECT_TRUE(s.all_bold(12, 45, 3));
    EXPECT_FALSE(s.cell(12, 48).bold) << "the k stays as it was";
    EXPECT_FALSE(s.cell(8, 3).bold);
    EXPECT_FALSE(s.cell(9, 24).bold);
    EXPECT_EQ(s.row_text(14).rfind("Assign Disk Parameter to reconfigure hard disk (Y/N) [N] ?", 0),
              0u);
    EXPECT_EQ(r.rig.output().find("Interleave factor  ("), std::string::npos)
        << "no editing prompt";
}

TEST(ParameterBox, EditedValuesShowBoldWhereTheyStand) {
    // interleave 5, cluster 32, sector size 256, step width 2, step period default,
    // step mode 2, reduced write 100, heads 4, cylinders 1000.
    Reviewed r(edit("5\n32\n1\n2\n\n2\n100\n4\n1000\n"));
    const Screen& s = r.screen;
    EXPECT_EQ(s.text_at(8, 1, 26), "| Current Disk Parameters:");
    EXPECT_TRUE(s.all_bold(8, 3, 7));
    struct Field {
        int row, column;
        const char* text;
    };
    const Field fields[] = {{9, 24, "005"},  {9, 45, "032"},  {9, 68, "256"},  {11, 24, "002"},
                            {11, 68, "002"}, {10, 24, "100"}, {10, 45, "004"}, {10, 68, "1000"}};
    for (const Field& f : fields) {
        std::string text = f.text;
        EXPECT_EQ(s.text_at(f.row, f.column, static_cast<int>(text.size())), text)
            << f.row << "," << f.column;
        EXPECT_TRUE(s.all_bold(f.row, f.column, static_cast<int>(text.size())))
            << f.row << "," << f.column;
    }
    EXPECT_FALSE(s.cell(11, 45).bold) << "a default answer leaves the box alone";
    // 4 heads of 33 sectors of 256 bytes: 1024 / 132 = 7, times 16 times 8 = 896; 33 KiB.
    EXPECT_EQ(s.text_at(12, 24, 3), "896");
    EXPECT_EQ(s.text_at(12, 45, 4), "033k");
    EXPECT_TRUE(s.all_bold(12, 24, 3));
    EXPECT_EQ(param_table[CLUSTER_SIZE].value, 8);
}

TEST(ParameterBox, SectorSizeAndCylinderCases) {
    struct Case {
        const char* answers;
        int row, column;
        const char* shown; // nullptr: nothing bold there
        const char* max_partition;
        const char* cylinder_k;
    };
    const Case cases[] = {
        {"\n\n1\n\n\n\n\n\n\n", 9, 68, "256", "192", "066"},
        {"\n16\n\n\n\n\n\n\n\n", 9, 45, nullptr, "306", "072"},
        {"\n\n\n\n\n\n\n\n1000\n", 10, 68, "1000", "448", "072"},
        {"\n\n\n\n\n\n\n\n\n", 9, 24, nullptr, "306", "072"},
    };
    for (const Case& c : cases) {
        Reviewed r(edit(c.answers));
        const Screen& s = r.screen;
        if (c.shown != nullptr) {
            std::string shown = c.shown;
            EXPECT_EQ(s.text_at(c.row, c.column, int(shown.size())), shown) << c.answers;
            EXPECT_TRUE(s.all_bold(c.row, c.column, int(shown.size()))) << c.answers;
        } else {
            EXPECT_FALSE(s.cell(c.row, c.column).bold) << c.answers;
        }
        EXPECT_EQ(s.text_at(12, 24, 3), c.max_partition) << c.answers;
        EXPECT_EQ(s.text_at(12, 45, 3), c.cylinder_k) << c.answers;
        EXPECT_EQ(s.row_text(9).substr(0, 2), "| ");
        EXPECT_TRUE(s.all_bold(8, 3, 7));
    }
}

// Step width and step period are one byte each to the card: 256 (which would reach it as
// 0) is refused, 255 taken.
TEST(Editor, StepWidthAndStepPeriodStopAt255) {
    Rig rig;
    rig.run(edit("\n\n\n256\n255\n256\n255\n\n\n\n\n"));
    const std::string& out = rig.output();
    EXPECT_NE(out.find("Step width in micro second  (1 ... 255) [1] \033[u\033[KWrong input,try "
                       "again:Step width in micro second  (1 ... 255) [1] "),
              std::string::npos);
    EXPECT_NE(out.find("Step period in 0.049 msec increment  (1 ... 255) [1] \033[u\033[KWrong "
                       "input,try again:Step period in 0.049 msec increment  (1 ... 255) [1] "),
              std::string::npos);
    EXPECT_EQ(param_table[STEP_WIDTH].value, 255);
    EXPECT_EQ(param_table[STEP_PERIOD].value, 255);
}

TEST(Editor, PromptsShowDisplayUnitsAndRefuseValuesOutOfRange) {
    // Step mode 3, heads 9, cylinders 0 and 1024 are refused; the prompt comes again.
    Rig rig;
    rig.run(edit("\n\n\n\n\n3\n1\n\n9\n8\n0\n1024\n1023\n"));
    const std::string& out = rig.output();
    EXPECT_NE(out.find("\033[u\033[KInterleave factor  (0 ... 16) [3] "), std::string::npos);
    EXPECT_NE(out.find("\033[u\033[KCluster size (4,8,16,32 sec/clus)  (4 ... 32) [16] "),
              std::string::npos);
    EXPECT_NE(out.find("Sector size (1=256, 2=512 byte/sector)  (1 ... 2) [2] "),
              std::string::npos);
    EXPECT_NE(out.find("Step mode  (0 ... 2) [0] \033[u\033[KWrong input,try again:Step mode  "
                       "(0 ... 2) [0] "),
              std::string::npos);
    EXPECT_NE(out.find("Wrong input,try again:Number of heads  (1 ... 8) [8] "), std::string::npos);
    EXPECT_NE(out.find("Number of cylinders  (1 ... 1023) [306] \033[u\033[KWrong input,try "
                       "again:Number of cylinders  (1 ... 1023) [306] \033[u\033[KWrong "
                       "input,try again:Number of cylinders  (1 ... 1023) [306] \033[10;68f"
                       "\033[1m1023\033[0m"),
              std::string::npos);
    EXPECT_EQ(param_table[STEP_MODE].value, 1);
    EXPECT_EQ(param_table[CYLINDERS].value, 1023);

    Screen screen;
    screen.feed(out.substr(0, out.find("Wrong input")) + "\033[u\033[KWrong input,try again:");
    EXPECT_EQ(screen.row_text(14), "Wrong input,try again:");
}

} // namespace
} // namespace vm7400
