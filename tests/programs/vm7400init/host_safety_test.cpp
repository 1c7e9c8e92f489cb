// The host layer as a hostile user meets it: closed descriptors, files planted at every name
// a run may touch, symbolic links, odd paths, trace names, FIFOs, read-only directories and
// clocks. Every case starts from a prepared drive with neighbours, and afterwards every file
// that existed before is compared byte for byte; only the files the case names may change,
// and only the files it names may appear.
#include <gtest/gtest.h>

#include "support/case_names.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using testing_support::ProcessSetup;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::Snapshot;
using testing_support::TempDir;
using testing_support::utility_binary;

namespace fs = std::filesystem;

struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& outside)> plant;
    std::vector<std::string> args;
    std::string input;
    ProcessSetup setup;
    int status;
    const char* stderr_has;           // "" for no line at all
    std::set<std::string> may_change; // names in the case's directory
    std::set<std::string> may_appear;
};

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

const std::string kDecline = "n\n\n";

std::vector<Case> cases() {
    using S = ProcessSetup;
    auto none = [](const std::string&, const std::string&) {};
    S closed_out;
    closed_out.close_stdout = true;
    S closed_in;
    closed_in.close_stdin = true;
    S closed_err;
    closed_err.close_stderr = true;
    S null_in;
    null_in.stdin_null = true;
    S nobody;
    nobody.as_unprivileged = true;
    S year_2108;
    year_2108.env = {"FAKETIME=@2108-01-01 00:00:00"};
    S year_2107;
    year_2107.env = {"FAKETIME=@2107-12-31 12:00:00"};
    S year_1980;
    year_1980.env = {"FAKETIME=@1980-06-01 12:00:00"};
    S year_1979;
    year_1979.env = {"FAKETIME=@1979-06-01 12:00:00"};
    const std::string long_name = std::string(200, 'L') + ".img";
    const std::string odd_name = "a\nalternate 1 0 2 0\n.img";
    return {
        {"StdoutClosedTheImageIsNotTheScreen",
         none,
         {"--drive", "0=d.img"},
         kDecline,
         closed_out,
         0,
         "",
         {},
         {}},
        {"StdinClosedTheImageIsNotTheKeyboard",
         none,
         {"--drive", "0=d.img"},
         "",
         closed_in,
         1,
         "end of input",
         {},
         {}},
        {"StderrClosedTheErrorDoesNotLandInTheImage",
         none,
         {"--drive", "0=d.img", "--trace", "missing/t.txt"},
         kDecline,
         closed_err,
         74,
         "",
         {},
         {}},
        {"NoInputLeavesAPreparedDriveAsItWas",
         none,
         {"--drive", "0=d.img"},
         "",
         null_in,
         1,
         "end of input",
         {},
         {}},
        {"ADriveAtTheOldTemporaryNameIsNotTakenOver",
         [](const std::string& dir, const std::string&) {
             fs::copy_file(dir + "/d.img", dir + "/new.img.new");
         },
         {"--drive", "0=new.img", "--geometry", "0=20x2"},
         kDecline,
         {},
         0,
         "",
         {},
         {"new.img", "new.img.drive"}},
        {"SymlinksAtTemporaryNamesAreNotFollowed",
         [](const std::string& dir, const std::string& outside) {
             fs::create_symlink(outside + "/victim", dir + "/new.img.new");
             fs::create_symlink(outside + "/victim", dir + "/new.img.drive.tmp");
         },
         {"--drive", "0=new.img", "--geometry", "0=20x2"},
         kDecline,
         {},
         0,
         "",
         {},
         {"new.img", "new.img.drive"}},
        // A link that leads round in a loop names no drive: the line's fault (64), not
        // the host's.
        {"ADriveLinkedRoundInALoopIsRefusedAsTheLinesFault",
         [](const std::string& dir, const std::string&) {
             fs::create_symlink("loop.img", dir + "/loop.img");
         },
         {"--drive", "0=loop.img"},
         kDecline,
         {},
         64,
         "loop.img: Too many levels of symbolic links",
         {},
         {}},
        // So does a drive not made yet in a directory that does.
        {"ANewDriveInADirectoryLinkedRoundInALoopIsRefusedAsTheLinesFault",
         [](const std::string& dir, const std::string&) {
             fs::create_symlink("loop", dir + "/loop");
         },
         {"--drive", "0=loop/new.img", "--geometry", "0=20x2"},
         kDecline,
         {},
         64,
         "loop/new.img: Too many levels of symbolic links",
         {},
         {}},
        {"TraceOnTheImageIsRefused",
         none,
         {"--drive", "0=d.img", "--trace", "d.img"},
         kDecline,
         {},
         64,
         "--trace d.img is the image of unit 0",
         {},
         {}},
        {"TraceOnTheDescriptionThroughAnotherPathIsRefused",
         none,
         {"--drive", "0=d.img", "--trace", "./sub/../d.img.drive"},
         kDecline,
         {},
         64,
         "is the description of unit 0",
         {},
         {}},
        {"TraceOnANewDrivesImageIsRefusedAndLeavesNothing",
         none,
         {"--drive", "0=new.img", "--geometry", "0=20x2", "--trace", "./new.img"},
         kDecline,
         {},
         64,
         "is the image of unit 0",
         {},
         {}},
        {"TheSameDriveTwiceByAnotherPathIsRefused",
         none,
         {"--drive", "0=d.img", "--drive", "1=./d.img"},
         kDecline,
         {},
         64,
         "(the image of unit 0) and ./d.img (the image of unit 1) are the same file",
         {},
         {}},
        {"AnImageThatIsAnotherDrivesDescriptionIsRefused",
         none,
         {"--drive", "0=d.img", "--drive", "1=d.img.drive"},
         kDecline,
         {},
         64,
         "the same file",
         {},
         {}},
        {"ALongPathMakesADriveThatReopens",
         none,
         {"--drive", "0=" + long_name, "--geometry", "0=20x2"},
         kDecline,
         {},
         0,
         "",
         {},
         {long_name, long_name + ".drive"}},
        {"ANewlineInThePathInjectsNoDescriptionLine",
         none,
         {"--drive", "0=" + odd_name, "--geometry", "0=20x2"},
         kDecline,
         {},
         0,
         "",
         {},
         {odd_name, odd_name + ".drive"}},
        {"ADescriptionThatIsAFifoIsRefusedAtOnce",
         [](const std::string& dir, const std::string&) {
             ::mkfifo((dir + "/fifo.img.drive").c_str(), 0644);
             fs::copy_file(dir + "/d.img", dir + "/fifo.img");
         },
         {"--drive", "0=fifo.img"},
         kDecline,
         {},
         64,
         "fifo.img.drive: not a regular file",
         {},
         {}},
        {"ADescriptionThatIsADeviceIsRefused",
         [](const std::string& dir, const std::string&) {
             fs::copy_file(dir + "/d.img", dir + "/dev.img");
             fs::create_symlink("/dev/zero", dir + "/dev.img.drive");
         },
         {"--drive", "0=dev.img"},
         kDecline,
         {},
         64,
         "not a regular file",
         {},
         {}},
        {"AnUnwritableTraceMakesNoDrive",
         none,
         {"--drive", "0=new.img", "--geometry", "0=20x2", "--trace", "missing/t.txt"},
         kDecline,
         {},
         74,
         "missing/t.txt: cannot be written",
         {},
         {}},
        {"AThirdDriveThatCannotBeMadeTakesTheFirstTwoAway",
         none,
         {"--drive", "0=a.img", "--drive", "1=b.img", "--drive", "2=missing/c.img", "--trace",
          "t.txt", "--geometry", "0=20x2", "--geometry", "1=20x2", "--geometry", "2=20x2"},
         kDecline,
         {},
         74,
         "missing/c.img",
         {},
         {}},
        {"AnExistingTraceIsKeptWhenTheStartFails",
         [](const std::string& dir, const std::string&) { write(dir + "/t.txt", "keep me\n"); },
         {"--drive", "0=d.img", "--geometry", "0=10x2", "--trace", "t.txt"},
         kDecline,
         {},
         64,
         "not 10x2",
         {},
         {}},
        {"ADriveInAReadOnlyDirectoryIsRefusedBeforeAFormat",
         [](const std::string& dir, const std::string&) {
             fs::create_directory(dir + "/ro");
             fs::copy_file(dir + "/d.img", dir + "/ro/d.img");
             fs::copy_file(dir + "/d.img.drive", dir + "/ro/d.img.drive");
             ::chmod((dir + "/ro/d.img").c_str(), 0666);
             ::chmod((dir + "/ro").c_str(), 0555);
         },
         {"--drive", "0=ro/d.img"},
         "\n\n\n\n\nX\n\n",
         nobody,
         74,
         "ro/d.img.drive cannot be",
         {},
         {}},
        {"OnlyTheSectorSizeGivenIsCompared",
         none,
         {"--drive", "0=d.img", "--sector-size", "0=512"},
         kDecline,
         {},
         0,
         "",
         {},
         {}},
        // An existing drive whose map of bad tracks vm7400img check finds at fault is not
        // prepared anew: nothing of it changes.
        {"ADriveWhoseAlternateIsABadTrackIsRefused",
         [](const std::string& dir, const std::string&) {
             std::ofstream(dir + "/d.img.drive", std::ios::app) << "alternate 1 0 19 1\nbad 19 1\n";
         },
         {"--drive", "0=d.img", "--geometry", "0=20x2", "--clock", "1984-03-03T14:35:42"},
         testing_support::small_drive_answers(),
         {},
         64,
         "d.img.drive: the alternate of cylinder 1, head 0 (alternate cylinder 19, head 1) is "
         "itself a bad track",
         {},
         {}},
        {"ADriveWithABadTrackGivenTwiceIsRefused",
         [](const std::string& dir, const std::string&) {
             std::ofstream(dir + "/d.img.drive", std::ios::app) << "alternate 1 0 19 1\nbad 1 0\n";
         },
         {"--drive", "0=d.img", "--geometry", "0=20x2", "--clock", "1984-03-03T14:35:42"},
         testing_support::small_drive_answers(),
         {},
         64,
         "is given both with an alternate and without one",
         {},
         {}},
        {"AHostClockPastTheLabelYearsIsRefused",
         none,
         {"--drive", "0=d.img"},
         kDecline,
         year_2108,
         64,
         "the host's clock says 2108, outside the years 1980 to 2107",
         {},
         {}},
        // The last year a label can hold is still one.
        {"AHostClockInTheLastLabelYearIsTaken",
         none,
         {"--drive", "0=d.img"},
         kDecline,
         year_2107,
         0,
         "",
         {},
         {}},
        {"AHostClockBeforeTheLabelYearsIsRefused",
         none,
         {"--drive", "0=d.img"},
         kDecline,
         year_1979,
         64,
         "the host's clock says 1979, outside the years 1980 to 2107",
         {},
         {}},
        // So is the first.
        {"AHostClockInTheFirstLabelYearIsTaken",
         none,
         {"--drive", "0=d.img"},
         kDecline,
         year_1980,
         0,
         "",
         {},
         {}},
    };
}

// A prepared 20x2 drive, made once.
const std::string& prepared_drive_dir() {
    // Kept for the test program's life and removed at its end.
    static std::unique_ptr<TempDir> dir = [] {
        auto made = std::make_unique<TempDir>();
        auto result = run_process(
            utility_binary(),
            {"--drive", "0=d.img", "--geometry", "0=20x2", "--clock", "1984-03-03T14:35:42"},
            testing_support::small_drive_answers(), made->path());
        if (result.status != 0)
            throw std::runtime_error("cannot prepare the drive: " + result.err);
        return made;
    }();
    return dir->path();
}

std::string case_name(const Case& c) {
    return c.name;
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << case_name(c);
}

class HostSafety : public ::testing::TestWithParam<Case> {};

TEST_P(HostSafety, ChangesNothingItDoesNotName) {
    const Case& c = GetParam();
    if (!c.setup.env.empty() && !fs::exists(testing_support::faketime_library()))
        GTEST_SKIP() << "faketime is not installed";
    TempDir root;
    std::string dir = root.file("work"), outside = root.file("outside");
    fs::create_directory(dir);
    fs::create_directory(outside);
    fs::create_directory(dir + "/sub");
    ::chmod(root.path().c_str(), 0755);
    ::chmod(dir.c_str(), 0777);
    for (const char* name : {"d.img", "d.img.drive"})
        fs::copy_file(prepared_drive_dir() + "/" + name, dir + "/" + name);
    fs::copy_file(dir + "/d.img", dir + "/neighbour.img");
    write(outside + "/victim", "outside the run\n");
    write(dir + "/notes.txt", "the operator's notes\n");
    c.plant(dir, outside);
    Snapshot before = testing_support::snapshot(root.path());

    ProcessSetup setup = c.setup;
    setup.kill_after_ms = 20000;
    std::vector<std::string> args = c.args;
    std::string program = utility_binary();
    TempDir bin;
    if (setup.as_unprivileged) {
        // The unprivileged user may not reach the build tree: run a copy it can reach.
        program = bin.file("vm7400init");
        fs::copy_file(utility_binary(), program);
        ::chmod(program.c_str(), 0755);
        ::chmod(bin.path().c_str(), 0755);
    }
    if (!setup.env.empty()) {
        setup.env.push_back("LD_PRELOAD=" + testing_support::faketime_library());
        // A sanitized build wants its runtime first; faketime comes before it here.
        setup.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    auto result = run_process(program, args, c.input, dir, setup);
    if (!setup.env.empty() && result.err.find("AddressSanitizer") != std::string::npos)
        GTEST_SKIP() << "faketime cannot be preloaded into this build";
    Snapshot after = testing_support::snapshot(root.path());

    EXPECT_EQ(result.status, c.status) << result.err;
    // The prepared drive is 20x2: a run that reaches the dialogue names it first.
    std::string err = testing_support::without_drive_note(result.err);
    if (std::string(c.stderr_has).empty()) {
        if (!c.setup.close_stderr) {
            EXPECT_EQ(err, "");
        }
    } else {
        EXPECT_NE(err.find(c.stderr_has), std::string::npos) << result.err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << result.err;
    }
    std::set<std::string> may_change, may_appear;
    for (const std::string& name : c.may_change)
        may_change.insert("work/" + name);
    for (const std::string& name : c.may_appear)
        may_appear.insert("work/" + name);
    for (const std::string& problem :
         testing_support::compare_snapshots(before, after, may_change, may_appear))
        ADD_FAILURE() << problem;
    ::chmod((dir + "/ro").c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostSafety, ::testing::ValuesIn(cases()),
                         testing_support::CaseName());

TEST(HostSafety, ANewDriveReopensWithItsGeometryAndNoInjectedLines) {
    TempDir dir;
    const std::string odd = "a\nalternate 1 0 2 0\n.img";
    const std::string long_name = std::string(200, 'L') + ".img";
    for (const std::string& name : {odd, long_name}) {
        auto made = run_process(utility_binary(), {"--drive", "0=" + name, "--geometry", "0=20x2"},
                                kDecline, dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
        auto again = run_process(utility_binary(), {"--drive", "0=" + name}, kDecline, dir.path());
        EXPECT_EQ(again.status, 0) << again.err;
        std::string description = read_file(dir.file(name + ".drive"));
        EXPECT_EQ(description.find("\nalternate"), std::string::npos) << description;
        EXPECT_NE(description.find("cylinders 20\nheads 2\n"), std::string::npos);
    }
}

TEST(HostSafety, TwoRunsMakingOneDriveAtOnceLeaveOneWholeDrive) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        TempDir dir;
        // Of two creators exactly one makes the drive; the other opens it whole or is
        // refused because it is in use.
        auto one = std::async(std::launch::async, [&] {
            return run_process(utility_binary(), {"--drive", "0=x.img", "--geometry", "0=20x2"},
                               kDecline, dir.path());
        });
        auto two = std::async(std::launch::async, [&] {
            return run_process(utility_binary(), {"--drive", "0=x.img", "--geometry", "0=40x2"},
                               kDecline, dir.path());
        });
        auto a = one.get(), b = two.get();
        std::string description = read_file(dir.file("x.img.drive"));
        uintmax_t size = fs::file_size(dir.file("x.img"));
        bool twenty = description.find("cylinders 20\n") != std::string::npos;
        EXPECT_EQ(size, (twenty ? 20u : 40u) * 2 * 18 * 512) << description;
        // The loser is refused: its geometry does not fit the winner's drive, or the drive
        // is in use.
        EXPECT_TRUE((a.status == 0) != (b.status == 0)) << a.err << b.err;
        const auto& loser = a.status == 0 ? b : a;
        EXPECT_TRUE(loser.status == 64 || loser.status == 74) << loser.err;
        EXPECT_EQ((twenty ? a : b).status, 0);
        EXPECT_EQ(testing_support::directory_listing(dir.path()),
                  (std::vector<std::string>{"x.img", "x.img.drive"}));
        auto again = run_process(utility_binary(), {"--drive", "0=x.img"}, kDecline, dir.path());
        EXPECT_EQ(again.status, 0) << again.err;
    }
}

TEST(HostSafety, CtrlCEndsTheRunWhileNobodyReadsItsOutput) {
    TempDir dir;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/zero", O_RDONLY); // never ends, never a line end: a flood
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::close(out[0]);
        if (::chdir(dir.path().c_str()) != 0)
            ::_exit(126);
        std::string binary = utility_binary();
        ::execl(binary.c_str(), binary.c_str(), "--geometry", "0=20x2",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Let the program fill the pipe and block on it, then press Ctrl-C.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGINT);
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < 1000 && !ended; waited += 10) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    EXPECT_TRUE(ended) << "still running a second after Ctrl-C";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
}

TEST(HostSafety, ATraceThatCannotBeWrittenEndsTheRunWithAnError) {
    TempDir dir;
    auto result = run_process(
        utility_binary(), {"--drive", "0=d.img", "--geometry", "0=20x2", "--trace", "/dev/full"},
        testing_support::small_drive_answers(), dir.path());
    EXPECT_EQ(result.status, 74);
    EXPECT_NE(result.err.find("/dev/full: the trace could not be written: No space left on device"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("Please boot the system."), std::string::npos)
        << "the utility itself ran to its end";
}

TEST(HostSafety, ADriveErrorIsExplainedOnStandardError) {
    TempDir dir;
    // Unit 0 prepared with the card's defaults (306x8) while the drive has 20 cylinders:
    // the first alternate lies beyond the drive.
    auto result = run_process(utility_binary(), {"--drive", "0=d.img", "--geometry", "0=20x2"},
                              "\n\n\n\n\nX\n\n", dir.path());
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.out.find("Drive error"), std::string::npos);
    // Before the first question the host said what to answer instead.
    std::string note = testing_support::drive_note(0, 20, 2);
    ASSERT_EQ(result.err.rfind(note, 0), 0u) << result.err;
    std::string err = result.err.substr(note.size());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << result.err;
    EXPECT_EQ(err.rfind("vm7400init: unit 0 (d.img): ", 0), 0u) << result.err;
    EXPECT_NE(err.find("illegal block address"), std::string::npos) << result.err;
}

// A write the host refuses (ENOSPC, injected by strace at the k-th pwrite of the image) is
// the card's host error: on the verify pass it makes the track bad, which gets an
// alternate; on the volumes it is a drive error whose line gives the host's own cause.
TEST(HostSafety, AWriteTheHostRefusesIsABadTrackOrADriveErrorWithItsCause) {
    TempDir dir;
    if (testing_support::shell("command -v strace", dir.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    ASSERT_EQ(run_process(utility_binary(), {"--drive", "0=d.img", "--geometry", "0=20x2"}, "n\n\n",
                          dir.path())
                  .status,
              0);
    std::filesystem::copy_file(dir.file("d.img"), dir.file("fresh.img"));
    std::filesystem::copy_file(dir.file("d.img.drive"), dir.file("fresh.img.drive"));
    auto refused_write = [&](const std::string& drive, int when) {
        std::string answers = testing_support::small_drive_answers();
        return testing_support::shell(
            "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; printf '" +
                answers.substr(0, answers.size()) +
                "' | strace -o /dev/null -e trace=pwrite64 "
                "-e inject=pwrite64:error=ENOSPC:when=" +
                std::to_string(when) + " " + utility_binary() + " --drive 0=" + drive +
                " >/dev/null; echo status $?",
            dir.path());
    };
    // The third write is the pattern of cylinder 0, head 1 (the first is the format's fill).
    auto verify = refused_write("fresh.img", 3);
    EXPECT_NE(verify.out.find("status 0"), std::string::npos) << verify.out << verify.err;
    std::string description = read_file(dir.file("fresh.img.drive"));
    EXPECT_NE(description.find("\nalternate 0 1 19 0\n"), std::string::npos) << description;
    // Past the 40 tracks' patterns and the alternate's: the volume's writes.
    auto volume = refused_write("d.img", 90);
    EXPECT_NE(volume.out.find("status 2"), std::string::npos) << volume.out;
    std::string err = testing_support::without_drive_note(volume.err);
    EXPECT_EQ(err.rfind("vm7400init: unit 0 (d.img): write at block ", 0), 0u) << volume.err;
    EXPECT_NE(err.find(" failed: No space left on device\n"), std::string::npos) << volume.err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << volume.err;
}

// What a run takes to the host's disk (counted by strace): nothing of a new drive without
// defects; of a prepared drive given three alternates, its description once, at the end of
// the unit's work (a new file flushed, then its directory), never the image.
TEST(HostSafety, ARunSyncsOnlyWhatAStoppedHostWouldLoseOfTheDriveBefore) {
    TempDir dir;
    if (testing_support::shell("command -v strace", dir.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    struct Row {
        const char* options;
        size_t syncs;
    };
    const Row rows[] = {
        {"--geometry 0=20x2", 0},
        {"--force --defect 0:5:1 --defect 0:9:0 --defect 0:12:1", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        auto result = testing_support::shell(
            "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; strace -f -y "
            "-o syncs.log -e trace=fsync,fdatasync,syncfs,sync_file_range " +
                utility_binary() + " --batch -q --drive 0=d.img --one-partition 0=A " +
                row.options + "; echo status $?",
            dir.path());
        ASSERT_NE(result.out.find("status 0"), std::string::npos) << result.out << result.err;
        std::vector<std::string> syncs;
        std::istringstream log(read_file(dir.file("syncs.log")));
        for (std::string line; std::getline(log, line);)
            if (line.find("sync") != std::string::npos)
                syncs.push_back(line);
        EXPECT_EQ(syncs.size(), row.syncs) << read_file(dir.file("syncs.log"));
        for (const std::string& line : syncs)
            EXPECT_EQ(line.find("d.img>"), std::string::npos) << "the image is synced: " << line;
    }
}

// A keyboard whose read fails (EIO, as a terminal gives after a hang-up; injected by strace
// on the answers file) is the end of the input: the run stops with 1 at once, not reading
// again for ever (a run that does, ends by timeout's SIGTERM: 124), and the drive stays as
// it was.
TEST(HostSafety, AKeyboardThatCannotBeReadEndsTheRunAsEndOfInputDoes) {
    TempDir dir;
    if (testing_support::shell("command -v strace", dir.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    ASSERT_EQ(run_process(utility_binary(), {"--drive", "0=d.img", "--geometry", "0=20x2"}, "n\n\n",
                          dir.path())
                  .status,
              0);
    std::string before = read_file(dir.file("d.img"));
    std::ofstream(dir.file("answers")) << "y\n\n";
    auto result = testing_support::shell(
        "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; strace -f -o "
        "/dev/null "
        "-P answers -e trace=read -e inject=read:error=EIO timeout 30 " +
            utility_binary() + " --drive 0=d.img <answers >/dev/null; echo status $?",
        dir.path());
    EXPECT_NE(result.out.find("status 1\n"), std::string::npos) << result.out << result.err;
    EXPECT_NE(result.err.find("vm7400init: end of input\n"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(dir.file("d.img")), before);
}

// A host failure while the card works (injected by strace as above): the run ends in a
// "Drive error" whose line gives the host's cause, and what the card reported done before
// it is in the image and the description, nothing else changed.
struct HostFailure {
    const char* name;
    bool mapped_before;               // the drive was prepared with a bad track already
    std::vector<std::string> defects; // this run's
    const char* inject;               // strace's -e inject= argument
    const char* stderr_line;
    std::vector<std::string> alternates; // the description's afterwards
    const char* only_path = nullptr;     // the calls counted are on this file alone
};

const HostFailure kHostFailures[] = {
    // The format first clears the old alternate map; that fails, so nothing is formatted.
    {"ClearingTheMap",
     true,
     {},
     "rename:error=EIO:when=1",
     "vm7400init: unit 0 (d.img): format failed: Input/output error\n",
     {"alternate 5 1 19 0"}},
    // The second of two alternates cannot be noted (each is a line appended to the
    // description); the first one stays.
    {"AssigningAnAlternate",
     false,
     {"--defect", "0:5:1", "--defect", "0:9:0"},
     "write:error=EIO:when=2",
     "vm7400init: unit 0 (d.img): assign alternate at block 198 (cylinder 5, head 1, sector 0) "
     "failed: Input/output error\n",
     {"alternate 9 0 19 1"},
     "d.img.drive"},
    // The format's fill is the run's first write of the image.
    {"FillingTheFormat",
     false,
     {},
     "pwrite64:error=ENOSPC:when=1",
     "vm7400init: unit 0 (d.img): format failed: No space left on device\n",
     {}},
    // A volume's block write the host does not permit: the host's own cause, not a guess.
    {"WritingAVolumeNotPermitted",
     false,
     {},
     "pwrite64:error=EPERM:when=90",
     "vm7400init: unit 0 (d.img): write at block 48 (cylinder 1, head 0, sector 12) failed: "
     "Operation not permitted\n",
     {}},
};

std::string case_name(const HostFailure& c) {
    return c.name;
}

void PrintTo(const HostFailure& c, std::ostream* out) {
    *out << case_name(c);
}

class HostFailureWhileTheCardWorks : public ::testing::TestWithParam<HostFailure> {};

TEST_P(HostFailureWhileTheCardWorks, IsADriveErrorAndKeepsWhatTheCardReported) {
    const HostFailure& c = GetParam();
    TempDir dir;
    if (testing_support::shell("command -v strace", dir.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    std::vector<std::string> make = {"--drive", "0=d.img", "--geometry", "0=20x2"};
    std::string make_answers = kDecline;
    if (c.mapped_before) {
        make.insert(make.end(), {"--defect", "0:5:1"});
        make_answers = testing_support::small_drive_answers();
    }
    ASSERT_EQ(run_process(utility_binary(), make, make_answers, dir.path()).status, 0);
    std::string image_before = read_file(dir.file("d.img"));
    std::string defects;
    for (const std::string& d : c.defects)
        defects += " " + d;
    auto result = testing_support::shell(
        "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; printf '" +
            testing_support::small_drive_answers() + "' | strace -f -o /dev/null -e trace=" +
            std::string(c.inject).substr(0, std::string(c.inject).find(':')) +
            " -e inject=" + c.inject +
            (c.only_path != nullptr ? std::string(" -P ") + c.only_path : std::string()) + " " +
            utility_binary() + " --drive 0=d.img --trace t.txt" + defects +
            " >out.txt 2>err.txt; echo status $?",
        dir.path());
    EXPECT_EQ(result.out, "status 2\n") << result.err;
    EXPECT_NE(read_file(dir.file("out.txt")).find("Drive error"), std::string::npos);
    // The drive error is the run's last line (a note on the drive's shape may come first).
    std::string err = read_file(dir.file("err.txt"));
    size_t last = err.size() < 2 ? 0 : err.rfind('\n', err.size() - 2);
    EXPECT_EQ(last == std::string::npos ? err : err.substr(last + 1), c.stderr_line) << err;

    std::vector<std::string> alternates;
    std::map<int, int> served_from; // track (cylinder * 2 + head) to the track holding it
    for (const std::string& line : testing_support::lines_of(read_file(dir.file("d.img.drive")))) {
        int bad_c = 0, bad_h = 0, alt_c = 0, alt_h = 0;
        if (std::sscanf(line.c_str(), "alternate %d %d %d %d", &bad_c, &bad_h, &alt_c, &alt_h) ==
            4) {
            alternates.push_back(line);
            served_from[bad_c * 2 + bad_h] = alt_c * 2 + alt_h;
        }
    }
    EXPECT_EQ(alternates, c.alternates);
    // A track whose pattern the card took holds it; past a format the card finished, every
    // other track holds the fill or its pattern; without one, what it held before.
    std::vector<std::string> trace = testing_support::lines_of(read_file(dir.file("t.txt")));
    bool formatted = false;
    std::set<int> patterned, volumes; // tracks of the volumes' block writes are not judged
    for (const std::string& line : trace) {
        unsigned b1 = 0, b2 = 0, b3 = 0;
        if (std::sscanf(line.c_str(), "cdb=0A %x %x %x 01 ", &b1, &b2, &b3) == 3)
            volumes.insert(static_cast<int>(((b1 & 0x1F) << 16 | b2 << 8 | b3) / 18));
    }
    for (const std::string& line : trace) {
        unsigned opcode = 0, b1 = 0, b2 = 0, b3 = 0;
        if (std::sscanf(line.c_str(), "cdb=%x %x %x %x", &opcode, &b1, &b2, &b3) != 4 ||
            line.find("status=00") == std::string::npos)
            continue;
        if (opcode == 0x04)
            formatted = true;
        if (opcode == 0x0A && line.find(" 12 C0 ") != std::string::npos) {
            int track = static_cast<int>(((b1 & 0x1F) << 16 | b2 << 8 | b3) / 18);
            patterned.insert(served_from.count(track) ? served_from[track] : track);
        }
    }
    std::string image = read_file(dir.file("d.img"));
    ASSERT_EQ(image.size(), image_before.size());
    std::string pattern, fill(9216, static_cast<char>(0xE5));
    for (int i = 0; i < 4608; ++i)
        pattern += "\xB6\xD9";
    for (int track = 0; track < 40; ++track) {
        std::string held = image.substr(size_t(track) * 9216, 9216);
        if (volumes.count(track) != 0)
            continue;
        if (patterned.count(track) != 0)
            EXPECT_TRUE(held == pattern) << "track " << track;
        else if (formatted)
            EXPECT_TRUE(held == fill || held == pattern) << "track " << track;
        else
            EXPECT_TRUE(held == image_before.substr(size_t(track) * 9216, 9216))
                << "track " << track;
    }
}

INSTANTIATE_TEST_SUITE_P(Injected, HostFailureWhileTheCardWorks, ::testing::ValuesIn(kHostFailures),
                         testing_support::CaseName());

} // namespace
