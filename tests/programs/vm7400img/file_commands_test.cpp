// vm7400img ls, get, put, rm and mkdir on drives that vm7400init prepared, judged by tools
// this project did not write: what put wrote, mtools reads from the export and fsck.fat
// passes; what mtools wrote into an export and import brought back, get returns. A put
// killed at every write it makes (strace's fault injection) leaves the old file or the new.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/drive_cases.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using nlohmann::json;
using testing_support::drive_case;
using testing_support::image_tool;
using testing_support::read_file;
using testing_support::shell;
using testing_support::TempDir;

std::string payload(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

class FileCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        for (const char* name : {"ThreePartitions", "FivePartitions256ByteSectors"}) {
            const testing_support::DriveCase& c = drive_case(name);
            std::string dir = root_->file(name);
            std::filesystem::create_directory(dir);
            auto result = testing_support::prepare_drive(dir, c.options, c.answers);
            ASSERT_EQ(result.status, 0) << name << ": " << result.err;
        }
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    // A copy of the prepared drive `name` in this test's directory.
    void use_drive(const std::string& name) {
        for (const char* file : {"vm7400-unit0.img", "vm7400-unit0.img.drive"})
            std::filesystem::copy_file(root_->file(name + "/" + file), dir_.file(file),
                                       std::filesystem::copy_options::overwrite_existing);
    }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_.file(name), std::ios::binary) << bytes;
    }
    testing_support::ProcessResult img(const std::vector<std::string>& args) {
        return image_tool(args, dir_.path());
    }
    void expect_check_passes() {
        auto check = img({"check", "vm7400-unit0.img"});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }

    TempDir dir_;
    static TempDir* root_;
};

TempDir* FileCommands::root_ = nullptr;

TEST_F(FileCommands, WhatPutWritesMtoolsReadsFromTheExportAndFsckPasses) {
    use_drive("ThreePartitions");
    write("a.bin", payload(70000, 1));
    write("Notes.txt", "notes\r\n");
    write("empty", "");
    ASSERT_EQ(img({"mkdir", "vm7400-unit0.img", "1:/GAMES"}).status, 0);
    ASSERT_EQ(img({"mkdir", "vm7400-unit0.img", "1:GAMES/SAVES"}).status, 0);
    auto put = img({"put", "vm7400-unit0.img", "a.bin", "Notes.txt", "empty", "1:/GAMES/SAVES"});
    ASSERT_EQ(put.status, 0) << put.err;
    ASSERT_EQ(img({"put", "vm7400-unit0.img", "a.bin", "1"}).status, 0);
    expect_check_passes();
    ASSERT_EQ(img({"export", "vm7400-unit0.img", "1", "p1.img"}).status, 0);
    auto back = shell("mcopy -n -i p1.img ::/GAMES/SAVES/A.BIN a.back && "
                      "mcopy -n -i p1.img ::/GAMES/SAVES/NOTES.TXT notes.back && "
                      "mcopy -n -i p1.img ::/A.BIN root.back",
                      dir_.path());
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(read_file(dir_.file("a.back")) == payload(70000, 1));
    EXPECT_TRUE(read_file(dir_.file("root.back")) == payload(70000, 1));
    EXPECT_EQ(read_file(dir_.file("notes.back")), "notes\r\n");
    auto listing = shell("mdir -b -i p1.img ::/GAMES/SAVES", dir_.path());
    EXPECT_NE(listing.out.find("EMPTY"), std::string::npos) << listing.out;
    auto fsck = shell("fsck.fat -n p1.img", dir_.path());
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

    // Deleted again, the volume is what fsck.fat and check pass with nothing on it.
    for (const char* path : {"1:/GAMES/SAVES/A.BIN", "1:/GAMES/SAVES/NOTES.TXT",
                             "1:/GAMES/SAVES/EMPTY", "1:/GAMES/SAVES", "1:/GAMES", "1:A.BIN"}) {
        auto rm = img({"rm", "vm7400-unit0.img", path});
        EXPECT_EQ(rm.status, 0) << path << ": " << rm.err;
    }
    expect_check_passes();
    ASSERT_EQ(img({"export", "vm7400-unit0.img", "1", "p1.img"}).status, 0);
    fsck = shell("fsck.fat -n p1.img", dir_.path());
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    auto ls = img({"ls", "vm7400-unit0.img", "1", "--json"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_TRUE(json::parse(ls.out)["entries"].empty()) << ls.out;
}

// A put file's entry holds its time of modification (the host's local time, here UTC),
// as mtools reads it from the export and ls reads it from the drive.
TEST_F(FileCommands, PutKeepsTheFilesTimeOfModification) {
    use_drive("ThreePartitions");
    write("dated.txt", "dated\r\n");
    ASSERT_EQ(shell("TZ=UTC touch -d '1984-03-03 14:35:42' dated.txt", dir_.path()).status, 0);
    auto put = shell("TZ=UTC " + testing_support::image_tool_binary() +
                         " put vm7400-unit0.img dated.txt 1",
                     dir_.path());
    ASSERT_EQ(put.status, 0) << put.err;
    auto ls = img({"ls", "vm7400-unit0.img", "1", "--json"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    json entry = json::parse(ls.out)["entries"].at(0);
    EXPECT_EQ(entry["date"], "1984-03-03") << ls.out;
    EXPECT_EQ(entry["time"], "14:35:42") << ls.out;
    ASSERT_EQ(img({"export", "vm7400-unit0.img", "1", "p1.img"}).status, 0);
    auto listing = shell("mdir -i p1.img ::DATED.TXT", dir_.path());
    EXPECT_NE(listing.out.find("DATED    TXT         7 1984-03-03  14:35"), std::string::npos)
        << listing.out;
}

TEST_F(FileCommands, WhatMtoolsWritesIntoAnExportGetReadsAfterTheImport) {
    use_drive("ThreePartitions");
    write("in.bin", payload(30000, 2));
    ASSERT_EQ(img({"export", "vm7400-unit0.img", "0", "p0.img"}).status, 0);
    auto copy = shell("mmd -i p0.img ::SUB ::SUB/DEEP && mcopy -i p0.img in.bin ::SUB/DEEP/IN.BIN",
                      dir_.path());
    ASSERT_EQ(copy.status, 0) << copy.err;
    ASSERT_EQ(img({"import", "vm7400-unit0.img", "0", "p0.img"}).status, 0);
    auto get = img({"get", "vm7400-unit0.img", "0:/SUB/DEEP/IN.BIN", "out.bin"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(read_file(dir_.file("out.bin")) == payload(30000, 2));
    auto to_stdout = img({"get", "vm7400-unit0.img", "0:sub/deep/in.bin", "-"});
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_TRUE(to_stdout.out == payload(30000, 2));
    // Without OUT: the file's own name here.
    ASSERT_EQ(img({"get", "vm7400-unit0.img", "0:/SUB/DEEP/IN.BIN"}).status, 0);
    EXPECT_TRUE(read_file(dir_.file("IN.BIN")) == payload(30000, 2));
    auto ls = img({"ls", "vm7400-unit0.img", "0:/SUB/DEEP"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("IN.BIN            30000  "), std::string::npos) << ls.out;
}

// 256-byte sectors, which neither mtools nor the kernel reads: check is the judge.
TEST_F(FileCommands, TheSameOn256ByteSectors) {
    use_drive("FivePartitions256ByteSectors");
    write("data.bin", payload(20000, 3));
    ASSERT_EQ(img({"mkdir", "vm7400-unit0.img", "4:/D"}).status, 0);
    auto put = img({"put", "vm7400-unit0.img", "data.bin", "4:/D"});
    ASSERT_EQ(put.status, 0) << put.err;
    expect_check_passes();
    auto ls = img({"ls", "vm7400-unit0.img", "4:/D", "--json"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    json listing = json::parse(ls.out);
    ASSERT_EQ(listing["entries"].size(), 1u) << ls.out;
    EXPECT_EQ(listing["entries"][0]["name"], "DATA.BIN");
    EXPECT_EQ(listing["entries"][0]["size"], 20000);
    EXPECT_EQ(listing["entries"][0]["directory"], false);
    EXPECT_EQ(listing["path"], "/D");
    auto get = img({"get", "vm7400-unit0.img", "4:/D/DATA.BIN", "-"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(get.out == payload(20000, 3));
    ASSERT_EQ(img({"rm", "vm7400-unit0.img", "4:/D/DATA.BIN"}).status, 0);
    ASSERT_EQ(img({"rm", "vm7400-unit0.img", "4:/D"}).status, 0);
    expect_check_passes();
}

// Refusals: each with its status, one line naming the drive or file, and the drive as it
// was.
TEST_F(FileCommands, RefusalsChangeNothing) {
    use_drive("ThreePartitions");
    write("a.txt", "a");
    write("long name.txt", "a");
    ASSERT_EQ(img({"put", "vm7400-unit0.img", "a.txt", "0"}).status, 0);
    std::string before = read_file(dir_.file("vm7400-unit0.img"));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"put", "vm7400-unit0.img", "a.txt", "long name.txt", "0"}, 64, "is no short name"},
        {{"put", "vm7400-unit0.img", "a.txt", "0:/NONE"}, 64, "there is no /NONE"},
        {{"put", "vm7400-unit0.img", "a.txt", "0:/A.TXT"}, 64, "is a file, not a directory"},
        {{"put", "vm7400-unit0.img", "missing.txt", "0"}, 74, "missing.txt"},
        {{"put", "vm7400-unit0.img", "vm7400-unit0.img.drive", "0"}, 64, "the drive's descr"},
        {{"put", "vm7400-unit0.img", "a.txt", "9"}, 64, "is not a partition"},
        {{"put", "vm7400-unit0.img", "a.txt", "5"}, 64, "partition 5 does not exist"},
        {{"mkdir", "vm7400-unit0.img", "0:/A.TXT"}, 65, "/A.TXT already exists"},
        {{"mkdir", "vm7400-unit0.img", "0:/"}, 64, "is the root directory"},
        {{"rm", "vm7400-unit0.img", "0:/B.TXT"}, 64, "there is no /B.TXT"},
        {{"rm", "vm7400-unit0.img", "0"}, 64, "names no file"},
        {{"get", "vm7400-unit0.img", "0:/A.TXT", "vm7400-unit0.img"}, 64, "the drive itself"},
        {{"get", "vm7400-unit0.img", "0:/NONE/A.TXT", "-"}, 64, "there is no directory /NONE"},
        {{"ls", "vm7400-unit0.img", "0:/B.TXT"}, 64, "there is no /B.TXT"},
        {{"ls", "vm7400-unit0.img"}, 64, "wrong number of arguments"},
        {{"get", "vm7400-unit0.img", "0", "--json"}, 64, "'--json' is not one of get"},
    };
    for (const Case& c : cases) {
        auto result = img(c.args);
        EXPECT_EQ(result.status, c.status) << c.args[0] << " " << c.args[2] << ": " << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_TRUE(read_file(dir_.file("vm7400-unit0.img")) == before);
}

// strace kills put at its n-th write to the drive, before the write is made, for every n
// up to the number of writes the whole put makes: the file replaced reads back as it was
// or as it is put, and check finds the volume sound or, between the steps, only clusters
// that no file holds or FAT copies a step apart.
TEST_F(FileCommands, APutKilledAtEveryWriteLeavesTheOldFileOrTheNew) {
    if (std::string why = testing_support::missing_program("strace"); !why.empty())
        GTEST_SKIP() << why;
    use_drive("ThreePartitions");
    std::string old_data = payload(40000, 4), new_data = payload(50000, 5);
    std::filesystem::create_directory(dir_.file("new"));
    write("F.BIN", old_data);
    write("new/F.BIN", new_data);
    ASSERT_EQ(img({"mkdir", "vm7400-unit0.img", "0:/SUB"}).status, 0);
    ASSERT_EQ(img({"put", "vm7400-unit0.img", "F.BIN", "0:/SUB"}).status, 0);
    std::filesystem::copy_file(dir_.file("vm7400-unit0.img"), dir_.file("before.img"));
    std::string tool = testing_support::image_tool_binary();
    // LeakSanitizer cannot run under a tracer: a sanitized build checks no leaks here.
    std::string put = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" '" + tool +
                      "' put vm7400-unit0.img new/F.BIN 0:/SUB";
    auto counted = shell("strace -f -qq -e trace=pwrite64 -o writes.log env " + put, dir_.path());
    ASSERT_EQ(counted.status, 0) << counted.err;
    auto writes = testing_support::lines_of(read_file(dir_.file("writes.log")));
    ASSERT_GE(writes.size(), 4u);
    int old_seen = 0, new_seen = 0, sound = 0;
    for (size_t n = 1; n <= writes.size(); ++n) {
        std::filesystem::copy_file(dir_.file("before.img"), dir_.file("vm7400-unit0.img"),
                                   std::filesystem::copy_options::overwrite_existing);
        auto killed = shell("strace -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:"
                            "signal=SIGKILL:when=" +
                                std::to_string(n) + " env " + put,
                            dir_.path());
        EXPECT_NE(killed.status, 0) << "the put was not killed at write " << n;
        auto get = img({"get", "vm7400-unit0.img", "0:/SUB/F.BIN", "-"});
        ASSERT_EQ(get.status, 0) << n << ": " << get.err;
        bool is_old = get.out == old_data, is_new = get.out == new_data;
        EXPECT_TRUE(is_old || is_new) << "after write " << n << ": neither file";
        old_seen += is_old;
        new_seen += is_new;
        auto check = img({"check", "vm7400-unit0.img"});
        if (check.status == 0) {
            ++sound;
            continue;
        }
        for (const std::string& line : testing_support::lines_of(check.out))
            EXPECT_TRUE(line.find("clusters are in use but belong to no file") !=
                            std::string::npos ||
                        line.find("the FAT copies differ") != std::string::npos ||
                        line.find("problems") != std::string::npos)
                << "after write " << n << ": " << line;
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
    EXPECT_GT(sound, 0);
}

} // namespace
