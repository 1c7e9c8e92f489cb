// A whole default preparation in a real terminal: vm7400init under tmux at 80x25, driven
// with send-keys, the screen read back with capture-pane.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/test_run.h"

namespace {

using testing_support::run_process;
using testing_support::TempDir;
using testing_support::utility_binary;

class Tmux {
  public:
    explicit Tmux(const TempDir& dir) : dir_(dir) {
        // A server of its own each time: the last one may still be going away.
        static int made = 0;
        socket_ = "vm7400-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
        config_ = dir.file("tmux.conf");
        std::ofstream(config_) << "set -g status off\n";
    }
    ~Tmux() { tmux({"kill-server"}); }

    testing_support::ProcessResult tmux(std::vector<std::string> args) {
        std::vector<std::string> all = {"-L", socket_, "-f", config_};
        all.insert(all.end(), args.begin(), args.end());
        return run_process("/usr/bin/tmux", all, "", dir_.path());
    }
    void start(const std::string& command, int columns = 80) {
        auto result = tmux({"new-session", "-d", "-s", "prep", "-x", std::to_string(columns), "-y",
                            "25", "-c", dir_.path(), command});
        ASSERT_EQ(result.status, 0) << result.err;
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "prep"}).out; }
    // The screen with the rows a long line wrapped onto joined again.
    std::string joined_screen() { return tmux({"capture-pane", "-p", "-J", "-t", "prep"}).out; }
    void keys(const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"send-keys", "-t", "prep"};
        args.insert(args.end(), keys.begin(), keys.end());
        tmux(args);
    }
    // Waits until the screen shows `text`; false after 60 seconds.
    bool wait_for(const std::string& text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (screen().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The pane's terminal settings as `stty -a` gives them, read from outside the pane.
    std::string terminal_modes() {
        std::string tty = tmux({"display-message", "-p", "-t", "prep", "#{pane_tty}"}).out;
        tty.erase(tty.find_last_not_of('\n') + 1);
        return run_process("/bin/stty", {"-a", "-F", tty}, "", dir_.path()).out;
    }
    // The process the pane's shell started.
    pid_t program() {
        std::string shell = tmux({"display-message", "-p", "-t", "prep", "#{pane_pid}"}).out;
        shell.erase(shell.find_last_not_of('\n') + 1);
        std::string children =
            testing_support::read_file("/proc/" + shell + "/task/" + shell + "/children");
        return static_cast<pid_t>(std::atol(children.c_str()));
    }

    bool wait_for_file(const std::string& path) {
        for (int i = 0; i < 1200; ++i) {
            if (::access(path.c_str(), F_OK) == 0 && !testing_support::read_file(path).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    const TempDir& dir_;
    std::string socket_;
    std::string config_;
};

// A drive that is not the card's default (306x8) is named on the terminal before the
// screen is cleared for its unit, and the note stays until a key.
void pass_the_drive_note(Tmux& tmux) {
    ASSERT_TRUE(tmux.wait_for("press any key to continue")) << tmux.screen();
    tmux.keys({"Enter"});
}

// The questions up to the format of a 20x2 drive, each with the keys that answer it.
const std::pair<const char*, std::vector<std::string>> kUpToTheFormat[] = {
    {"Format hard disk for unit 0", {"Enter"}},
    {"Assign Disk Parameter to reconfigure hard disk", {"y", "Enter"}},
    {"Interleave factor", {"Enter"}},
    {"Cluster size", {"Enter"}},
    {"Sector size", {"Enter"}},
    {"Step width", {"Enter"}},
    {"Step period", {"Enter"}},
    {"Step mode", {"Enter"}},
    {"Reduced write", {"Enter"}},
    {"Number of heads", {"2", "Enter"}},
    {"Number of cylinders", {"20", "Enter"}},
    {"Press enter to begin formating", {"Enter"}},
};

TEST(Terminal, AWholeDefaultPreparationUnderTmux) {
    TempDir dir;
    Tmux tmux(dir);
    // The shell keeps the pane as the program left it, and notes the exit status aside.
    tmux.start(utility_binary() + " --clock 1984-03-03T14:35:42; echo $? > exit-status; " +
               "exec sleep 120");
    ASSERT_TRUE(tmux.wait_for("Format hard disk for unit 0: (Y/N) [Y] ?")) << tmux.screen();
    std::vector<std::string> first = testing_support::lines_of(tmux.screen());
    ASSERT_GE(first.size(), 8u);
    EXPECT_EQ(first[2], "        Velmora Co. VM7400 Hard Disk Initialization Utility");
    EXPECT_EQ(first[7], "Format hard disk for unit 0: (Y/N) [Y] ?");

    const std::pair<const char*, std::vector<std::string>> steps[] = {
        {"Format hard disk for unit 0", {"Enter"}},
        {"Assign Disk Parameter to reconfigure hard disk", {"Enter"}},
        {"Press enter to begin formating", {"Enter"}},
        {"Partition for hard disk unit 0", {"Enter"}},
        {"partition size  (10 ... 306) [306]", {"Enter"}},
        {"Volume label for partition 0 :", {"TMUX VOLUME", "Enter"}},
        {"Format another", {"Enter"}},
    };
    for (const auto& [prompt, keys] : steps) {
        ASSERT_TRUE(tmux.wait_for(prompt)) << prompt << "\n" << tmux.screen();
        tmux.keys(keys);
    }
    ASSERT_TRUE(tmux.wait_for_file(dir.file("exit-status"))) << tmux.screen();
    EXPECT_EQ(testing_support::read_file(dir.file("exit-status")), "0\n");
    std::vector<std::string> last = testing_support::lines_of(tmux.screen());
    ASSERT_GE(last.size(), 24u) << tmux.screen();
    EXPECT_EQ(last[7], "| Default Disk Parameters:");
    EXPECT_EQ(last[11].substr(0, 48), "| Max partition size - 306  Cylinder size - 072k");
    EXPECT_EQ(last[14], "PARTITION       0");
    EXPECT_EQ(last[15], "            ________");
    EXPECT_EQ(last[17], "START           0");
    EXPECT_EQ(last[18], "SIZE            305");
    EXPECT_EQ(last[0], std::string(74, '_'));
    EXPECT_EQ(last[20], "Format another (Y/N) [N] ?");
    EXPECT_EQ(last[22], "Please boot the system.");
    // The label went to the disk as typed.
    EXPECT_EQ(testing_support::read_file(dir.file("vm7400-unit0.img")).substr(66 * 512, 11),
              "TMUX VOLUME");
}

TEST(Terminal, KeysPressedWhileTheCardWorksAreTakenAsKeysAndTheLineModeComesBack) {
    TempDir dir;
    Tmux tmux(dir);
    tmux.start(utility_binary() +
               " --drive 0=keys.img --geometry 0=20x2 --track-time 40"
               " --clock 1984-03-03T14:35:42; echo $? > exit-status; stty -a > stty-after; "
               "exec sleep 120");
    pass_the_drive_note(tmux);
    for (const auto& [prompt, keys] : kUpToTheFormat) {
        ASSERT_TRUE(tmux.wait_for(prompt)) << prompt << "\n" << tmux.screen();
        tmux.keys(keys);
    }
    // During the format (40 tracks, 40 ms each): an answer typed ahead and Ctrl-S. The keys
    // are taken and dropped, so "n" does not answer the partition question; Ctrl-S reaches
    // the program instead of stopping the terminal's output.
    ASSERT_TRUE(tmux.wait_for("Formatting...")) << tmux.screen();
    tmux.keys({"n", "Enter", "C-s"});
    const std::pair<const char*, std::vector<std::string>> rest[] = {
        {"Partition for hard disk unit 0", {"Enter"}},
        {"partition size  (10 ... 20) [20]", {"Enter"}},
        {"Volume label for partition 0 :", {"KEYS"}},
        // Echoed as typed: the terminal is back in line mode at the question.
        {"Volume label for partition 0 : KEYS", {"Enter"}},
        {"Format another", {"Enter"}},
    };
    for (const auto& [prompt, keys] : rest) {
        ASSERT_TRUE(tmux.wait_for(prompt)) << prompt << "\n" << tmux.screen();
        tmux.keys(keys);
    }
    ASSERT_TRUE(tmux.wait_for_file(dir.file("stty-after"))) << tmux.screen();
    EXPECT_EQ(testing_support::read_file(dir.file("exit-status")), "0\n");
    EXPECT_NE(testing_support::read_file(dir.file("keys.img")).find("KEYS       \x08"),
              std::string::npos)
        << "the label's directory entry on the disk";
    // The shell gets the terminal back as it was.
    std::string stty = testing_support::read_file(dir.file("stty-after"));
    for (const char* flag : {" icanon", " echo ", " ixon"})
        EXPECT_NE(stty.find(flag), std::string::npos) << flag << "\n" << stty;
}

// Modes as `stty -a` lists them: the terminal's line mode, and the card's key mode.
bool line_mode(const std::string& stty) {
    return stty.find(" icanon") != std::string::npos && stty.find(" echo ") != std::string::npos;
}
bool key_mode(const std::string& stty) {
    return stty.find("-icanon") != std::string::npos && stty.find("-echo ") != std::string::npos;
}

// The terminal is in key mode while the card formats. A signal that ends the program
// (SIGTERM, SIGHUP, SIGQUIT) gives it back in line mode and ends the program by that
// signal. Ctrl-Z (SIGTSTP, under a shell with job control) gives it back while the
// program is stopped, and the key mode returns when the shell continues it.
TEST(Terminal, AnEndingSignalOrAStopWhileTheCardWorksGivesTheLineModeBack) {
    // The last case has its standard output in a file: the modes are the keyboard's
    // (standard input's) all the same.
    const std::pair<int, bool> cases[] = {
        {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false}, {SIGTSTP, false}, {SIGTERM, true}};
    for (const auto& [signal, output_to_file] : cases) {
        SCOPED_TRACE(std::string(strsignal(signal)) + (output_to_file ? ", output to a file" : ""));
        TempDir dir;
        Tmux tmux(dir);
        // A format of 1600 tracks, a second each, outlasts anything the test waits for: the
        // signal always comes while the card works, however loaded the machine.
        std::string program = utility_binary() +
                              " --drive 0=keys.img --geometry 0=200x8 --track-time 1000"
                              " --clock 1984-03-03T14:35:42" +
                              (output_to_file ? " > screen.txt\n" : "\n");
        auto shows = [&, output_to_file = output_to_file](const std::string& text) {
            if (!output_to_file)
                return tmux.wait_for(text);
            for (int i = 0; i < 1200; ++i) {
                if (testing_support::read_file(dir.file("screen.txt")).find(text) !=
                    std::string::npos)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
        };
        std::ofstream(dir.file("run.sh"))
            << "set -m\n"
            << program
            << (signal == SIGTSTP ? "echo $? > stop-status; stty -a > stty-stopped; fg\n" : "")
            << "echo $? > exit-status; stty -a > stty-after; exec sleep 120\n";
        tmux.start("bash --norc --noprofile run.sh");
        pass_the_drive_note(tmux);
        for (auto [prompt, keys] : kUpToTheFormat) {
            ASSERT_TRUE(shows(prompt)) << prompt << "\n" << tmux.screen();
            if (std::string(prompt) == "Number of heads")
                keys = {"8", "Enter"};
            if (std::string(prompt) == "Number of cylinders")
                keys = {"200", "Enter"};
            tmux.keys(keys);
        }
        // A file gets the progress texts only at the end.
        if (!output_to_file) {
            ASSERT_TRUE(tmux.wait_for("Formatting...")) << tmux.screen();
        }
        // The key mode is on from the format's first look at the keyboard; the bound is a
        // guard against a program that never turns it on.
        auto wait_for_mode = [&](bool (*mode)(const std::string&)) {
            std::string seen;
            for (int i = 0; i < 3000 && !mode(seen); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                seen = tmux.terminal_modes();
            }
            return seen;
        };
        std::string during = wait_for_mode(key_mode);
        ASSERT_TRUE(key_mode(during)) << during;
        pid_t pid = tmux.program();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, signal), 0);
        int ended_by = signal;
        if (signal == SIGTSTP) {
            ASSERT_TRUE(tmux.wait_for_file(dir.file("stty-stopped"))) << tmux.screen();
            EXPECT_EQ(testing_support::read_file(dir.file("stop-status")),
                      std::to_string(128 + SIGTSTP) + "\n");
            std::string stopped = testing_support::read_file(dir.file("stty-stopped"));
            EXPECT_TRUE(line_mode(stopped)) << "while stopped:\n" << stopped;
            std::string continued = wait_for_mode(key_mode);
            EXPECT_TRUE(key_mode(continued)) << "continued:\n" << continued;
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
            ended_by = SIGTERM;
        }
        ASSERT_TRUE(tmux.wait_for_file(dir.file("stty-after"))) << tmux.screen();
        EXPECT_EQ(testing_support::read_file(dir.file("exit-status")),
                  std::to_string(128 + ended_by) + "\n");
        std::string after = testing_support::read_file(dir.file("stty-after"));
        EXPECT_TRUE(line_mode(after)) << after;
        EXPECT_NE(after.find(" ixon"), std::string::npos) << after;
    }
}

TEST(Terminal, TheDriveNoteIsHeldOnTheScreenUntilAKey) {
    // The note is wider than the screen: it is read whole, wrapped, before the banner, and
    // nothing writes over it until the operator has pressed a key. The keys of a line typed
    // there (x, Enter) are all taken, so none answers the first question.
    TempDir dir;
    Tmux tmux(dir);
    tmux.start(utility_binary() + " --drive 0=d612.img --geometry 0=612x4" +
               " --clock 1984-03-03T14:35:42; echo $? > exit-status; exec sleep 120");
    std::string note = testing_support::drive_note(0, 612, 4);
    note.pop_back();
    ASSERT_TRUE(tmux.wait_for("press any key to continue")) << tmux.screen();
    std::string held = tmux.joined_screen();
    EXPECT_NE(held.find(note + "\nvm7400init: press any key to continue"), std::string::npos)
        << held;
    EXPECT_EQ(held.find("Format hard disk"), std::string::npos) << held;
    tmux.keys({"x", "Enter"});
    ASSERT_TRUE(tmux.wait_for("Format hard disk for unit 0: (Y/N) [Y] ?")) << tmux.screen();
    tmux.keys({"n", "Enter"});
    ASSERT_TRUE(tmux.wait_for("Format another (Y/N) [N] ?")) << tmux.screen();
    std::string dialogue = tmux.joined_screen();
    EXPECT_EQ(dialogue.find("drive is"), std::string::npos) << dialogue;
    EXPECT_EQ(dialogue.find("Default Disk Parameters"), std::string::npos) << dialogue;
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_file(dir.file("exit-status"))) << tmux.screen();
    EXPECT_EQ(testing_support::read_file(dir.file("exit-status")), "0\n");
}

TEST(Terminal, CtrlCAtTheHeldDriveNoteEndsTheRunBySigint) {
    // As a signal, and as the byte 3 of a terminal without its signal keys (stty -isig):
    // the run ends there, before the banner, as Ctrl-C at a question ends it.
    for (const char* mode : {"isig", "-isig"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        Tmux tmux(dir);
        // The shell catches SIGINT (its program starts with the default action), so it
        // lives on to say how the program ended.
        std::ofstream(dir.file("run.sh"))
            << "trap : INT\nstty " << mode << "\n"
            << utility_binary() << " --drive 0=d612.img --geometry 0=612x4\n"
            << "echo $? > exit-status; exec sleep 120\n";
        tmux.start("bash --norc --noprofile run.sh");
        ASSERT_TRUE(tmux.wait_for("press any key to continue")) << tmux.screen();
        tmux.keys({"C-c"});
        ASSERT_TRUE(tmux.wait_for_file(dir.file("exit-status"))) << tmux.screen();
        EXPECT_EQ(testing_support::read_file(dir.file("exit-status")), "130\n");
        EXPECT_EQ(tmux.screen().find("Format hard disk"), std::string::npos) << tmux.screen();
    }
}

// Ctrl-Z at a question stops the program (its read of the keyboard is interrupted by the
// stop's handler); continued by the shell's fg, it is at the same question, takes the
// answer typed then, and the preparation goes on to its end, the card's work in key mode
// included.
TEST(Terminal, AStopAtAQuestionLeavesTheQuestionOpen) {
    TempDir dir;
    Tmux tmux(dir);
    std::ofstream(dir.file("run.sh"))
        << "set -m\n"
        << utility_binary() << " --drive 0=stop.img --geometry 0=20x2 --clock 1984-03-03T14:35:42\n"
        << "echo $? > stop-status; fg\necho $? > exit-status; exec sleep 120\n";
    tmux.start("bash --norc --noprofile run.sh");
    pass_the_drive_note(tmux);
    ASSERT_TRUE(tmux.wait_for("Format hard disk for unit 0: (Y/N) [Y] ?")) << tmux.screen();
    tmux.keys({"C-z"});
    ASSERT_TRUE(tmux.wait_for_file(dir.file("stop-status"))) << tmux.screen();
    EXPECT_EQ(testing_support::read_file(dir.file("stop-status")),
              std::to_string(128 + SIGTSTP) + "\n");
    for (const auto& [prompt, keys] : kUpToTheFormat) {
        ASSERT_TRUE(tmux.wait_for(prompt)) << prompt << "\n" << tmux.screen();
        tmux.keys(keys);
    }
    const std::pair<const char*, std::vector<std::string>> rest[] = {
        {"Partition for hard disk unit 0", {"Enter"}},
        {"partition size  (10 ... 20) [20]", {"Enter"}},
        {"Volume label for partition 0 :", {"Enter"}},
        {"Format another", {"Enter"}},
    };
    for (const auto& [prompt, keys] : rest) {
        ASSERT_TRUE(tmux.wait_for(prompt)) << prompt << "\n" << tmux.screen();
        tmux.keys(keys);
    }
    ASSERT_TRUE(tmux.wait_for_file(dir.file("exit-status"))) << tmux.screen();
    EXPECT_EQ(testing_support::read_file(dir.file("exit-status")), "0\n");
    EXPECT_EQ(tmux.screen().find("end of input"), std::string::npos) << tmux.screen();
}

TEST(Terminal, TheEndOfInputIsSaidOnALineOfItsOwn) {
    TempDir dir;
    Tmux tmux(dir);
    tmux.start(utility_binary() + " --clock 1984-03-03T14:35:42; echo $? > exit-status; " +
               "exec sleep 120");
    ASSERT_TRUE(tmux.wait_for("Format hard disk for unit 0: (Y/N) [Y] ?")) << tmux.screen();
    tmux.keys({"C-d"});
    ASSERT_TRUE(tmux.wait_for_file(dir.file("exit-status"))) << tmux.screen();
    EXPECT_EQ(testing_support::read_file(dir.file("exit-status")), "1\n");
    std::vector<std::string> rows = testing_support::lines_of(tmux.screen());
    ASSERT_GE(rows.size(), 9u) << tmux.screen();
    EXPECT_EQ(rows[7], "Format hard disk for unit 0: (Y/N) [Y] ?");
    EXPECT_EQ(rows[8], "vm7400init: end of input");
}

} // namespace

// A batch run on a terminal: one progress line a pass on standard error, the report on
// standard output without a byte of the dialogue's screen.
TEST(Terminal, ABatchRunShowsItsPassesOnTheTerminalsStandardError) {
    TempDir dir;
    Tmux tmux(dir);
    tmux.start(utility_binary() + " --batch --drive 0=d.img --geometry 0=612x4 " +
               "--partitions 0=300:SYSTEM,:DATA > report.txt; echo $? > exit-status; " +
               "exec sleep 120");
    ASSERT_TRUE(tmux.wait_for_file(dir.file("exit-status"))) << tmux.screen();
    EXPECT_EQ(testing_support::read_file(dir.file("exit-status")), "0\n");
    std::vector<std::string> lines = testing_support::lines_of(tmux.screen());
    std::vector<std::string> expected = {
        "vm7400init: checking on a copy in memory, unit 0: formatting",
        "vm7400init: checking on a copy in memory, unit 0: verifying",
        "vm7400init: checking on a copy in memory, unit 0: writing the volumes",
        "vm7400init: unit 0: formatting",
        "vm7400init: unit 0: verifying",
        "vm7400init: unit 0: writing the volumes",
    };
    ASSERT_GE(lines.size(), expected.size()) << tmux.screen();
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << tmux.screen();
    std::string report = testing_support::read_file(dir.file("report.txt"));
    EXPECT_EQ(report.find('\033'), std::string::npos);
    EXPECT_NE(report.find("  partition 1: start 300, size 312, label 'DATA'\n"), std::string::npos)
        << report;
}

// -q on a terminal: neither progress nor a report, only what goes wrong.
TEST(Terminal, AQuietBatchRunShowsNothingButErrors) {
    TempDir dir;
    Tmux tmux(dir);
    tmux.start(utility_binary() + " --batch -q --drive d.img --geometry 612x4 " +
               "--partitions 300:SYSTEM,:DATA > report.txt; echo $? > exit-status; " +
               "exec sleep 120");
    ASSERT_TRUE(tmux.wait_for_file(dir.file("exit-status"))) << tmux.screen();
    EXPECT_EQ(testing_support::read_file(dir.file("exit-status")), "0\n");
    for (const std::string& line : testing_support::lines_of(tmux.screen()))
        EXPECT_EQ(line.find("vm7400init"), std::string::npos) << tmux.screen();
    EXPECT_EQ(testing_support::read_file(dir.file("report.txt")), "");
}

// A batch run at a terminal shows how far the card's format has come while it formats (40
// tracks of 100 ms each): one screen holds the percentage and not yet the verification.
TEST(Terminal, ABatchRunShowsTheFormatsPercentageWhileTheCardFormats) {
    TempDir dir;
    Tmux tmux(dir);
    tmux.start(utility_binary() +
               " --batch --drive d.img --geometry 20x2 --track-time 100 --one-partition A"
               " > report.txt; echo $? > exit-status; exec sleep 120");
    ASSERT_TRUE(tmux.wait_for("% (track ")) << tmux.screen();
    std::string screen = tmux.screen();
    size_t at = screen.find("\nvm7400init: unit 0: formatting ");
    ASSERT_NE(at, std::string::npos) << screen;
    int percent = -1, track = -1;
    ASSERT_EQ(std::sscanf(screen.c_str() + at,
                          "\nvm7400init: unit 0: formatting %d%% (track %d of 40)", &percent,
                          &track),
              2)
        << screen;
    EXPECT_EQ(percent, track * 100 / 40) << screen;
    EXPECT_EQ(screen.find("\nvm7400init: unit 0: verifying"), std::string::npos) << screen;
    ASSERT_TRUE(tmux.wait_for_file(dir.file("exit-status"))) << tmux.screen();
    EXPECT_EQ(testing_support::read_file(dir.file("exit-status")), "0\n");
    EXPECT_NE(tmux.screen().find("\nvm7400init: unit 0: verifying"), std::string::npos)
        << tmux.screen();
}

// A terminal narrower than the progress line: the line is cut to fit, so the carriage return
// that rewrites it leaves no wrapped rows behind, one row a pass.
TEST(Terminal, AProgressLineWiderThanTheTerminalIsCutToFit) {
    TempDir dir;
    Tmux tmux(dir);
    tmux.start(utility_binary() +
                   " --batch --drive d.img --geometry 20x2 --track-time 100 --one-partition A"
                   " > report.txt; echo $? > exit-status; exec sleep 120",
               40);
    ASSERT_TRUE(tmux.wait_for_file(dir.file("exit-status"))) << tmux.screen();
    EXPECT_EQ(testing_support::read_file(dir.file("exit-status")), "0\n");
    int formatting_rows = 0;
    for (const std::string& line : testing_support::lines_of(tmux.joined_screen())) {
        EXPECT_LT(line.size(), 40u) << tmux.joined_screen();
        formatting_rows += line.rfind("vm7400init: unit 0: formatting", 0) == 0;
    }
    EXPECT_EQ(formatting_rows, 1) << tmux.joined_screen();
}
