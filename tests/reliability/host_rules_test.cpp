// What vm7400init and vm7400img do alike as host programs, run as a user would: output
// that cannot be written is an error, a signal that ends a run leaves no temporary, a file
// name is never written raw to the terminal, and a byte 3 in piped answers is said.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using testing_support::image_tool_binary;
using testing_support::shell;
using testing_support::TempDir;
using testing_support::utility_binary;

// A prepared 20x2 drive, d.img, in `dir`.
void prepare_small_drive(const std::string& dir) {
    auto made = testing_support::prepare_drive(dir, {"--drive", "0=d.img", "--geometry", "0=20x2"},
                                               testing_support::small_drive_answers());
    ASSERT_EQ(made.status, 0) << made.err;
}

std::string quoted(const std::string& word) {
    return "'" + word + "'";
}

// Standard output on a full device: what was to be shown is lost, and the run says so in
// one line and does not end with 0, as the system's own tools do.
TEST(HostRules, StandardOutputThatCannotBeWrittenIsAnError) {
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    prepare_small_drive(dir.path());
    const std::string init = quoted(utility_binary()), img = quoted(image_tool_binary());
    struct Case {
        const char* name;
        std::string command; // standard output goes to /dev/full
        const char* program;
    };
    const Case cases[] = {
        {"init help", init + " --help", "vm7400init"},
        {"init version", init + " --version", "vm7400init"},
        {"init whole run", "printf 'n\\n\\n' | " + init + " --drive 0=d.img", "vm7400init"},
        {"img help", img + " --help", "vm7400img"},
        {"img version", img + " --version", "vm7400img"},
        {"img info", img + " info d.img", "vm7400img"},
        {"img info json", img + " info d.img --json", "vm7400img"},
        {"img check", img + " check d.img", "vm7400img"},
    };
    for (const Case& c : cases) {
        auto before = testing_support::snapshot(dir.path());
        auto result = shell(c.command + " >/dev/full", dir.path());
        EXPECT_EQ(result.status, 74) << c.name << ": " << result.err;
        EXPECT_EQ(testing_support::without_drive_note(result.err),
                  std::string(c.program) + ": standard output: No space left on device\n")
            << c.name;
        EXPECT_TRUE(testing_support::compare_snapshots(
                        before, testing_support::snapshot(dir.path()), {}, {})
                        .empty())
            << c.name;
        // The same run with somewhere to write to succeeds.
        EXPECT_EQ(shell(c.command + " >/dev/null", dir.path()).status, 0) << c.name;
    }
}

// A byte 3 in answers from a pipe or a file stops the run as Ctrl-C does (the process ends
// by SIGINT, nothing more reaches the card) and standard error says why.
TEST(HostRules, AByteThreeInPipedAnswersEndsTheRunAndIsSaid) {
    TempDir dir;
    prepare_small_drive(dir.path());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {"first answer", {"--drive", "0=d.img"}, "\x03\n"},
        {"among the parameters", {"--drive", "0=d.img"}, "\ny\n\n\n2\x03\n\n\n\n2\n20\n\n"},
        {"new drive", {"--drive", "0=new.img", "--geometry", "0=20x2"}, "\x03"},
    };
    for (const Case& c : cases) {
        auto before = testing_support::snapshot(dir.path());
        auto result = testing_support::run_process(utility_binary(), c.args, c.input, dir.path());
        EXPECT_EQ(result.status, 128 + 2) << c.name << ": " << result.err;
        // The small drive is named first: it is not the card's default 306x8.
        EXPECT_EQ(testing_support::without_drive_note(result.err),
                  "vm7400init: interrupted by byte 3 in the input\n")
            << c.name;
        EXPECT_NE(result.out.find("Format hard disk for unit 0"), std::string::npos) << c.name;
        EXPECT_EQ(result.out.find("Formatting"), std::string::npos) << c.name;
        EXPECT_TRUE(testing_support::compare_snapshots(before,
                                                       testing_support::snapshot(dir.path()), {},
                                                       {"new.img", "new.img.drive"})
                        .empty())
            << c.name;
    }
}

// The file size limit (ulimit -f). A drive it cuts short is refused before the first write
// (a format or an import stopped by it half-way would lose the drive); an output that
// passes it fails at that write, its temporary is removed, and the program ends by SIGXFSZ
// as any program does. Either way the directory holds what it held, and no NAME.XXXXXX.
TEST(HostRules, AFileSizeLimitStopsNothingHalfWayAndLeavesNoTemporary) {
    TempDir dir;
    prepare_small_drive(dir.path());
    ASSERT_EQ(testing_support::image_tool({"export", "d.img", "0", "part.img"}, dir.path()).status,
              0);
    const std::string init = quoted(utility_binary()), img = quoted(image_tool_binary());
    const std::string limit = " passes the file size limit of 102400 bytes (ulimit -f)";
    struct Case {
        const char* name;
        std::string command;
        int limit_kib;
        int status;
        std::string said; // all of standard error
    };
    const Case cases[] = {
        {"init making a drive", init + " --drive 0=new.img --geometry 0=20x2 </dev/null", 100, 74,
         "vm7400init: --drive 0=new.img: a file of 368640 bytes" + limit + "\n"},
        {"init on a drive", init + " --drive 0=d.img </dev/null", 100, 74,
         "vm7400init: --drive 0=d.img: a file of 368640 bytes" + limit + "\n"},
        {"img import", img + " import d.img 0 part.img", 100, 74,
         "vm7400img: d.img: a file of 368640 bytes" + limit + "; nothing was written\n"},
        {"img export", img + " export d.img 0 out.img", 4, 128 + SIGXFSZ,
         "vm7400img: out.img: cannot be written: File too large\n"},
        {"img export --all", img + " export d.img --all out.img", 100, 128 + SIGXFSZ,
         "vm7400img: out.img: cannot be written: File too large\n"},
        {"img map", img + " map d.img out.svg", 4, 128 + SIGXFSZ,
         "vm7400img: out.svg: cannot be written: File too large\n"},
    };
    for (const Case& c : cases) {
        auto before = testing_support::snapshot(dir.path());
        auto result = testing_support::run_process(
            "/bin/bash", {"-c", "ulimit -f " + std::to_string(c.limit_kib) + "; exec " + c.command},
            "", dir.path());
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        EXPECT_EQ(result.err, c.said) << c.name;
        for (const std::string& problem : testing_support::compare_snapshots(
                 before, testing_support::snapshot(dir.path()), {}, {}))
            ADD_FAILURE() << c.name << ": " << problem;
    }
}

// SIGTERM, SIGHUP, SIGQUIT or SIGXFSZ while vm7400init makes a drive (at the moment it
// reserves the drive's room) ends the run by that signal and leaves no temporary, terminal
// or not.
TEST(HostRules, AnEndingSignalWhileADriveIsMadeLeavesNoTemporary) {
    TempDir dir;
    if (shell("command -v strace", dir.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    for (int signal : {SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) {
        auto before = testing_support::snapshot(dir.path());
        auto result =
            shell("export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
                  "strace -o /dev/null -e trace=fallocate -e inject=fallocate:signal=" +
                      std::to_string(signal) + " " + quoted(utility_binary()) +
                      " --drive 0=new.img --geometry 0=20x2 </dev/null; echo status $?",
                  dir.path());
        EXPECT_NE(result.out.find("status " + std::to_string(128 + signal)), std::string::npos)
            << signal << ": " << result.out << result.err;
        for (const std::string& problem : testing_support::compare_snapshots(
                 before, testing_support::snapshot(dir.path()), {}, {}))
            ADD_FAILURE() << "signal " << signal << ": " << problem;
    }
}

// Every signal that ends a batch run while it plays the answers on its copy in memory (as
// the play begins: its progress asks whether standard error is a terminal, the run's
// second ioctl after standard input's) ends it alike: the trace and the screen that its start made
// are removed, an existing trace is left as it was, and the run ends by that signal.
TEST(HostRules, AnEndingSignalInTheBatchRehearsalRemovesTheNewTraceAndScreen) {
    TempDir dir;
    if (shell("command -v strace", dir.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    std::ofstream(dir.file("old.txt")) << "an earlier trace\n";
    for (const char* trace : {"t.txt", "old.txt"}) {
        for (int signal : {SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGINT}) {
            for (const char* left : {"t.txt", "s.txt", "new.img", "new.img.drive"})
                std::filesystem::remove(dir.file(left)); // what an earlier case left
            auto before = testing_support::snapshot(dir.path());
            auto result = shell(
                "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
                "strace -o /dev/null -e trace=ioctl -e inject=ioctl:signal=" +
                    std::to_string(signal) + ":when=2 " + quoted(utility_binary()) +
                    " --batch --drive 0=new.img --geometry 0=20x2 --one-partition 0=X --trace " +
                    trace + " --screen s.txt </dev/null; echo status $?",
                dir.path());
            EXPECT_NE(result.out.find("status " + std::to_string(128 + signal)), std::string::npos)
                << trace << ", signal " << signal << ": " << result.out << result.err;
            for (const std::string& problem : testing_support::compare_snapshots(
                     before, testing_support::snapshot(dir.path()), {}, {}))
                ADD_FAILURE() << trace << ", signal " << signal << ": " << problem;
        }
    }
}

// A stream's write the host interrupts before a byte went (EINTR) is made again, and the
// whole output arrives; one that takes no byte and gives no cause is an error of its own
// (EIO), never a success nor the errno of some earlier call. The host's answer is injected
// by strace into the first write, the output's.
TEST(HostRules, AStreamWriteInterruptedOrTakingNothingIsMadeAgainOrSaid) {
    TempDir dir;
    if (shell("command -v strace", dir.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    prepare_small_drive(dir.path());
    const std::string img = quoted(image_tool_binary());
    ASSERT_EQ(shell(img + " map d.img map.svg", dir.path()).status, 0);
    struct Case {
        const char* answer;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {"error=EINTR", 0, ""},
        {"retval=0", 74, "vm7400img: -: cannot be written: Input/output error\n"},
    };
    for (const Case& c : cases) {
        auto result = shell(
            "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; exec 3>&1; "
            "{ strace -o /dev/null -e trace=write -e inject=write:" +
                std::string(c.answer) + ":when=1 " + img +
                " map d.img -; echo status $? >&3; } | cat >got.svg",
            dir.path());
        EXPECT_EQ(result.out, "status " + std::to_string(c.status) + "\n") << c.answer;
        EXPECT_EQ(result.err, c.said) << c.answer;
        EXPECT_EQ(testing_support::read_file(dir.file("got.svg")),
                  c.status == 0 ? testing_support::read_file(dir.file("map.svg")) : "")
            << c.answer;
    }
}

// A file system that makes no file without a name (O_TMPFILE refused, here by strace, as a
// network or FUSE file system may): the proof of the description's room writes a named
// file beside it instead, and removes it again; a dry run and a real run leave the
// directory as they found it, but for the description the real run replaces.
TEST(HostRules, TheProofOfRoomWithoutNamelessFilesLeavesNothingBeside) {
    TempDir dir;
    if (shell("command -v strace", dir.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    prepare_small_drive(dir.path());
    for (const char* dry_run : {" --dry-run", ""}) {
        auto before = testing_support::snapshot(dir.path());
        auto result =
            shell("export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
                  "strace -o /dev/null -P . -e trace=openat -e "
                  "inject=openat:error=EOPNOTSUPP " +
                      quoted(utility_binary()) +
                      " --batch -q --force --drive 0=d.img "
                      "--one-partition 0=X" +
                      dry_run,
                  dir.path());
        EXPECT_EQ(result.status, 0) << dry_run << ": " << result.err;
        std::set<std::string> changed;
        if (*dry_run == 0)
            changed = {"d.img", "d.img.drive"};
        for (const std::string& problem : testing_support::compare_snapshots(
                 before, testing_support::snapshot(dir.path()), changed, {}))
            ADD_FAILURE() << dry_run << ": " << problem;
    }
}

// A name with an escape sequence in it (it would retitle the terminal) never reaches the
// terminal raw: every line on standard error, and the text of info and check, quote it as
// ls does, and hold no control byte but the line ends.
TEST(HostRules, ControlBytesInANameAreQuoted) {
    TempDir dir;
    prepare_small_drive(dir.path());
    const std::string odd = "\033]0;owned\a.img";
    const std::string shown = "''$'\\033'']0;owned'$'\\a''.img'";
    std::filesystem::copy_file(dir.file("d.img"), dir.file(odd));
    std::filesystem::copy_file(dir.file("d.img.drive"), dir.file(odd + ".drive"));
    std::filesystem::create_directory(dir.file("dir\033[2J"));
    ASSERT_EQ(::mkfifo(dir.file("fifo\033[2J").c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::string shows; // on standard output or standard error
        bool judge_stdout; // vm7400init's screen has escape sequences of its own
    };
    const std::string init = utility_binary(), img = image_tool_binary();
    const std::string dir_shown = "'dir'$'\\033''[2J'";
    const Case cases[] = {
        {"init, a directory as the drive",
         init,
         {"--drive", "0=dir\033[2J"},
         "--drive 0=" + dir_shown + ": not a regular file",
         false},
        {"init, a drive in use",
         init,
         {"--drive", "0=" + odd, "--drive", "1=./" + odd},
         "are the same file",
         false},
        {"init, the trace on the drive",
         init,
         {"--drive", "0=" + odd, "--trace", odd},
         "--trace " + shown + " is the image of unit 0",
         false},
        {"init, a trace that cannot be made",
         init,
         {"--trace", "none\033/x"},
         "--trace 'none'$'\\033''/x': cannot be written",
         false},
        {"init, an operand", init, {"x\033[2J"}, "unexpected operand 'x'$'\\033''[2J'", false},
        {"img info", img, {"info", odd}, "Drive " + shown + ": 20 cylinders", true},
        {"img check", img, {"check", odd}, shown + ": 1 partition checked, no problems", true},
        {"img check, a partition it lacks",
         img,
         {"check", odd, "5"},
         shown + ": partition 5 does not exist",
         true},
        {"img export into a directory",
         img,
         {"export", odd, "0", "dir\033[2J"},
         dir_shown + ": is a directory",
         true},
        {"img map into a FIFO nobody reads",
         img,
         {"map", odd, "fifo\033[2J"},
         "'fifo'$'\\033''[2J': no program reads it",
         true},
        {"img import of a missing image",
         img,
         {"import", odd, "0", "no\033.img"},
         "'no'$'\\033''.img': No such file or directory",
         true},
        {"img, a drive that is not there",
         img,
         {"info", "no\033.img"},
         "'no'$'\\033''.img': No such file or directory",
         true},
        {"img, an unknown command",
         img,
         {"in\033fo", odd},
         "unknown command 'in'$'\\033''fo'",
         true},
    };
    for (const Case& c : cases) {
        auto result = testing_support::run_process(c.program, c.args, "", dir.path());
        std::string judged = result.err + (c.judge_stdout ? result.out : "");
        EXPECT_NE(judged.find(c.shows), std::string::npos) << c.name << ":\n" << judged;
        for (char byte : judged)
            if (static_cast<unsigned char>(byte) < 0x20 && byte != '\n') {
                ADD_FAILURE() << c.name << ": byte " << int(byte) << " in\n" << judged;
                break;
            }
    }
}

// A signal the program was started with ignored (nohup, a background job of a script) stays
// ignored: the run goes on to its end as if the signal had not come.
TEST(HostRules, ASignalStartedIgnoredStaysIgnored) {
    TempDir dir;
    if (shell("command -v strace", dir.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    prepare_small_drive(dir.path());
    struct Case {
        const char* signal;
        std::string syscall, command;
        int status;
        const char* made;
    };
    const Case cases[] = {
        {"HUP", "fallocate", quoted(utility_binary()) + " --drive 0=new.img --geometry 0=20x2", 1,
         "new.img"},
        {"TERM", "fallocate", quoted(utility_binary()) + " --drive 0=new.img --geometry 0=20x2", 1,
         "new.img"},
        {"INT", "pwrite64", quoted(image_tool_binary()) + " export d.img 0 out.img", 0, "out.img"},
        {"HUP", "pwrite64", quoted(image_tool_binary()) + " export d.img 0 out.img", 0, "out.img"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir.file(c.made));
        std::filesystem::remove(dir.file(std::string(c.made) + ".drive"));
        auto result = testing_support::run_process(
            "/bin/bash",
            {"-c",
             "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; trap '' " +
                 std::string(c.signal) + "; strace -o /dev/null -e trace=" + c.syscall +
                 " -e inject=" + c.syscall + ":signal=SIG" + c.signal + ":when=1 " + c.command +
                 " </dev/null >/dev/null; echo status $?"},
            "", dir.path());
        EXPECT_NE(result.out.find("status " + std::to_string(c.status)), std::string::npos)
            << c.signal << " " << c.command << ": " << result.out << result.err;
        EXPECT_TRUE(std::filesystem::exists(dir.file(c.made))) << c.signal << " " << c.command;
    }
}

} // namespace
