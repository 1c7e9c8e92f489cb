// vm7400img as a host tool: its statuses and lines for bad input, the files it may touch,
// its locks, the drive's bad clusters across an import, and an import killed at any write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

using testing_support::compare_snapshots;
using testing_support::image_tool;
using testing_support::patch_file;
using testing_support::read_file;
using testing_support::shell;
using testing_support::snapshot;
using testing_support::TempDir;

const char kDrive[] = "vm7400-unit0.img";

// vm7400img under strace, tracing `syscall` with the strace options `extra` (a fault to
// inject, say); the shell line ends with "status N". LeakSanitizer cannot work under
// ptrace, so a sanitizer build runs without it here.
testing_support::ProcessResult traced(const std::string& dir, const std::string& syscall,
                                      const std::string& extra, const std::string& args) {
    return shell("export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
                 "strace -f -e trace=" +
                     syscall + " " + extra + " " + testing_support::image_tool_binary() + " " +
                     args + "; echo status $?",
                 dir);
}

class ImageToolSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(
            testing_support::prepare_drive(dir_.path(), {}, testing_support::kThreePartitionAnswers)
                .status,
            0);
        ASSERT_EQ(image_tool({"export", kDrive, "1", "one.img"}, dir_.path()).status, 0);
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    TempDir dir_;
};

struct BadLine {
    const char* name;
    std::function<void(const std::string& dir)> setup; // may be empty
    std::vector<std::string> args;
    int status;
    const char* said; // part of the line on standard error
};

void PrintTo(const BadLine& c, std::ostream* out) {
    *out << c.name;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const BadLine kBadLines[] = {
    {"NoCommand", {}, {}, 64, "no command given"},
    {"UnknownCommand", {}, {"frobnicate", kDrive}, 64, "unknown command 'frobnicate'"},
    {"MissingArgument", {}, {"export", kDrive, "0"}, 64, "wrong number of arguments"},
    {"OptionOfAnotherCommand", {}, {"info", kDrive, "--all"}, 64, "option '--all'"},
    {"PartitionNotANumber", {}, {"export", kDrive, "9", "o.img"}, 64, "partition '9'"},
    {"PartitionTheUnitLacks",
     {},
     {"export", kDrive, "3", "o.img"},
     64,
     "partition 3 does not exist: the unit has partitions 0 to 2"},
    {"CheckOfAPartitionTheUnitLacks", {}, {"check", kDrive, "5"}, 64, "partition 5 does not exist"},
    {"NoSuchDrive", {}, {"info", "missing.img"}, 74, "missing.img: No such file or directory"},
    {"OutputIsTheDrive",
     {},
     {"export", kDrive, "0", "./vm7400-unit0.img"},
     64,
     "is the drive itself"},
    {"OutputIsTheDescription",
     {},
     {"export", kDrive, "--all", "vm7400-unit0.img.drive"},
     64,
     "is the drive's description"},
    {"OutputIsALinkToTheDrive",
     [](const std::string& d) {
         std::filesystem::create_symlink("vm7400-unit0.img", d + "/link.img");
     },
     {"export", kDrive, "0", "link.img"},
     64,
     "is the drive itself"},
    {"InputIsTheDrive", {}, {"import", kDrive, "0", kDrive}, 64, "is the drive itself"},
    {"DiskInputIsTheDescription",
     {},
     {"import", kDrive, "--all", "vm7400-unit0.img.drive"},
     64,
     "is the drive's description"},
    {"DiskInputWithAPartition",
     {},
     {"import", kDrive, "--all", "0", "d.img"},
     64,
     "import: wrong number of arguments"},
    {"DiskInputWithAnActivePartition",
     {},
     {"import", kDrive, "--all", "--active", "0", "d.img"},
     64,
     "option '--active' is not one of import"},
    {"InputMissing",
     {},
     {"import", kDrive, "0", "none.img"},
     74,
     "none.img: No such file or directory"},
    {"InputIsAFifo",
     [](const std::string& d) { ::mkfifo((d + "/fifo.img").c_str(), 0644); },
     {"import", kDrive, "1", "fifo.img"},
     64,
     "not a regular file"},
    {"TruncatedImage",
     [](const std::string& d) {
         std::string bytes = read_file(d + "/one.img");
         write_bytes(d + "/short.img", bytes.substr(0, bytes.size() - 512));
     },
     {"import", kDrive, "1", "short.img"},
     65,
     "bytes, the partition holds 7372800"},
    {"ImageOfAnotherClusterSize",
     [](const std::string& d) {
         std::filesystem::copy_file(d + "/one.img", d + "/other.img");
         patch_file(d + "/other.img", 13, "\x08");
     },
     {"import", kDrive, "1", "other.img"},
     65,
     "8 sectors per cluster, the partition has 16; nothing was written"},
    {"ImageOfAnotherPartition", {}, {"import", kDrive, "2", "one.img"}, 65, "bytes, the partition"},
    {"UnsoundImage",
     [](const std::string& d) {
         std::filesystem::copy_file(d + "/one.img", d + "/unsound.img");
         patch_file(d + "/unsound.img", 34 * 512 + 40, "\x77"); // the second FAT differs
     },
     {"import", kDrive, "1", "unsound.img"},
     65,
     "the volume is not sound; nothing was written"},
    {"DescriptionWithoutItsFormatLine",
     [](const std::string& d) {
         std::string text = read_file(d + "/vm7400-unit0.img.drive");
         size_t at = text.find("format 1\n");
         write_bytes(d + "/vm7400-unit0.img.drive", text.erase(at, 9));
     },
     {"info", kDrive},
     64,
     "vm7400-unit0.img.drive:2: no format line before this one"},
    {"GarbageParameterSector",
     [](const std::string& d) { patch_file(d + "/vm7400-unit0.img", 3, "garbage!"); },
     {"export", kDrive, "0", "o.img"},
     65,
     "holds no parameter sector"},
    // Damaged records of block 0 (record i at 11 + 21 i: total sectors at +8, sectors per
    // cluster at +2; the last partition's number at 215).
    {"LastPartitionEight",
     [](const std::string& d) { patch_file(d + "/vm7400-unit0.img", 215, "\x08"); },
     {"export", kDrive, "0", "o.img"},
     65,
     "block 0 names partition 8 as the last, but a unit has at most 8"},
    {"RecordPastTheUnitsEnd",
     [](const std::string& d) {
         patch_file(d + "/vm7400-unit0.img", 11 + 2 * 21 + 8, "\x30\x3C"); // 15408 sectors
     },
     {"export", kDrive, "2", "o.img"},
     65,
     "partition 2: ends at block 44207, past the unit's last block 44063"},
    {"MoreClustersThanTwelveBitsCount",
     [](const std::string& d) {
         patch_file(d + "/vm7400-unit0.img", 11 + 2, "\x04");     // 4 sectors a cluster
         patch_file(d + "/vm7400-unit0.img", 11 + 8, "\x74\x40"); // 16500 sectors
     },
     {"export", kDrive, "0", "o.img"},
     65,
     "partition 0: 4104 clusters, more than a 12-bit FAT counts (4084)"},
    {"NoClusterPastTheSystemArea",
     [](const std::string& d) {
         patch_file(d + "/vm7400-unit0.img", 11 + 2 * 21 + 8, std::string("\x52\x00", 2));
     },
     {"export", kDrive, "2", "o.img"},
     65,
     "partition 2: 82 sectors leave no cluster after the system area of 82"},
    // The drive's description and image cut to 250 cylinders: partition 2 lies past it.
    {"DriveShorterThanTheUnit",
     [](const std::string& d) {
         std::string description = read_file(d + "/vm7400-unit0.img.drive");
         size_t at = description.find("cylinders 306");
         description.replace(at, 13, "cylinders 250");
         write_bytes(d + "/vm7400-unit0.img.drive", description);
         std::filesystem::resize_file(d + "/vm7400-unit0.img", 250u * 8 * 18 * 512);
     },
     {"export", kDrive, "2", "o.img"},
     65,
     "partition 2: ends at block 44063, past the unit's last block 35999"},
    {"ClusterSizeNotAStepOfFour",
     [](const std::string& d) { patch_file(d + "/vm7400-unit0.img", 11 + 21 + 2, "\x06"); },
     {"export", kDrive, "1", "o.img"},
     65,
     "partition 1: 6 sectors per cluster, not 4 to 32 in steps of 4"},
};

class BadInput : public ImageToolSafety, public ::testing::WithParamInterface<BadLine> {};

TEST_P(BadInput, OneLineTheStatusAndNothingWritten) {
    const BadLine& c = GetParam();
    if (c.setup)
        c.setup(dir_.path());
    auto before = snapshot(dir_.path());
    auto result = image_tool(c.args, dir_.path());
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(compare_snapshots(before, snapshot(dir_.path()), {}, {}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Lines, BadInput, ::testing::ValuesIn(kBadLines),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ImageToolSafety, HelpAndVersionWinOverTheRestOfTheLine) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"export", "--bogus", "-h"},
                                                 {"frobnicate", "--help"}}) {
        auto result = image_tool(args, dir_.path());
        EXPECT_EQ(result.status, 0) << args[0];
        EXPECT_NE(result.out.find("Usage: vm7400img info DRIVE"), std::string::npos);
        EXPECT_NE(result.out.find("Exit status"), std::string::npos);
    }
    auto version = image_tool({"check", "-V"}, dir_.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("vm7400img 1.0.0", 0), 0u) << version.out;
}

TEST_F(ImageToolSafety, ReadingChangesNothingButTheOutput) {
    auto before = snapshot(dir_.path());
    EXPECT_EQ(image_tool({"info", kDrive}, dir_.path()).status, 0);
    EXPECT_EQ(image_tool({"info", kDrive, "--json"}, dir_.path()).status, 0);
    EXPECT_EQ(image_tool({"check", kDrive}, dir_.path()).status, 0);
    EXPECT_EQ(image_tool({"export", kDrive, "2", "two.img"}, dir_.path()).status, 0);
    EXPECT_EQ(image_tool({"export", "--all", "--", kDrive, "all.img"}, dir_.path()).status, 0);
    EXPECT_EQ(compare_snapshots(before, snapshot(dir_.path()), {}, {"two.img", "all.img"}),
              std::vector<std::string>{});
}

TEST_F(ImageToolSafety, ClosedStandardDescriptorsLeadNothingIntoTheDrive) {
    // A fault, so that import has a line to say; the drive opens on the lowest free number.
    patch_file(file(kDrive), 214, "F");
    auto before = snapshot(dir_.path());
    struct Run {
        std::vector<std::string> args;
        bool close_stdout, close_stderr;
        int status;
    } runs[] = {
        {{"info", kDrive}, true, false, 0},
        {{"check", kDrive}, true, true, 1},
        {{"import", kDrive, "1", "one.img"}, false, true, 65},
        {{"import", kDrive, "1", "one.img"}, true, true, 65},
    };
    for (const Run& run : runs) {
        testing_support::ProcessSetup setup;
        setup.close_stdout = run.close_stdout;
        setup.close_stderr = run.close_stderr;
        auto result = testing_support::run_process(testing_support::image_tool_binary(), run.args,
                                                   "", dir_.path(), setup);
        EXPECT_EQ(result.status, run.status) << run.args[0];
        EXPECT_EQ(compare_snapshots(before, snapshot(dir_.path()), {}, {}),
                  std::vector<std::string>{})
            << run.args[0];
    }
}

TEST_F(ImageToolSafety, AnOutputLinkIsFollowedToTheFileItNames) {
    write_bytes(file("target.img"), "replace me");
    std::filesystem::create_symlink("target.img", file("out.img"));
    ASSERT_EQ(image_tool({"export", kDrive, "0", "out.img"}, dir_.path()).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(file("out.img")));
    EXPECT_EQ(std::filesystem::file_size(file("target.img")), 14400u * 512);
    // An existing file is replaced whole.
    ASSERT_EQ(image_tool({"export", kDrive, "2", "out.img"}, dir_.path()).status, 0);
    EXPECT_EQ(std::filesystem::file_size(file("target.img")), 15264u * 512);
}

TEST_F(ImageToolSafety, AnImportWaitsForNobodyAndReadersShareTheDrive) {
    // The refusal names the holder, this test's own process, as the lock table has it.
    std::string comm = testing_support::read_file("/proc/self/comm");
    const std::string holder = "in use by another program (" + comm.substr(0, comm.find('\n')) +
                               ", process " + std::to_string(::getpid()) + ")";
    int fd = ::open(file(kDrive).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0); // a reader
    EXPECT_EQ(image_tool({"info", kDrive}, dir_.path()).status, 0);
    auto import = image_tool({"import", kDrive, "1", "one.img"}, dir_.path());
    EXPECT_EQ(import.status, 74);
    EXPECT_NE(import.err.find(holder), std::string::npos) << import.err;
    ASSERT_EQ(::flock(fd, LOCK_EX), 0); // a writer: vm7400init preparing it, say
    auto info = image_tool({"info", kDrive}, dir_.path());
    EXPECT_EQ(info.status, 74);
    EXPECT_NE(info.err.find(holder), std::string::npos) << info.err;
    ::close(fd);
}

// The image that the host cannot read (EIO injected into its first read): one line naming
// it with the cause, status 74, and the drive as it was.
TEST_F(ImageToolSafety, AnImageTheHostCannotReadIsOneLineAndStatus74) {
    if (shell("command -v strace", dir_.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    auto before = snapshot(dir_.path());
    auto run = shell("export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
                     "strace -f -o /dev/null -P \"$(pwd -P)/one.img\" -e trace=pread64,read "
                     "-e inject=pread64,read:error=EIO:when=1 " +
                         testing_support::image_tool_binary() + " import " + kDrive +
                         " 1 one.img 2>err.txt; echo status $?",
                     dir_.path());
    EXPECT_NE(run.out.find("status 74"), std::string::npos) << run.out << run.err;
    std::string err = read_file(file("err.txt"));
    std::filesystem::remove(file("err.txt"));
    EXPECT_EQ(err, "vm7400img: one.img: cannot be read: Input/output error\n");
    EXPECT_EQ(compare_snapshots(before, snapshot(dir_.path()), {}, {}), std::vector<std::string>{});
}

// An import killed at its k-th write to the drive, or at its k-th flush, leaves the
// partition holding its old volume or the whole image, or with a FAT that no reader takes
// for a sound volume; then the same import again restores it whole.
TEST_F(ImageToolSafety, AnImportKilledAtAnyWriteLeavesNoSoundLookingHalfVolume) {
    if (shell("command -v strace", dir_.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    std::string data(200000, 'x');
    write_bytes(file("big.bin"), data);
    ASSERT_EQ(shell("mcopy -i one.img big.bin ::BIG.BIN", dir_.path()).status, 0);
    std::string pristine = read_file(file(kDrive));
    ASSERT_EQ(image_tool({"export", kDrive, "1", "old.img"}, dir_.path()).status, 0);
    std::string old_volume = read_file(file("old.img"));
    std::string import = std::string("import ") + kDrive + " 1 one.img";
    auto counted = traced(dir_.path(), "pwrite64", "-o writes.txt", import);
    ASSERT_NE(counted.out.find("status 0"), std::string::npos) << counted.err;
    int writes = 0;
    for (const std::string& line : testing_support::lines_of(read_file(file("writes.txt"))))
        writes += line.find("pwrite64(") != std::string::npos ? 1 : 0;
    ASSERT_GE(writes, 6);
    std::vector<std::pair<const char*, int>> kills = {{"pwrite64", 1},
                                                      {"pwrite64", 2},
                                                      {"pwrite64", 3},
                                                      {"pwrite64", 4},
                                                      {"pwrite64", writes / 2},
                                                      {"pwrite64", writes - 2},
                                                      {"pwrite64", writes - 1},
                                                      {"pwrite64", writes},
                                                      {"fsync", 1},
                                                      {"fsync", 2},
                                                      {"fsync", 3},
                                                      {"fsync", 4}};
    for (auto [call, k] : kills) {
        write_bytes(file(kDrive), pristine);
        auto killed = traced(dir_.path(), call,
                             "-o /dev/null -e inject=" + std::string(call) +
                                 ":signal=SIGKILL:when=" + std::to_string(k),
                             import);
        EXPECT_NE(killed.out.find("status 137"), std::string::npos) << call << " " << k;
        auto check = image_tool({"check", kDrive, "1"}, dir_.path());
        if (check.status == 0) {
            ASSERT_EQ(image_tool({"export", kDrive, "1", "now.img"}, dir_.path()).status, 0);
            std::string now = read_file(file("now.img"));
            EXPECT_TRUE(now == read_file(file("one.img")) || now == old_volume)
                << "killed at " << call << " " << k << " of " << writes
                << ": a sound-looking volume that is neither the old one nor the image";
        } else {
            EXPECT_EQ(check.status, 1);
            EXPECT_NE(check.out.find("partition 1: FAT entry 0 is 0x000"), std::string::npos)
                << "killed at " << call << " " << k << ": " << check.out;
            // The recovery the killed import asks for: the same import again.
            auto again = image_tool({"import", kDrive, "1", "one.img"}, dir_.path());
            EXPECT_EQ(again.status, 0) << call << " " << k << ": " << again.err;
            EXPECT_EQ(image_tool({"check", kDrive}, dir_.path()).status, 0) << call << " " << k;
            ASSERT_EQ(image_tool({"export", kDrive, "1", "now.img"}, dir_.path()).status, 0);
            EXPECT_TRUE(read_file(file("now.img")) == read_file(file("one.img")))
                << call << " " << k << ": the import again is not the image";
        }
        auto others = image_tool({"check", kDrive, "0"}, dir_.path());
        EXPECT_EQ(others.status, 0) << others.out;
    }
}

// The drive's reads or writes failing midway (the host's error injected by strace at the
// k-th call, well into the partition's blocks): status 74 and one line naming the block and
// the cause; no output appears, and the drive is as it was, or, when writing had begun, its
// partition's FAT says plainly that the import did not finish.
TEST_F(ImageToolSafety, ABlockTheHostCannotReadOrWriteIsOneLineAndStatus74) {
    if (shell("command -v strace", dir_.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    struct IoFault {
        const char* name;
        const char* syscall;
        const char* inject;
        std::string args;
        const char* cause;
        bool drive_changes;     // the import had begun writing
        bool any_block = false; // the block may be any of the unit's, not only partition 1's
    };
    const std::string import = std::string("import ") + kDrive + " 1 one.img";
    const IoFault faults[] = {
        {"export's read", "pread64", "error=EIO:when=400",
         std::string("export ") + kDrive + " 1 o.img", "cannot be read: Input/output error", false},
        // Import reads the whole unit for its check before it writes: the failed read may
        // be one of any partition's, and nothing is written.
        {"import's read before it writes", "pread64", "error=EIO:when=400", import,
         "cannot be read: Input/output error; nothing was written", false, true},
        {"import's first write", "pwrite64", "error=ENOSPC:when=1", import,
         "cannot be written: No space left on device; partition 1 is incomplete: import it again",
         false},
        {"import's writes midway", "pwrite64", "error=ENOSPC:when=400", import,
         "cannot be written: No space left on device; partition 1 is incomplete: import it again",
         true},
    };
    std::string pristine = read_file(file(kDrive));
    for (const IoFault& f : faults) {
        SCOPED_TRACE(f.name);
        write_bytes(file(kDrive), pristine);
        auto before = snapshot(dir_.path());
        auto run = traced(dir_.path(), f.syscall,
                          std::string("-o /dev/null -e inject=") + f.syscall + ":" + f.inject,
                          f.args + " 2>err.txt");
        EXPECT_NE(run.out.find("status 74"), std::string::npos) << run.out << run.err;
        std::string err = read_file(file("err.txt"));
        std::filesystem::remove(file("err.txt"));
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        unsigned block = 0;
        ASSERT_EQ(std::sscanf(err.c_str(), "vm7400img: vm7400-unit0.img: block %u (", &block), 1)
            << err;
        EXPECT_GE(block, f.any_block ? 0u : 14400u) << "a block of partition 1";
        EXPECT_LT(block, f.any_block ? 44064u : 28800u) << "a block of partition 1";
        EXPECT_NE(err.find(std::string(") ") + f.cause + "\n"), std::string::npos) << err;
        EXPECT_EQ(compare_snapshots(before, snapshot(dir_.path()),
                                    f.drive_changes ? std::set<std::string>{kDrive}
                                                    : std::set<std::string>{},
                                    {}),
                  std::vector<std::string>{});
        auto check = image_tool({"check", kDrive, "1"}, dir_.path());
        if (f.drive_changes) {
            EXPECT_EQ(check.status, 1);
            EXPECT_NE(check.out.find("partition 1: FAT entry 0 is 0x000"), std::string::npos)
                << check.out;
            // Both copies of the FAT say so: a FAT tool that takes the second when the
            // copies differ must not find a sound table over half-written clusters.
            std::string drive = read_file(file(kDrive));
            for (size_t fat : {14400u + 2, 14400u + 34})
                EXPECT_EQ(drive.substr(fat * 512, 512), std::string(512, '\0'))
                    << "the first sector of the FAT at block " << fat;
        } else {
            EXPECT_EQ(check.status, 0) << check.out;
        }
    }
}

// Ctrl-C or SIGTERM while files are written takes effect once they are whole: an export
// leaves its whole output and no temporary, an import its whole volume.
TEST_F(ImageToolSafety, AnInterruptWaitsForTheWritingToEnd) {
    if (shell("command -v strace", dir_.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    for (const char* signal : {"SIGINT", "SIGTERM"}) {
        std::filesystem::remove(file("out.img"));
        auto exported =
            traced(dir_.path(), "pwrite64",
                   "-o /dev/null -e inject=pwrite64:signal=" + std::string(signal) + ":when=1",
                   std::string("export ") + kDrive + " 2 out.img");
        EXPECT_NE(exported.out.find(signal == std::string("SIGINT") ? "status 130" : "status 143"),
                  std::string::npos)
            << exported.out << exported.err;
        EXPECT_EQ(std::filesystem::file_size(file("out.img")), 15264u * 512);
        for (const std::string& name : testing_support::directory_listing(dir_.path()))
            EXPECT_EQ(name.find("out.img."), std::string::npos) << name;
    }
    ASSERT_EQ(shell("mcopy -i one.img /etc/hostname ::HOST.TXT", dir_.path()).status, 0);
    auto imported =
        traced(dir_.path(), "pwrite64", "-o /dev/null -e inject=pwrite64:signal=SIGINT:when=3",
               std::string("import ") + kDrive + " 1 one.img");
    EXPECT_NE(imported.out.find("status 130"), std::string::npos) << imported.out;
    EXPECT_EQ(image_tool({"check", kDrive}, dir_.path()).status, 0);
    ASSERT_EQ(image_tool({"export", kDrive, "1", "back.img"}, dir_.path()).status, 0);
    EXPECT_TRUE(read_file(file("back.img")) == read_file(file("one.img")));
}

// A FAT tool may give the total in the 32-bit field and leave the 16-bit one zero: the
// geometry is the same.
TEST_F(ImageToolSafety, AnImageWithItsTotalInTheLongFieldIsThePartitionsGeometry) {
    patch_file(file("one.img"), 19, std::string("\0\0", 2));
    patch_file(file("one.img"), 32, std::string("\x40\x38\0\0", 4)); // 14400
    auto in = image_tool({"import", kDrive, "1", "one.img"}, dir_.path());
    EXPECT_EQ(in.status, 0) << in.err;
    patch_file(file("one.img"), 32, std::string("\x41\x38\0\0", 4));
    auto refused = image_tool({"import", kDrive, "1", "one.img"}, dir_.path());
    EXPECT_EQ(refused.status, 65);
    EXPECT_NE(refused.err.find("14401 total sectors, the partition has 14400"), std::string::npos)
        << refused.err;
}

// A drive whose only head cannot give alternates: the clusters of its bad track stay bad
// whatever the image says of them, and an image that keeps data there is refused.
TEST(ImageToolBadClusters, StayBadAcrossAnImport) {
    TempDir dir;
    ASSERT_EQ(testing_support::prepare_drive(dir.path(),
                                             {"--geometry", "0=40x1", "--defect", "0:20:0"},
                                             "\ny\n\n\n\n\n\n\n\n1\n40\n\nn\nONE\n\n")
                  .status,
              0);
    auto bad_count = [&]() {
        return testing_support::drive_info(dir.path())["partitions"][0]["bad_clusters"].get<int>();
    };
    int bad = bad_count();
    ASSERT_GT(bad, 0);
    ASSERT_EQ(image_tool({"export", kDrive, "0", "p.img"}, dir.path()).status, 0);
    // Free every cluster in the image, bad ones included (a fresh mkfs would).
    std::string image = read_file(dir.file("p.img"));
    std::string fats(3, '\0');
    fats[0] = '\xF8';
    fats[1] = fats[2] = '\xFF';
    std::string empty_fat = fats + std::string(32 * 512 - 3, '\0');
    patch_file(dir.file("p.img"), 2 * 512, empty_fat + empty_fat);
    auto in = image_tool({"import", kDrive, "0", "p.img"}, dir.path());
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(bad_count(), bad);
    EXPECT_EQ(image_tool({"check", kDrive}, dir.path()).status, 0);
    // Data on such a cluster: the first bad one, found in the drive's FAT, made a file's.
    uint16_t cluster = 0;
    for (uint16_t c = 2; cluster == 0; ++c) {
        size_t at = 2 * 512 + size_t{c} * 3 / 2;
        unsigned pair = uint8_t(image[at]) | uint8_t(image[at + 1]) << 8;
        if (((c & 1) ? pair >> 4 : pair & 0xFFF) == 0xFF7)
            cluster = c;
    }
    std::string fat = empty_fat;
    size_t at = size_t{cluster} * 3 / 2;
    if (cluster & 1) {
        fat[at] = static_cast<char>((uint8_t(fat[at]) & 0x0F) | 0xF0);
        fat[at + 1] = '\xFF';
    } else {
        fat[at] = '\xFF';
        fat[at + 1] = static_cast<char>((uint8_t(fat[at + 1]) & 0xF0) | 0x0F);
    }
    patch_file(dir.file("p.img"), 2 * 512, fat + fat);
    std::string e(32, '\0');
    std::memcpy(e.data(), "ON      BAD", 11);
    e[11] = 0x20;
    e[26] = static_cast<char>(cluster);
    e[27] = static_cast<char>(cluster >> 8);
    e[28] = 1;
    patch_file(dir.file("p.img"), 66 * 512 + 32, e);
    auto refused = image_tool({"import", kDrive, "0", "p.img"}, dir.path());
    EXPECT_EQ(refused.status, 65);
    EXPECT_NE(refused.err.find("cluster " + std::to_string(cluster) + " holds data"),
              std::string::npos)
        << refused.err;
}

// The two sources of the drive's bad clusters each hold alone: a cluster marked bad in the
// drive's FAT only (its track's note gone from the description), and a cluster on a track
// the description records as bad while the drive's FAT no longer marks it. An image with a
// file there is refused either way, and the drive stays as it was.
TEST(ImageToolBadClusters, EachSourceAloneKeepsDataOffABadCluster) {
    struct Source {
        const char* name;
        std::function<void(const std::string& dir)> keep_only;
    };
    // Cylinder 20 of a 40x1 drive is blocks 360-377, clusters 19 and 20 of partition 0.
    const uint16_t cluster = 19;
    const Source sources[] = {
        {"the drive's FAT",
         [](const std::string& dir) {
             std::string description = read_file(dir + "/vm7400-unit0.img.drive");
             size_t at = description.find("bad 20 0\n");
             ASSERT_NE(at, std::string::npos) << description;
             std::ofstream(dir + "/vm7400-unit0.img.drive", std::ios::binary)
                 << description.erase(at, 9);
         }},
        {"the description's bad track",
         [](const std::string& dir) {
             // Entries 18-21 are bytes 27-32: 18 free, 19 and 20 free, 21 free.
             for (size_t fat : {2u, 34u})
                 patch_file(dir + "/vm7400-unit0.img", fat * 512 + 27, std::string(6, '\0'));
         }},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        TempDir dir;
        ASSERT_EQ(testing_support::prepare_drive(dir.path(),
                                                 {"--geometry", "0=40x1", "--defect", "0:20:0"},
                                                 "\ny\n\n\n\n\n\n\n\n1\n40\n\nn\nONE\n\n")
                      .status,
                  0);
        ASSERT_EQ(image_tool({"export", kDrive, "0", "p.img"}, dir.path()).status, 0);
        source.keep_only(dir.path());
        // The image: nothing marked bad, one file of one byte on cluster 19.
        std::string fat("\xF8\xFF\xFF", 3);
        fat += std::string(size_t{cluster} * 3 / 2 - 3, '\0');
        fat += std::string("\xF0\xFF", 2); // entry 19 (odd): 0xFFF, the end of its chain
        fat.resize(32 * 512, '\0');
        patch_file(dir.file("p.img"), 2 * 512, fat + fat);
        std::string e(32, '\0');
        std::memcpy(e.data(), "ON      BAD", 11);
        e[11] = 0x20;
        e[26] = static_cast<char>(cluster);
        e[28] = 1;
        patch_file(dir.file("p.img"), 66 * 512 + 32, e);
        std::string drive = read_file(dir.file(kDrive));
        std::string description = read_file(dir.file(std::string(kDrive) + ".drive"));
        auto refused = image_tool({"import", kDrive, "0", "p.img"}, dir.path());
        EXPECT_EQ(refused.status, 65);
        // Refused for the image's data on the cluster, or (where only the description knows
        // the track is bad) already for the drive's FAT that does not mark it: either way
        // the line names the cluster and nothing is written.
        EXPECT_NE(refused.err.find("cluster 19 "), std::string::npos) << refused.err;
        EXPECT_TRUE(read_file(dir.file(kDrive)) == drive);
        EXPECT_EQ(read_file(dir.file(std::string(kDrive) + ".drive")), description);
    }
}

// The FAT entries past the partition's last cluster name no cluster: a bad mark there in
// the drive's FAT is no cluster of the drive's to keep data off, and an image whose entry
// there holds anything is imported as it is.
TEST(ImageToolBadClusters, AnEntryPastTheLastClusterIsNoClusterOfTheDrives) {
    TempDir dir;
    ASSERT_EQ(testing_support::prepare_drive(dir.path(), {"--geometry", "0=40x1"},
                                             "\ny\n\n\n\n\n\n\n\n1\n40\n\nn\nONE\n\n")
                  .status,
              0);
    ASSERT_EQ(image_tool({"export", kDrive, "0", "p.img"}, dir.path()).status, 0);
    unsigned past =
        testing_support::drive_info(dir.path())["partitions"][0]["clusters"].get<unsigned>() + 2;
    // 12-bit entry `past` of both FATs set to `value`, in the drive or the image.
    auto set_entry = [&](const std::string& path, unsigned value) {
        std::string bytes = read_file(path);
        for (size_t fat : {2u, 34u}) {
            size_t at = fat * 512 + size_t{past} * 3 / 2;
            unsigned pair = uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8;
            pair = (past & 1) != 0 ? (pair & 0x000F) | value << 4 : (pair & 0xF000) | value;
            bytes[at] = static_cast<char>(pair & 0xFF);
            bytes[at + 1] = static_cast<char>(pair >> 8);
        }
        write_bytes(path, bytes);
    };
    set_entry(dir.file(kDrive), 0xFF7);
    set_entry(dir.file("p.img"), 0xFFF);
    ASSERT_EQ(image_tool({"check", kDrive}, dir.path()).status, 0);
    auto in = image_tool({"import", kDrive, "0", "p.img"}, dir.path());
    EXPECT_EQ(in.status, 0) << in.err;
    ASSERT_EQ(image_tool({"export", kDrive, "0", "now.img"}, dir.path()).status, 0);
    EXPECT_TRUE(read_file(dir.file("now.img")) == read_file(dir.file("p.img")));
}

} // namespace
