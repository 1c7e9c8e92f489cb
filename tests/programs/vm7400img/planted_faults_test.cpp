// vm7400img check against faults planted in a freshly prepared drive, each in its own copy:
// every one must be found, with a line that names it, and exit status 1; and import, into
// any partition, must refuse every one of them (65) without changing a byte of the drive.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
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

// Where cluster `n` of partition 1 begins in the image.
constexpr size_t cluster1(unsigned n) {
    return kPartition1 + (82 + (n - 2) * 16) * kBlock;
}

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

// A directory entry of a subdirectory.
std::string directory(const char* name, uint16_t cluster) {
    std::string e = entry(name, cluster, 0);
    e[11] = 0x10;
    return e;
}

// The FAT's first bytes in both copies: media and reserved entries, then entries from 2.
void both_fats(const std::string& path, const std::string& bytes) {
    patch_file(path, kFat1, bytes);
    patch_file(path, kFat2, bytes);
}

// The same bytes at `offset` in each copy of the parameter sector (the first block of
// every partition).
void every_copy(const std::string& path, size_t offset, const std::string& bytes) {
    for (size_t block : {0u, 14400u, 28800u})
        patch_file(path, block * kBlock + offset, bytes);
}

// A track the drive's description records as bad without an alternate.
void record_bad_track(const std::string& image, int cylinder, int head) {
    std::ofstream(image + ".drive", std::ios::app) << "bad " << cylinder << " " << head << "\n";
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
    {"EmptyFileWithACluster",
     [](const std::string& p) {
         both_fats(p, std::string("\xF8\xFF\xFF\xFF\x0F\x00", 6));
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 0));
     },
     "/A.TXT: 0 bytes do not fit its chain of 1 clusters"},
    {"FileWithBytesButNoCluster",
     [](const std::string& p) { patch_file(p, kRoot1 + 32, entry("A       TXT", 0, 100)); },
     "/A.TXT: 100 bytes but no cluster"},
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
    {"ChainLoop",
     [](const std::string& p) {
         // Cluster 2 links to 3, and 3 back to 2.
         both_fats(p, std::string("\xF8\xFF\xFF\x03\x20\x00", 6));
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 20000));
     },
     "/A.TXT: its chain loops back to cluster 2"},
    {"ChainPastTheLastCluster",
     [](const std::string& p) {
         // Cluster 2 links to 1280; partition 1 has clusters 2-895.
         both_fats(p, std::string("\xF8\xFF\xFF\x00\x05\x00", 6));
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 20000));
     },
     "/A.TXT: cluster 2 leads to cluster 1280, past the last cluster 895"},
    {"BadClusterInsideAChain",
     [](const std::string& p) {
         // Cluster 2 links to 3, which is marked bad.
         both_fats(p, std::string("\xF8\xFF\xFF\x03\x70\xFF", 6));
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 20000));
     },
     "/A.TXT: cluster 3 of its chain is marked bad"},
    {"FaultInASubdirectoryPastClusterTwo",
     [](const std::string& p) {
         // /DIR holds cluster 5 alone; its one entry starts past the data area.
         both_fats(p, std::string("\xF8\xFF\xFF\x00\x00\x00\x00\xF0\xFF", 9));
         patch_file(p, kRoot1 + 32, directory("DIR        ", 5));
         patch_file(p, cluster1(5), entry("FAR     TXT", 4000, 10));
     },
     "/DIR/FAR.TXT starts at cluster 4000, outside the data area"},
    {"DirectoryThatPointsBackAtItsParent",
     [](const std::string& p) {
         // /DIR at cluster 2 holds SUB, a directory that starts at cluster 2 again.
         both_fats(p, std::string("\xF8\xFF\xFF\xFF\x0F\x00", 6));
         patch_file(p, kRoot1 + 32, directory("DIR        ", 2));
         patch_file(p, cluster1(2), directory("SUB        ", 2));
     },
     "cluster 2 is in two chains (/DIR and /DIR/SUB)"},
    {"DirectoriesNestedTooDeep",
     [](const std::string& p) {
         // A chain of 40 directories, each the only entry of its parent, cluster n + 2 at
         // depth n: each cluster ends its chain.
         std::string fat("\xF8\xFF\xFF", 3);
         for (int pair = 0; pair < 20; ++pair)
             fat += std::string("\xFF\xFF\xFF", 3);
         both_fats(p, fat);
         patch_file(p, kRoot1 + 32, directory("D          ", 2));
         for (unsigned n = 2; n < 41; ++n)
             patch_file(p, cluster1(n), directory("D          ", static_cast<uint16_t>(n + 1)));
     },
     "/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D/D: directories nested "
     "deeper than 32"},
    {"BadTrackClusterNotMarkedBad",
     [](const std::string& p) {
         // Cylinder 150, head 0: blocks 7200-7217 of partition 1, clusters 446 and 447.
         record_bad_track(p, 150, 0);
     },
     "partition 1: cluster 446 lies on a bad track without an alternate but is not marked bad"},
    {"SystemAreaOnABadTrack", [](const std::string& p) { record_bad_track(p, 100, 0); },
     "partition 1: its system area lies on the bad track cylinder 100, head 0, which has no "
     "alternate"},
    {"OverlappingPartitionRecords",
     [](const std::string& p) {
         // Partition 1 starts a cylinder early in every copy of the parameter sector.
         every_copy(p, 195 + 2, std::string("\xC0\x37", 2)); // 14256
     },
     "partitions 0 and 1 overlap"},
    {"OverlappingRecordsPastTheFirst",
     [](const std::string& p) {
         // Partition 1 a cylinder longer, into partition 2; partition 0 overlaps neither.
         every_copy(p, 11 + 21 + 8, std::string("\xD0\x38", 2)); // 14544 sectors
     },
     "partitions 1 and 2 overlap (blocks 14400-28943 and 28800-44063)"},
    {"GarbageParameterSector",
     [](const std::string& p) { patch_file(p, 0, std::string(512, '\x5A')); },
     "block 0 holds no parameter sector"},
    {"ParameterSectorCopyDiffers",
     [](const std::string& p) { patch_file(p, kPartition1 + 215, "\x01"); },
     "partition 1: its first block is not the unit's parameter sector"},
    {"RecordPastTheLastPartition", [](const std::string& p) { every_copy(p, 11 + 4 * 21, "\x01"); },
     "partition 4: a record past the last partition is not zero"},
    {"RecordOfAnotherSectorSize",
     [](const std::string& p) { every_copy(p, 11 + 2 * 21 + 1, "\x04"); },
     "partition 2: 1024 bytes per sector, not 512"},
    {"LostClusters",
     [](const std::string& p) { both_fats(p, std::string("\xF8\xFF\xFF\xFF\x0F", 5)); },
     "partition 1: 1 clusters are in use but belong to no file"},
    {"ChainIntoABadCluster",
     [](const std::string& p) {
         both_fats(p, std::string("\xF8\xFF\xFF\x03\x70\xFF", 6)); // 2 -> 3, 3 bad
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 1000));
     },
     "/A.TXT: cluster 3 of its chain is marked bad"},
    {"WrongReservedFatEntry",
     [](const std::string& p) { both_fats(p, std::string("\xF8\xFF\x0F", 3)); },
     "partition 1: FAT entry 1 is"},
    {"ChainMarkedFree",
     [](const std::string& p) {
         both_fats(p, std::string("\xF8\xFF\xFF\x00\x00\x00", 6));
         patch_file(p, kRoot1 + 32, entry("A       TXT", 2, 100));
     },
     "/A.TXT: cluster 2 of its chain is marked free"},
    // Partition 1's record (from byte 32) and partition 2's (from 53).
    {"ReservedSectors", [](const std::string& p) { every_copy(p, 35, "\x03"); },
     "partition 1: 3 reserved sectors, not 2"},
    {"OneFat", [](const std::string& p) { every_copy(p, 37, "\x01"); },
     "partition 1: 1 FATs, not 2"},
    {"RootEntries", [](const std::string& p) { every_copy(p, 39, "\x02"); },
     "partition 1: 512 root directory entries, not 256"},
    {"MediaDescriptor", [](const std::string& p) { every_copy(p, 42, "\xF0"); },
     "partition 1: 240 as the media descriptor, not 248"},
    {"SectorsPerFat", [](const std::string& p) { every_copy(p, 43, "\x1F"); },
     "partition 1: 31 sectors per FAT, not 32"},
    {"PastTheUnitsEnd", [](const std::string& p) { every_copy(p, 61, std::string("\x30\x3C", 2)); },
     "partition 2: ends at block 44207, past the unit's last block 44063"},
    // The parameter sector, changed in every partition's copy.
    {"LastPartitionPastTheEighth", [](const std::string& p) { every_copy(p, 215, "\x08"); },
     "block 0 names partition 8 as the last"},
    {"NoDriveCharacteristicsCommand",
     [](const std::string& p) { every_copy(p, 179, std::string(1, '\0')); },
     "the copy of the drive characteristics does not begin with the command 0xC2"},
    {"CardToldOfMoreHeadsThanTheDriveHas", [](const std::string& p) { every_copy(p, 188, "\x08"); },
     "the card was told of 9 heads, the drive has 8"},
    {"StartBlockPastTheEighthPartition",
     [](const std::string& p) { every_copy(p, 195 + 16, "\x01"); },
     "a start block past the eighth partition is not zero"},
    {"ClusterSizeTheCardNeverMakes",
     [](const std::string& p) { every_copy(p, 11 + 21 + 2, "\x05"); },
     "partition 1: 5 sectors per cluster, not 4 to 32 in steps of 4"},
    // Partition 2 with 4-sector clusters and 82 + 4085 x 4 sectors: one cluster more than
    // a 12-bit FAT counts, the smallest FAT16 volume.
    {"ClusterCountOfAFat16Volume",
     [](const std::string& p) {
         every_copy(p, 11 + 2 * 21 + 2, "\x04");
         every_copy(p, 11 + 2 * 21 + 8, std::string("\x26\x40", 2)); // 16422 sectors
     },
     "partition 2: 4085 clusters, more than a 12-bit FAT counts (4084)"},
    {"StartOffACylinder", [](const std::string& p) { every_copy(p, 195 + 4, "\x81"); }, // 28801
     "partition 2: block 28801 does not begin a cylinder of 144 blocks"},
    {"SizeOfPartCylinders",
     [](const std::string& p) { every_copy(p, 11 + 2 * 21 + 8, "\x9F"); }, // 15263 sectors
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

// The faults of partition 1's volume (its first block, its FATs, chains and directories),
// which an import of partition 1 replaces whole: importing it again is how a volume a
// killed import or a FAT writer stopped halfway left is mended.
const std::set<std::string> kMendedByAnImport = {
    "FatCopiesDiffer",
    "CrossLinkedChains",
    "ChainIntoTheReservedRange",
    "EntryBeyondTheDataArea",
    "SizeLargerThanItsChain",
    "EmptyFileWithACluster",
    "FileWithBytesButNoCluster",
    "WrongMediaEntry",
    "SubdirectoryEntryBeyondTheDataArea",
    "ChainLoop",
    "ChainPastTheLastCluster",
    "BadClusterInsideAChain",
    "FaultInASubdirectoryPastClusterTwo",
    "DirectoryThatPointsBackAtItsParent",
    "DirectoriesNestedTooDeep",
    "BadTrackClusterNotMarkedBad",
    "LostClusters",
    "ChainIntoABadCluster",
    "WrongReservedFatEntry",
    "ChainMarkedFree",
    "ParameterSectorCopyDiffers",
};

// Import writes nothing into a drive check faults, but for the volume it replaces: an
// import of partition 1 mends a fault of partition 1's volume (the clusters the drive's
// FAT marks bad stay marked), and leaves a drive check passes.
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
    bool mended = kMendedByAnImport.count(GetParam().name) != 0;
    for (const char* part : {"0", "2", "1"}) {
        SCOPED_TRACE(std::string("partition ") + part);
        auto result = image_tool(
            {"import", "vm7400-unit0.img", part, std::string("p") + part + ".img"}, dir.path());
        if (mended && std::string(part) == "1") {
            EXPECT_EQ(result.status, 0) << result.err;
            auto check = image_tool({"check", "vm7400-unit0.img"}, dir.path());
            EXPECT_EQ(check.status, 0) << check.out;
            continue;
        }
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
    EXPECT_EQ(info["partitions"][0]["label"], "FIRST");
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

// What is sound is no fault: an empty file without a cluster, a file in a directory past
// cluster 2, chains that reach or start at a partition's last cluster; and an export of a
// power-of-two cluster size says nothing on standard error.
TEST(PlantedFaultElsewhere, SoundContentsPassTheCheck) {
    TempDir dir;
    ASSERT_EQ(
        testing_support::prepare_drive(dir.path(), {}, testing_support::kThreePartitionAnswers)
            .status,
        0);
    std::string p = dir.file("vm7400-unit0.img");
    // /DIR at cluster 5, /DIR/A.TXT at cluster 6 (100 bytes), /EMPTY.TXT without a cluster.
    both_fats(p, std::string("\xF8\xFF\xFF\x00\x00\x00\x00\xF0\xFF\xFF\x0F", 11));
    // /LAST.TXT on clusters 894 and 895, the last of partition 1: entries 894-895 are
    // bytes 1341-1343.
    for (size_t fat : {kFat1, kFat2})
        patch_file(p, fat + 1341, "\x7F\xF3\xFF");
    patch_file(p, kRoot1 + 32,
               directory("DIR        ", 5) + entry("EMPTY   TXT", 0, 0) +
                   entry("LAST    TXT", 894, 2 * 16 * 512));
    patch_file(p, cluster1(5), entry("A       TXT", 6, 100));
    // Partition 2 (106 cylinders from block 28800, clusters 2-949): /END.TXT on cluster
    // 949 alone, entry 949 in bytes 1423-1424.
    for (size_t fat : {28802u, 28834u})
        patch_file(p, fat * kBlock + 1423, "\xF0\xFF");
    patch_file(p, (28800 + 66) * kBlock + 32, entry("END     TXT", 949, 1));
    auto result = image_tool({"check", "vm7400-unit0.img"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "vm7400-unit0.img: 3 partitions checked, no problems\n");
    auto info = testing_support::drive_info(dir.path());
    EXPECT_EQ(info["partitions"][1]["files"], 3);
    EXPECT_EQ(info["partitions"][1]["directories"], 1);
    EXPECT_EQ(info["partitions"][2]["files"], 1);
    auto exported = image_tool({"export", "vm7400-unit0.img", "1", "p1.img"}, dir.path());
    EXPECT_EQ(exported.status, 0);
    EXPECT_EQ(exported.err, "");
}

// A partition whose system area reaches past block 65535 of a large unit: the card's
// system writes it, and a reader finds it, with 16-bit block numbers. Its data area may
// reach past that block (the fresh drives of the sweep below have such partitions).
TEST(PlantedFaultElsewhere, CheckFindsASystemAreaPastTheSixteenBitBlocks) {
    TempDir dir;
    ASSERT_EQ(testing_support::prepare_drive(dir.path(), {"--geometry", "0=1023x8"},
                                             "\ny\n\n32\n\n\n\n\n\n\n1023\n\nn\nBIG\n\n")
                  .status,
              0);
    ASSERT_EQ(image_tool({"check", "vm7400-unit0.img"}, dir.path()).status, 0);
    // Partition 0 (455 cylinders, 65520 blocks) moved up to cylinder 455, block 65520.
    patch_file(dir.file("vm7400-unit0.img"), 195, std::string("\xF0\xFF", 2));
    auto result = image_tool({"check", "vm7400-unit0.img"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find(
                  "partition 0: its system area ends at block 65601, past the 16-bit block 65535"),
              std::string::npos)
        << result.out;
}

// A head of the drive that the card was not told of holds no block: a bad track there,
// without an alternate, is no bad cluster nor a system area on a bad track, and a volume
// exported before it was recorded goes back whole.
TEST(PlantedFaultElsewhere, ABadTrackOnAHeadTheCardDoesNotCountIsNoFault) {
    TempDir dir;
    ASSERT_EQ(testing_support::prepare_drive(dir.path(), {"--geometry", "0=40x2"},
                                             "\ny\n\n\n\n\n\n\n\n1\n40\n\nn\nONE\n\n")
                  .status,
              0);
    ASSERT_EQ(image_tool({"export", "vm7400-unit0.img", "0", "p0.img"}, dir.path()).status, 0);
    // Head 1 of cylinder 0 beside the system area, of cylinder 20 beside clusters 20-21.
    record_bad_track(dir.file("vm7400-unit0.img"), 0, 1);
    record_bad_track(dir.file("vm7400-unit0.img"), 20, 1);
    auto result = image_tool({"check", "vm7400-unit0.img"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "vm7400-unit0.img: 1 partition checked, no problems\n");
    EXPECT_EQ(testing_support::drive_info(dir.path())["partitions"][0]["bad_clusters"], 0);
    auto imported = image_tool({"import", "vm7400-unit0.img", "0", "p0.img"}, dir.path());
    EXPECT_EQ(imported.status, 0) << imported.err;
}

// A check of one partition says that partition's problems only: partition 2 off its
// cylinder in every copy of the parameter sector is no fault of partition 0.
TEST(PlantedFaultElsewhere, ACheckOfOnePartitionSaysItsOwnProblemsOnly) {
    TempDir dir;
    ASSERT_EQ(
        testing_support::prepare_drive(dir.path(), {}, testing_support::kThreePartitionAnswers)
            .status,
        0);
    every_copy(dir.file("vm7400-unit0.img"), 195 + 2 * 2, std::string("\x92\x70", 2)); // 28818
    auto zero = image_tool({"check", "vm7400-unit0.img", "0"}, dir.path());
    EXPECT_EQ(zero.status, 0) << zero.out;
    auto two = image_tool({"check", "vm7400-unit0.img", "2"}, dir.path());
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.out.find("partition 2: block 28818 does not begin a cylinder"), std::string::npos)
        << two.out;
}

} // namespace
