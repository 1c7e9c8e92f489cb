// vm7400img on drives that vm7400init prepared, judged by tools this project did not write:
// mtools, fsck.fat, file, sfdisk, and the preparation's own summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/drive_cases.h"
#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using nlohmann::json;
using testing_support::drive_info;
using testing_support::DriveCase;
using testing_support::image_tool;
using testing_support::kDrives;
using testing_support::lines_of;
using testing_support::plan_of;
using testing_support::read_file;
using testing_support::shell;
using testing_support::TempDir;

// A FAT volume label fills 11 bytes, padded with blanks, so "DATA" becomes "DATA" and seven
// blanks. A longer label would be cut to its first 11 characters.
std::string padded(std::string label) {
    label.resize(11, ' ');
    return label;
}

// Every drive prepared once, each in its own directory.
class PreparedDrives : public ::testing::TestWithParam<DriveCase> {
  protected:
    // Runs once before the tests of the suite. It only records the status and screen of each
    // preparation; SetUp judges the status, so one failed preparation fails that drive's tests and
    // leaves the others to run. The case name serves as directory name and as map key, so two
    // entries of kDrives must not share one.
    static void SetUpTestSuite() {
        root_ = new TempDir;
        for (const DriveCase& c : kDrives) {
            std::string dir = root_->file(c.name);
            std::filesystem::create_directory(dir);
            auto result = testing_support::prepare_drive(dir, c.options, c.answers);
            (*screens_)[c.name] = result.out;
            (*statuses_)[c.name] = result.status;
        }
    }
    // Drops the shared directories after the last test. The two maps stay, so the results can be
    // looked up for as long as the process runs.
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    // A fatal failure here keeps the test body from running, so each body can count on a drive
    // that was prepared. The tests of one case share dir_: a file imported or left behind by one
    // is there for those declared after it.
    void SetUp() override {
        ASSERT_EQ((*statuses_)[GetParam().name], 0) << "the preparation failed";
        dir_ = root_->file(GetParam().name);
    }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    // Asks the image tool afresh at each call and returns the partition's first block on the
    // drive, which an exported boot sector must repeat as its hidden sectors.
    unsigned info_start(size_t partition) const {
        return drive_info(dir_)["partitions"][partition]["start_block"].get<unsigned>();
    }

    // Shared by all the tests of the suite: the parent of the drive directories, and for each case
    // name the dialogue's output and the exit status of its preparation.
    static TempDir* root_;
    static std::map<std::string, std::string>* screens_;
    static std::map<std::string, int>* statuses_;
    std::string dir_;
};

TempDir* PreparedDrives::root_ = nullptr;
std::map<std::string, std::string>* PreparedDrives::screens_ =
    new std::map<std::string, std::string>;
std::map<std::string, int>* PreparedDrives::statuses_ = new std::map<std::string, int>;

// Bytes that look random but repeat from run to run: the C++ standard fixes the output of mt19937
// for a given seed, and each byte is the low 8 bits of one draw. The same size and seed give the
// same data on any host.
std::string payload(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Compares three accounts of one drive: the JSON of info, the plan read from the dialogue's
// screen, and the expectations of the case. It counts on partitions without files, so it has to
// come before the test that imports one into the same drive.
TEST_P(PreparedDrives, InfoSaysWhatThePreparationSaid) {
    const DriveCase& c = GetParam();
    json info = drive_info(dir_);
    ASSERT_TRUE(info.is_object());
    auto plan = plan_of((*screens_)[c.name]);
    EXPECT_EQ(info["schema"], 1);
    EXPECT_EQ(info["geometry"]["sector_size"], c.sector_size);
    EXPECT_EQ(info["parameter_sector"], true);
    EXPECT_TRUE(info["problems"].empty()) << info["problems"];
    // The sizes must agree before the loop uses one index for the JSON partitions, the plan's
    // starts and the plan's sizes.
    ASSERT_EQ(info["partitions"].size(), plan.starts.size());
    ASSERT_EQ(plan.sizes.size(), plan.starts.size());
    EXPECT_EQ(static_cast<int>(info["bad_tracks"]["recovered"].size()), plan.recovered);
    for (size_t i = 0; i < plan.starts.size(); ++i) {
        const json& p = info["partitions"][i];
        EXPECT_EQ(p["number"], i);
        EXPECT_EQ(p["start_cylinder"], plan.starts[i]) << i;
        EXPECT_EQ(p["cylinders"], plan.sizes[i]) << i;
        EXPECT_EQ(p["label"], c.labels[i]) << i;
        EXPECT_EQ(p["label_date"], "1984-03-03");
        EXPECT_EQ(p["label_time"], "14:35:42");
        EXPECT_EQ(p["bytes_per_sector"], c.sector_size);
        EXPECT_EQ(p["files"], 0);
        // With no files on the volume every cluster is either free or marked bad, so the two
        // counts must add up to the total.
        EXPECT_EQ(p["free_clusters"].get<int>() + p["bad_clusters"].get<int>(),
                  p["clusters"].get<int>());
        // Only whether there are bad clusters is checked, not how many: partition 0 must have some
        // when the case says so, and any other partition must have none.
        EXPECT_EQ(p["bad_clusters"].get<int>() > 0, c.bad_clusters && i == 0) << i;
    }
    // The text report names each label as stored.
    auto text = image_tool({"info", "vm7400-unit0.img"}, dir_);
    // The report shows the label at its full 11 characters, blanks included, inside the quotes,
    // hence the padding of what is looked for.
    for (const std::string& label : c.labels)
        EXPECT_NE(text.out.find("label \"" + padded(label) + "\" of 1984-03-03 14:35:42"),
                  std::string::npos)
            << text.out;
    // The alternate map and the bad tracks are the description's.
    std::vector<std::string> described;
    // rfind with position 0 tests only the start of the line, so it acts as "starts with" and the
    // other lines of the description are passed over.
    for (const std::string& line : lines_of(read_file(file("vm7400-unit0.img.drive"))))
        if (line.rfind("alternate ", 0) == 0 || line.rfind("bad ", 0) == 0)
            described.push_back(line);
    std::vector<std::string> reported;
    // Rebuilds each line in the description's form: the bad track's cylinder and head, then those
    // of its alternate. Cylinder 5, head 1 served by cylinder 305, head 0 gives "alternate 5 1 305
    // 0".
    for (const json& a : info["bad_tracks"]["recovered"])
        reported.push_back("alternate " + std::to_string(a["cylinder"].get<int>()) + " " +
                           std::to_string(a["head"].get<int>()) + " " +
                           std::to_string(a["alternate"]["cylinder"].get<int>()) + " " +
                           std::to_string(a["alternate"]["head"].get<int>()));
    for (const json& t : info["bad_tracks"]["not_recovered"])
        reported.push_back("bad " + std::to_string(t["cylinder"].get<int>()) + " " +
                           std::to_string(t["head"].get<int>()));
    // The comparison is ordered: the description has to list its alternates before its bad tracks,
    // each group in the order in which info reports it.
    EXPECT_EQ(reported, described);
}

TEST_P(PreparedDrives, WithoutItsDescriptionTheDriveKeepsItsGeometryAndPartitions) {
    // The same image under another name, without a description: the parameter sector
    // gives the geometry. A drive whose block 0 lies on a track served by an alternate
    // has no parameter sector where the image keeps it, and is refused: its map is lost.
    std::filesystem::copy_file(file("vm7400-unit0.img"), file("bare.img"));
    // The newline in front ties the match to the start of a line, and the blank at the end closes
    // the head number, so only an entry for cylinder 0, head 0 counts.
    bool block0_moved =
        read_file(file("vm7400-unit0.img.drive")).find("\nalternate 0 0 ") != std::string::npos;
    json with = drive_info(dir_);
    auto bare = image_tool({"info", "bare.img", "--json"}, dir_);
    if (block0_moved) {
        EXPECT_EQ(bare.status, 64) << bare.err;
        EXPECT_NE(bare.err.find("give the drive's geometry (--geometry"), std::string::npos)
            << bare.err;
    } else {
        ASSERT_EQ(bare.status, 0) << bare.err;
        json without = json::parse(bare.out);
        // The bad tracks are left out of the keys compared, because they come from the description
        // that the copy does not have.
        for (const char* key : {"geometry", "card", "parameters", "partitions"})
            EXPECT_EQ(without[key], with[key]) << key;
        auto check = image_tool({"check", "bare.img"}, dir_);
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
    // Given on the command line, the geometry opens it either way.
    auto given =
        image_tool({"info", "bare.img", "--json", "--geometry",
                    std::to_string(with["geometry"]["cylinders"].get<int>()) + "x" +
                        std::to_string(with["geometry"]["heads"].get<int>()),
                    "--sector-size=" + std::to_string(with["geometry"]["sector_size"].get<int>())},
                   dir_);
    ASSERT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(json::parse(given.out)["geometry"], with["geometry"]);
    // The copy must go: copy_file throws when its target exists, so a second run in this directory
    // would stop at the copy.
    std::filesystem::remove(file("bare.img"));
}

TEST_P(PreparedDrives, TheTextSaysOneInTheSingular) {
    const DriveCase& c = GetParam();
    json info = drive_info(dir_);
    auto text = image_tool({"info", "vm7400-unit0.img"}, dir_);
    ASSERT_EQ(text.status, 0) << text.err;
    // The count and its noun are looked for together: a drive with one head must read "1 head, "
    // and one with four "4 heads, ".
    int heads = info["geometry"]["heads"].get<int>();
    EXPECT_NE(text.out.find(std::to_string(heads) + (heads == 1 ? " head, " : " heads, ")),
              std::string::npos)
        << text.out;
    // The blank before the 1 keeps larger numbers out of the match: "11 files" is right and does
    // not contain " 1 files".
    for (const char* wrong : {" 1 heads", " 1 cylinders", " 1 files", " 1 directories"})
        EXPECT_EQ(text.out.find(wrong), std::string::npos) << wrong << "\n" << text.out;
    // A partition past the last is named with the partitions there are.
    size_t last = info["partitions"].size() - 1;
    auto past = image_tool({"check", "vm7400-unit0.img", std::to_string(last + 1)}, dir_);
    // A unit holds at most eight partitions, 0 to 7. On a full one the number asked for is 8,
    // which no unit can have, and this message is not expected.
    if (last + 1 <= 7) {
        EXPECT_EQ(past.status, 64);
        EXPECT_NE(past.err.find(last == 0 ? "the unit has only partition 0"
                                          : "the unit has partitions 0 to " + std::to_string(last)),
                  std::string::npos)
            << c.name << ": " << past.err;
    }
}

// Runs the check over the unit as a whole and then with each partition number, so a volume must
// pass by itself as well as among its neighbours. The output is printed with a failure, since the
// status alone does not tell what was found.
TEST_P(PreparedDrives, CheckPassesTheFreshDriveAndEachPartitionAlone) {
    auto all = image_tool({"check", "vm7400-unit0.img"}, dir_);
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    for (size_t i = 0; i < GetParam().labels.size(); ++i) {
        auto one = image_tool({"check", "vm7400-unit0.img", std::to_string(i)}, dir_);
        EXPECT_EQ(one.status, 0) << i << one.out << one.err;
    }
}

// Exports each partition and lets other programs read it. The boot sector and the FAT copies are
// compared first, while the image is as the tool wrote it; then mtools writes a file into it and
// reads it back. Nothing is imported, so the drive itself stays as it was.
TEST_P(PreparedDrives, ExportsAreStandardVolumesForMtoolsFsckAndFile) {
    const DriveCase& c = GetParam();
    std::string data = payload(40000, 7400);
    std::ofstream(file("payload.bin"), std::ios::binary) << data;
    for (size_t i = 0; i < c.labels.size(); ++i) {
        std::string image = "part" + std::to_string(i) + ".img";
        auto out = image_tool({"export", "vm7400-unit0.img", std::to_string(i), image}, dir_);
        ASSERT_EQ(out.status, 0) << out.err;
        auto listing = shell("mdir -i " + image + " ::", dir_);
        ASSERT_EQ(listing.status, 0) << listing.err;
        EXPECT_NE(listing.out.find("Volume in drive : is " + padded(c.labels[i])),
                  std::string::npos)
            << listing.out;
        // The boot sector's own fields, as the DOS 4 layout places them.
        std::string boot = read_file(file(image)).substr(0, size_t(c.sector_size));
        // Reads a 16-bit little-endian field. The casts matter where char is signed: a byte of
        // 0x80 or more would otherwise spread its sign over the high bits. The bytes 00 02 at
        // offset 11 give 0x0200, or 512.
        auto word = [&](size_t at) {
            return unsigned(uint8_t(boot[at]) | uint8_t(boot[at + 1]) << 8);
        };
        // The short jump ends at offset 2, and 2 + 0x3C is 62, the place where the boot code is
        // checked further down. Between them lie the fields.
        EXPECT_EQ(boot.substr(0, 3), "\xEB\x3C\x90");
        EXPECT_EQ(boot.substr(3, 8), "VM7400  ");
        EXPECT_EQ(word(11), unsigned(c.sector_size));
        // A 32-bit field read as two words, the low one first. The shift binds tighter than the
        // or, so no parentheses are needed.
        EXPECT_EQ(word(28) | word(30) << 16, info_start(i)) << "hidden sectors";
        EXPECT_EQ(uint8_t(boot[36]), 0x80) << "the drive number of a hard disk";
        EXPECT_EQ(uint8_t(boot[38]), 0x29);
        // The serial DOS makes of 1984-03-03 14:35:42, plus the partition's index.
        EXPECT_EQ(word(39) | word(41) << 16, 0x15E32D03u + i) << "serial";
        EXPECT_EQ(boot.substr(43, 11), padded(c.labels[i]));
        EXPECT_EQ(boot.substr(54, 8), "FAT12   ");
        // Started by mistake, the volume hands the machine back to the BIOS (INT 18h).
        EXPECT_EQ(boot.substr(62, 5), "\xCD\x18\xF4\xEB\xFD");
        // Counted from the end of the sector, so the signature is at 510 in a 512-byte sector and
        // at 254 in a 256-byte one.
        EXPECT_EQ(boot.substr(boot.size() - 2), "\x55\xAA");
        // Two FAT copies, alike to the byte.
        ASSERT_EQ(uint8_t(boot[16]), 2);
        size_t fat_bytes = size_t{word(22)} * unsigned(c.sector_size);
        std::string volume = read_file(file(image));
        // The reserved sectors, counted at offset 14, come before the first FAT. One reserved
        // sector of 512 bytes puts that FAT at byte 512.
        size_t first_fat = size_t{word(14)} * unsigned(c.sector_size);
        // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a difference does not
        // print whole binary strings into the log.
        EXPECT_TRUE(volume.substr(first_fat, fat_bytes) ==
                    volume.substr(first_fat + fat_bytes, fat_bytes))
            << i;
        auto kind = shell("file " + image, dir_);
        EXPECT_NE(kind.out.find("FAT (12 bit)"), std::string::npos) << kind.out;
        auto in = shell("mcopy -i " + image + " payload.bin ::DATA.BIN", dir_);
        ASSERT_EQ(in.status, 0) << in.err;
        // The -n lets mcopy overwrite without asking: back.bin is still there from the partition
        // before, and a question would find nobody to answer it.
        auto back = shell("mcopy -n -i " + image + " ::DATA.BIN back.bin", dir_);
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(read_file(file("back.bin")) == data) << i;
        // Runs after mcopy, so fsck.fat judges the volume with a file on it. Volumes of other
        // sector sizes are left to mtools and file.
        if (c.sector_size == 512) {
            auto fsck = shell("fsck.fat -n " + image, dir_);
            EXPECT_EQ(fsck.status, 0) << i << fsck.out << fsck.err;
        }
    }
}

// Takes a file through the whole circle: export, change by mtools, import, export again. The last
// partition is the target, and those before it are exported first to show that import leaves them
// alone. The drive keeps the new directory and file, so later tests in the same directory see
// them.
TEST_P(PreparedDrives, AFileCopiedIntoAnExportComesBackThroughImport) {
    const DriveCase& c = GetParam();
    std::string part = std::to_string(c.labels.size() - 1);
    std::vector<std::string> others;
    // Written as i + 1 < size so that the last partition is left out without subtracting from an
    // unsigned size. On a unit of one partition the list stays empty and so does the comparison at
    // the end.
    for (size_t i = 0; i + 1 < c.labels.size(); ++i) {
        std::string name = "before" + std::to_string(i) + ".img";
        ASSERT_EQ(image_tool({"export", "vm7400-unit0.img", std::to_string(i), name}, dir_).status,
                  0);
        others.push_back(read_file(file(name)));
    }
    std::string data = payload(30000, 1984);
    std::ofstream(file("in.bin"), std::ios::binary) << data;
    ASSERT_EQ(image_tool({"export", "vm7400-unit0.img", part, "out.img"}, dir_).status, 0);
    auto copy = shell("mmd -i out.img ::SUB && mcopy -i out.img in.bin ::SUB/IN.BIN", dir_);
    ASSERT_EQ(copy.status, 0) << copy.err;
    auto in = image_tool({"import", "vm7400-unit0.img", part, "out.img"}, dir_);
    ASSERT_EQ(in.status, 0) << in.err;
    auto check = image_tool({"check", "vm7400-unit0.img"}, dir_);
    EXPECT_EQ(check.status, 0) << check.out;
    ASSERT_EQ(image_tool({"export", "vm7400-unit0.img", part, "again.img"}, dir_).status, 0);
    auto back = shell("mcopy -n -i again.img ::SUB/IN.BIN again.bin", dir_);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(read_file(file("again.bin")) == data);
    // Stricter than comparing the file: the whole volume must come back byte for byte, with its
    // boot sector, FATs, directories and unused clusters.
    EXPECT_TRUE(read_file(file("again.img")) == read_file(file("out.img")));
    json info = drive_info(dir_);
    // The counts are exact, so the partition must have been empty before the import.
    EXPECT_EQ(info["partitions"].back()["files"], 1);
    EXPECT_EQ(info["partitions"].back()["directories"], 1);
    // The other partitions did not change.
    for (size_t i = 0; i < others.size(); ++i) {
        ASSERT_EQ(
            image_tool({"export", "vm7400-unit0.img", std::to_string(i), "after.img"}, dir_).status,
            0);
        EXPECT_TRUE(read_file(file("after.img")) == others[i]) << i;
    }
}

TEST_P(PreparedDrives, TheWholeUnitIsAnMbrDiskForPartitionTools) {
    const DriveCase& c = GetParam();
    auto out = image_tool({"export", "vm7400-unit0.img", "--all", "disk.img"}, dir_);
    // An MBR disk counts in 512-byte sectors, so a drive with another size has to be refused, and
    // refused without leaving a disk.img behind.
    if (c.sector_size != 512) {
        EXPECT_EQ(out.status, 65);
        EXPECT_NE(out.err.find("512-byte sectors"), std::string::npos) << out.err;
        EXPECT_FALSE(std::filesystem::exists(file("disk.img")));
        return;
    }
    ASSERT_EQ(out.status, 0) << out.err;
    auto dump = shell("sfdisk --dump disk.img", dir_);
    ASSERT_EQ(dump.status, 0) << dump.err;
    json info = drive_info(dir_);
    std::vector<std::pair<long, long>> fat_entries; // start, size
    for (const std::string& line : lines_of(dump.out)) {
        long start = 0, size = 0;
        unsigned type = 0;
        // sfdisk's header lines have no "start=" and are skipped. A blank in the scanf pattern
        // matches any run of blanks, including none, so the padding of sfdisk's columns does not
        // matter. The type is read as hexadecimal.
        size_t at = line.find("start=");
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at, "start= %ld, size= %ld, type=%x", &start, &size,
                        &type) != 3)
            continue;
        // Type 1 is a FAT12 partition and type 5 an extended one. The FAT entries are collected in
        // table order, which must be the order of the drive's partitions, as the loop below pairs
        // them by index.
        if (type == 1u)
            fat_entries.emplace_back(start, size);
        else
            EXPECT_EQ(type, 5u) << line; // the extended partition
    }
    ASSERT_EQ(fat_entries.size(), c.labels.size()) << dump.out;
    for (size_t i = 0; i < fat_entries.size(); ++i) {
        EXPECT_EQ(fat_entries[i].second, info["partitions"][i]["sectors"].get<long>()) << i;
        // mtools takes a byte offset after @@, so the start sector is multiplied: a volume at
        // sector 72 is opened at 36864.
        auto listing =
            shell("mdir -i disk.img@@" + std::to_string(fat_entries[i].first * 512) + " ::", dir_);
        ASSERT_EQ(listing.status, 0) << i << listing.err;
        EXPECT_NE(listing.out.find("is " + padded(c.labels[i])), std::string::npos) << listing.out;
    }
    // The disk is whole cylinders, the last partition's end inside it.
    long cylinder = info["card"]["heads"].get<long>() * 18;
    long end = fat_entries.back().first + fat_entries.back().second;
    long disk_sectors = static_cast<long>(std::filesystem::file_size(file("disk.img")) / 512);
    EXPECT_EQ(disk_sectors % cylinder, 0);
    EXPECT_GE(disk_sectors, end);
    std::string disk = read_file(file("disk.img"));
    // A 32-bit little-endian field of the disk. The top byte is widened to uint32_t before its
    // shift, since shifting a byte of 0x80 or more by 24 would run into the sign bit of an int.
    auto u32 = [&](size_t at) {
        return long(uint8_t(disk[at]) | uint8_t(disk[at + 1]) << 8 | uint8_t(disk[at + 2]) << 16 |
                    uint32_t(uint8_t(disk[at + 3])) << 24);
    };
    // The primary entries' first sector in CHS as well: sector 1-18 of its track.
    long heads = info["card"]["heads"].get<long>();
    // At most three entries are checked: on a unit with more than four partitions the fourth slot
    // of the MBR holds the extended partition, not the fourth volume. The table starts at byte
    // 446, with 16 bytes to an entry.
    for (size_t i = 0; i < std::min<size_t>(fat_entries.size(), 3); ++i) {
        size_t entry = 446 + 16 * i;
        long lba = fat_entries[i].first;
        // With two heads, sector 36 lies on track 2, which is head 0 of cylinder 1, and 36 % 18 +
        // 1 makes it sector 1, as CHS sectors count from 1.
        EXPECT_EQ(uint8_t(disk[entry + 1]), lba / 18 % heads) << "head of " << i;
        EXPECT_EQ(uint8_t(disk[entry + 2]) & 0x3F, lba % 18 + 1) << "sector of " << i;
        // The cylinder has ten bits: the low eight in the last byte, the upper two in the top bits
        // of the sector byte. Cylinder 300 is stored as 0x2C with 0x40, and 0x40 << 2 adds the
        // missing 256. Anything beyond 1023 is stored as 1023.
        EXPECT_EQ(uint8_t(disk[entry + 3]) | (uint8_t(disk[entry + 2]) & 0xC0) << 2,
                  std::min(lba / cylinder, 1023L))
            << "cylinder of " << i;
    }
    if (fat_entries.size() > 4) {
        // Each logical partition's record lies a cylinder before it; its link to the next
        // record spans that record's stretch, up to the one after it or the disk's end.
        std::vector<long> slot;
        for (const auto& entry : fat_entries)
            slot.push_back(entry.first - cylinder);
        long disk_end = static_cast<long>(disk.size() / 512);
        // Starts at 3, the first logical partition, whose record also opens the extended
        // partition; links count from there. With records at sectors 1080, 1440 and 1800, the
        // first link says start 360 and length 1800 - 1440 = 360. The last link runs to the end of
        // the disk.
        for (size_t i = 3; i + 1 < slot.size(); ++i) {
            size_t link = size_t(slot[i]) * 512 + 446 + 16;
            long following = i + 2 < slot.size() ? slot[i + 2] : disk_end;
            EXPECT_EQ(u32(link + 8), slot[i + 1] - slot[3]) << "link of record " << i;
            EXPECT_EQ(u32(link + 12), following - slot[i + 1]) << "link of record " << i;
        }
        std::string last_ebr = disk.substr(size_t(slot.back()) * 512, 512);
        // An all-zero second entry ends the chain, so a reader stops at the last record.
        EXPECT_EQ(last_ebr.substr(446 + 16, 16), std::string(16, '\0'));
        EXPECT_EQ(last_ebr.substr(510), "\x55\xAA");
    }
    auto fdisk = shell("fdisk -l disk.img", dir_);
    EXPECT_EQ(fdisk.status, 0);
    EXPECT_NE(fdisk.out.find("FAT12"), std::string::npos) << fdisk.out;
}

// What blkid reads of the volume at byte `offset` of `image`: its UUID (the serial as
// XXXX-XXXX) or the disk's PTUUID.
std::string blkid(const std::string& image, const char* tag, const std::string& dir,
                  size_t offset = 0) {
    // With -p blkid probes the image itself instead of its cache, and -O sets the byte at which it
    // begins. The status is not looked at: a probe that finds nothing gives an empty string, which
    // then fails the caller's comparison.
    auto result = shell("blkid -p -o value -s " + std::string(tag) + " -O " +
                            std::to_string(offset) + " " + image,
                        dir);
    std::string value = result.out;
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

TEST_P(PreparedDrives, EveryExportedVolumeHasItsOwnSerialAndTheDriveKeepsNone) {
    const DriveCase& c = GetParam();
    // Taken before the first export. At the end the directory is compared with it, and names holds
    // the files this test creates itself.
    testing_support::Snapshot before = testing_support::snapshot(dir_);
    std::set<std::string> names, serials;
    std::vector<std::string> alone;
    bool probed = true;
    for (size_t i = 0; i < c.labels.size(); ++i) {
        std::string image = "serial" + std::to_string(i) + ".img";
        ASSERT_EQ(image_tool({"export", "vm7400-unit0.img", std::to_string(i), image}, dir_).status,
                  0);
        names.insert(image);
        std::string boot = read_file(file(image));
        char text[10];
        // The serial is stored low byte first and printed high byte first, the way blkid shows it:
        // 0x15E32D03 becomes 15E3-2D03. That makes nine characters and the terminator, which fill
        // the buffer.
        std::snprintf(text, sizeof text, "%02X%02X-%02X%02X", uint8_t(boot[42]), uint8_t(boot[41]),
                      uint8_t(boot[40]), uint8_t(boot[39]));
        alone.push_back(text);
        serials.insert(text);
        // blkid reads FAT volumes of 512-byte sectors and clusters of a power of two.
        unsigned cluster = uint8_t(boot[13]);
        // A power of two has a single bit set: 16 & 15 is 0, while 24 & 23 is 16. Once false,
        // probed stays false, so one volume that blkid cannot read also ends the probing of those
        // after it and of the disk below.
        probed = probed && c.sector_size == 512 && (cluster & (cluster - 1)) == 0;
        if (probed) {
            EXPECT_EQ(blkid(image, "UUID", dir_), text) << i;
        }
    }
    EXPECT_EQ(serials.size(), c.labels.size()) << "two volumes share a serial";
    if (c.sector_size == 512) {
        // Two exports of the same drive must match byte for byte, so neither the serials nor the
        // disk signature may depend on the time of the export or on chance.
        for (const char* disk : {"disk1.img", "disk2.img"}) {
            ASSERT_EQ(image_tool({"export", "vm7400-unit0.img", "--all", disk}, dir_).status, 0);
            names.insert(disk);
        }
        EXPECT_TRUE(read_file(file("disk1.img")) == read_file(file("disk2.img")))
            << "two exports of one drive differ";
        // Each volume of the disk has the serial of its export alone.
        auto dump = shell("sfdisk --dump disk1.img", dir_);
        size_t volume = 0;
        for (const std::string& line : lines_of(dump.out)) {
            long start = 0, size = 0;
            unsigned type = 0;
            size_t at = line.find("start=");
            if (at != std::string::npos &&
                std::sscanf(line.c_str() + at, "start= %ld, size= %ld, type=%x", &start, &size,
                            &type) == 3 &&
                type == 1u) {
                // Guards the index into alone should the table hold more FAT partitions than the
                // drive has. The check after the loop catches too few.
                ASSERT_LT(volume, alone.size());
                if (probed) {
                    EXPECT_EQ(blkid("disk1.img", "UUID", dir_, size_t(start) * 512), alone[volume])
                        << volume;
                }
                ++volume;
            }
        }
        EXPECT_EQ(volume, alone.size()) << dump.out;
        // The disk signature is a number of its own.
        std::string signature = blkid("disk1.img", "PTUUID", dir_);
        ASSERT_EQ(signature.size(), 8u) << signature;
        // blkid prints the signature as eight lower-case digits. Split and raised to upper case,
        // it has the form of the collected serials; without that the lookup could miss an equal
        // number.
        std::string as_serial = signature.substr(0, 4) + "-" + signature.substr(4);
        for (char& ch : as_serial)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(serials.count(as_serial), 0u) << signature;
        EXPECT_NE(signature, "00000000");
    }
    for (const std::string& change :
         testing_support::compare_snapshots(before, testing_support::snapshot(dir_), {}, names))
        ADD_FAILURE() << change;
}

// Holds the exported disk to the drive's own heads and 18 sectors per track, as seen by sfdisk,
// fdisk and file, with every partition starting and ending on a cylinder boundary. Partition 0 is
// made active on the command line.
TEST_P(PreparedDrives, TheWholeUnitHasTheDrivesGeometryForEmulators) {
    const DriveCase& c = GetParam();
    if (c.sector_size != 512)
        GTEST_SKIP() << "an MBR disk has 512-byte sectors";
    auto out =
        image_tool({"export", "vm7400-unit0.img", "--all", "--active", "0", "disk.img"}, dir_);
    ASSERT_EQ(out.status, 0) << out.err;
    json info = drive_info(dir_);
    const long heads = info["card"]["heads"].get<long>(), sectors = 18, cylinder = heads * sectors;
    const long parts = static_cast<long>(c.labels.size());
    // One cylinder for the MBR, and one before each logical partition.
    const long in_front = 1 + (parts > 4 ? parts - 3 : 0);
    const long cylinders = info["card"]["cylinders"].get<long>() + in_front;
    EXPECT_EQ(static_cast<long>(std::filesystem::file_size(file("disk.img"))),
              cylinders * cylinder * 512);

    // sfdisk: every partition on whole cylinders, partition 0 the active one.
    auto listed = shell("sfdisk --json disk.img", dir_);
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<json> fat;
    json table = json::parse(listed.out);
    for (const json& p : table["partitiontable"]["partitions"])
        if (p["type"] == "1")
            fat.push_back(p);
    ASSERT_EQ(static_cast<long>(fat.size()), parts) << listed.out;
    for (long i = 0; i < parts; ++i) {
        const json& p = fat[static_cast<size_t>(i)];
        long start = p["start"].get<long>(), size = p["size"].get<long>();
        EXPECT_EQ(start % cylinder, 0) << i;
        EXPECT_EQ(size % cylinder, 0) << i;
        EXPECT_EQ(size, info["partitions"][static_cast<size_t>(i)]["sectors"].get<long>()) << i;
        // sfdisk writes "bootable" only for the active partition, so a missing key counts as
        // false.
        EXPECT_EQ(p.value("bootable", false), i == 0) << i;
    }
    auto verified = shell("sfdisk --verify disk.img", dir_);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("No errors detected"), std::string::npos) << verified.out;

    // fdisk in its cylinder view takes the geometry from the table and finds nothing off a
    // cylinder boundary (a table of one head, whose every end head is 0, it cannot read a
    // geometry from: it takes its own 255 x 63 then).
    auto fdisk = heads == 1 ? testing_support::ProcessResult{}
                            : shell("printf 'v\\nq\\n' | fdisk -c=dos -u=cylinders disk.img; "
                                    "fdisk -l -c=dos -u=cylinders disk.img",
                                    dir_);
    if (heads > 1) {
        EXPECT_NE(fdisk.out.find("Geometry: " + std::to_string(heads) +
                                 " heads, 18 sectors/track, " + std::to_string(cylinders) +
                                 " cylinders"),
                  std::string::npos)
            << fdisk.out;
        EXPECT_NE(fdisk.out.find("No errors detected"), std::string::npos) << fdisk.out;
        EXPECT_EQ(fdisk.out.find("cylinder boundary"), std::string::npos) << fdisk.out;
    }

    // file: the MBR's CHS fields say what its LBA fields say, in the drive's geometry.
    auto kind = shell("file disk.img", dir_);
    std::string text = kind.out;
    int entries = 0;
    // file describes each used entry of the MBR in turn. Searching on from at + 1 finds the next
    // description and not the same one again.
    for (size_t at = text.find("start-CHS ("); at != std::string::npos;
         at = text.find("start-CHS (", at + 1)) {
        unsigned c0 = 0, h0 = 0, s0 = 0, c1 = 0, h1 = 0, s1 = 0;
        long first = 0, count = 0;
        ASSERT_EQ(std::sscanf(text.c_str() + at,
                              "start-CHS (0x%x,%u,%u), end-CHS (0x%x,%u,%u), startsector %ld, "
                              "%ld sectors",
                              &c0, &h0, &s0, &c1, &h1, &s1, &first, &count),
                  8)
            << text.substr(at, 80);
        // CHS turned back into a sector number: with two heads, (1,0,1) is 1 * 36 + 0 * 18 + 1 - 1
        // = 36.
        EXPECT_EQ(long{c0} * cylinder + long{h0} * sectors + s0 - 1, first) << text;
        long last = first + count - 1;
        // A ten-bit field cannot hold a last cylinder above 1023, so there the sum is not
        // compared. The end's head and sector must still be the last of a cylinder.
        if (last / cylinder <= 1023) {
            EXPECT_EQ(long{c1} * cylinder + long{h1} * sectors + s1 - 1, last) << text;
        }
        EXPECT_EQ(h0, 0u);
        EXPECT_EQ(s0, 1u);
        EXPECT_EQ(long{h1}, heads - 1);
        EXPECT_EQ(long{s1}, sectors);
        ++entries;
    }
    // file reads the MBR alone. With more than four partitions that is three primary entries and
    // the extended one, however many logical partitions follow.
    EXPECT_EQ(entries, parts > 4 ? 4 : parts) << text;
    EXPECT_NE(text.find("partition 1 : ID=0x1, active,"), std::string::npos) << text;
    // Each volume is where the table says, with its label.
    for (long i = 0; i < parts; ++i) {
        auto listing = shell(
            "mdir -i disk.img@@" +
                std::to_string(fat[static_cast<size_t>(i)]["start"].get<long>() * 512) + " ::",
            dir_);
        ASSERT_EQ(listing.status, 0) << i << listing.err;
        EXPECT_NE(listing.out.find("is " + padded(c.labels[static_cast<size_t>(i)])),
                  std::string::npos)
            << listing.out;
    }
}

// dump's options, fed back to vm7400init --batch on a fresh drive with the bad tracks its
// comment names, make the same unit: info of the two agrees but for the names and the
// labels' dates and times.
TEST_P(PreparedDrives, DumpFedBackMakesTheSameUnit) {
    // dump prints one option to a line and comments that begin with #. The options go to
    // vm7400init unchanged, while the bad tracks have to be picked out of a comment.
    auto dump = image_tool({"dump", "vm7400-unit0.img"}, dir_);
    ASSERT_EQ(dump.status, 0) << dump.err;
    std::vector<std::string> args = {"--batch", "--drive", "again.img"};
    for (const std::string& line : lines_of(dump.out)) {
        if (line.rfind('#', 0) != 0) {
            ASSERT_EQ(line.rfind("--", 0), 0u) << line;
            args.push_back(line);
            continue;
        }
        size_t at = line.find("(on a simulated drive: ");
        if (at == std::string::npos)
            continue;
        // The opening phrase is 23 characters long and the line ends with a closing parenthesis;
        // taking 24 off the remaining length drops both. "--defect 0:0:0)" behind the phrase
        // leaves "--defect 0:0:0".
        std::string defects = line.substr(at + 23, line.size() - at - 24);
        // Splits at blanks into separate arguments. For the last word find returns npos, and
        // substr cuts the oversized length at the end of the string.
        for (size_t from = 0; from < defects.size();) {
            size_t blank = defects.find(' ', from);
            args.push_back(defects.substr(from, blank - from));
            from = blank == std::string::npos ? defects.size() : blank + 1;
        }
    }
    auto again = testing_support::run_process(testing_support::utility_binary(), args, "", dir_);
    ASSERT_EQ(again.status, 0) << again.err << dump.out;
    // A label the dialogue took in lower case is folded by the batch, as the dump says.
    auto comparable = [&](const std::string& drive) {
        json info = drive_info(dir_, drive);
        info.erase("drive");
        for (json& p : info["partitions"]) {
            p.erase("label_date");
            p.erase("label_time");
            std::string label = p["label"].get<std::string>();
            std::string said = "# partition " + p["number"].dump() + "'s label '" + label +
                               "' holds lower case, which the batch options fold\n";
            // A label is folded only where dump announced it, so a change of case that dump kept
            // quiet about still fails. On the new drive the label is already in upper case, the
            // sentence is not found, and it stays as read.
            if (dump.out.find(said) != std::string::npos)
                for (char& c : label)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            p["label"] = label;
        }
        return info;
    };
    EXPECT_EQ(comparable("again.img"), comparable("vm7400-unit0.img")) << dump.out;
    std::filesystem::remove(file("again.img"));
    std::filesystem::remove(file("again.img.drive"));
}

// A plan ends at its eighth partition however many cylinders are left: dump gives the
// last one its own size, where a plan that could have gone on would have had one more.
TEST(UnitDump, EightPartitionsWithCylindersLeftKeepTheLastOnesSize) {
    TempDir dir;
    const std::string plan = "10:A,10:B,10:C,10:D,10:E,10:F,10:G,10:H";
    auto made = testing_support::run_process(testing_support::utility_binary(),
                                             {"--batch", "--drive", "0=d.img", "--partitions",
                                              "0=" + plan, "--clock", "2026-01-02T03:04:05"},
                                             "", dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    auto dump = image_tool({"dump", "d.img"}, dir.path());
    ASSERT_EQ(dump.status, 0) << dump.err;
    // The list is dump's last line and must end in "10:H". A bare ":H" would ask for whatever size
    // is offered, which here is more than 10 cylinders.
    EXPECT_EQ(lines_of(dump.out).back(), "--partitions=" + plan) << dump.out;
}

// Runs each test of the suite once for every entry of kDrives, on the directory prepared under
// that entry's name.
INSTANTIATE_TEST_SUITE_P(Drives, PreparedDrives, ::testing::ValuesIn(kDrives),
                         testing_support::CaseName());

// A standard FAT reader of the host's kernel, where this machine lets a test mount one.
TEST(PreparedDriveMount, AnExportMountsAsItIs) {
    TempDir dir;
    ASSERT_EQ(testing_support::prepare_drive(dir.path(), {"--defect", "0:0:0"}, "\n\n\nn\nDATA\n\n")
                  .status,
              0);
    ASSERT_EQ(image_tool({"export", "vm7400-unit0.img", "0", "p.img"}, dir.path()).status, 0);
    std::filesystem::create_directory(dir.file("mnt"));
    // Read-only, so the kernel cannot alter the image. Mounting usually needs root and a loop
    // device, so a refusal skips the test and does not fail it.
    auto mount = shell("mount -o loop,ro p.img mnt", dir.path());
    if (mount.status != 0)
        GTEST_SKIP() << "this machine cannot mount a FAT image: " << mount.err;
    // The semicolon makes umount run even when ls fails, so the mount is gone before the temporary
    // directory goes out of scope.
    auto listing = shell("ls -a mnt; umount mnt", dir.path());
    EXPECT_EQ(listing.status, 0) << listing.err;
}

// Every drive vm7400init makes passes check: a table of geometries, each prepared as one
// partition and as a unit divided with every size the dialogue offers, with the card's
// 16-sector clusters and with 32-sector ones. The large ones have partitions whose data
// areas reach past block 65535.
struct SweepRow {
    int sector_size;
    int heads;
};

class FreshDrives : public ::testing::TestWithParam<SweepRow> {};

TEST_P(FreshDrives, PassCheck) {
    const SweepRow row = GetParam();
    TempDir dir;
    int prepared = 0;
    for (int cylinders : {12, 40, 153, 306, 455, 612, 1000, 1024}) {
        for (const char* cluster_size : {"16", "32"}) {
            for (bool divided : {false, true}) {
                std::string geometry = std::to_string(cylinders) + "x" + std::to_string(row.heads);
                std::string what = geometry + ", " + std::to_string(row.sector_size) +
                                   "-byte sectors, cluster size " + cluster_size +
                                   (divided ? ", divided" : ", one partition");
                // The name carries geometry, cluster size and d or o for divided or one partition,
                // such as 306x4-16d.img, so the drives of a row do not overwrite one another.
                std::string drive =
                    dir.file(geometry + "-" + cluster_size + (divided ? "d" : "o") + ".img");
                std::vector<std::string> args = {"--batch",
                                                 "--drive",
                                                 "0=" + drive,
                                                 "--geometry",
                                                 "0=" + geometry,
                                                 "--sector-size",
                                                 "0=" + std::to_string(row.sector_size),
                                                 "--parameter",
                                                 std::string("0=cluster-size=") + cluster_size};
                // A divided unit: one more partition at every size offered until the
                // list is the dialogue's whole plan.
                testing_support::ProcessResult made;
                // An entry without a size takes the size offered. The list grows from "0=:P0" to
                // "0=:P0,:P1" and so on, up to eight entries, and is tried anew each time on the
                // same drive file.
                std::string list = "0=";
                for (int n = 0; n < 8; ++n) {
                    list += (n == 0 ? ":P" : ",:P") + std::to_string(n);
                    std::vector<std::string> run = args;
                    run.insert(run.end(), {divided ? "--partitions" : "--one-partition",
                                           divided ? list : "0=ONE"});
                    made = testing_support::run_process(testing_support::utility_binary(), run, "",
                                                        dir.path());
                    // Only the complaint of a list that is too short leads to another try. Success
                    // or any other error ends the loop, and the assertion below then judges the
                    // last run.
                    if (!divided || made.err.find("the list ends before the unit is divided") ==
                                        std::string::npos)
                        break;
                }
                ASSERT_EQ(made.status, 0) << what << "\n" << made.err;
                auto checked = image_tool({"check", drive}, dir.path());
                EXPECT_EQ(checked.status, 0) << what << "\n" << checked.out << checked.err;
                ++prepared;
            }
        }
    }
    // Eight cylinder counts, two cluster sizes and two ways of dividing make 32 drives. A change
    // to one of the lists needs a change here.
    EXPECT_EQ(prepared, 32);
}

INSTANTIATE_TEST_SUITE_P(Sweep, FreshDrives,
                         ::testing::Values(SweepRow{512, 1}, SweepRow{512, 2}, SweepRow{512, 4},
                                           SweepRow{512, 8}, SweepRow{256, 1}, SweepRow{256, 2},
                                           SweepRow{256, 4}, SweepRow{256, 8}),
                         [](const ::testing::TestParamInfo<SweepRow>& row) {
                             // Gives names such as 512Bytes4Heads. GoogleTest accepts only
                             // letters, digits and underscores in them, and each must be unique
                             // within the suite.
                             return std::to_string(row.param.sector_size) + "Bytes" +
                                    std::to_string(row.param.heads) + "Heads";
                         });

} // namespace
