// vm7400img check against faults planted in a freshly prepared drive, each in its own copy:
// every one must be found, with a line that names it, and exit status 1; and import, into
// any partition, must refuse every one of them (65) without changing a byte of the drive.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using testing_support::image_tool;
using testing_support::patch_file;
using testing_support::TempDir;

// Partition 1 of the plan 100, 100, rest on the default drive (no alternates: a block is at
// its own place in the image): blocks from 14400, FATs at +2 and +34, root at +66, data
// (16-sector clusters) from +82.
constexpr size_t kBlock = 512;
constexpr size_t kPartition1 = 14400 * kBlock;
constexpr size_t kFat1 = kPartition1 + 2 * kBlock;
constexpr size_t kFat2 = kPartition1 + 34 * kBlock;
constexpr size_t kRoot1 = kPartition1 + 66 * kBlock;

// A directory entry of a file.
std::string entry(const char* name, uint16_t cluster, uint32_t size) {
    std::string e(32, '\0');
    std::memcpy(e.data(), name, 11);
    e[11] = 0x20; // archive
    e[26] = static_cast<char>(cluster);
    e[27] = static_cast<char>(cluster >> 8);
    for (int i = 0; i < 4; ++i)
        e[28 + i] = static_cast<char>(size >> (8 * i));
    return e;
}

// Lines added to the drive's description.
void describe(const std::string& image, const std::string& lines) {
    std::string path = image + ".drive";
    std::string text = testing_support::read_file(path) + lines;
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// Bytes of the parameter sector, in every partition's copy of it.
void in_every_copy(const std::string& path, size_t offset, const std::string& bytes) {
    for (size_t block : {0u, 14400u, 28800u})
        patch_file(path, block * kBlock + offset, bytes);
}

// The FAT's first bytes in both copies: media and reserved entries, then entries from 2.
void both_fats(const std::string& path, const std::string& bytes) {
    patch_file(path, kFat1, bytes);
    patch_file(path, kFat2, bytes);
}

struct Fault {
    const char* name;
    std::function<void(const std::string& image)> plant;
    const char* found; // part of the line check prints
};

void PrintTo(const Fault& c, std::ostream* out) {
    *out << c.name;
}

const Fault kFaults[] = {
    {"FatCopiesDiffer", [](const std::string& p) { patch_file(p, kFat2 + 100, "\x01"); },
     "partition 1: the FAT copies differ"},
    {"CrossLinkedChains",
     [](const std::string& p) {
         // Two files of one cluster each, both starting at cluster 2.
         both_fats(p, std::string("\xF8\xFF\xFF\xFF\x0F\x00", 6));
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 100) + entry("B       TXT", 2, 100));
     },
     "cluster 2 is in two chains (/A.TXT and /B.TXT)"},
    {"ChainIntoTheReservedRange",
     [](const std::string& p) {
         // Cluster 2 links to 0xFF3, a reserved value.
         both_fats(p, std::string("\xF8\xFF\xFF\xF3\x0F\x00", 6));
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 20000));
     },
     "/A.TXT: cluster 2 holds 0xFF3, a reserved value"},
    {"EntryBeyondTheDataArea",
     [](const std::string& p) { patch_file(p, kRoot1 + 32, entry("FAR     TXT", 4000, 10)); },
     "/FAR.TXT starts at cluster 4000, outside the data area"},
    {"SizeLargerThanItsChain",
     [](const std::string& p) {
         both_fats(p, std::string("\xF8\xFF\xFF\xFF\x0F\x00", 6));
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 9000)); // two clusters' worth
     },
     "/A.TXT: 9000 bytes do not fit its chain of 1 clusters"},
    {"WrongMediaEntry", [](const std::string& p) { both_fats(p, "\xF0"); },
     "FAT entry 0 is 0xFF0, not 0xFF8"},
    {"SubdirectoryEntryBeyondTheDataArea",
     [](const std::string& p) {
         // A directory at cluster 2 whose last entry of its one cluster (256 entries, the
         // others deleted) points past the data area.
         both_fats(p, std::string("\xF8\xFF\xFF\xFF\x0F\x00", 6));
         std::string dir = entry("DIR        ", 2, 0);
         dir[11] = 0x10;
         patch_file(p, kRoot1 + 32, dir);
         std::string deleted = entry("\xE5OLD    TXT", 0, 0);
         std::string cluster;
         for (int i = 0; i < 255; ++i)
             cluster += deleted;
         cluster += entry("FAR     TXT", 4000, 10);
         patch_file(p, kPartition1 + 82 * kBlock, cluster);
     },
     "/DIR/FAR.TXT starts at cluster 4000, outside the data area"},
    {"OverlappingPartitionRecords",
     [](const std::string& p) {
         // Partition 1 starts a cylinder early in every copy of the parameter sector.
         for (size_t block : {0u, 14400u, 28800u})
             patch_file(p, block * kBlock + 195 + 2, std::string("\xC0\x37", 2)); // 14256
     },
     "partitions 0 and 1 overlap"},
    {"GarbageParameterSector",
     [](const std::string& p) { patch_file(p, 0, std::string(512, '\x5A')); },
     "block 0 holds no parameter sector"},
    {"ParameterSectorCopyDiffers",
     [](const std::string& p) { patch_file(p, kPartition1 + 215, "\x01"); },
     "partition 1: its first block is not the unit's parameter sector"},
    {"RecordPastTheLastPartition",
     [](const std::string& p) {
         for (size_t block : {0u, 14400u, 28800u})
             patch_file(p, block * kBlock + 11 + 4 * 21, "\x01");
     },
     "partition 4: a record past the last partition is not zero"},
    {"RecordOfAnotherSectorSize",
     [](const std::string& p) {
         for (size_t block : {0u, 14400u, 28800u})
             patch_file(p, block * kBlock + 11 + 2 * 21 + 1, "\x04");
     },
     "partition 2: 1024 bytes per sector, not 512"},
    {"LostClusters",
     [](const std::string& p) { both_fats(p, std::string("\xF8\xFF\xFF\xFF\x0F", 5)); },
     "partition 1: 1 clusters are in use but belong to no file"},
    {"ChainThatLoops",
     [](const std::string& p) {
         both_fats(p, std::string("\xF8\xFF\xFF\x03\x20\x00", 6)); // 2 -> 3 -> 2
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 1000));
     },
     "/A.TXT: its chain loops back to cluster 2"},
    {"ChainIntoABadCluster",
     [](const std::string& p) {
         both_fats(p, std::string("\xF8\xFF\xFF\x03\x70\xFF", 6)); // 2 -> 3, 3 bad
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 1000));
     },
     "leads to a cluster marked bad"},
    {"WrongReservedFatEntry",
     [](const std::string& p) { both_fats(p, std::string("\xF8\xFF\x0F", 3)); },
     "partition 1: FAT entry 1 is"},
    {"SystemAreaOnABadTrack", [](const std::string& p) { describe(p, "bad 100 0\n"); },
     "partition 1: its system area lies on the bad track cylinder 100, head 0, which has no "
     "alternate"},
    {"ChainMarkedFree",
     [](const std::string& p) {
         both_fats(p, std::string("\xF8\xFF\xFF\x00\x00\x00", 6));
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 100));
     },
     "/A.TXT: cluster 2 of its chain is marked free"},
    {"ChainPastTheLastCluster",
     [](const std::string& p) {
         both_fats(p, std::string("\xF8\xFF\xFF\x00\x0F\x00", 6)); // 2 -> 3840
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 10000));
     },
     "/A.TXT: cluster 2 leads to cluster 3840, past the last cluster"},
    {"SizeWithoutACluster",
     [](const std::string& p) { patch_file(p, kRoot1 + 32, entry("A       TXT", 0, 100)); },
     "/A.TXT: 100 bytes but no cluster"},
    // Partition 1's record (from byte 32) and partition 2's (from 53).
    {"ReservedSectors", [](const std::string& p) { in_every_copy(p, 35, "\x03"); },
     "partition 1: 3 reserved sectors, not 2"},
    {"OneFat", [](const std::string& p) { in_every_copy(p, 37, "\x01"); },
     "partition 1: 1 FATs, not 2"},
    {"RootEntries", [](const std::string& p) { in_every_copy(p, 39, "\x02"); },
     "partition 1: 512 root directory entries, not 256"},
    {"MediaDescriptor", [](const std::string& p) { in_every_copy(p, 42, "\xF0"); },
     "partition 1: 240 as the media descriptor, not 248"},
    {"SectorsPerFat", [](const std::string& p) { in_every_copy(p, 43, "\x1F"); },
     "partition 1: 31 sectors per FAT, not 32"},
    {"PastTheUnitsEnd",
     [](const std::string& p) { in_every_copy(p, 61, std::string("\x30\x3C", 2)); },
     "partition 2: ends at block 44207, past the unit's last block 44063"},
    // The parameter sector, changed in every partition's copy.
    {"LastPartitionPastTheEighth",
     [](const std::string& p) {
         for (size_t block : {0u, 14400u, 28800u})
             patch_file(p, block * kBlock + 215, "\x08");
     },
     "block 0 names partition 8 as the last"},
    {"NoDriveCharacteristicsCommand",
     [](const std::string& p) {
         for (size_t block : {0u, 14400u, 28800u})
             patch_file(p, block * kBlock + 179, std::string(1, '\0'));
     },
     "the copy of the drive characteristics does not begin with the command 0xC2"},
    {"CardToldOfMoreHeadsThanTheDriveHas",
     [](const std::string& p) {
         for (size_t block : {0u, 14400u, 28800u})
             patch_file(p, block * kBlock + 188, "\x08");
     },
     "the card was told of 9 heads, the drive has 8"},
    {"StartBlockPastTheEighthPartition",
     [](const std::string& p) {
         for (size_t block : {0u, 14400u, 28800u})
             patch_file(p, block * kBlock + 195 + 16, "\x01");
     },
     "a start block past the eighth partition is not zero"},
    {"ClusterSizeTheCardNeverMakes",
     [](const std::string& p) {
         for (size_t block : {0u, 14400u, 28800u})
             patch_file(p, block * kBlock + 11 + 21 + 2, "\x05");
     },
     "partition 1: 5 sectors per cluster, not 4 to 32 in steps of 4"},
    {"StartOffACylinder",
     [](const std::string& p) {
         for (size_t block : {0u, 14400u, 28800u})
             patch_file(p, block * kBlock + 195 + 4, "\x81"); // 28801
     },
     "partition 2: block 28801 does not begin a cylinder of 144 blocks"},
    {"SizeOfPartCylinders",
     [](const std::string& p) {
         for (size_t block : {0u, 14400u, 28800u})
             patch_file(p, block * kBlock + 11 + 2 * 21 + 8, "\x9F"); // 15263 sectors
     },
     "partition 2: 15263 sectors are not whole cylinders of 144 blocks"},
    // The drive's tracks as its description gives them, against the unit's layout: the
    // partitions lie on cylinders 0-99, 100-199 and 200-305 and no cylinder is kept for
    // alternates.
    {"AlternateInsideAPartition",
     [](const std::string& p) { describe(p, "alternate 10 2 250 3\n"); },
     "partition 2: it holds the alternate track of cylinder 10, head 2 (alternate cylinder 250, "
     "head 3)"},
    {"AlternateInASystemArea", [](const std::string& p) { describe(p, "alternate 10 2 100 0\n"); },
     "partition 1: its system area holds the alternate track of cylinder 10, head 2"},
    {"AlternateOnABadTrack",
     [](const std::string& p) { describe(p, "alternate 10 2 250 3\nbad 250 3\n"); },
     "the alternate of cylinder 10, head 2 (alternate cylinder 250, head 3) is itself a bad "
     "track"},
    {"AlternateOfAnAlternate",
     [](const std::string& p) { describe(p, "alternate 10 2 250 3\nalternate 250 3 251 0\n"); },
     "the alternate of cylinder 10, head 2 (alternate cylinder 250, head 3) is itself a bad "
     "track"},
    {"BadTrackWithAndWithoutAnAlternate",
     [](const std::string& p) { describe(p, "alternate 10 2 250 3\nbad 10 2\n"); },
     "the bad track cylinder 10, head 2 is given both with an alternate and without one"},
    {"AlternateOutsideTheCardsCylinders",
     [](const std::string& p) {
         // The card was told of 305 cylinders (304 at bytes 189-190, high byte first).
         for (size_t block : {0u, 14400u, 28800u})
             patch_file(p, block * kBlock + 190, "\x30");
         describe(p, "alternate 10 2 305 0\n");
     },
     "lies outside the 305 cylinders and 8 heads the card was given"},
};

class PlantedFault : public ::testing::TestWithParam<Fault> {};

TEST_P(PlantedFault, CheckFindsIt) {
    TempDir dir;
    ASSERT_EQ(
        testing_support::prepare_drive(dir.path(), {}, testing_support::kThreePartitionAnswers)
            .status,
        0);
    auto clean = image_tool({"check", "vm7400-unit0.img"}, dir.path());
    ASSERT_EQ(clean.status, 0) << clean.out;
    GetParam().plant(dir.file("vm7400-unit0.img"));
    auto result = image_tool({"check", "vm7400-unit0.img"}, dir.path());
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find(GetParam().found), std::string::npos) << result.out;
}

TEST_P(PlantedFault, ImportRefusesItAndChangesNothing) {
    TempDir dir;
    ASSERT_EQ(
        testing_support::prepare_drive(dir.path(), {}, testing_support::kThreePartitionAnswers)
            .status,
        0);
    // Sound images of every partition, taken before the fault.
    for (const char* part : {"0", "1", "2"})
        ASSERT_EQ(image_tool({"export", "vm7400-unit0.img", part, std::string("p") + part + ".img"},
                             dir.path())
                      .status,
                  0);
    GetParam().plant(dir.file("vm7400-unit0.img"));
    ASSERT_EQ(image_tool({"check", "vm7400-unit0.img"}, dir.path()).status, 1);
    testing_support::Snapshot before = testing_support::snapshot(dir.path());
    for (const char* part : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("partition ") + part);
        auto result = image_tool(
            {"import", "vm7400-unit0.img", part, std::string("p") + part + ".img"}, dir.path());
        EXPECT_EQ(result.status, 65) << result.err;
        EXPECT_EQ(testing_support::lines_of(result.err).size(), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("vm7400img: vm7400-unit0.img: ", 0), 0u) << result.err;
        EXPECT_EQ(result.out, "");
        for (const std::string& change : testing_support::compare_snapshots(
                 before, testing_support::snapshot(dir.path()), {}, {}))
            ADD_FAILURE() << change;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, PlantedFault, ::testing::ValuesIn(kFaults),
                         [](const auto& test) { return std::string(test.param.name); });

// Descriptions no program opens: check and import refuse them alike, at the start.
struct RefusedDescription {
    const char* name;
    const char* lines;
    const char* found;
};

void PrintTo(const RefusedDescription& c, std::ostream* out) {
    *out << c.name;
}

const RefusedDescription kRefusedDescriptions[] = {
    {"AlternateServingTwoBadTracks", "alternate 10 2 305 7\nalternate 11 2 305 7\n",
     "an alternate that serves two bad tracks"},
    {"AlternateOutsideTheDrive", "alternate 10 2 306 0\n", "an alternate lies outside the drive"},
    {"AlternateOnAHeadTheDriveLacks", "alternate 10 2 300 8\n", "cannot read this line"},
    {"BadTrackWithTwoAlternates", "alternate 10 2 305 7\nalternate 10 2 305 6\n",
     "a bad track with two alternates"},
};

class RefusedDescriptionCase : public ::testing::TestWithParam<RefusedDescription> {};

TEST_P(RefusedDescriptionCase, CheckAndImportRefuseItAndChangeNothing) {
    TempDir dir;
    ASSERT_EQ(
        testing_support::prepare_drive(dir.path(), {}, testing_support::kThreePartitionAnswers)
            .status,
        0);
    ASSERT_EQ(image_tool({"export", "vm7400-unit0.img", "1", "p1.img"}, dir.path()).status, 0);
    describe(dir.file("vm7400-unit0.img"), GetParam().lines);
    testing_support::Snapshot before = testing_support::snapshot(dir.path());
    auto check = image_tool({"check", "vm7400-unit0.img"}, dir.path());
    auto import = image_tool({"import", "vm7400-unit0.img", "1", "p1.img"}, dir.path());
    for (const auto& result : {check, import}) {
        EXPECT_EQ(result.status, 64) << result.err;
        EXPECT_EQ(testing_support::lines_of(result.err).size(), 1u) << result.err;
        EXPECT_NE(result.err.find(GetParam().found), std::string::npos) << result.err;
    }
    EXPECT_EQ(check.err, import.err);
    for (const std::string& change :
         testing_support::compare_snapshots(before, testing_support::snapshot(dir.path()), {}, {}))
        ADD_FAILURE() << change;
}

INSTANTIATE_TEST_SUITE_P(Descriptions, RefusedDescriptionCase,
                         ::testing::ValuesIn(kRefusedDescriptions),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(PlantedFaultElsewhere, CheckReadsVolumesOf256ByteSectors) {
    TempDir dir;
    ASSERT_EQ(testing_support::prepare_drive(dir.path(),
                                             {"--sector-size", "0=256", "--geometry", "0=40x4"},
                                             "\ny\n\n\n1\n\n\n\n\n4\n40\n\nn\nSMALL\n\n")
                  .status,
              0);
    ASSERT_EQ(image_tool({"check", "vm7400-unit0.img"}, dir.path()).status, 0);
    // The second FAT begins at block 34 of 256 bytes.
    patch_file(dir.file("vm7400-unit0.img"), 34 * 256 + 7, "\x44");
    auto result = image_tool({"check", "vm7400-unit0.img"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("partition 0: the FAT copies differ, first at byte 7"),
              std::string::npos)
        << result.out;
}

TEST(PlantedFaultElsewhere, InfoSaysPlainlyWhatCannotBeRead) {
    TempDir dir;
    ASSERT_EQ(
        testing_support::prepare_drive(dir.path(), {}, testing_support::kThreePartitionAnswers)
            .status,
        0);
    // Partition 2's record claims 1024-byte sectors, in every copy of the sector.
    for (size_t block : {0u, 14400u, 28800u})
        patch_file(dir.file("vm7400-unit0.img"), block * kBlock + 11 + 2 * 21 + 1, "\x04");
    auto info = testing_support::drive_info(dir.path());
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["partitions"][0]["label"], "FIRST      ");
    EXPECT_TRUE(info["partitions"][2]["clusters"].is_null());
    EXPECT_TRUE(info["partitions"][2]["label"].is_null());
    ASSERT_EQ(info["problems"].size(), 1u);
    EXPECT_EQ(info["problems"][0], "partition 2: 1024 bytes per sector, not 512");
    auto text = image_tool({"info", "vm7400-unit0.img"}, dir.path());
    EXPECT_NE(text.out.find("Cannot be read as it should: partition 2: 1024 bytes per sector"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(image_tool({"export", "vm7400-unit0.img", "2", "p2.img"}, dir.path()).status, 65);
    EXPECT_EQ(image_tool({"export", "vm7400-unit0.img", "0", "p0.img"}, dir.path()).status, 0);

    patch_file(dir.file("vm7400-unit0.img"), 0, std::string(16, '\xE5'));
    info = testing_support::drive_info(dir.path());
    EXPECT_EQ(info["parameter_sector"], false);
    EXPECT_TRUE(info["partitions"].empty());
    ASSERT_EQ(info["problems"].size(), 1u);
    EXPECT_NE(info["problems"][0].get<std::string>().find("block 0 holds no parameter sector"),
              std::string::npos);
}

} // namespace
