// `vm7400img mount DRIVE DIR` through the kernel's FUSE: the files it shows judged by
// cmp against export's, by mtools and fsck.fat, and the drive's bytes after every write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/drive_cases.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using testing_support::DriveCase;
using testing_support::image_tool;
using testing_support::image_tool_binary;
using testing_support::kDrives;
using testing_support::missing_program;
using testing_support::patch_file;
using testing_support::read_file;
using testing_support::shell;
using testing_support::TempDir;

const std::string kDrive = "vm7400-unit0.img";

std::string mount_unavailable() {
    if (std::string why = testing_support::fuse_unavailable(); !why.empty())
        return why;
    for (const char* tool : {"mcopy", "fsck.fat", "mountpoint"})
        if (std::string why = missing_program(tool); !why.empty())
            return why;
    return "";
}

// A drive prepared in a directory of its own, mounted at m/ by the test; the mount is
// taken down at the end whatever the test did.
class MountedDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = mount_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        std::filesystem::create_directory(file("m"));
    }
    void TearDown() override {
        if (std::filesystem::exists(file("m")))
            shell("mountpoint -q m && fusermount3 -u -z m", dir_.path());
    }
    void prepare(const std::vector<std::string>& options, const std::string& answers) {
        ASSERT_EQ(testing_support::prepare_drive(dir_.path(), options, answers).status, 0);
        before_ = image();
    }
    std::string image() const { return read_file(file(kDrive)); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // `fusermount3 -u m`, then waits until the server has let the drive go (an export,
    // which needs the drive's shared lock, gets it).
    void unmount() {
        auto down = shell("fusermount3 -u m && IMG='" + image_tool_binary() +
                              "'; for i in $(seq 600); do \"$IMG\" export " + kDrive +
                              " 0 free.img 2>/dev/null && exit 0; sleep 0.05; done; exit 1",
                          dir_.path());
        ASSERT_EQ(down.status, 0) << "the drive is still held: " << down.err;
    }

    TempDir dir_;
    std::string before_;
};

// What the user does: a file copied into partition 1 with mtools, read back from
// the drive by export, and a drive that check still passes.
TEST_F(MountedDrive, AFileCopiedInIsOnTheDrive) {
    prepare({"--defect", "0:150:2"}, testing_support::kThreePartitionAnswers);
    auto mounted = image_tool({"mount", kDrive, "m"}, dir_.path());
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    auto listed = shell("ls m", dir_.path());
    EXPECT_EQ(listed.out, "disk.img\np0.img\np1.img\np2.img\n");
    auto copied = shell("echo 'written live' >notes.txt && mcopy -i m/p1.img notes.txt :: && "
                        "fsck.fat -n m/p1.img",
                        dir_.path());
    EXPECT_EQ(copied.status, 0) << copied.out << copied.err;
    unmount();
    ASSERT_EQ(image_tool({"export", kDrive, "1", "p1.img"}, dir_.path()).status, 0);
    auto typed = shell("mtype -i p1.img ::NOTES.TXT", dir_.path());
    EXPECT_EQ(typed.out, "written live\n") << typed.err;
    auto check = image_tool({"check", kDrive}, dir_.path());
    EXPECT_EQ(check.status, 0) << check.out;
    // Only partition 1 changed: partitions 0 and 2 are as they were.
    std::string after = image();
    EXPECT_TRUE(after.substr(0, 14400 * 512) == before_.substr(0, 14400 * 512));
    EXPECT_TRUE(after.substr(28800 * 512) == before_.substr(28800 * 512));
}

// Every file of the mount of every drive of the toolkit's tests is what export writes.
class EveryMountedFile : public MountedDrive, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(EveryMountedFile, IsWhatExportWrites) {
    const DriveCase& c = GetParam();
    prepare(c.options, c.answers);
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    for (size_t i = 0; i < c.labels.size(); ++i) {
        std::string name = "p";
        name += std::to_string(i);
        name += ".img";
        files.push_back({name, {"export", kDrive, std::to_string(i), name}});
    }
    if (c.sector_size == 512)
        files.push_back({"disk.img", {"export", kDrive, "--all", "disk.img"}});
    for (const auto& [name, args] : files)
        ASSERT_EQ(image_tool(args, dir_.path()).status, 0) << name;
    auto mounted = image_tool({"mount", kDrive, "m"}, dir_.path());
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    std::string expected_listing;
    std::vector<std::string> names;
    for (const auto& file_and_args : files)
        names.push_back(file_and_args.first);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        expected_listing += name + "\n";
    EXPECT_EQ(shell("ls m", dir_.path()).out, expected_listing);
    for (const auto& file_and_args : files) {
        const std::string& name = file_and_args.first;
        auto same = shell("cmp " + name + " m/" + name, dir_.path());
        EXPECT_EQ(same.status, 0) << name << ": " << same.out << same.err;
    }
    unmount();
    EXPECT_TRUE(image() == before_) << "reading changed the drive";
}

INSTANTIATE_TEST_SUITE_P(Drives, EveryMountedFile, ::testing::ValuesIn(kDrives),
                         testing_support::CaseName());

// Writes the files refuse reach the writer as its error, and the drive keeps every byte.
TEST_F(MountedDrive, RefusedWritesChangeNothing) {
    prepare({}, testing_support::kThreePartitionAnswers);
    auto mounted = image_tool({"mount", kDrive, "m"}, dir_.path());
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    struct Case {
        const char* what;
        std::string command;
        const char* error;
    };
    const Case cases[] = {
        {"a boot sector", "head -c 512 /dev/zero | dd of=m/p0.img conv=notrunc", "not permitted"},
        {"the MBR's table", "head -c 16 /dev/zero | dd of=m/disk.img bs=16 seek=28 conv=notrunc",
         "not permitted"},
        {"past a partition's end",
         "head -c 512 /dev/zero | dd of=m/p1.img bs=512 seek=14400 conv=notrunc", "No space left"},
        {"a new size", "truncate -s 1M m/p2.img", "not permitted"},
        // FAT entry 0's low byte (the media descriptor) cleared: check would fault it.
        {"the media entry", "head -c 1 /dev/zero | dd of=m/p1.img bs=1 seek=1024 conv=notrunc",
         "Input/output error"},
    };
    for (const Case& c : cases) {
        auto result = shell(c.command, dir_.path());
        EXPECT_NE(result.status, 0) << c.what;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.what << ": " << result.err;
    }
    unmount();
    EXPECT_TRUE(image() == before_) << "a refused write changed the drive";
}

// The mount holds the drive as vm7400init and import do.
TEST_F(MountedDrive, HoldsTheDriveUntilUnmounted) {
    prepare({}, testing_support::kThreePartitionAnswers);
    auto mounted = image_tool({"mount", kDrive, "m"}, dir_.path());
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    EXPECT_EQ(image_tool({"export", kDrive, "1", "p1.img"}, dir_.path()).status, 74);
    auto import = image_tool({"import", kDrive, "1", "p1.img"}, dir_.path());
    EXPECT_EQ(import.status, 74) << import.err;
    EXPECT_NE(import.err.find("in use"), std::string::npos) << import.err;
    std::filesystem::create_directory(file("m2"));
    auto second = image_tool({"mount", kDrive, "m2"}, dir_.path());
    EXPECT_EQ(second.status, 74) << second.err;
    EXPECT_NE(shell("mountpoint -q m2", dir_.path()).status, 0) << "mounted twice";
    unmount();
    EXPECT_EQ(image_tool({"import", kDrive, "1", "free.img"}, dir_.path()).status, 0);
}

TEST_F(MountedDrive, ADriveThatCheckFaultsIsNotMounted) {
    prepare({}, testing_support::kThreePartitionAnswers);
    // Partition 2's second FAT copy differs from the first (entry 100).
    patch_file(file(kDrive), (28800 + 2 + 32) * 512 + 150, "\x12");
    auto mounted = image_tool({"mount", kDrive, "m"}, dir_.path());
    EXPECT_EQ(mounted.status, 65) << mounted.err;
    EXPECT_NE(mounted.err.find("partition 2: the FAT copies differ"), std::string::npos)
        << mounted.err;
    EXPECT_NE(shell("mountpoint -q m", dir_.path()).status, 0) << "mounted";
}

} // namespace
