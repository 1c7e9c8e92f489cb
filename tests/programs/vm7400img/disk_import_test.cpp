// `vm7400img import DRIVE --all DISK.img`: the disk `export --all` writes, changed by
// mtools at each partition's offset, back into the unit; judged by export, mcopy, cmp and
// fsck.fat, and by the drive's bytes after every refusal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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
using testing_support::kDrives;
using testing_support::missing_program;
using testing_support::patch_file;
using testing_support::read_file;
using testing_support::shell;
using testing_support::TempDir;

const std::string kDrive = "vm7400-unit0.img";

std::string tools_missing() {
    for (const char* tool : {"mcopy", "mlabel", "fsck.fat", "sfdisk"})
        if (std::string why = missing_program(tool); !why.empty())
            return why;
    return "";
}

// The first sector of each FAT partition of the disk image, in the unit's order, as
// sfdisk reads the partition tables.
std::vector<long> partition_starts(const std::string& dir, const std::string& disk) {
    auto listed = shell("sfdisk -J " + disk, dir);
    std::vector<long> starts;
    if (listed.status != 0) {
        ADD_FAILURE() << "sfdisk: " << listed.err;
        return starts;
    }
    nlohmann::json table = nlohmann::json::parse(listed.out);
    for (const auto& p : table["partitiontable"]["partitions"])
        if (p["type"] == "1")
            starts.push_back(p["start"].get<long>());
    return starts;
}

std::string at_offset(const std::string& disk, long sector) {
    return disk + "@@" + std::to_string(sector * 512);
}

class DiskImport : public ::testing::TestWithParam<DriveCase> {};

// Every partition gets a file of its own and a new label through the disk image; after
// import --all each partition's export holds that file byte for byte, fsck.fat finds the
// volume clean, and check passes the drive.
TEST_P(DiskImport, EveryPartitionChangedByMtoolsComesBack) {
    const DriveCase& c = GetParam();
    if (std::string why = tools_missing(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    ASSERT_EQ(testing_support::prepare_drive(dir.path(), c.options, c.answers).status, 0);
    ASSERT_EQ(
        image_tool({"export", kDrive, "--all", "--active", "0", "disk.img"}, dir.path()).status, 0);
    std::vector<long> starts = partition_starts(dir.path(), "disk.img");
    ASSERT_EQ(starts.size(), c.labels.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        std::string n = std::to_string(i);
        auto changed = shell("head -c " + std::to_string(3000 + 7919 * i) + " /dev/urandom >in" +
                                 n + ".bin && mcopy -i " + at_offset("disk.img", starts[i]) +
                                 " in" + n + ".bin ::FILE" + n + ".BIN && mlabel -i " +
                                 at_offset("disk.img", starts[i]) + " ::NEW" + n,
                             dir.path());
        ASSERT_EQ(changed.status, 0) << n << ": " << changed.err;
    }
    auto imported = image_tool({"import", kDrive, "--all", "disk.img"}, dir.path());
    ASSERT_EQ(imported.status, 0) << imported.err;
    auto check = image_tool({"check", kDrive}, dir.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    for (size_t i = 0; i < starts.size(); ++i) {
        std::string n = std::to_string(i);
        ASSERT_EQ(image_tool({"export", kDrive, n, "p" + n + ".img"}, dir.path()).status, 0);
        auto back = shell("mcopy -i p" + n + ".img ::FILE" + n + ".BIN out" + n + ".bin && cmp in" +
                              n + ".bin out" + n + ".bin && mlabel -s -i p" + n +
                              ".img :: && fsck.fat -n p" + n + ".img",
                          dir.path());
        EXPECT_EQ(back.status, 0) << n << ": " << back.out << back.err;
        EXPECT_NE(back.out.find("NEW" + n), std::string::npos) << back.out;
    }
}

std::vector<DriveCase> drives_of_512_byte_sectors() {
    std::vector<DriveCase> drives;
    for (const DriveCase& c : kDrives)
        if (c.sector_size == 512)
            drives.push_back(c);
    return drives;
}

INSTANTIATE_TEST_SUITE_P(Drives, DiskImport, ::testing::ValuesIn(drives_of_512_byte_sectors()),
                         testing_support::CaseName());

// A disk whose bytes outside the partitions, or any one partition, import cannot take is
// refused before the first write: the drive keeps every byte, though partition 0's new
// file was sound. The drive has three partitions: sector 28944 of the disk is partition
// 2's boot sector, sector 28944 + 2 its first FAT.
TEST(DiskImportRefusal, NothingIsWrittenWhenAnyPartOfTheDiskIsRefused) {
    if (std::string why = tools_missing(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    ASSERT_EQ(testing_support::prepare_drive(dir.path(), {"--defect", "0:150:2"},
                                             testing_support::kThreePartitionAnswers)
                  .status,
              0);
    ASSERT_EQ(image_tool({"export", kDrive, "--all", "disk.img"}, dir.path()).status, 0);
    ASSERT_EQ(shell("echo new >new.txt && mcopy -i " + at_offset("disk.img", 144) +
                        " new.txt ::NEW.TXT && cp disk.img changed.img",
                    dir.path())
                  .status,
              0);
    const std::string before = read_file(dir.file(kDrive));
    struct Case {
        const char* what;
        size_t offset; // in the disk image; the bytes there are replaced
        std::string bytes;
        std::string command; // or a command that changes bad.img
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"code in the master boot record", 0, "\xfa", "", 65,
         "sector 0 (the master boot record), byte 0,"},
        {"a partition's start in the table", 446 + 16 + 8, "\x01", "", 65,
         "sector 0 (the master boot record), byte 470,"},
        {"a status that is neither 0 nor 0x80", 446 + 16, "\x42", "", 65,
         "sector 0 (the master boot record), byte 462,"},
        {"the record's own signature", 510, "\x54", "", 65, "byte 510,"},
        {"a sector of cylinder 0 before partition 0", 5 * 512 + 17, "x", "", 65,
         "sector 5 (a sector outside the partitions), byte 17,"},
        {"partition 2's cluster size", 28944 * 512 + 13, "\x08", "", 65,
         "partition 2: 8 sectors per cluster, the partition has 16"},
        {"partition 2's FAT copies differ", (28944 + 2) * 512 + 150, "\x12", "", 65,
         "partition 2: the volume is not sound"},
        {"a sector short", 0, "", "truncate -s -512 bad.img", 65, "bytes, the unit's disk holds"},
        {"a directory", 0, "", "rm bad.img && mkdir bad.img", 64, "not a regular file"},
        {"the drive itself", 0, "", "rm bad.img && ln -s " + kDrive + " bad.img", 64,
         "is the drive itself"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(shell("rm -rf bad.img && cp changed.img bad.img", dir.path()).status, 0);
        if (!c.bytes.empty())
            patch_file(dir.file("bad.img"), c.offset, c.bytes);
        if (!c.command.empty()) {
            ASSERT_EQ(shell(c.command, dir.path()).status, 0) << c.what;
        }
        auto imported = image_tool({"import", kDrive, "--all", "bad.img"}, dir.path());
        EXPECT_EQ(imported.status, c.status) << c.what << ": " << imported.err;
        EXPECT_NE(imported.err.find(c.error), std::string::npos) << c.what << ": " << imported.err;
        EXPECT_TRUE(read_file(dir.file(kDrive)) == before) << c.what << ": the drive changed";
    }
    // What the drive does not keep may differ: the partition to start and the disk
    // signature.
    ASSERT_EQ(shell("cp changed.img ok.img", dir.path()).status, 0);
    patch_file(dir.file("ok.img"), 446 + 16, "\x80");
    patch_file(dir.file("ok.img"), 440, "\x01\x02\x03\x04");
    auto imported = image_tool({"import", kDrive, "--all", "ok.img"}, dir.path());
    EXPECT_EQ(imported.status, 0) << imported.err;
    ASSERT_EQ(image_tool({"export", kDrive, "0", "p0.img"}, dir.path()).status, 0);
    EXPECT_EQ(shell("mtype -i p0.img ::NEW.TXT", dir.path()).out, "new\n");
}

// A unit of 256-byte sectors has no MBR disk to import.
TEST(DiskImportRefusal, AUnitOf256ByteSectorsHasNoDisk) {
    TempDir dir;
    ASSERT_EQ(testing_support::prepare_drive(dir.path(),
                                             {"--batch", "--geometry", "0=22x1", "--sector-size",
                                              "0=256", "--one-partition", "0=ODD"},
                                             "")
                  .status,
              0);
    ASSERT_EQ(shell("head -c 1048576 /dev/zero >disk.img", dir.path()).status, 0);
    const std::string before = read_file(dir.file(kDrive));
    auto imported = image_tool({"import", kDrive, "--all", "disk.img"}, dir.path());
    EXPECT_EQ(imported.status, 65) << imported.err;
    EXPECT_NE(imported.err.find("256-byte"), std::string::npos) << imported.err;
    EXPECT_TRUE(read_file(dir.file(kDrive)) == before);
}

} // namespace
