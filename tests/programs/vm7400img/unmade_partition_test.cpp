// A partition vm7400init did not make (a bad track without an alternate in its system
// area: nothing is written there, and the run ends with a drive error) while partition 0's
// parameter sector still records it: the toolkit says it is not made, in place of what the
// format left in its blocks, and goes on serving the partition that was made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using testing_support::image_tool;
using testing_support::read_file;
using testing_support::TempDir;

const std::string kDrive = "vm7400-unit0.img";

// 306 cylinders of one head: partition 0 of 108 cylinders (label A) is made, partition 1
// from cylinder 108 is not (cylinder 112 holds its root directory).
class UnmadePartition : public ::testing::Test {
  protected:
    void SetUp() override {
        auto run = testing_support::prepare_drive(dir_.path(),
                                                  {"--batch", "--geometry", "0=306x1", "--defect",
                                                   "0:112:0", "--partitions", "0=108:A,:B"},
                                                  "");
        ASSERT_EQ(run.status, 2) << run.out << run.err;
        ASSERT_NE(run.out.find("partition 1: start 108, size 198: not made"), std::string::npos)
            << run.out;
    }
    TempDir dir_;
};

const char* const kNotMade =
    "partition 1: not made: its first block is not the unit's parameter sector and it holds "
    "no FAT\n";
const char* const kOnTheBadTrack =
    "partition 1: its system area lies on the bad track cylinder 112, head 0, which has no "
    "alternate\n";

TEST_F(UnmadePartition, InfoSaysSoInPlaceOfWhatItsBlocksHold) {
    auto info = image_tool({"info", kDrive}, dir_.path());
    EXPECT_EQ(info.status, 0) << info.err;
    const std::string told =
        "  1: start cylinder 108 (block 1944), 198 cylinders, 3564 sectors of 512 bytes\n"
        "     16 sectors a cluster, 2 FATs of 32 sectors, 256 root entries, data from sector 82\n"
        "     not made: no parameter sector, no FAT\n"
        "Cannot be read as it should: " +
        std::string(kNotMade) + "Cannot be read as it should: " + kOnTheBadTrack;
    ASSERT_GE(info.out.size(), told.size());
    EXPECT_EQ(info.out.substr(info.out.size() - told.size()), told) << info.out;
    EXPECT_NE(info.out.find("     label \"A          \" of 1984-03-03 14:35:42\n"),
              std::string::npos)
        << info.out;

    nlohmann::json doc = testing_support::drive_info(dir_.path());
    ASSERT_TRUE(doc.is_object());
    const nlohmann::json& made = doc["partitions"][0];
    const nlohmann::json& unmade = doc["partitions"][1];
    EXPECT_EQ(made["made"], true);
    EXPECT_EQ(made["label"], "A");
    EXPECT_EQ(made["clusters"], 116);
    EXPECT_EQ(unmade["made"], false);
    EXPECT_EQ(unmade["sectors"], 3564);
    for (const char* unknown : {"clusters", "free_clusters", "files", "label", "label_date"})
        EXPECT_TRUE(unmade[unknown].is_null()) << unknown << ": " << unmade.dump();
    EXPECT_EQ(doc["problems"].size(), 2u) << doc["problems"].dump();
}

// check faults the unit with the two lines that are so, none of a volume that is not
// there; partition 0 alone passes.
TEST_F(UnmadePartition, CheckFaultsItAndPassesThePartitionThatWasMade) {
    auto whole = image_tool({"check", kDrive}, dir_.path());
    EXPECT_EQ(whole.status, 1);
    EXPECT_EQ(whole.out, std::string(kNotMade) + kOnTheBadTrack);
    auto first = image_tool({"check", kDrive, "0"}, dir_.path());
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, kDrive + ": 1 partition checked, no problems\n");
}

// Export and the file commands read partition 0 and refuse partition 1, whose blocks hold
// no volume (no file appears, the drive keeps every byte); a mount is refused with the same
// lines as check (as is every write to the unit while check faults it).
TEST_F(UnmadePartition, ExportAndTheFileCommandsTakeTheMadePartitionOnly) {
    std::string before = read_file(dir_.file(kDrive));
    std::ofstream(dir_.file("x.txt")) << "kept\n";
    struct Refused {
        std::vector<std::string> args;
        std::string after; // the line's end, after "not made: it holds no volume"
    };
    const Refused refusals[] = {
        {{"export", kDrive, "1", "p1.img"}, "; nothing was exported"},
        {{"ls", kDrive, "1"}, ""},
        {{"get", kDrive, "1:X.TXT", "got.txt"}, ""},
        {{"put", kDrive, "x.txt", "1"}, ""},
        {{"mkdir", kDrive, "1:SUB"}, ""},
    };
    for (const Refused& r : refusals) {
        auto refused = image_tool(r.args, dir_.path());
        EXPECT_EQ(refused.status, 65) << r.args[0];
        EXPECT_EQ(refused.err, "vm7400img: " + kDrive +
                                   ": partition 1: not made: it holds no "
                                   "volume" +
                                   r.after + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("p1.img")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("got.txt")));
    EXPECT_TRUE(read_file(dir_.file(kDrive)) == before) << "a refused command wrote the drive";
    auto listed = image_tool({"ls", kDrive, "0"}, dir_.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "0 entries, 950272 bytes free\n");
    auto exported = image_tool({"export", kDrive, "0", "p0.img"}, dir_.path());
    EXPECT_EQ(exported.status, 0) << exported.err;
    if (testing_support::missing_program("fsck.fat").empty()) {
        auto fsck = testing_support::shell("fsck.fat -n p0.img", dir_.path());
        EXPECT_EQ(fsck.status, 0) << fsck.out;
    }
    if (testing_support::fuse_unavailable().empty()) {
        std::filesystem::create_directory(dir_.file("m"));
        auto mounted = image_tool({"mount", kDrive, "m"}, dir_.path());
        EXPECT_EQ(mounted.status, 65);
        EXPECT_NE(mounted.err.find("vm7400img: " + kDrive + ": " + kNotMade), std::string::npos)
            << mounted.err;
    }
}

} // namespace
