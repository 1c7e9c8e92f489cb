// The file module on drives that vm7400init prepared, with 512- and 256-byte sectors and
// with a bad track whose clusters are marked bad: every change read back through a fresh
// open of the drive, and the unit judged by the validator that `check` runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/drive_cases.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"
#include "unit/fat_files.h"
#include "unit/unit_validator.h"

namespace {

using img::FatFiles;
using img::FileEntry;
using testing_support::drive_case;
using testing_support::read_file;
using testing_support::TempDir;

// Each name serves twice: drive_case() looks up the preparation by it, and it names the directory
// under root_ from which SetUp copies that drive's files.
const char* const kFileDrives[] = {"ThreePartitions", "FivePartitions256ByteSectors",
                                   "OneHeadBadTrackWithoutAlternate"};

// The same size and seed give the same bytes, so a test rebuilds the expected contents from the
// two numbers instead of keeping them. Each byte is the low eight bits of one generator output.
std::vector<uint8_t> payload(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// A drive and partition 0's files, opened for writing.
struct Opened {
    // Declared before files, so that at the end of a scope files is destroyed first and the unit
    // it was opened on after it.
    std::unique_ptr<img::PreparedUnit> unit;
    std::unique_ptr<FatFiles> files;
};

// Preparing a drive means running the utility, so it is done once per suite into root_. Each test
// then works on its own copy in dir_ and may damage it without touching the next test's drive. A
// test lets go of one open before it makes the next, so that what it checks has come from the
// image file.
class FileModule : public ::testing::TestWithParam<const char*> {
  protected:
    // Runs once before the first test of a suite. SmallVolume inherits it, so that suite prepares
    // the three drives again after FileModule's have been removed.
    static void SetUpTestSuite() {
        root_ = new TempDir;
        for (const char* name : kFileDrives) {
            const testing_support::DriveCase& c = drive_case(name);
            std::string dir = root_->file(name);
            std::filesystem::create_directory(dir);
            // An ASSERT returns from this function, so the first drive that fails to prepare ends
            // the setup and the later ones are not made.
            auto result = testing_support::prepare_drive(dir, c.options, c.answers);
            ASSERT_EQ(result.status, 0) << name << ": " << result.err;
        }
    }
    static void TearDownTestSuite() {
        // Deleting the TempDir removes the prepared drives with it. The pointer is cleared because
        // the derived suite sets it anew.
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override {
        // The image and its description belong together, so both are copied, from the directory
        // named by the test's parameter.
        for (const char* file : {"vm7400-unit0.img", "vm7400-unit0.img.drive"})
            std::filesystem::copy_file(root_->file(std::string(GetParam()) + "/" + file),
                                       dir_.file(file));
    }
    std::string drive() const { return dir_.file("vm7400-unit0.img"); }

    // Reports a failed open through EXPECT, since a gtest ASSERT cannot return from a function
    // with a result. Whatever could not be opened stays null in the returned pair.
    Opened open() const {
        Opened opened;
        img::Failure failure;
        opened.unit = img::PreparedUnit::open(drive(), sim::Access::Write, &failure);
        EXPECT_TRUE(opened.unit) << failure.message;
        // Partition 0 is tried only on a unit that opened, which keeps the unit's own failure
        // message in place for the next check.
        if (opened.unit)
            opened.files = FatFiles::open(*opened.unit, 0, &failure);
        EXPECT_TRUE(opened.files) << failure.message;
        return opened;
    }
    // Every fault `check` finds, as one text.
    std::string faults() const {
        // Opens the drive itself, so a caller closes its own Opened first, by leaving its scope or
        // by assigning {}.
        Opened opened = open();
        std::string all;
        // One fault a line. A unit without faults gives the empty string, so comparing with ""
        // prints the faults themselves when a test fails.
        for (const img::Problem& p : img::unit_faults(*opened.unit))
            all += p.text + "\n";
        return all;
    }
    // Goes through a fresh open, so the bytes come from the image file and not from anything the
    // writing FatFiles still held. It too expects the caller to have closed the drive.
    std::vector<uint8_t> read_back(const std::string& path) const {
        Opened opened = open();
        std::vector<uint8_t> data;
        img::Failure failure;
        EXPECT_TRUE(opened.files->read_file(path, &data, &failure)) << failure.message;
        return data;
    }

    TempDir dir_;
    // Shared by a suite's tests, which take copies from it and leave its contents as they are.
    static TempDir* root_;
};

TempDir* FileModule::root_ = nullptr;

// A FAT date keeps the years since 1980 from bit 9, the month from bit 5 and the day below: 2048 +
// 96 + 3 = 0x0863.
constexpr uint16_t kDate = (4 << 9) | (3 << 5) | 3;     // 1984-03-03
// Seconds are stored halved, so 21 stands for 42. The whole is 28672 + 1120 + 21 = 0x7475.
constexpr uint16_t kTime = (14 << 11) | (35 << 5) | 21; // 14:35:42

TEST_P(FileModule, AFileThreeDirectoriesDeepReadsBackAsWritten) {
    {
        // The inner scope closes the drive before faults() and read_back() open it again.
        Opened o = open();
        img::Failure failure;
        // Parents come before their children. The second path has no leading slash and still
        // starts at the root.
        for (const char* path : {"/A", "A/B", "/A/B/C"})
            ASSERT_TRUE(o.files->make_directory(path, kDate, kTime, &failure)) << failure.message;
        // Three and a half clusters, so the last one is partly used.
        std::vector<uint8_t> data = payload(o.files->cluster_bytes() * 7 / 2, 1);
        // The path and the name are given in lower case here and read back in upper case below, so
        // both lookup and storage have to fold case.
        ASSERT_TRUE(o.files->write_file("/a/b/c", "deep.bin", data, kDate, kTime, &failure))
            << failure.message;
        // A directory that exists already is refused as a data error, not taken as a success.
        EXPECT_FALSE(o.files->make_directory("/A/B", kDate, kTime, &failure));
        EXPECT_EQ(failure.status, img::kExitData) << failure.message;
    }
    EXPECT_EQ(faults(), "");
    // The temporary Opened lives to the end of this statement, so the drive is closed again before
    // read_back() opens it.
    uint32_t cluster = open().files->cluster_bytes();
    // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of bytes. The
    // multiplication comes before the halving: clusters of 1024 bytes give 3584 bytes, three full
    // clusters and 512 bytes of a fourth.
    EXPECT_TRUE(read_back("A/B/C/DEEP.BIN") == payload(cluster * 7 / 2, 1));
    Opened o = open();
    std::vector<FileEntry> entries;
    img::Failure failure;
    ASSERT_TRUE(o.files->list("/A/B/C", &entries, &failure)) << failure.message;
    // The directory's own "." and ".." entries are not listed, so the file stands alone.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "DEEP.BIN");
    EXPECT_EQ(entries[0].size, o.files->cluster_bytes() * 7 / 2);
    EXPECT_EQ(img::format_date(entries[0].date) + " " + img::format_time(entries[0].time),
              "1984-03-03 14:35:42");
    ASSERT_TRUE(o.files->list("/A", &entries, &failure));
    // One entry also shows that the refused second make_directory left no duplicate of B.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].directory());
    // The entry of /A as the root directory holds it: created, last read and written on
    // the day, no high cluster word (FAT12 has none), its cluster, no size.
    const img::PartitionRecord& r = o.files->record();
    auto view = img::UnitView::partition(*o.unit, 0, &failure);
    ASSERT_TRUE(view);
    std::vector<uint8_t> root(size_t{r.root_sectors()} * r.bytes_per_sector);
    std::string error;
    // The view counts bytes from the partition's start, so the root directory's sector number is
    // turned into a byte offset.
    ASSERT_TRUE(
        view->read(size_t{r.root_start()} * r.bytes_per_sector, root.size(), root.data(), &error));
    const uint8_t* a = nullptr;
    // Directory entries are 32 bytes long. The twelve bytes compared are the name, padded with
    // blanks to 11, and the attribute byte, 0x10 for a directory.
    for (size_t at = 0; at < root.size() && a == nullptr; at += 32)
        if (std::string(reinterpret_cast<const char*>(&root[at]), 12) == "A          \x10")
            a = &root[at];
    ASSERT_NE(a, nullptr);
    // FAT fields are stored low byte first: the time 0x7475 as 75 74, the date 0x0863 as 63 08.
    uint8_t t0 = kTime & 0xFF, t1 = kTime >> 8, d0 = kDate & 0xFF, d1 = kDate >> 8;
    FileEntry found;
    ASSERT_TRUE(o.files->find("/A", &found, &failure));
    uint16_t first = found.first_cluster;
    auto low = [](unsigned v) { return static_cast<uint8_t>(v); };
    auto high = [](unsigned v) { return static_cast<uint8_t>(v >> 8); };
    // Bytes 12 to 31 of the entry, in order: two zero bytes, creation time and date, last access
    // date, high cluster word, write time and date, first cluster, and a four-byte size, which
    // stays 0 for a directory.
    std::vector<uint8_t> expected = {
        0, 0, t0, t1, d0, d1, d0, d1, 0, 0, t0, t1, d0, d1, low(first), high(first), 0, 0, 0, 0,
    };
    EXPECT_EQ(std::vector<uint8_t>(a + 12, a + 32), expected);
    // A path through a file, or to nothing, is no path the partition holds.
    EXPECT_FALSE(o.files->list("/A/B/C/DEEP.BIN/X", &entries, &failure));
    // A path that is not there is a usage error, while a change the partition cannot take is a
    // data error.
    EXPECT_EQ(failure.status, img::kExitUsage);
    std::vector<uint8_t> none;
    EXPECT_FALSE(o.files->read_file("/A/NONE.TXT", &none, &failure));
    EXPECT_EQ(failure.status, img::kExitUsage);
}

// The whole free space in one file: its chain runs around the clusters marked bad, and
// one byte more is refused with the drive left as it was.
TEST_P(FileModule, AFullPartitionTakesEveryFreeClusterAndNotOneByteMore) {
    // Free space is counted in whole clusters, so a file of exactly this size leaves no cluster
    // over and one byte more needs a cluster that does not exist.
    uint64_t free = open().files->free_bytes();
    ASSERT_GT(free, 0u);
    std::string before = read_file(drive());
    {
        Opened o = open();
        img::Failure failure;
        EXPECT_FALSE(
            o.files->write_file("/", "BIG.BIN", payload(free + 1, 2), kDate, kTime, &failure));
        EXPECT_EQ(failure.status, img::kExitData);
        EXPECT_NE(failure.message.find("full"), std::string::npos) << failure.message;
    }
    // Compares the whole image, so even a stray FAT or directory sector written before the refusal
    // would show.
    EXPECT_TRUE(read_file(drive()) == before) << "a refused write changed the drive";
    {
        Opened o = open();
        img::Failure failure;
        ASSERT_TRUE(o.files->write_file("/", "BIG.BIN", payload(free, 2), kDate, kTime, &failure))
            << failure.message;
        EXPECT_EQ(o.files->free_bytes(), 0u);
        // A single byte needs a cluster, and none is left, though the root directory still has
        // room for the entry.
        EXPECT_FALSE(o.files->write_file("/", "ONE.BIN", {1}, kDate, kTime, &failure));
        EXPECT_EQ(failure.status, img::kExitData);
        // A file of no bytes takes no cluster.
        EXPECT_TRUE(o.files->write_file("/", "EMPTY", {}, kDate, kTime, &failure))
            << failure.message;
    }
    EXPECT_EQ(faults(), "");
    EXPECT_TRUE(read_back("/BIG.BIN") == payload(free, 2));
    // Still zero after a fresh open, with EMPTY in the root directory.
    EXPECT_EQ(open().files->free_bytes(), 0u);
}

TEST_P(FileModule, ReplacingAndDeletingGiveTheClustersBack) {
    uint64_t free = open().files->free_bytes();
    uint32_t cluster = open().files->cluster_bytes();
    {
        Opened o = open();
        img::Failure failure;
        ASSERT_TRUE(o.files->make_directory("/SUB", kDate, kTime, &failure)) << failure.message;
        ASSERT_TRUE(
            o.files->write_file("/SUB", "F.TXT", payload(5 * cluster, 3), kDate, kTime, &failure));
        // Five clusters for the file and one for the directory SUB itself.
        EXPECT_EQ(o.files->free_bytes(), free - 6 * cluster);
        // The lower-case name finds F.TXT and replaces it. One byte more than a cluster takes two,
        // so with SUB's own the count falls from six to three.
        ASSERT_TRUE(
            o.files->write_file("/SUB", "f.txt", payload(cluster + 1, 4), kDate, kTime, &failure));
        EXPECT_EQ(o.files->free_bytes(), free - 3 * cluster);
        // A directory that holds a file stays.
        EXPECT_FALSE(o.files->remove("/SUB", &failure));
        EXPECT_EQ(failure.status, img::kExitData);
        EXPECT_NE(failure.message.find("not empty"), std::string::npos) << failure.message;
    }
    EXPECT_EQ(faults(), "");
    EXPECT_TRUE(read_back("/SUB/F.TXT") == payload(cluster + 1, 4));
    {
        Opened o = open();
        img::Failure failure;
        ASSERT_TRUE(o.files->remove("/SUB/F.TXT", &failure)) << failure.message;
        // The file is gone by now, so a second removal is a usage error, unlike the data error for
        // a directory in use.
        EXPECT_FALSE(o.files->remove("/SUB/F.TXT", &failure));
        EXPECT_EQ(failure.status, img::kExitUsage);
        ASSERT_TRUE(o.files->remove("SUB", &failure)) << failure.message;
        std::vector<FileEntry> root;
        // An empty path means the root directory. The volume label has an entry there too but is
        // not listed, so the list can be empty.
        ASSERT_TRUE(o.files->list("", &root, &failure));
        EXPECT_TRUE(root.empty());
    }
    EXPECT_EQ(faults(), "");
    // Back to the starting figure, so SUB's own cluster was freed along with the file's.
    EXPECT_EQ(open().files->free_bytes(), free);
}

// More entries than a cluster of a subdirectory holds (files of no bytes, which take no
// cluster of their own): it grows by a cluster.
TEST_P(FileModule, ASubdirectoryGrowsPastItsFirstCluster) {
    Opened o = open();
    img::Failure failure;
    ASSERT_TRUE(o.files->make_directory("/MANY", kDate, kTime, &failure));
    // With clusters of 1024 bytes this is 32 - 2 = 30 files.
    uint32_t fit = o.files->cluster_bytes() / 32 - 2; // "." and ".." take two
    // Taken after make_directory, so SUB-like costs of the first cluster are already off and only
    // growth can change the figure.
    uint64_t free = o.files->free_bytes();
    auto name = [](uint32_t i) { return std::string("F").append(std::to_string(i)); };
    // The bound is inclusive: fit + 1 files are written, and the last one finds the first cluster
    // full.
    for (uint32_t i = 0; i <= fit; ++i)
        ASSERT_TRUE(o.files->write_file("/MANY", name(i), {}, kDate, kTime, &failure))
            << i << ": " << failure.message;
    EXPECT_EQ(o.files->free_bytes(), free - o.files->cluster_bytes());
    // Closes the drive so that faults() can open it.
    o = {};
    EXPECT_EQ(faults(), "");
    std::vector<FileEntry> entries;
    ASSERT_TRUE(open().files->list("/MANY", &entries, &failure));
    ASSERT_EQ(entries.size(), fit + 1);
    // The listing keeps the order of the entries, so the last name is the one that went into the
    // added cluster.
    EXPECT_EQ(entries.back().name, name(fit));
}

// A unit that check faults is written to by nobody: the change is refused whole.
TEST_P(FileModule, AUnitWithAFaultTakesNoChange) {
    Opened o = open();
    const img::PartitionRecord& r = o.files->record();
    // The second FAT copy's first block, one entry changed.
    uint32_t block = r.start_block + r.fat_start() + r.sectors_per_fat;
    // One sector is enough, since the changed byte lies in the first sector of that copy.
    std::vector<uint8_t> fat(r.bytes_per_sector);
    std::string error;
    ASSERT_TRUE(o.unit->unit().read(block, 1, fat.data(), &error));
    // Flipping a bit makes the copies differ whatever the byte held. In 12-bit packing byte 20
    // holds the upper eight bits of entry 13, so no other entry changes.
    fat[20] ^= 0x01;
    ASSERT_TRUE(o.unit->unit().write(block, 1, fat.data(), &error));
    o = {};
    // Taken after the damage, so the comparison at the end sees only what the refused changes
    // might have written.
    std::string before = read_file(drive());
    o = open();
    img::Failure failure;
    EXPECT_FALSE(o.files->write_file("/", "A.TXT", {1, 2, 3}, kDate, kTime, &failure));
    EXPECT_EQ(failure.status, img::kExitData);
    EXPECT_NE(failure.message.find("the FAT copies differ"), std::string::npos) << failure.message;
    EXPECT_FALSE(o.files->make_directory("/D", kDate, kTime, &failure));
    EXPECT_EQ(failure.status, img::kExitData);
    o = {};
    EXPECT_TRUE(read_file(drive()) == before) << "a refused change wrote to the drive";
}

// The drive's name becomes the last part of the test's name. gtest accepts letters and digits
// there, so a new entry in kFileDrives needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Drives, FileModule, ::testing::ValuesIn(kFileDrives),
                         [](const auto& param) { return std::string(param.param); });

// A root directory has the entries its record gives, the volume label's among them, and
// grows by none: the entry past them is refused with the drive as it was.
class SmallVolume : public FileModule {};

TEST_P(SmallVolume, TheRootDirectoryHoldsItsEntriesAndNotOneMore) {
    Opened o = open();
    img::Failure failure;
    uint32_t entries = o.files->record().root_entries;
    uint32_t put = 0;
    // Stops at the first refusal, with put holding the number of files accepted. The bound ends
    // the loop even if nothing is refused, and the count below then fails. With 64 entries, R0 to
    // R62 would fit and put would be 63.
    for (; put < entries; ++put)
        if (!o.files->write_file("/", std::string("R").append(std::to_string(put)), {}, kDate,
                                 kTime, &failure))
            break;
    EXPECT_EQ(put, entries - 1) << "the label takes one entry";
    EXPECT_EQ(failure.status, img::kExitData);
    EXPECT_NE(failure.message.find("the root directory is full"), std::string::npos)
        << failure.message;
    o = {};
    std::string before = read_file(drive());
    o = open();
    // A new directory needs a cluster as well as an entry, so the image comparison also shows that
    // no cluster stayed allocated for it.
    EXPECT_FALSE(o.files->make_directory("/D", kDate, kTime, &failure));
    o = {};
    EXPECT_TRUE(read_file(drive()) == before) << "a refused change wrote to the drive";
    EXPECT_EQ(faults(), "");
}

// One drive is enough here.
INSTANTIATE_TEST_SUITE_P(Drives, SmallVolume, ::testing::Values("OneHeadBadTrackWithoutAlternate"),
                         [](const auto& param) { return std::string(param.param); });

// The short names a volume holds, and those refused rather than shortened.
TEST(ShortNames, FollowTheFatRules) {
    // Stored names are the base padded with blanks to 8 and the extension to 3, without the dot.
    // For a refused name, why is the start of the expected message.
    struct Case {
        const char* name;
        const char* stored; // the 11 bytes, or null when refused
        const char* why;
    } cases[] = {
        {"README.TXT", "README  TXT", ""},
        {"readme.txt", "README  TXT", ""},
        {"A", "A          ", ""},
        {"12345678.123", "12345678123", ""},
        {"$~!#%&'-.@^_", "$~!#%&'-@^_", ""},
        {"{X}(1)`", "{X}(1)`    ", ""},
        {"", nullptr, "an empty name"},
        {"123456789.TXT", nullptr, "more than 8 characters before the dot"},
        {"LONGFILENAME", nullptr, "more than 8 characters before the dot"},
        {"A.TEXT", nullptr, "more than 3 characters after the dot"},
        {"A.B.C", nullptr, "more than one dot"},
        {".TXT", nullptr, "no name before the dot"},
        {".", nullptr, "no name before the dot"},
        {"..", nullptr, "no name before the dot"},
        {"A.", nullptr, "a dot with no extension after it"},
        {"A B", nullptr, "the character byte 0x20"},
        {"A+B", nullptr, "the character '+'"},
        {"A,B", nullptr, "the character ','"},
        {"A;B", nullptr, "the character ';'"},
        {"A=B", nullptr, "the character '='"},
        {"A[1]", nullptr, "the character '['"},
        {"A*", nullptr, "the character '*'"},
        {"A\"B", nullptr, "the character '\"'"},
        {"A\\B", nullptr, "the character '\\'"},
        {"caf\xC3\xA9", nullptr, "the character byte 0xC3"},
        {"TAB\t", nullptr, "the character byte 0x09"},
        {"CON", nullptr, "the name of a device (CON)"},
        {"con.txt", nullptr, "the name of a device (CON)"},
        {"LPT1.DOC", nullptr, "the name of a device (LPT1)"},
        {"COM9", nullptr, "the name of a device (COM9)"},
        {"COM0", "COM0       ", ""},
        {"NULL", "NULL       ", ""},
    };
    for (const Case& c : cases) {
        // Has no terminating zero, so the comparison below gives the length 11 itself.
        uint8_t out[11];
        std::string why;
        bool ok = img::short_name(c.name, out, &why);
        EXPECT_EQ(ok, c.stored != nullptr) << c.name << ": " << why;
        // The bytes are compared only for an accepted name. For a refused one, rfind from position
        // 0 can match at the very start alone, so the message must begin with the expected reason.
        if (ok)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), c.stored) << c.name;
        else
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.name << ": " << why;
    }
}

// Times outside what a FAT date can hold are moved to the nearest end of the range. The last one
// is 23:59:58, because seconds are kept in steps of two.
TEST(DirectoryTimes, AreTheHostsLocalTimeFrom1980To2107) {
    struct Case {
        int64_t seconds;
        const char* shown;
    } cases[] = {
        {447172542, "1984-03-03 14:35:42"},
        {447172543, "1984-03-03 14:35:42"}, // two-second steps
        {0, "1980-01-01 00:00:00"},         // before 1980
        {315532800, "1980-01-01 00:00:00"},
        {315532799, "1980-01-01 00:00:00"},
        {4354819205LL, "2107-12-31 23:59:58"}, // past 2107
    };
    // Makes local time equal to UTC so that the expected texts hold on any host. tzset() has the C
    // library take up the new zone, which stays set for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const Case& c : cases) {
        uint16_t date = 0, time = 0;
        img::directory_time(c.seconds, &date, &time);
        EXPECT_EQ(img::format_date(date) + " " + img::format_time(time), c.shown) << c.seconds;
    }
}

} // namespace
