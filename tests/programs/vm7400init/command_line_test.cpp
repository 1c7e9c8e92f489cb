// vm7400init as a process: its command line, its errors, its files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "seam/command_line.h"
#include "support/campaign_report.h"
#include "support/case_names.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using testing_support::directory_listing;
using testing_support::lines_of;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::TempDir;
using testing_support::utility_binary;

// Splits at whitespace and knows no quoting, so an argument with a space in it can't be written in
// a table row: "--clock 2026-01-01 00:00:00" becomes three words, the last a stray operand. Runs
// of spaces count as one, and an empty text gives no words.
std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The parameter is a whole command line as one string, which the test splits into arguments
// itself.
class BadCommandLine : public ::testing::TestWithParam<const char*> {};

TEST_P(BadCommandLine, OneLineOnStandardErrorStatus64AndNothingWritten) {
    TempDir dir;
    std::ofstream(dir.file("small.img")).close(); // an image whose size fits nothing
    // Taken after small.img is planted, so a difference at the end can only come from the run: a
    // drive, description or trace made before the mistake was noticed.
    auto before = directory_listing(dir.path());
    auto result = run_process(utility_binary(), split_words(GetParam()), "", dir.path());
    EXPECT_EQ(result.status, 64) << GetParam();
    EXPECT_EQ(result.out, "") << "the screen is not touched";
    // This has to stop the test when nothing was printed: for an empty string size() - 1 wraps
    // round to npos, which is also what find returns, and the one-line check below would pass.
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.rfind("vm7400init: ", 0), 0u) << result.err;
    // The first line end is also the last character: one line, and it is terminated.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_EQ(directory_listing(dir.path()), before) << GetParam();
    // The listing holds names only, so bytes written into the planted image would show here alone.
    EXPECT_EQ(std::filesystem::file_size(dir.file("small.img")), 0u);
    // The reported figure counts one case and zero or one failure. It looks at the status and the
    // listing; the shape of the message is judged by the checks above.
    bool held = result.status == 64 && directory_listing(dir.path()) == before;
    testing_support::report_figure("bad-inputs", 1, held ? 0 : 1);
}

// Several rows pair a sound --drive 0=a.img with a mistake elsewhere, such as --clock
// 2024-02-30T00:00:00. They show that the whole line is judged before a.img is made, since the
// directory must come out unchanged.
INSTANTIATE_TEST_SUITE_P(
    Options, BadCommandLine,
    ::testing::Values(
        "--bogus", "extra", "--drive", "--drive 8=a.img", "--drive 0=",
        // Without its unit only when at most one drive is named.
        "--drive a.img --drive 1=b.img", "--drive 0=a.img --drive 1=b.img --geometry 306x8",
        "--drive 0=a.img --drive 1=b.img --sector-size 256",
        "--drive 0=a.img --drive 1=b.img --defect 5:1", "--drive 0=a.img --drive 0=b.img",
        "--drive 0=a.img --drive 1=a.img", "--geometry 0=0x8", "--geometry 0=306x9",
        "--geometry 0=1025x8", "--geometry 0=306", "--geometry 3=306x8",
        "--geometry 0=306x8 --geometry 0=306x4", "--sector-size 0=128",
        "--sector-size 0=", "--defect 5", "--defect 0:1024:0", "--defect 0:5:8",
        "--defect 0:5:1:bad", "--defect 2:5:1", "--defect 0:400:0", "--defect 0:5:1:read:x",
        "--clock 1979-12-31T23:59:59", "--clock 2026-02-29T00:00:00", "--clock 2026-13-01T00:00:00",
        "--clock 2026-01-01 00:00:00", "--clock 2026-01-01T24:00:00", "--clock yesterday",
        "--clock 2024-01-01T00:00:00 --clock 2024-01-01T00:00:00", "--trace",
        "--trace=", "--trace a --trace b", "--help=1", "--drive 0=small.img",
        "--drive 0=small.img --geometry 0=1x1", "--track-time 1001", "--track-time -1",
        "--track-time 5ms", "--track-time 1 --track-time 1", "--geometry 8=20x2 --drive 0=a.img",
        "--sector-size 8=512 --drive 0=a.img", "--defect 8:5:1 --drive 0=a.img",
        "--clock 2024-02-30T00:00:00 --drive 0=a.img"),
    [](const ::testing::TestParamInfo<const char*>& row) {
        // Option text holds dashes, spaces and equals signs, which googletest doesn't take in a
        // test name. The names must also be distinct, so two rows can't give the same one.
        return testing_support::text_name(row.param);
    });

TEST(CommandLine, HelpAndVersion) {
    TempDir dir;
    auto help = run_process(utility_binary(), {"--help"}, "", dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--drive [UNIT=]PATH"), std::string::npos);
    EXPECT_NE(help.out.find("--defect [UNIT:]CYL:HEAD[:read|:write]"), std::string::npos);
    EXPECT_NE(help.out.find("\nThe dialogue's defaults are the card's (306x8, 512): type other "
                            "drives' values.\n"),
              std::string::npos)
        << help.out;
    // The help has to fit a terminal of 80 columns; the line end is not counted.
    for (const std::string& line : lines_of(help.out))
        EXPECT_LE(line.size(), 80u) << line;
    auto version = run_process(utility_binary(), {"--version"}, "", dir.path());
    EXPECT_EQ(version.status, 0);
    // The whole output is compared, so a new version number or date has to be changed here too.
    EXPECT_EQ(version.out, "vm7400init 1.0.0 (2026-12-21)\n");
    // With no options the program makes its default drive in the working directory, so both
    // options have to end the run before that step.
    EXPECT_TRUE(directory_listing(dir.path()).empty());
}

// -h/--help and -V/--version win wherever they stand, over any mistake on the line; after
// "--" they are words like any other, and vm7400init takes no words.
TEST(CommandLine, HelpAndVersionWinOverTheRestOfTheLine) {
    // The output is compared by its start only, the error as a whole. An empty out_starts matches
    // at position 0 of whatever was printed, so the refused rows say nothing about standard
    // output.
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* out_starts;
        const char* err;
    };
    // In the row with both --version and --help the help is printed although it stands second. In
    // "--drive=0=a.img" only the first equals sign parts option and value; the second belongs to
    // the value.
    const Row rows[] = {
        {{"--bogus", "--help"}, 0, "Usage: vm7400init", ""},
        {{"extra", "-h"}, 0, "Usage: vm7400init", ""},
        {{"--drive", "9=x.img", "-V"}, 0, "vm7400init 1.0.0", ""},
        {{"--clock", "yesterday", "--version", "--help"}, 0, "Usage: vm7400init", ""},
        {{"--drive=0=a.img", "--", "-h"},
         64,
         "",
         "vm7400init: unexpected operand '-h': vm7400init takes options only (see --help)\n"},
        {{"--", "extra"},
         64,
         "",
         "vm7400init: unexpected operand 'extra': vm7400init takes options only (see --help)\n"},
    };
    for (const Row& row : rows) {
        // A directory for each row keeps files left by one row from being charged to another.
        TempDir dir;
        auto result = run_process(utility_binary(), row.args, "", dir.path());
        std::string line = testing::PrintToString(row.args);
        EXPECT_EQ(result.status, row.status) << line;
        EXPECT_EQ(result.out.rfind(row.out_starts, 0), 0u) << line << result.out;
        EXPECT_EQ(result.err, row.err) << line;
        EXPECT_TRUE(directory_listing(dir.path()).empty()) << line;
    }
}

// Every refusal names the option it is about, as it was given.
TEST(CommandLine, ErrorsNameTheOption) {
    // The err field leaves out the "vm7400init: " in front and the line end, which the comparison
    // below adds.
    struct Row {
        const char* args;
        const char* err;
    };
    // The expected size in the 306x8 row is 306 * 8 tracks of 18 sectors of 512 bytes: 2448 * 18 *
    // 512 = 22560768. The row with a.img and ./a.img needs the two paths recognised as one file
    // before either exists.
    const Row rows[] = {
        {"--drive 0=a.img --drive 0=b.img", "--drive 0=b.img: unit 0 has a drive already"},
        {"--drive 0=a.img --drive 1=./a.img",
         "--drive 1=./a.img: a.img (the image of unit 0) and ./a.img (the image of unit 1) are "
         "the same file"},
        {"--sector-size 3=256 --geometry 3=30x2", "--sector-size 3=256: unit 3 has no --drive"},
        {"--defect 2:5:1:read", "--defect 2:5:1:read: unit 2 has no --drive"},
        {"--defect 0:400:0", "--defect 0:400:0: the track lies outside the drive"},
        {"--drive 0=small.img",
         "--drive 0=small.img: no description (small.img.drive) and no parameter sector that "
         "fits the image's 0 bytes: give the drive's geometry (--geometry, and --sector-size "
         "for 256-byte sectors)"},
        {"--drive 0=small.img --geometry 0=306x8",
         "--drive 0=small.img: image of 0 bytes does not fit a 306x8 with 512-byte sectors "
         "(22560768 bytes)"},
        {"--drive 0=none/d.img",
         "--drive 0=none/d.img: cannot be created: No such file or directory"},
        {"--trace none/t.txt", "--trace none/t.txt: cannot be written: No such file or directory"},
        {"--geometry=0=306x9",
         "--geometry: geometry '306x9' is not CYLxHEADS with 1-1024 cylinders and 1-8 heads"},
    };
    for (const Row& row : rows) {
        TempDir dir;
        std::ofstream(dir.file("small.img")).close();
        auto result = run_process(utility_binary(), split_words(row.args), "", dir.path());
        // The status is only required to be a failure because the rows don't share one: a mistake
        // on the line gives 64, while a path the host can't create gives 74.
        EXPECT_NE(result.status, 0) << row.args;
        EXPECT_EQ(result.err, std::string("vm7400init: ") + row.err + "\n") << row.args;
        // Only the planted image may remain, so a.img must not be left behind by the rows that
        // name it in a sound --drive before the refusal.
        EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"small.img"}) << row.args;
    }
}

// A volume label's date is a real one: month lengths and leap years as the calendar has
// them.
TEST(CommandLine, ClockTakesRealDatesOnly) {
    struct Row {
        const char* clock;
        bool accepted;
    };
    // The century rows hold the full leap year rule: 2000 divides by 400 and has a 29 February,
    // 2100 divides by 100 but not by 400 and has none. The years run from 1980 to 2107, both
    // included, and a second or minute of 60 is refused.
    const Row rows[] = {
        {"2024-02-29T23:59:59", true},
        {"2023-02-29T00:00:00", false},
        {"2000-02-29T12:00:00", true},
        {"2100-02-29T12:00:00", false},
        {"2026-06-30T00:00:00", true},
        {"2026-06-31T00:00:00", false},
        {"2026-08-31T00:00:00", true},
        {"2026-08-32T00:00:00", false},
        {"1980-01-01T00:00:00", true},
        {"2107-12-31T23:59:59", true},
        {"2026-01-01T00:00:60", false},
        {"2026-01-01T00:60:00", false},
        {"2108-01-01T00:00:00", false},
        {"2026-04-31T00:00:00", false},
        {"2024-02-30T00:00:00", false},
        {"2024-01-31T00:00:00", true},
        // Every month of 2026 at its last day, and the day after it.
        {"2026-01-31T00:00:00", true},
        {"2026-01-32T00:00:00", false},
        {"2026-02-28T00:00:00", true},
        {"2026-02-29T00:00:00", false},
        {"2026-03-31T00:00:00", true},
        {"2026-03-32T00:00:00", false},
        {"2026-04-30T00:00:00", true},
        {"2026-05-31T00:00:00", true},
        {"2026-05-32T00:00:00", false},
        {"2026-07-31T00:00:00", true},
        {"2026-07-32T00:00:00", false},
        {"2026-09-30T00:00:00", true},
        {"2026-09-31T00:00:00", false},
        {"2026-10-31T00:00:00", true},
        {"2026-10-32T00:00:00", false},
        {"2026-11-30T00:00:00", true},
        {"2026-11-31T00:00:00", false},
        {"2026-12-31T00:00:00", true},
        {"2026-12-32T00:00:00", false},
    };
    for (const Row& row : rows) {
        // The joined form keeps option and value in one argument, so the argument count below is 2
        // in each row.
        std::string option = "--clock=" + std::string(row.clock);
        char name[] = "vm7400init";
        // The parser is called in this process, without starting the utility. It takes pointers to
        // writable characters, hence the array and option.data(), and the list ends in a null as a
        // real argv does.
        char* argv[] = {name, option.data(), nullptr};
        // Made anew for each row, so a clock left by an earlier row can't satisfy the check below.
        platform::CommandLine line;
        std::string error;
        EXPECT_EQ(platform::parse_command_line(2, argv, &line, &error), row.accepted)
            << row.clock << ": " << error;
        if (row.accepted) {
            ASSERT_TRUE(line.clock.has_value());
            // Characters 8 and 9 are the day: "2024-02-29T23:59:59" gives "29", compared as 29. A
            // leading zero does no harm, since stoi reads decimal here.
            EXPECT_EQ(line.clock->day, std::stoi(std::string(row.clock).substr(8, 2))) << row.clock;
        }
    }
}

TEST(CommandLine, TheDefaultDriveIsCreatedInTheWorkingDirectory) {
    TempDir dir;
    // Decline unit 0: the drive exists, nothing is sent to it.
    auto result = run_process(utility_binary(), {}, "n\n\n", dir.path());
    EXPECT_EQ(result.status, 0);
    // A drive is two files: the image, and its description under the same name with ".drive"
    // added.
    EXPECT_EQ(directory_listing(dir.path()),
              (std::vector<std::string>{"vm7400-unit0.img", "vm7400-unit0.img.drive"}));
    // The default drive is 306x8 with 512-byte sectors: 306 * 8 * 18 * 512 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir.file("vm7400-unit0.img")), 22560768u);
    EXPECT_NE(result.out.find("Please boot the system. \n"), std::string::npos);
}

TEST(CommandLine, TraceOfTheDriveCharacteristicsOnUnitsZeroAndOne) {
    TempDir dir;
    // Units 0 and 1, each prepared with every default.
    auto result = run_process(utility_binary(),
                              {"--drive", "0=zero.img", "--drive=1=one.img", "--trace", "trace.txt",
                               "--clock", "1984-03-03T14:35:42"},
                              "\n\n\n\n\nZERO\ny\n\n\n\n\n\nONE\n\n", dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> trace = lines_of(read_file(dir.file("trace.txt")));
    // Guards the fixed indexes below; without it a short trace would be read past its end.
    ASSERT_GT(trace.size(), 2u);
    // The bytes 07 and 01 31 (0x131 = 305) are one less than the default's 8 heads and 306
    // cylinders.
    EXPECT_EQ(trace[0], "cdb=C2 00 00 00 03 00 out=01 01 00 07 01 31 80 00 00 00 status=00");
    EXPECT_EQ(trace[1], "cdb=04 00 00 00 03 00 status=00");
    size_t unit1 = 0;
    for (size_t i = 0; i < trace.size(); ++i)
        if (trace[i].rfind("cdb=C2 20", 0) == 0)
            unit1 = i;
    ASSERT_GT(unit1, 0u);
    // The same bytes as for unit 0 but for the second, where the unit stands in the top three
    // bits: 1 << 5 is 0x20.
    EXPECT_EQ(trace[unit1], "cdb=C2 20 00 00 03 00 out=01 01 00 07 01 31 80 00 00 00 status=00");
    EXPECT_EQ(trace[unit1 + 1], "cdb=04 20 00 00 03 00 status=00");
    // For each unit the two commands checked above, two for each of the 306 * 8 = 2448 tracks, and
    // 86 more: 2 + 4896 + 86 = 4984, so 9968 lines for both.
    EXPECT_EQ(trace.size(), 2 * (2 + 2 * 306 * 8 + 86));
}

TEST(CommandLine, AnImageWithoutItsDescriptionHasTheGeometryItsParameterSectorRecords) {
    TempDir dir;
    auto made = run_process(utility_binary(), {"--drive", "0=d.img", "--geometry", "0=612x4"},
                            "\ny\n\n\n\n\n\n\n\n4\n612\n\nn\nL\n\n", dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    // With the description gone, the next run can learn the geometry from the image alone.
    std::filesystem::remove(dir.file("d.img.drive"));
    // 612x4 has the size of the card's default 306x8: only block 0 tells them apart.
    auto again = run_process(utility_binary(), {"--drive", "0=d.img"}, "n\n\n", dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    // Status 0 would also come from a drive wrongly taken as 306x8; the note shows which geometry
    // was chosen.
    EXPECT_EQ(again.err, testing_support::drive_note(0, 612, 4));
    // A blank image says nothing of itself: its geometry must be given.
    std::ofstream(dir.file("blank.img")).close();
    // Grown with zeros to 612 * 4 * 18 * 512 = 22560768 bytes, a size that fits, so the refusal
    // below is about the missing record and not about the length.
    std::filesystem::resize_file(dir.file("blank.img"), 612u * 4 * 18 * 512);
    auto blank = run_process(utility_binary(), {"--drive", "0=blank.img"}, "n\n\n", dir.path());
    EXPECT_EQ(blank.status, 64);
    EXPECT_NE(blank.err.find("give the drive's geometry (--geometry"), std::string::npos)
        << blank.err;
    auto given = run_process(utility_binary(), {"--drive", "0=blank.img", "--geometry", "0=612x4"},
                             "n\n\n", dir.path());
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(given.err, testing_support::drive_note(0, 612, 4));
}

TEST(CommandLine, AnExistingDriveKeepsItsGeometry) {
    TempDir dir;
    auto first = run_process(
        utility_binary(), {"--drive", "0=d.img", "--geometry", "0=40x2", "--sector-size", "0=256"},
        "n\n\n", dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    // With 256-byte sectors a track holds 33 of them, against 18 of 512 bytes: 40 * 2 * 33 * 256 =
    // 675840.
    EXPECT_EQ(std::filesystem::file_size(dir.file("d.img")), 40u * 2 * 33 * 256);
    auto again = run_process(utility_binary(), {"--drive", "0=d.img"}, "n\n\n", dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    auto other = run_process(utility_binary(), {"--drive", "0=d.img", "--geometry", "0=40x4"},
                             "n\n\n", dir.path());
    // A geometry that contradicts the existing drive is refused, not applied. The message gives
    // the drive's own shape, with the sector size although only the geometry was given.
    EXPECT_EQ(other.status, 64);
    EXPECT_NE(other.err.find("40x2 with 256-byte sectors"), std::string::npos) << other.err;
}

// The utility in a child of its own, its standard input and output pipes of the test's.
class PipedRun {
  public:
    // Unlike run_process, which is handed its whole input beforehand, this lets a test type, read
    // and send signals while the utility runs. If a pipe can't be made, pid_ keeps its -1 and
    // started() reports it. Standard error is not redirected and goes where the test's own goes.
    PipedRun(const TempDir& dir, std::vector<std::string> args) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
            return;
        pid_ = ::fork();
        // Each process closes the pipe ends that belong to the other. If the test kept the writing
        // end of the output, its reads would never see the end of it after the child is gone.
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            // Relative names such as d.img then land in the test's directory. The child leaves by
            // _exit so that it doesn't run the exit handlers or flush the buffers it copied from
            // the test program.
            if (::chdir(dir.path().c_str()) != 0)
                ::_exit(126);
            // argv only points into binary and args, so both have to live until execv. The
            // directory has changed by now, so a relative program path would be looked up from the
            // new one.
            std::string binary = utility_binary();
            std::vector<char*> argv{binary.data()};
            for (std::string& arg : args)
                argv.push_back(arg.data());
            // execv needs the closing null. It returns only on failure, and the 127 that follows
            // is an ordinary exit, which the tests' WIFSIGNALED checks turn down.
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
    }
    ~PipedRun() {
        if (pid_ > 0 && status_ < 0)
            wait();
        ::close(input_);
        ::close(output_);
    }
    bool started() const { return pid_ > 0; }
    // True only when a single write took the whole text. A "\n" in it stands for the Enter key.
    bool type(const std::string& text) {
        return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Reads the output until it shows `text`, or ends.
    bool read_until(const std::string& text) {
        // Searches from the start of what was read, so a text that arrived earlier is found at
        // once, without another read. Otherwise it blocks until more output comes.
        while (seen.find(text) == std::string::npos)
            if (!read_some())
                return false;
        return true;
    }
    // Sends the signal, reads the rest of the output and waits for the end.
    int end_by(int signal) {
        ::kill(pid_, signal);
        // The output is emptied before waiting: a child blocked on a full pipe could not end, and
        // the wait would not return.
        while (read_some()) {
        }
        return wait();
    }

    // Everything read so far, in order. The tests search it too, and use its length as a mark of
    // what had arrived by a given moment.
    std::string seen;

  private:
    bool read_some() {
        char buffer[4096];
        // Returns as soon as some bytes are there, so a prompt may arrive in pieces. The end of
        // the output and a read error both count as the end.
        ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<size_t>(n));
        return true;
    }
    int wait() {
        ::waitpid(pid_, &status_, 0);
        // The raw wait status, not an exit code: it has to be taken apart with WIFSIGNALED and
        // WTERMSIG.
        return status_;
    }

    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    // Stays -1 until waitpid stores the real status, which tells the destructor that the child has
    // been waited for already.
    int status_ = -1;
};

TEST(CommandLine, CtrlCAtAPromptEndsTheProcessBySigint) {
    // Standard input stays open, so the program waits at the unit question; the terminal's
    // Ctrl-C arrives as SIGINT, and the program, once stopped, ends by it as well.
    TempDir dir;
    PipedRun run(dir, {});
    ASSERT_TRUE(run.started());
    // Waiting for the question makes the signal arrive while the program reads its input, not
    // while it is still starting.
    run.read_until("Format hard disk for unit 0:");
    int status = run.end_by(SIGINT);
    // Demands an end by the signal itself; a program that caught SIGINT and then exited with a
    // code of its own would fail here.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(run.seen.find("Please boot"), std::string::npos);
}

// Ctrl-C while the card formats, with a reader on the output: the text the program held
// (a pipe gets it in blocks) still comes out, the trace ends with the format cut off
// (no status), and the program ends by SIGINT.
TEST(CommandLine, CtrlCWhileTheCardWorksKeepsTheOutputAndTracesTheCutCommand) {
    TempDir dir;
    // The track time is in milliseconds: 20 * 2 = 40 tracks at 100 each make the format last long
    // enough to be interrupted.
    PipedRun run(dir, {"--drive", "0=d.img", "--geometry", "0=20x2", "--track-time", "100",
                       "--trace", "t.txt"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.type("\ny\n\n\n\n\n\n\n\n2\n20\n"));
    run.read_until("Press enter to begin formating");
    // The last Enter is held back until its prompt has been seen, because it is what starts the
    // work on the drive.
    ASSERT_TRUE(run.type("\n"));
    // The format of 40 tracks takes 4 seconds; the trace shows when it has begun.
    for (int i = 0; i < 200 && read_file(dir.file("t.txt")).find("cdb=C2") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits at most 200 * 10 ms for the first traced command. This further pause
    // lets the format that follows it get under way, and is far shorter than the format's 4
    // seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Nothing is read between here and the signal, so a "Formatting..." found past this mark came
    // out of the pipe only afterwards.
    size_t before = run.seen.size();
    int status = run.end_by(SIGINT);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_NE(run.seen.find("Formatting...", before), std::string::npos) << run.seen.substr(before);
    std::vector<std::string> trace = lines_of(read_file(dir.file("t.txt")));
    // Two lines exactly: the completed C2 command and the format that was cut off. Nothing may be
    // sent to the card after the interruption.
    ASSERT_EQ(trace.size(), 2u) << read_file(dir.file("t.txt"));
    EXPECT_EQ(trace[1], "cdb=04 00 00 00 03 00 status=--");
}

// Through a pipe the output comes in blocks, the last of a block as likely a single byte
// as any: every byte the utility wrote arrives, as the in-process run of the same answers
// writes them.
TEST(CommandLine, APipeGetsEveryByteTheUtilityWrote) {
    TempDir dir;
    std::string answers = "\ny\n\n\n\n\n\n\n\n2\n20\n\n\n\nLABEL\nn\n";
    auto result = run_process(
        utility_binary(),
        {"--drive", "0=d.img", "--geometry", "0=20x2", "--clock", "1984-03-03T14:35:42"}, answers,
        dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    // The same answers run in this process give the expected bytes. Geometry, sector size and
    // clock must agree with the options above, or the two outputs could differ for reasons that
    // have nothing to do with the pipe.
    testing_support::Rig rig;
    rig.add_drive(0, sim::Geometry{20, 2, 512});
    rig.pin_clock(vm7400::LocalTime{1984, 3, 3, 14, 35, 42});
    ASSERT_EQ(rig.run(answers), 0);
    // The sizes are compared first because they give a short, readable failure when bytes are
    // lost; the comparison below only says true or false and doesn't print both screens.
    EXPECT_EQ(result.out.size(), rig.output().size());
    EXPECT_TRUE(result.out == rig.output());
}

} // namespace
