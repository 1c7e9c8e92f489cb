// The volumes as FAT implementations this project did not write see them: mtools and
// dosfstools, on copies of each partition of a prepared image.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using testing_support::lines_of;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::TempDir;
using testing_support::utility_binary;

using testing_support::shell;

// fsck.fat -n may say only what it says of every volume whose label is in the root
// directory alone (the DOS 2.0 way), besides its banner and its summary.
void expect_only_the_label_note(const std::string& report, const std::string& label) {
    for (const std::string& line : lines_of(report)) {
        if (line.rfind("fsck.fat ", 0) == 0 || line.empty() ||
            line == "Leaving filesystem unchanged." ||
            (line.find(": ") != std::string::npos && line.find(" files, ") != std::string::npos))
            continue;
        // The label compared here comes without its trailing blanks, because fsck.fat prints it
        // trimmed; passing the padded form would turn the allowed note into a failure.
        if (line == "Volume label '" + label +
                        "' stored in root directory and label '' stored in boot sector and "
                        "different." ||
            line == "  Auto-copying volume label from root directory to boot sector.")
            continue;
        // The failure is not fatal, so the loop goes on and reports each unexpected line along
        // with the full text.
        ADD_FAILURE() << "fsck.fat: " << line << "\n" << report;
    }
}

// A directory entry's date and time, decoded from its words as any FAT reader decodes them.
std::string entry_time(const std::string& entry) {
    // Both words are little-endian. The uint8_t casts keep a byte of 0x80 or more from being
    // sign-extended into the upper bits where char is signed.
    unsigned time = uint8_t(entry[22]) | uint8_t(entry[23]) << 8;
    unsigned date = uint8_t(entry[24]) | uint8_t(entry[25]) << 8;
    char text[32];
    // Date 0x0863 splits into 4, 3 and 3, giving 1984-03-03; time 0x7475 splits into 14, 35 and
    // 21, giving 14:35:42. Seconds are stored halved, so an odd second could not come back and the
    // clocks used below are even.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9),
                  (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
    return text;
}

struct Partition {
    uint32_t start_block;
    uint32_t sectors;
    // Padded with blanks to the 11 characters of a directory entry's name field.
    std::string label;
};

class FatTools : public ::testing::Test {
  protected:
    // One run of the utility serves the whole suite. Tests that let a tool write must work on a
    // partition_copy, since the image is shared.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        auto result =
            run_process(utility_binary(), {"--clock", "1984-03-03T14:35:42"},
                        "\n\n\n\n100\nFIRST\n100\nSECOND\n\nthird part\n\n", dir_->path());
        ASSERT_EQ(result.status, 0) << result.err;
        image_ = new std::string(read_file(dir_->file("vm7400-unit0.img")));
    }
    static void TearDownTestSuite() {
        delete image_;
        delete dir_;
    }

    // A file holding just the partition; a partition other than the first gets its own
    // record at offset 11, where a standard FAT reader looks for its parameters.
    std::string partition_copy(int index, const Partition& p) {
        std::string bytes = image_->substr(size_t{p.start_block} * 512, size_t{p.sectors} * 512);
        // The 21-byte records lie one after another in the partition's first sector, so index 2 is
        // read from bytes 53 to 73 and put at 11 to 31. For index 0 this changes nothing.
        bytes.replace(11, 21, bytes.substr(11 + 21 * static_cast<size_t>(index), 21));
        std::string name = dir_->file("part" + std::to_string(index) + ".img");
        // The unnamed stream closes at the end of the statement, so the file is complete before a
        // tool opens it.
        std::ofstream(name, std::ios::binary) << bytes;
        return name;
    }

    static TempDir* dir_;
    static std::string* image_;
};

TempDir* FatTools::dir_ = nullptr;
std::string* FatTools::image_ = nullptr;

// The order is that of the parameter records, as the array index is passed to partition_copy. The
// ranges adjoin: 14400 + 14400 = 28800.
const Partition kPartitions[] = {
    {0, 14400, "FIRST      "}, {14400, 14400, "SECOND     "}, {28800, 15264, "third part "}};

TEST_F(FatTools, MtoolsSeesTheLabelAndKeepsAFileByteForByte) {
    // A fixed seed gives the same payload on every run. Its 70000 bytes fill 136 sectors and 368
    // bytes of another, so a partly used last sector is covered too.
    std::mt19937 random(7400);
    std::string payload(70000, '\0');
    for (char& c : payload)
        c = static_cast<char>(random());
    std::ofstream(dir_->file("payload.bin"), std::ios::binary) << payload;
    for (int i = 0; i < 3; ++i) {
        const Partition& p = kPartitions[i];
        std::string copy = partition_copy(i, p);
        std::string tools = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 ";
        auto dir = shell(tools + "mdir -i " + copy + " ::", dir_->path());
        ASSERT_EQ(dir.status, 0) << dir.err;
        EXPECT_NE(dir.out.find(" Volume in drive : is " + p.label), std::string::npos) << dir.out;
        // This must come before the first mcopy, which puts a file into the copy.
        EXPECT_NE(dir.out.find("No files"), std::string::npos) << dir.out;
        auto in = shell(tools + "mcopy -i " + copy + " payload.bin ::PAYLOAD.BIN", dir_->path());
        ASSERT_EQ(in.status, 0) << in.err;
        std::string back = dir_->file("back" + std::to_string(i) + ".bin");
        auto out = shell(tools + "mcopy -i " + copy + " ::PAYLOAD.BIN " + back, dir_->path());
        ASSERT_EQ(out.status, 0) << out.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 bytes of binary
        // data.
        EXPECT_TRUE(read_file(back) == payload) << "partition " << i;
    }
}

TEST_F(FatTools, FsckFindsNothingButTheLabelNote) {
    for (int i = 0; i < 3; ++i) {
        const Partition& p = kPartitions[i];
        std::string copy = partition_copy(i, p);
        auto check = shell("fsck.fat -n " + copy, dir_->path());
        // fsck.fat exits with 1 when it has something to correct, which the label note can cause,
        // so the text decides whether the volume passes.
        EXPECT_LE(check.status, 1) << check.out << check.err;
        std::string label = p.label;
        while (!label.empty() && label.back() == ' ')
            label.pop_back();
        expect_only_the_label_note(check.out + check.err, label);
        // A separate run, because the extra lines of -v would fail the line-by-line check above.
        auto verbose = shell("fsck.fat -n -v " + copy, dir_->path());
        EXPECT_NE(verbose.out.find("2 FATs, 12 bit entries"), std::string::npos) << verbose.out;
        EXPECT_NE(verbose.out.find(std::to_string(p.sectors) + " sectors total"), std::string::npos)
            << verbose.out;
    }
}

TEST_F(FatTools, TheFirstPartitionIsReadableInPlaceAtOffsetZero) {
    // No copy is needed: the first partition starts at block 0 with its own record already at
    // offset 11, and mdir only reads.
    auto dir = shell("MTOOLS_SKIP_CHECK=1 mdir -i vm7400-unit0.img@@0 ::", dir_->path());
    ASSERT_EQ(dir.status, 0) << dir.err;
    EXPECT_NE(dir.out.find("is FIRST"), std::string::npos) << dir.out;
}

TEST_F(FatTools, TheLabelCarriesTheClocksDateAndTime) {
    // Block 66 starts the first volume's root directory, and the label is its first 32-byte entry.
    const std::string entry = image_->substr(66 * 512, 32);
    EXPECT_EQ(entry_time(entry), "1984-03-03 14:35:42");
    // The attribute byte has the volume label bit alone, which shows that the entry just decoded
    // is the label.
    EXPECT_EQ(entry[11], 0x08);
}

// Without --clock, the host's local time: here 2003-07-09 10:11:12 in UTC, as faketime
// shows it to the program.
TEST(FatToolsClock, TheLabelCarriesTheHostsTimeWithoutAClock) {
    if (!std::filesystem::exists(testing_support::faketime_library()))
        GTEST_SKIP() << "faketime is not installed";
    TempDir dir;
    testing_support::ProcessSetup setup;
    setup.env = {"LD_PRELOAD=" + testing_support::faketime_library(),
                 "FAKETIME=@2003-07-09 10:11:12", "TZ=UTC",
                 // A sanitized build wants its runtime first; faketime comes before it here.
                 "ASAN_OPTIONS=verify_asan_link_order=0"};
    auto result = run_process(utility_binary(), {"--drive", "0=d.img", "--geometry", "0=20x2"},
                              testing_support::small_drive_answers() + "n\n", dir.path(), setup);
    // Checked before the status, so a build that rejects the preload is skipped instead of counted
    // as a failure.
    if (result.err.find("AddressSanitizer") != std::string::npos)
        GTEST_SKIP() << "faketime cannot be preloaded into this build";
    ASSERT_EQ(result.status, 0) << result.err;
    std::string image = read_file(dir.file("d.img"));
    // The 12 bytes are the 11-character name and the attribute 0x08, so the label's text elsewhere
    // without that byte does not match. Searching avoids a fixed offset for this smaller drive.
    size_t at = image.find(std::string("LABEL      \x08", 12));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(entry_time(image.substr(at, 32)), "2003-07-09 10:11:12");
}

} // namespace
