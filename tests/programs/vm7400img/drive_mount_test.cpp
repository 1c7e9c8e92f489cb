// `vm7400img mount DRIVE DIR` through the kernel's FUSE: the files it shows judged by
// cmp against export's, by mtools and fsck.fat, and the drive's bytes after every write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/drive_cases.h"
#include "support/fuse_mounts.h"
#include "support/host_files.h"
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

// A drive prepared in a directory of its own, mounted at m/ by the test.
class MountedDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = mount_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        std::filesystem::create_directory(file("m"));
    }
    // Every mount in the folder (m, and any other a test made or a fault let through) is
    // taken down, and the servers have let the drive go before the folder is removed.
    void TearDown() override {
        testing_support::unmount_fuse_under(dir_.path());
        EXPECT_TRUE(testing_support::wait_until_free(file(kDrive))) << "a server kept the drive";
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

// One write(2) of 1 MiB that ends on partition 1's boot sector (a made block it would
// change) is refused whole: its first 1 MiB - 512 bytes, in partition 0, stay as they were.
TEST_F(MountedDrive, AWriteOfAMegabyteIsRefusedWhole) {
    prepare({}, testing_support::kThreePartitionAnswers);
    auto mounted = image_tool({"mount", kDrive, "m"}, dir_.path());
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    // Partition 1 starts at sector 14544 of the disk; dd writes with a page-aligned buffer.
    std::string end = std::to_string((14544 + 1) * 512 - 1024 * 1024);
    auto written = shell("head -c 1048576 /dev/zero | tr '\\0' '\\252' | dd of=m/disk.img "
                         "bs=1048576 count=1 iflag=fullblock oflag=seek_bytes conv=notrunc seek=" +
                             end,
                         dir_.path());
    EXPECT_NE(written.status, 0);
    EXPECT_NE(written.err.find("not permitted"), std::string::npos) << written.err;
    unmount();
    EXPECT_TRUE(image() == before_) << "a part of the refused write is on the drive";
}

// A file's st_blocks counts its last 256 bytes as a whole 512-byte block: one partition of
// 21 cylinders of 33 sectors of 256 bytes.
TEST_F(MountedDrive, AHalfBlockAtTheEndCountsInStBlocks) {
    prepare(
        {"--batch", "--geometry", "0=22x1", "--sector-size", "0=256", "--one-partition", "0=ODD"},
        "");
    auto mounted = image_tool({"mount", kDrive, "m"}, dir_.path());
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    auto listed = shell("stat -c '%n %s %b %B' m/p0.img", dir_.path());
    EXPECT_EQ(listed.out, "m/p0.img 177408 347 512\n") << listed.err;
    unmount();
}

// DIR may not be one of the drive's files (by any name) nor a directory that holds them:
// the mount would hide them. Nothing is mounted and the drive keeps every byte.
TEST_F(MountedDrive, ADirectoryOverTheDrivesFilesIsRefused) {
    prepare({}, testing_support::kThreePartitionAnswers);
    shell("ln -s " + kDrive + " link && ln " + kDrive + " hard && mkdir -p inner && ln -s .. up",
          dir_.path());
    struct Case {
        std::string dir;
        std::string error;
    };
    const Case cases[] = {
        {kDrive, "is the drive itself"},
        {kDrive + ".drive", "is the drive's description"},
        {"link", "is the drive itself"},
        {"hard", "is the drive itself"},
        {".", "holds " + kDrive + " (the drive itself)"},
        {"up/" + dir_.path().substr(dir_.path().rfind('/') + 1),
         "holds " + kDrive + " (the drive itself)"},
        {"inner/../" + kDrive, "is the drive itself"},
    };
    for (const Case& c : cases) {
        // Where a mount would be, named before it could hide the names that lead there.
        std::string at = shell("realpath '" + c.dir + "' | tr -d '\\n'", dir_.path()).out;
        auto mounted = image_tool({"mount", kDrive, c.dir}, dir_.path());
        EXPECT_EQ(mounted.status, 64) << c.dir << ": " << mounted.err;
        EXPECT_NE(mounted.err.find(c.error), std::string::npos) << c.dir << ": " << mounted.err;
        if (shell("findmnt -n -t fuse.vm7400img -M '" + at + "'", "/").status == 0) {
            ADD_FAILURE() << c.dir << ": mounted";
            shell("fusermount3 -u -z '" + at + "'", "/");
        }
    }
    EXPECT_TRUE(image() == before_) << "a refused mount changed the drive";
    // A directory beside the drive is mounted.
    auto mounted = image_tool({"mount", kDrive, "inner"}, dir_.path());
    EXPECT_EQ(mounted.status, 0) << mounted.err;
    shell("fusermount3 -u inner", dir_.path());
}

// DIR named through a descriptor of the directory (/dev/fd/N, which libfuse takes for a
// FUSE descriptor of its caller's) is the directory it names.
TEST_F(MountedDrive, ADirectoryNamedByItsDescriptorIsMountedWhereItLies) {
    prepare({}, testing_support::kThreePartitionAnswers);
    auto mounted = shell("exec 3<m && '" + image_tool_binary() + "' mount " + kDrive + " /dev/fd/3",
                         dir_.path());
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    EXPECT_EQ(shell("ls m", dir_.path()).out, "disk.img\np0.img\np1.img\np2.img\n");
    unmount();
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

// The server lets the drive go only once it sees the unmount, which `fusermount3 -u` does
// not wait for: a command run at once finds the drive held a moment, and waits for it
// rather than refusing it as in use. Each command many times, as the moment is short; every
// file in the directory is as it was, byte for byte, and the prepared drive is refused as
// prepared, never formatted.
TEST_F(MountedDrive, ACommandAtOnceAfterTheUnmountGetsTheDrive) {
    prepare({}, testing_support::kThreePartitionAnswers);
    ASSERT_EQ(image_tool({"export", kDrive, "1", "p1.img"}, dir_.path()).status, 0);
    auto checked = image_tool({"check", kDrive}, dir_.path());
    ASSERT_EQ(checked.status, 0) << checked.err;
    const auto before = testing_support::snapshot(dir_.path());
    struct Case {
        const char* what;
        std::string command;
        int status;
        std::string out, err;
    };
    std::string img = "'";
    img += image_tool_binary();
    img += "' ";
    std::string init = "'";
    init += testing_support::utility_binary();
    init += "' ";
    const Case cases[] = {
        {"check", img + "check " + kDrive, 0, checked.out, ""},
        {"import", img + "import " + kDrive + " 1 p1.img", 0, "", ""},
        {"a batch run", init + "--batch --drive 0=" + kDrive + " --one-partition 0=NEW", 1, "",
         "vm7400init: " + kDrive +
             " holds a prepared unit with 3 partitions; give --force to prepare it again\n"},
    };
    for (const Case& c : cases) {
        for (int attempt = 0; attempt < 30; ++attempt) {
            auto mounted = image_tool({"mount", kDrive, "m"}, dir_.path());
            ASSERT_EQ(mounted.status, 0) << c.what << ": " << mounted.err;
            auto run = shell("fusermount3 -u m && " + c.command, dir_.path());
            EXPECT_EQ(run.status, c.status) << c.what << ", try " << attempt << ": " << run.err;
            EXPECT_EQ(run.out, c.out) << c.what << ", try " << attempt;
            EXPECT_EQ(run.err, c.err) << c.what << ", try " << attempt;
            EXPECT_EQ(testing_support::compare_snapshots(
                          before, testing_support::snapshot(dir_.path()), {}, {}),
                      std::vector<std::string>{})
                << c.what << ", try " << attempt;
            if (HasFailure())
                return;
        }
    }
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

// A mount that fails in the server's process, before it has said how it went: the kernel
// refusing /dev/fuse (the server says so), or the server killed at that moment (the caller
// learns it from the report's pipe closing). Either way status 74, one line of the tool's
// own, nothing mounted and the drive as it was. strace's fault injection plays the host;
// `timeout` only turns a caller that would wait for ever into a failure.
TEST_F(MountedDrive, AServerThatCannotMountSaysSo) {
    if (std::string why = missing_program("strace"); !why.empty())
        GTEST_SKIP() << why;
    prepare({}, testing_support::kThreePartitionAnswers);
    struct Case {
        const char* what;
        const char* inject;
        const char* err; // the tool's own line
    };
    const Case cases[] = {
        {"/dev/fuse refused", "error=EACCES",
         "vm7400img: m: cannot be mounted (the reason is above)\n"},
        {"the server killed", "signal=SIGKILL",
         "vm7400img: m: not mounted: the server ended at its start\n"},
    };
    for (const Case& c : cases) {
        auto run =
            shell("export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
                  "timeout 120 strace -f -qq -o /dev/null -P /dev/fuse -e trace=openat "
                  "-e inject=openat:" +
                      std::string(c.inject) + " " + image_tool_binary() + " mount " + kDrive + " m",
                  dir_.path());
        EXPECT_EQ(run.status, 74) << c.what << ": " << run.err;
        std::vector<std::string> lines = testing_support::lines_of(run.err);
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines.back() + "\n", c.err) << c.what;
        EXPECT_NE(shell("mountpoint -q m", dir_.path()).status, 0) << c.what << ": mounted";
    }
    EXPECT_TRUE(image() == before_) << "the drive changed";
}
