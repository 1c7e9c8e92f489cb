// Two rules every program keeps before it writes a drive. A look that cannot tell whether
// a drive holds a prepared unit refuses, as a look that finds one does, and only --force
// goes past either. A drive is its image file, by whatever name it is reached: through a
// link its description, alternate map and all, is the one beside the real image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::compare_snapshots;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::snapshot;
using testing_support::TempDir;

const std::vector<std::string> kClock = {"--clock", "2026-01-02T03:04:05"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string quoted_words(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words)
        line += " '" + word + "'";
    return line;
}

// A batch run that must refuse: the drive d.img prepared by `prepared` (batch options),
// then `setup` in the directory, then `run` (batch options, never --force). Every file is
// as it was, byte for byte.
struct Refusal {
    const char* name;
    std::vector<std::string> prepared;
    std::function<void(const std::string& dir)> setup;
    std::vector<std::string> run;
    // The look's lock refused by flock(2) on these tries (strace's inject `when`): "1" a
    // holder that lets go a moment later (a mount just unmounted), "1+" one that keeps
    // the drive; nullptr for none.
    const char* held_at_the_look;
    int status;
    const char* said;
};

void PrintTo(const Refusal& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<std::string> kDrive = {"--batch", "--drive", "0=d.img"};

void lose_description(const std::string& dir) {
    fs::remove(dir + "/d.img.drive");
}

const Refusal kRefusals[] = {
    // The card was given fewer cylinders than the drive has: the parameter sector's
    // geometry does not fit the image, and without the description the geometry comes from
    // --geometry.
    {"DescriptionLostGeometryGivenFewerCylinders",
     {"--geometry", "0=40x2", "--parameter", "0=cylinders=30", "--one-partition", "0=A"},
     lose_description,
     {"--geometry", "0=40x2", "--one-partition", "0=B"},
     nullptr,
     1,
     "vm7400init: d.img holds a prepared unit with 1 partition; give --force to prepare it "
     "again\n"},
    {"DescriptionLostGeometryGivenFewerHeads",
     {"--geometry", "0=40x4", "--parameter", "0=heads=2", "--partitions", "0=10:A,:B"},
     lose_description,
     {"--geometry", "0=40x4", "--one-partition", "0=B"},
     nullptr,
     1,
     "holds a prepared unit with 2 partitions"},
    // Without its description the alternate map is lost: block 0 that is no parameter
    // sector says nothing of what the drive holds.
    {"DescriptionLostBlockZeroNoParameterSector",
     {"--geometry", "0=40x2", "--one-partition", "0=A"},
     [](const std::string& dir) {
         lose_description(dir);
         testing_support::patch_file(dir + "/d.img", 0, std::string(512, '\0'));
     },
     {"--geometry", "0=40x2", "--one-partition", "0=B"},
     nullptr,
     1,
     "vm7400init: --drive 0=d.img: no description (d.img.drive), so the drive's alternate map "
     "is not known and block 0 says nothing of a prepared unit; whether it holds a prepared "
     "unit cannot be told: give --force to prepare it anyway\n"},
    {"LetGoAMomentAfterTheLookAsks",
     {"--geometry", "0=40x2", "--one-partition", "0=A"},
     {},
     {"--one-partition", "0=B"},
     "1",
     1,
     "vm7400init: d.img holds a prepared unit with 1 partition; give --force to prepare it "
     "again\n"},
    {"HeldThroughoutTheLook",
     {"--geometry", "0=40x2", "--one-partition", "0=A"},
     {},
     {"--one-partition", "0=B"},
     "1+",
     74,
     "vm7400init: --drive 0=d.img: in use by another program; whether it holds a prepared "
     "unit cannot be told\n"},
    {"HeldThroughoutTheLookDescriptionLost",
     {"--geometry", "0=40x2", "--parameter", "0=cylinders=30", "--one-partition", "0=A"},
     lose_description,
     {"--geometry", "0=40x2", "--one-partition", "0=B"},
     "1+",
     74,
     "in use by another program; whether it holds a prepared unit cannot be told"},
};

class FailClosed : public ::testing::TestWithParam<Refusal> {};

TEST_P(FailClosed, ABatchRunRefusesWhatItCannotTellAndChangesNothing) {
    const Refusal& c = GetParam();
    if (c.held_at_the_look != nullptr && !testing_support::missing_program("strace").empty())
        GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    auto made = run_process(testing_support::utility_binary(),
                            joined(joined(kDrive, c.prepared), kClock), "", dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    if (c.setup)
        c.setup(dir.path());
    if (std::string(c.said).find("Permission denied") != std::string::npos && ::geteuid() == 0)
        GTEST_SKIP() << "root reads a file of mode 000";
    auto before = snapshot(dir.path());
    std::vector<std::string> args = joined(joined(kDrive, c.run), kClock);
    testing_support::ProcessResult result;
    if (c.held_at_the_look != nullptr) {
        // The first lock the run asks for is the look's: refused on the tries named, as by
        // a program that lets the drive go a moment later or one that keeps it. Standard output
        // and error are pipes, which the run takes no lock on; the status comes back
        // through a file outside the directory.
        TempDir elsewhere;
        std::string status_file = elsewhere.file("status");
        result = testing_support::shell(
            "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
            "{ { strace -f -o /dev/null -e trace=flock -e inject=flock:error=EAGAIN:when=" +
                std::string(c.held_at_the_look) + " " + testing_support::utility_binary() +
                quoted_words(args) + "; echo $? >'" + status_file +
                "'; } 2>&1 >&3 | cat >&2; } 3>&1 | cat; exit $(cat '" + status_file + "')",
            dir.path());
    } else {
        result = run_process(testing_support::utility_binary(), args, "", dir.path());
    }
    EXPECT_EQ(result.status, c.status) << result.err;
    if (std::string(c.said).back() == '\n')
        EXPECT_EQ(result.err, c.said);
    else
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_EQ(compare_snapshots(before, snapshot(dir.path()), {}, {}), std::vector<std::string>{});
    // --force is the way past a prepared drive or a look that cannot tell (not past a
    // drive another program holds).
    if (c.status == 1 && c.held_at_the_look == nullptr) {
        auto forced = run_process(testing_support::utility_binary(), joined(args, {"--force"}), "",
                                  dir.path());
        EXPECT_EQ(forced.status, 0) << forced.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailClosed, ::testing::ValuesIn(kRefusals),
                         [](const auto& c) { return std::string(c.param.name); });

// A drive with an alternate in its partition's data, reached by other names. Each
// program through a link sees the alternate map; an import through a link writes where
// the real name reads it back; a preparation through a link updates the real description
// and makes no LINK.drive.
TEST(DriveByItsRealPath, EveryProgramThroughALinkSeesTheRealDescription) {
    TempDir dir;
    std::string real = dir.file("real");
    fs::create_directory(real);
    auto made = run_process(testing_support::utility_binary(),
                            joined({"--batch", "--drive", "0=real/d.img", "--geometry", "0=40x2",
                                    "--defect", "0:20:1", "--one-partition", "0=A"},
                                   kClock),
                            "", dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_NE(read_file(real + "/d.img.drive").find("alternate 20 1 "), std::string::npos);
    fs::create_symlink("real/d.img", dir.file("l.img"));
    fs::create_symlink("l.img", dir.file("ll.img"));
    fs::create_directory(dir.file("other"));
    fs::create_symlink("../real/d.img", dir.file("other/l.img"));
    fs::create_directory_symlink("real", dir.file("dir"));

    // The partition's image with a file over the whole data area, the bad track included.
    ASSERT_EQ(
        testing_support::image_tool({"export", "real/d.img", "0", "p.img"}, dir.path()).status, 0);
    std::string content;
    for (int i = 0; content.size() < 600000; ++i)
        content += std::to_string(i * 7919) + " ";
    std::ofstream(dir.file("big.txt"), std::ios::binary) << content;
    auto copied = testing_support::shell("mcopy -i p.img big.txt ::BIG.TXT", dir.path());
    if (copied.status != 0)
        GTEST_SKIP() << "mcopy: " << copied.err;
    std::string partition = read_file(dir.file("p.img"));

    for (const char* name : {"l.img", "ll.img", "other/l.img", "dir/d.img"}) {
        SCOPED_TRACE(name);
        auto info = testing_support::drive_info(dir.path(), name);
        EXPECT_EQ(info["bad_tracks"]["recovered"].size(), 1u) << info.dump();
        auto check = testing_support::image_tool({"check", name}, dir.path());
        EXPECT_EQ(check.status, 0) << check.err;
        auto before = snapshot(dir.path());
        auto imported = testing_support::image_tool({"import", name, "0", "p.img"}, dir.path());
        ASSERT_EQ(imported.status, 0) << imported.err;
        EXPECT_EQ(compare_snapshots(before, snapshot(dir.path()), {"real/d.img"}, {}),
                  std::vector<std::string>{})
            << "only the image changes";
        fs::remove(dir.file("back.img"));
        ASSERT_EQ(testing_support::image_tool({"export", "real/d.img", "0", "back.img"}, dir.path())
                      .status,
                  0);
        EXPECT_TRUE(read_file(dir.file("back.img")) == partition)
            << "the real name reads the import back";
        // Undo the import for the next name.
        ASSERT_EQ(
            testing_support::image_tool({"import", "real/d.img", "0", "p.img"}, dir.path()).status,
            0);
    }

    // The nbdkit plugin serves the partition through a link as the real name reads it.
    if (!std::string(VM7400_NBDKIT_PLUGIN).empty() &&
        testing_support::missing_program("nbdkit").empty() &&
        testing_support::missing_program("nbdcopy").empty()) {
        ASSERT_EQ(
            testing_support::image_tool({"import", "ll.img", "0", "p.img"}, dir.path()).status, 0);
        auto served = testing_support::shell(
            std::string(VM7400_NBDKIT_ENV) + " nbdkit -U \"$PWD/nbdkit.sock\" " +
                VM7400_NBDKIT_PLUGIN +
                " ll.img partition=0 --run 'unset LD_PRELOAD ASAN_OPTIONS; nbdcopy \"$uri\" "
                "served.img'",
            dir.path());
        ASSERT_EQ(served.status, 0) << served.err;
        EXPECT_TRUE(read_file(dir.file("served.img")) == partition);
        fs::remove(dir.file("served.img"));
    }

    // A preparation through a link (a new bad track) updates the real description.
    auto before = snapshot(dir.path());
    auto again = run_process(testing_support::utility_binary(),
                             joined({"--batch", "--drive", "0=ll.img", "--defect", "0:10:0",
                                     "--defect", "0:20:1", "--one-partition", "0=B", "--force"},
                                    kClock),
                             "", dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    std::string description = read_file(real + "/d.img.drive");
    EXPECT_NE(description.find("alternate 10 0 "), std::string::npos) << description;
    EXPECT_EQ(
        compare_snapshots(before, snapshot(dir.path()), {"real/d.img", "real/d.img.drive"}, {}),
        std::vector<std::string>{})
        << "no LINK.drive, no temporary";
}

// The terminal dialogue through a link to a link: the card's new alternate goes into the
// real description.
TEST(DriveByItsRealPath, ATerminalPreparationThroughALinkUpdatesTheRealDescription) {
    TempDir dir;
    fs::create_directory(dir.file("real"));
    ASSERT_EQ(testing_support::prepare_drive(dir.path(), {"--drive", "0=real/d.img"},
                                             testing_support::kThreePartitionAnswers)
                  .status,
              0);
    fs::create_symlink("real/d.img", dir.file("l.img"));
    fs::create_symlink("l.img", dir.file("ll.img"));
    auto before = snapshot(dir.path());
    auto again =
        testing_support::prepare_drive(dir.path(), {"--drive", "0=ll.img", "--defect", "0:150:2"},
                                       testing_support::kThreePartitionAnswers);
    ASSERT_EQ(again.status, 0) << again.err;
    std::string description = read_file(dir.file("real/d.img.drive"));
    EXPECT_NE(description.find("alternate 150 2 "), std::string::npos) << description;
    EXPECT_EQ(
        compare_snapshots(before, snapshot(dir.path()), {"real/d.img", "real/d.img.drive"}, {}),
        std::vector<std::string>{});
    auto check = testing_support::image_tool({"check", "ll.img"}, dir.path());
    EXPECT_EQ(check.status, 0) << check.err;
}

} // namespace
